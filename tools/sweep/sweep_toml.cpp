// A campaign file: one [[run]] table per sub-campaign, with the keys of
// the command line's axis options. A value is a string as the option
// takes it ("300,3000", "0:102460:10"), a number, or an array of either.
#include <iostream>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "tools/common/host_io.h"
#include "tools/sweep/sweep_campaign.h"

namespace sweep {

namespace {

std::string at(const std::string &file, const toml::source_region &where)
{
    return file + ":" + std::to_string(where.begin.line);
}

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

// The most parts of a dotted key or table header. A campaign's keys are
// the axes' names; the TOML parser nests a table for each part, without
// a limit of its own (arrays and inline tables it limits itself).
constexpr std::size_t kMaxKeyParts = 64;

// The line of the first key or table header with more parts than that, or
// 0. Strings and comments are skipped; a key starts a line (outside an
// array), a header, or an inline table's entry.
std::size_t deep_key_line(std::string_view text)
{
    std::size_t line = 1, parts = 1;
    bool key = true;
    std::vector<char> open; // the values' [ and { around
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"' || c == '\'') {
            bool triple = text.substr(i, 3) == std::string(3, c);
            std::size_t from = i + (triple ? 3 : 1);
            for (i = from; i < text.size(); ++i) {
                if (text[i] == '\n')
                    ++line;
                if (c == '"' && text[i] == '\\') {
                    if (i + 1 < text.size() && text[i + 1] == '\n')
                        ++line;
                    ++i;
                } else if (text[i] == c && (!triple || text.substr(i, 3) == std::string(3, c)))
                    break;
            }
            if (triple)
                i += 2;
            continue;
        }
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n')
                ++i;
            continue;
        }
        if (c == '\n') {
            ++line;
            if (open.empty())
                key = true, parts = 1;
            continue;
        }
        if (key) {
            if (c == '.' && ++parts > kMaxKeyParts)
                return line;
            if (c == '=' || c == ']')
                key = false;
            continue;
        }
        if (c == '[' || c == '{') {
            open.push_back(c);
            if (c == '{')
                key = true, parts = 1;
        } else if ((c == ']' || c == '}') && !open.empty()) {
            open.pop_back();
        } else if (c == ',' && !open.empty() && open.back() == '{') {
            key = true, parts = 1;
        }
    }
    return 0;
}

} // namespace

std::optional<std::string> read_campaign(const std::string &file, std::vector<Axes> &out)
{
    std::string bytes, why;
    if (!host_io::read_input(file, std::cin, bytes, why))
        return why;
    if (std::size_t deep = deep_key_line(bytes))
        return file + ":" + std::to_string(deep) + ": a key of more than " + std::to_string(kMaxKeyParts) +
               " dotted parts; a campaign file's keys are the axes' names, in [[run]] tables";
    toml::table top;
    try {
        top = toml::parse(bytes, file);
    } catch (const toml::parse_error &e) {
        return file + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    }
    std::vector<Axes> campaign;
    for (auto &&[key, node] : top) {
        if (key.str() != "run" || !node.is_array_of_tables())
            return at(file, key.source()) + ": " + std::string(key.str()) +
                   ": a campaign file holds only [[run]] tables";
        for (toml::node &t : *node.as_array()) {
            Axes axes;
            axes.where = at(file, t.source());
            for (auto &&[k, v] : *t.as_table()) {
                std::string value;
                std::string name(k.str());
                std::optional<std::string> e = text_of(v, value);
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
    out = campaign;
    return std::nullopt;
}

} // namespace sweep
