// Option parsing shared by the host programs: --help and --version on
// standard output, usage errors as one line on standard error with exit
// status 2.
#ifndef HUMITRACE_CLI_OPTIONS_H
#define HUMITRACE_CLI_OPTIONS_H

#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "host_io.h"

// Returns -1 when the program should go on, else its exit status.
inline int parse_options(CLI::App &app, int argc, const char *const *argv, std::ostream &out,
                         std::ostream &err, const char *prefix)
{
    app.set_version_flag("--version", app.get_name() + " " + HUMITRACE_VERSION,
                         "print the program's name and version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion &e) {
        out << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError &e) {
        err << prefix << host_io::one_line(e.what()) << " (see --help)\n";
        return 2;
    }
    return -1;
}

#endif
