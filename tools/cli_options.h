// Option parsing shared by the host programs: --help on standard output,
// usage errors as one line on standard error with exit status 2.
#ifndef HUMITRACE_CLI_OPTIONS_H
#define HUMITRACE_CLI_OPTIONS_H

#include <ostream>

#include <CLI/CLI.hpp>

// Returns -1 when the program should go on, else its exit status.
inline int parse_options(CLI::App &app, int argc, const char *const *argv, std::ostream &out,
                         std::ostream &err, const char *prefix)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        return 0;
    } catch (const CLI::ParseError &e) {
        err << prefix << e.what() << " (see --help)\n";
        return 2;
    }
    return -1;
}

#endif
