// The times and images a campaign steps through or draws: --resets items
// (one time, FROM:TO:STEP, random:N:SEED) as the times --reset-at takes,
// and random register images, each drawn from a fixed generator so that a
// seed means the same runs on any host. The other axes are sweep_axes.cpp's.
#include "tools/sweep/sweep_campaign.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "tools/sweep/sweep_grammar.h"

namespace sweep {

using grammar::number;
using grammar::random_spec;

namespace {

// Microseconds with up to three decimals, as --reset-at reads them back.
std::string us_text(double us)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", us);
    std::string s = buf;
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// SplitMix64: a fixed generator, so a seed means the same images on any
// host and standard library.
struct Draw {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    long in(long lo, long hi) { return lo + static_cast<long>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
};

} // namespace

std::optional<std::string> grammar::random_spec(const std::string &item, const char *what, std::uint64_t &n,
                                                std::uint64_t &seed)
{
    std::string rest = item.substr(7);
    std::size_t colon = rest.find(':');
    if (colon == std::string::npos || !number(rest.substr(0, colon), n) || n == 0 ||
        !number(rest.substr(colon + 1), seed))
        return item + ": expected random:N:SEED (N " + what + ", N from 1)";
    if (n > kMaxCampaignRuns)
        return item + ": more than " + std::to_string(kMaxCampaignRuns) + " " + what +
               ", the most runs a campaign may have";
    return std::nullopt;
}

std::string ResetSpan::at(std::uint64_t i) const
{
    if (random) {
        // The i-th draw of the generator from `seed`, made directly.
        Draw d{seed + i * 0x9E3779B97F4A7C15ull};
        return us_text(static_cast<double>(d.in(0, std::max(run_tenths, 1L) - 1)) / 10);
    }
    return us_text(from + static_cast<double>(i) * step);
}

std::optional<std::string> reset_span(const std::string &item, ResetSpan &span, double run_us)
{
    span = {};
    const std::string within = " (0 to " + us_text(kMaxResetUs) + " us: humitrace-sim stops a run " +
                               us_text(kMaxResetUs / 1e6) + " s after its start)";
    if (item.rfind("random:", 0) == 0) {
        span.random = true;
        // Whole 0.1 ms, rounded down: every reset inside the run, and the
        // same draws for runs of one length to 0.1 ms (102.5 ms on the
        // emulated board).
        span.run_tenths = static_cast<long>(std::floor(run_us / 100 + 1e-9)) * 1000;
        return random_spec(item, "resets", span.count, span.seed);
    }
    double from = 0, to = 0, step = 0;
    auto time = [](const std::string &s, double &v) { return number(s, v) && std::isfinite(v) && v >= 0; };
    if (item.find(':') == std::string::npos && number(item, from)) {
        if (!std::isfinite(from) || from < 0 || from > kMaxResetUs)
            return item + ": a reset time outside what a run reaches" + within;
        span.from = from;
        return std::nullopt;
    }
    std::size_t c1 = item.find(':'), c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
    const std::string expected =
        ": expected FROM:TO:STEP in us (0 <= FROM <= TO, STEP from 0.001), random:N:SEED or a time";
    const bool to_end = c2 != std::string::npos && item.substr(c1 + 1, c2 - c1 - 1) == "end";
    if (c2 == std::string::npos || !time(item.substr(0, c1), from) ||
        !(to_end || time(item.substr(c1 + 1, c2 - c1 - 1), to)) || !time(item.substr(c2 + 1), step) ||
        (!to_end && to < from) || step < 0.001)
        return item + expected;
    if (to_end) {
        if (from > kMaxResetUs)
            return item + ": resets outside what a run reaches" + within;
        if (run_us <= 0) {
            span.count = 0; // counted once the clean run's length is known
            return std::nullopt;
        }
        to = run_us;
        if (to < from)
            return item + ": FROM after the clean run's end, " + us_text(run_us) + " us on the image's board";
    }
    if (to > kMaxResetUs)
        return item + ": resets outside what a run reaches" + within;
    double last = std::floor((to - from + 1e-9) / step);
    if (last >= static_cast<double>(kMaxCampaignRuns))
        return item + ": more than " + std::to_string(kMaxCampaignRuns) + " resets, the most runs a campaign may have";
    // As the times are made: from + i * step up to TO, a ns's rounding over.
    while (from + (last + 1) * step <= to + 1e-9)
        ++last;
    while (last > 0 && from + last * step > to + 1e-9)
        --last;
    span.from = from;
    span.step = step;
    span.count = static_cast<std::uint64_t>(last) + 1;
    return std::nullopt;
}

Registers random_registers(std::uint64_t seed, unsigned n)
{
    Draw d{seed ^ (0xD1B54A32D192ED03ull * (n + 1))};
    std::map<unsigned, unsigned> reg;
    // H0 and H1 are the registers halved: whole percent 0 to 100.
    long h0 = d.in(0, 99), h1 = d.in(h0 + 1, 100);
    reg[0x30] = static_cast<unsigned>(std::min(200L, 2 * h0 + d.in(0, 1)));
    reg[0x31] = static_cast<unsigned>(std::min(200L, 2 * h1 + d.in(0, 1)));
    long t0 = d.in(0, 1022), t1 = d.in(t0 + 1, 1023);
    reg[0x32] = static_cast<unsigned>(t0 & 0xFF);
    reg[0x33] = static_cast<unsigned>(t1 & 0xFF);
    reg[0x35] = static_cast<unsigned>((t0 >> 8) | ((t1 >> 8) << 2));
    auto word = [&](unsigned lo, long w) {
        reg[lo] = static_cast<unsigned>(w & 0xFF);
        reg[lo + 1] = static_cast<unsigned>((w >> 8) & 0xFF);
    };
    long h2 = d.in(-32768, 32767), h3 = d.in(-32768, 32766), t2 = d.in(-32768, 32767), t3 = d.in(-32768, 32766);
    word(0x36, h2);
    word(0x3A, h3 >= h2 ? h3 + 1 : h3); // any word but H2's
    word(0x3C, t2);
    word(0x3E, t3 >= t2 ? t3 + 1 : t3);
    word(0x28, d.in(-32768, 32767));
    word(0x2A, d.in(-32768, 32767));
    Registers r;
    r.label = "random " + std::to_string(n) + " of seed " + std::to_string(seed);
    for (auto [addr, value] : reg) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%02x=0x%02x", addr, value);
        r.sets.push_back(buf);
    }
    return r;
}

} // namespace sweep
