// decode::Decoder on any byte stream. Where the bytes are cut must not
// matter: fed whole or byte by byte the stream gives the same records,
// and a decoder told to stop after one run gives the first of them; each
// run begun is one record, with its time (--timestamps). Every
// problem names a line of the run, and the registers of every record
// written as a dump read back as what the record shows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "sim/formats/register_file.h"
#include "tools/decode/decode.h"

namespace {

struct Result {
    std::vector<std::string> records; // JSON and CSV of each run, as humitrace-decode writes them
    std::vector<decode::Registers> registers;
    bool all_ok = true;
    int runs = 0;
};

std::string record_of(const decode::Run &run)
{
    using json = nlohmann::ordered_json;
    return decode::to_json(run).dump(-1, ' ', false, json::error_handler_t::replace) + "\n" +
           decode::csv_row(run, true);
}

void check_run(const decode::Run &run)
{
    for (const decode::Problem &p : run.problems)
        check(p.line >= 1 && p.line <= decode::kLines, "a problem names a line from 1 to 69", p.message);
    check(run.ok() == run.problems.empty(), "a run is ok exactly when it has no problem");
}

Result decode_all(std::string_view bytes, std::size_t chunk, int max_runs = 0)
{
    Result r;
    decode::Decoder::Options options;
    options.max_runs = max_runs;
    // --timestamps: the host time of each banner.
    int banners = 0;
    options.clock = [&banners] { return "2026-12-24T00:00:00.000Z+" + std::to_string(banners++); };
    decode::Decoder d(
        [&r](const decode::Run &run) {
            check_run(run);
            r.records.push_back(record_of(run));
            r.registers.push_back(decode::registers_of(run));
        },
        options);
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        d.feed(bytes.substr(at, chunk));
    d.finish();
    check(d.runs() == banners, "every run begun is a record, with its own time");
    r.all_ok = d.all_ok();
    r.runs = d.runs();
    return r;
}

// --registers-out and then humitrace-sim --registers: the registers a
// trace shows must come back, and the others must not answer.
void check_registers(const decode::Registers &regs)
{
    const std::string dump = sim::write_i2cdump(regs.image, regs.known);
    std::istringstream in(dump);
    sim::RegisterImage back;
    std::string error;
    check(sim::read_i2cdump(in, "registers-out", back, error), "a record's dump reads back", error + "\n" + dump);
    bool any = false;
    for (std::size_t reg = 0; reg < regs.known.size(); ++reg) {
        any = any || regs.known[reg];
        check(!back.present || back.answers[reg] == regs.known[reg],
              "a register answers in the dump exactly when the trace shows it", dump);
        check(!regs.known[reg] || back.value[reg] == regs.image.value[reg],
              "a register the trace shows has its value in the dump", dump);
    }
    check(back.present == any, "the dump has a sensor exactly when the trace shows a register", dump);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const Result whole = decode_all(bytes, bytes.size() ? bytes.size() : 1);
    const Result bytewise = decode_all(bytes, 1);
    check(whole.records == bytewise.records, "fed whole or byte by byte, a stream gives the same records");
    check(whole.all_ok == bytewise.all_ok && whole.runs == bytewise.runs,
          "fed whole or byte by byte, a stream gives the same verdict");
    check(whole.runs == static_cast<int>(whole.records.size()), "every run is one record");

    const Result first = decode_all(bytes, bytes.size() ? bytes.size() : 1, 1);
    check(first.records.size() == (whole.records.empty() ? 0u : 1u) &&
              (first.records.empty() || first.records[0] == whole.records[0]),
          "a decoder stopped after one run gives the first record");

    for (const decode::Registers &regs : whole.registers)
        check_registers(regs);
    return 0;
}
