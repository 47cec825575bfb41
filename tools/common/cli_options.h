// Option parsing shared by the host programs: --help and --version on
// standard output, usage errors as one line on standard error with exit
// status 2. The mistakes people make most get a message that points at
// the fix: a misspelt option names the nearest one, an image given
// without --image says so, an option given twice is named.
#ifndef HUMITRACE_CLI_OPTIONS_H
#define HUMITRACE_CLI_OPTIONS_H

#include <algorithm>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/common/host_io.h"

namespace cli_options {

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
inline std::size_t distance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The long option nearest to `typed`, if it is near enough to be meant.
inline std::string nearest_option(const CLI::App &app, std::string_view typed)
{
    std::string best;
    std::size_t best_distance = 0;
    std::vector<std::string> names;
    for (const CLI::Option *o : app.get_options())
        for (const std::string &n : o->get_lnames())
            names.push_back("--" + n);
    names.push_back("--help");
    for (const std::string &n : names) {
        std::size_t d = distance(typed, n);
        if (best.empty() || d < best_distance) {
            best = n;
            best_distance = d;
        }
    }
    // A third of the name wrong is another word, not a typing slip.
    return best_distance <= std::max<std::size_t>(2, typed.size() / 3) ? best : "";
}

inline bool is_elf(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    char magic[4] = {};
    return f.read(magic, 4) && std::string_view(magic, 4) == "\x7f" "ELF";
}

// What is wrong with the arguments CLI11 did not take: an option first,
// whatever came before it, then a file name.
inline std::string extras_message(const CLI::App &app, const std::vector<std::string> &extras)
{
    for (const std::string &e : extras) {
        if (e.size() < 2 || e[0] != '-')
            continue;
        std::string name = e.substr(0, e.find('='));
        std::string near = nearest_option(app, name);
        return name + ": unknown option" + (near.empty() ? "" : "; did you mean " + near + "?");
    }
    const std::string &first = extras.front();
    bool has_image = false;
    for (const CLI::Option *o : app.get_options())
        has_image = has_image || o->check_lname("image");
    if (has_image && is_elf(first))
        return first + ": an image given without an option; did you mean --image " + first + "?";
    return first + ": unexpected argument";
}

} // namespace cli_options

// Returns -1 when the program should go on, else its exit status.
inline int parse_options(CLI::App &app, int argc, const char *const *argv, std::ostream &out,
                         std::ostream &err, const char *prefix)
{
    app.set_version_flag("--version", app.get_name() + " " + HUMITRACE_VERSION,
                         "print the program's name and version and exit");
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion &e) {
        out << e.what() << "\n";
        return 0;
    } catch (const CLI::ArgumentMismatch &e) {
        // "--vcd: At Most 1 required but received 2": the option was given
        // twice, and only one of them can count.
        std::smatch m;
        std::string what = e.what();
        if (std::regex_match(what, m, std::regex("(\\S+): At Most 1 required but received ([0-9]+)"))) {
            err << prefix << host_io::one_line(m[1].str()) << " given "
                << (m[2] == "2" ? std::string("twice") : m[2].str() + " times") << "; give it once\n";
            return 2;
        }
        err << prefix << host_io::one_line(what) << " (see --help)\n";
        return 2;
    } catch (const CLI::ParseError &e) {
        err << prefix << host_io::one_line(e.what()) << " (see --help)\n";
        return 2;
    }
    if (!app.remaining().empty()) {
        err << prefix << host_io::one_line(cli_options::extras_message(app, app.remaining())) << " (see --help)\n";
        return 2;
    }
    return -1;
}

#endif
