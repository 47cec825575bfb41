// A campaign's sub-campaigns expanded into runs, and a run's command line.
#include "sweep_campaign.h"

#include <algorithm>

#include "faults.h"

namespace sweep {

int pulses_of(int transaction)
{
    // Address, register address, the repeated START's pulse, address
    // again, the bytes read (four in the block read), each byte with its
    // acknowledge, and the STOP's pulse.
    return 9 + 9 + 1 + 9 + (transaction == 20 ? 4 : 2) * 9 + 1;
}

namespace {

// The fault specs of one kind at one transaction.
std::vector<std::string> specs_of(const Axes &a, const std::string &kind, int n)
{
    std::string at = kind + "@" + std::to_string(n);
    if (kind == "stretch" || kind == "sda-low") {
        std::vector<std::string> out;
        for (long us : kind == "stretch" ? a.stretch_us : a.sda_low_us)
            out.push_back(us ? at + ":" + std::to_string(us) : at);
        return out;
    }
    if (kind == "arbitration") {
        std::vector<std::string> out;
        for (const std::string &b : a.arbitration_bits)
            out.push_back(b.empty() ? at : at + "." + b);
        return out;
    }
    if (kind == "sda-glitch") {
        std::vector<std::string> out;
        for (int p = 1; p <= pulses_of(n); ++p)
            if (a.glitch_pulses.empty() ? (p - 1) % a.glitch_every == 0
                                        : std::count(a.glitch_pulses.begin(), a.glitch_pulses.end(), p) > 0)
                out.push_back(at + "." + std::to_string(p));
        return out;
    }
    return {at};
}

} // namespace

std::vector<Run> expand(const std::vector<Axes> &campaign)
{
    std::vector<Run> runs;
    for (const Axes &a : campaign) {
        for (bool image : {false, true}) {
            if (!(image ? a.image : a.native))
                continue;
            for (unsigned ws : image ? a.wait_states : std::vector<unsigned>{0}) {
                for (const Registers &regs : a.registers) {
                    Run base;
                    base.axis = a.name;
                    base.image = image;
                    base.wait_states = ws;
                    base.registers = regs;
                    std::string where = (image ? "image ws" + std::to_string(ws) : std::string("native")) +
                                        (regs.label == "default" ? "" : " " + regs.label);
                    auto add = [&](Run r, const std::string &what) {
                        r.index = runs.size();
                        r.name = where + " " + what;
                        runs.push_back(r);
                    };
                    if (!a.resets.empty()) {
                        for (const std::string &t : a.resets) {
                            Run r = base;
                            r.kind = "reset";
                            r.reset = t;
                            add(r, "reset@" + t);
                        }
                        continue;
                    }
                    if (a.kinds.empty()) {
                        Run r = base;
                        r.kind = "clean";
                        add(r, "clean");
                        continue;
                    }
                    for (const std::string &kind : a.kinds) {
                        for (int n : kind == "absent" ? std::vector<int>{0} : a.transactions) {
                            for (const std::string &spec : kind == "absent" ? std::vector<std::string>{"absent"}
                                                                            : specs_of(a, kind, n)) {
                                Run r = base;
                                r.kind = kind;
                                r.fault = spec;
                                add(r, spec);
                            }
                        }
                    }
                }
            }
        }
    }
    return runs;
}

std::vector<std::string> command(const Run &run, const std::string &sim, const std::string &image)
{
    std::vector<std::string> args = {sim};
    if (run.image) {
        args.insert(args.end(), {"--image", image});
        if (run.wait_states)
            args.insert(args.end(), {"--wait-states", std::to_string(run.wait_states)});
    }
    if (!run.registers.file.empty())
        args.insert(args.end(), {"--registers", run.registers.file});
    for (const std::string &s : run.registers.sets)
        args.insert(args.end(), {"--set", s});
    if (!run.fault.empty())
        args.insert(args.end(), {"--fault", run.fault});
    if (!run.reset.empty())
        args.insert(args.end(), {"--reset-at", run.reset});
    args.push_back("--timing");
    return args;
}

std::string shell_line(const std::vector<std::string> &args)
{
    std::string out;
    for (const std::string &a : args) {
        if (!out.empty())
            out += ' ';
        bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789_-+=.,:/@%") == std::string::npos;
        if (plain) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

} // namespace sweep
