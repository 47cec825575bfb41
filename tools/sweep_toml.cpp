// A campaign file: one [[run]] table per sub-campaign, with the keys of
// the command line's axis options. A value is a string as the option
// takes it ("300,3000", "0:102460:10"), a number, or an array of either.
#include <iostream>

#include <toml++/toml.h>

#include "host_io.h"
#include "sweep_campaign.h"

namespace sweep {

namespace {

// Gives a position as file:line, such as "a.toml:12", to go in front of an error message.
std::string at(const std::string &file, const toml::source_region &where)
{
    return file + ":" + std::to_string(where.begin.line);
}

// Returns nullopt with the option text in `out`, or a message without a position, which
// read_campaign prefixes with file, line and key.
std::optional<std::string> text_of(const toml::node &node, std::string &out)
{
    if (auto s = node.as_string()) {
        out = s->get();
        return std::nullopt;
    }
    if (auto i = node.as_integer()) {
        out = std::to_string(i->get());
        return std::nullopt;
    }
    if (auto arr = node.as_array()) {
        out.clear();
        // Joins the elements with commas, so [300, 3000] becomes "300,3000", the same text as the
        // string form. The is_array test comes before the recursive call, which keeps the
        // recursion one level deep and refuses nested arrays.
        for (const toml::node &e : *arr) {
            std::string item;
            if (e.is_array() || text_of(e, item))
                return "expected a string, a number or an array of them";
            out += (out.empty() ? "" : ",") + item;
        }
        if (out.empty())
            return "an empty array";
        return std::nullopt;
    }
    return "expected a string, a number or an array of them";
}

} // namespace

// Stops at the first error and returns its message; `out` is then left as it was.
std::optional<std::string> read_campaign(const std::string &file, std::vector<Axes> &out)
{
    std::string bytes, why;
    if (!host_io::read_input(file, std::cin, bytes, why))
        return why;
    toml::table top;
    try {
        top = toml::parse(bytes, file);
    } catch (const toml::parse_error &e) {
        return file + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    }
    std::vector<Axes> campaign;
    for (auto &&[key, node] : top) {
        // A plain [run] table is refused too, since it is not an array of tables.
        if (key.str() != "run" || !node.is_array_of_tables())
            return at(file, key.source()) + ": " + std::string(key.str()) +
                   ": a campaign file holds only [[run]] tables";
        for (toml::node &t : *node.as_array()) {
            Axes axes;
            axes.where = at(file, t.source());
            // toml++ keeps a table sorted by key, so set_axis sees the keys in that order and not
            // as written in the file.
            for (auto &&[k, v] : *t.as_table()) {
                std::string value;
                std::string name(k.str());
                std::optional<std::string> e = text_of(v, value);
                // Runs only when the value converted, so either failure is reported through the
                // one return below.
                if (!e)
                    e = set_axis(axes, name, value);
                if (e)
                    return at(file, k.source()) + ": " + name + ": " + *e;
            }
            campaign.push_back(axes);
        }
    }
    if (campaign.empty())
        return file + ": no [[run]] table";
    // Replaces whatever `out` held, and only once every table has been accepted.
    out = campaign;
    return std::nullopt;
}

} // namespace sweep
