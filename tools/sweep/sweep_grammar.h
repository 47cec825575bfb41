// What the campaign grammar's two halves share: the axes' texts
// (sweep_axes.cpp) and the times and images drawn or stepped through
// (sweep_draws.cpp) read their numbers and random:N:SEED alike.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_GRAMMAR_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_GRAMMAR_H

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace sweep::grammar {

// The whole of `s` as a number of T; false for anything else.
template <class T>
bool number(const std::string &s, T &v)
{
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// random:N:SEED in `item`: its N (from 1, at most a campaign's runs) of
// `what` ("images", "resets") and its seed; the message of a bad one.
std::optional<std::string> random_spec(const std::string &item, const char *what, std::uint64_t &n,
                                       std::uint64_t &seed);

} // namespace sweep::grammar

#endif
