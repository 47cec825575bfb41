// One record per run out of a decoded Run: JSON, CSV and the register
// file. Only what the run already holds is written; nothing here judges a
// line or reads input, so an output format can change without the check.
#include "tools/decode/decode_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace decode {

std::string hex(int reg)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", reg);
    return buf;
}

Registers registers_of(const Run &run)
{
    Registers r;
    r.image.value.fill(0);
    // In line order, so that the output registers end with the reads the
    // conversion used.
    for (int line = 1; line <= kLines; ++line) {
        int reg = register_of(line);
        V v = shown(run, line);
        if (reg < 0 || !v)
            continue;
        bool failed = *v == -1;
        r.known[static_cast<std::size_t>(reg)] = !failed;
        if (!failed)
            r.image.value[static_cast<std::size_t>(reg)] = static_cast<std::uint8_t>(*v);
    }
    return r;
}

nlohmann::ordered_json to_json(const Run &run)
{
    using json = nlohmann::ordered_json;
    json j;
    j["run"] = run.number;
    if (run.time)
        j["time"] = *run.time;
    if (run.logged_at)
        j["logged_at"] = *run.logged_at;
    j["status"] = status_of(run);
    json problems = json::array();
    for (const Problem &p : run.problems) {
        json e = {{"line", p.line}, {"kind", p.kind}, {"message", p.message}};
        if (p.kind == "mismatch") {
            e["shown"] = p.shown;
            e["expected"] = p.expected;
        }
        problems.push_back(std::move(e));
    }
    j["problems"] = std::move(problems);
    j["notes"] = run.notes;

    Registers regs = registers_of(run);
    json registers = json::object();
    for (int reg = 0; reg < 128; ++reg) {
        if (!sim::shown_by_run(reg))
            continue;
        if (regs.known[static_cast<std::size_t>(reg)])
            registers[hex(reg)] = regs.image.value[static_cast<std::size_t>(reg)];
        else
            registers[hex(reg)] = nullptr;
    }
    j["registers"] = std::move(registers);

    // A JSON object for each group but none.
    static_assert(static_cast<int>(Group::result) == 4, "the objects below name each group");
    json groups[4] = {json::object(), json::object(), json::object(), json::object()};
    for (int line = 1; line <= kLines; ++line) {
        const LineFormat &f = format(line);
        if (f.group == Group::none)
            continue;
        const Line &l = run.lines[static_cast<std::size_t>(line)];
        json value = nullptr;
        if (l.present && l.valid) {
            if (f.kind != Kind::real)
                value = l.number;
            else if (double d = std::strtod(l.value.c_str(), nullptr); std::isfinite(d))
                value = d; // inf and nan have no JSON number: null
        }
        groups[static_cast<int>(f.group) - 1][f.name] = std::move(value);
    }
    j["calibration"] = std::move(groups[0]);
    j["raw"] = std::move(groups[1]);
    j["chain"] = std::move(groups[2]);
    for (auto &item : groups[3].items())
        j[item.key()] = item.value();
    return j;
}

std::string utc_time(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    std::time_t secs = system_clock::to_time_t(t);
    long ms = static_cast<long>(duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03ldZ", ms);
    return buf;
}

std::string csv_header(bool with_time)
{
    return std::string("run,") + (with_time ? "time," : "") + "status,humidity,cTemp,fTemp,hum,temp,source,problem\n";
}

namespace {

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string s = "\"";
    for (char c : text)
        s += c == '"' ? std::string("\"\"") : std::string(1, c);
    return s + "\"";
}

} // namespace

std::string csv_row(const Run &run, bool with_time, const std::string &source)
{
    auto cell = [&run](int line) {
        const Line &l = run.lines[static_cast<std::size_t>(line)];
        return l.present && l.valid ? l.value : std::string();
    };
    std::string row = std::to_string(run.number) + ",";
    if (with_time)
        row += run.time.value_or("") + ",";
    row += status_of(run);
    // Appended piece by piece: `"," + cell(line)` draws GCC 12's false
    // -Wrestrict at -O3.
    for (int line : {67, 68, 69, 51, 52}) {
        row += ',';
        row += cell(line);
    }
    row += ',';
    row += csv_field(escaped(source));
    row += ',';
    // The first by line: a mismatch is found only once the run has ended.
    auto first = std::min_element(run.problems.begin(), run.problems.end(),
                                  [](const Problem &a, const Problem &b) { return a.line < b.line; });
    if (first != run.problems.end())
        row += csv_field("line " + std::to_string(first->line) + ": " + first->message);
    return row + "\n";
}

} // namespace decode
