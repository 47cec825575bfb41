#include "tools/decode/decode_cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "tools/common/cli_options.h"
#include "tools/common/host_io.h"
#include "tools/common/host_io_files.h"
#include "tools/common/host_io_outputs.h"

#include "sim/formats/register_file.h"
#include "tools/decode/decode.h"
#include "tools/decode/decode_serial.h"

namespace {

constexpr const char *kProgram = "humitrace-decode: ";
constexpr int kQuietMs = 250; // the board's line is quiet after a run's last line

// Whether FILE can be written, decided before anything is read, so that a
// bad path fails with no output at all.
bool can_write(const std::string &path, std::string &error)
{
    if (::access(path.c_str(), F_OK) == 0) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error = "--registers-out " + path + ": cannot write (" + std::strerror(EISDIR) + ")";
            return false;
        }
        if (::access(path.c_str(), W_OK) == 0)
            return true;
    } else {
        std::string::size_type slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        if (::access(dir.c_str(), W_OK) == 0)
            return true;
    }
    error = "--registers-out " + path + ": cannot write (" + std::strerror(errno) + ")";
    return false;
}

// Whether `path` is the file `input` is, by device and inode, so that
// another name for it (a link, ./x, /dev/fd/N) counts too.
bool same_file(const std::string &path, const struct stat &input)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == input.st_dev && st.st_ino == input.st_ino;
}

// What a failed write leaves of --registers-out: nothing, as humitrace-sim
// leaves none of its outputs. The file was to be replaced anyway, and an
// older one would pass for this run's; only a regular file is removed.
void discard_registers(const std::string &path)
{
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::unlink(path.c_str());
}

bool write_registers(const std::string &path, const decode::Run &run, std::string &error)
{
    decode::Registers regs = decode::registers_of(run);
    if (host_io::write_file(path, sim::write_i2cdump(regs.image, regs.known), error))
        return true;
    error = "--registers-out " + error;
    return false;
}

} // namespace

int decode_main(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err)
{
    CLI::App app{"Reads the humitrace firmware's serial trace, checks every run against itself and "
                 "writes one record per run to standard output.",
                 "humitrace-decode"};
    std::string input, serial, format = "json", registers_out;
    bool follow = false, timestamps = false, echo = false, no_header = false;
    app.add_option("input", input,
                   "a trace file, - for standard input, a FIFO or pipe, or a serial device")
        ->type_name("INPUT");
    app.add_option("--serial", serial, "read the serial device DEV (raw, 115200 8N1)")->type_name("DEV");
    app.add_flag("--follow", follow, "on a serial device: run after run until interrupted");
    app.add_flag("--timestamps", timestamps,
                 "add the host time at which each run began (not for a file: it was logged at another time)");
    app.add_option("--format", format, "json (one object per line, the default) or csv")
        ->check(CLI::IsMember({"json", "csv"}));
    app.add_flag("--echo", echo,
                 "show the lines on standard error as they arrive, each broken one marked with its problem "
                 "and each run's verdict after its last line");
    app.add_flag("--no-header", no_header, "with --format csv: no header line, to append to an earlier decode");
    app.add_option("--registers-out", registers_out,
                   "write the registers the trace shows as i2cdump text (XX: not shown, or a failed read), "
                   "for humitrace-sim --registers")
        ->type_name("FILE");

    if (int status = parse_options(app, argc, argv, out, err, kProgram); status >= 0)
        return status;
    auto usage = [&err](const std::string &what) {
        err << kProgram << host_io::one_line(what) << "\n";
        return 2;
    };
    if (no_header && format != "csv")
        return usage("--no-header is for --format csv; JSON records have no header");
    if (input.empty() && serial.empty())
        return usage("no input: give a trace file, - for standard input, or --serial DEV (see --help)");
    if (!input.empty() && !serial.empty())
        return usage("give either INPUT or --serial DEV, not both");
    if (serial == "-")
        return usage("--serial -: standard input is not opened as a serial device; give - as INPUT to read it");
    std::string error;
    if (!registers_out.empty())
        if (auto unsafe = host_io::unsafe_output({{"--registers-out " + registers_out, registers_out}}, {},
                                                 out.rdbuf() == std::cout.rdbuf() ? 1 : -1, "the records"))
            return usage(*unsafe);
    if (!registers_out.empty() && !can_write(registers_out, error))
        return usage(error);

    // What to read: a whole file, a stream, or a serial line.
    std::string path = serial.empty() ? input : serial;
    bool from_in = serial.empty() && input == "-";
    bool whole_file = false;
    struct stat input_st {};
    bool input_known = false; // input_st is the input's
    if (serial.empty() && !from_in) {
        if (::stat(input.c_str(), &input_st) != 0) {
            int e = errno;
            return usage(input + ": cannot open (" + std::strerror(e) + ")" + decode::device_hint(input, e));
        }
        if (S_ISDIR(input_st.st_mode))
            return usage(input + ": cannot read (" + std::strerror(EISDIR) + ")");
        whole_file = S_ISREG(input_st.st_mode);
        input_known = true;
    } else if (from_in) {
        // Standard input is a file only when `in` is the program's own.
        input_known = in.rdbuf() == std::cin.rdbuf() && ::fstat(STDIN_FILENO, &input_st) == 0;
    } else {
        input_known = ::stat(path.c_str(), &input_st) == 0; // else opening it says why
    }
    // Writing the registers over the trace would destroy what is being read.
    if (!registers_out.empty() && input_known && same_file(registers_out, input_st))
        return usage("--registers-out " + registers_out + ": the same file as " +
                     (from_in ? std::string("standard input") : "the input " + path) + ", which it would overwrite");
    // A file was logged at another time: the decoder's clock would stamp
    // every run with the moment it was read.
    if (timestamps && whole_file)
        return usage("--timestamps stamps runs as they arrive; " + input +
                     " is a file (a capture's own time stamps go to logged_at)");
    std::string text;
    if (whole_file && !host_io::read_input(input, in, text, error))
        return usage(error);
    host_io::Fd device;
    bool is_serial = false;
    if (!from_in && !whole_file) {
        device = host_io::Fd(decode::open_device(path, error));
        if (!device.is_open())
            return usage(error);
        is_serial = ::isatty(device.get()) == 1;
        if ((is_serial || !serial.empty()) && !decode::configure_serial(device.get(), path, error))
            return usage(error);
    }
    if (follow && !is_serial)
        return usage("--follow reads a serial device; " + path + " is not one");

    // A file's records are held back until everything that can fail has
    // been done, so that a failure leaves standard output empty. A stream
    // writes each record as its run ends, and stops at the first failure.
    bool csv = format == "csv";
    std::ostringstream held;
    std::ostream &records = whole_file ? static_cast<std::ostream &>(held) : out;
    std::string io_error;
    std::optional<decode::Run> latest; // what --registers-out holds
    bool stream_failed = false;
    bool write_failed = false; // rather than a read: --registers-out goes
    decode::Decoder::Options options;
    // One run from a board: a run that a reset cut short is reported, and
    // the one after the reset is the one the user wanted.
    if (is_serial && !follow) {
        options.max_runs = 1;
        options.count_whole_runs = true;
    }
    const std::string source = from_in ? "-" : path;
    // On a terminal the marks stand out; elsewhere they are plain text.
    const bool colour = echo && &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
    std::vector<std::string> marked; // the problems --echo has shown in place, for the run under way
    if (echo)
        options.echo = [&err, &marked, colour](const decode::EchoLine &e) {
            std::string where = e.position ? std::to_string(e.position) : std::string("-");
            std::string text = (where.size() < 3 ? std::string(3 - where.size(), ' ') : "") + where + "  " +
                               decode::escaped(e.text);
            if (!e.mark.empty()) {
                text += "   <- " + host_io::one_line(e.mark);
                marked.push_back(e.mark);
                if (colour)
                    text = "\x1b[31m" + text + "\x1b[0m";
            }
            if (e.remark && colour)
                err << "\x1b[1A\r\x1b[2K"; // over the line it marks
            else if (e.remark)
                text = "     ^ " + host_io::one_line(e.mark);
            err << text << "\n";
        };
    if (timestamps)
        options.clock = [] { return decode::utc_time(std::chrono::system_clock::now()); };
    decode::Decoder decoder(
        [&](const decode::Run &run) {
            std::string where = "run " + std::to_string(run.number);
            if (echo) {
                std::string status = decode::status_of(run);
                std::size_t n = run.problems.size();
                std::string verdict = where + ": " + status +
                                      (n ? " (" + std::to_string(n) + (n == 1 ? " problem)" : " problems)") : "");
                if (colour)
                    verdict = (status == "ok" ? "\x1b[1;32m" : "\x1b[1;31m") + verdict + "\x1b[0m";
                err << verdict << "\n";
            }
            for (const decode::Problem &p : run.problems) {
                // --echo has shown most of them beside their line.
                auto shown = std::find_if(marked.begin(), marked.end(), [&p](const std::string &m) {
                    return m.find(p.message) != std::string::npos;
                });
                if (shown == marked.end())
                    err << kProgram << where << ", line " << p.line << ": " << p.message << "\n";
            }
            marked.clear();
            for (const std::string &n : run.notes) {
                bool warning = std::find(run.warnings.begin(), run.warnings.end(), n) != run.warnings.end();
                err << kProgram << where << (warning ? ": warning: " : ": note: ") << n << "\n";
            }
            if (stream_failed)
                return;
            if (csv)
                records << decode::csv_row(run, timestamps, source);
            else
                records << decode::to_json(run).dump(-1, ' ', false,
                                                     nlohmann::ordered_json::error_handler_t::replace)
                        << "\n";
            if (!whole_file && !host_io::flushed(out, io_error)) {
                stream_failed = write_failed = true;
                return;
            }
            // The latest run, but a run cut short does not replace one
            // that reached its end.
            if (!registers_out.empty() && (run.complete || !latest || !latest->complete)) {
                latest = run;
                if (!whole_file && !write_registers(registers_out, run, io_error))
                    stream_failed = write_failed = true;
            }
        },
        options);

    if (csv && !no_header)
        records << decode::csv_header(timestamps);
    std::string why = "end of input";
    auto going = [&decoder, &stream_failed] { return !decoder.done() && !stream_failed; };
    if (whole_file) {
        decoder.feed(text);
    } else if (from_in) {
        // Byte by byte, so that a live pipe's runs come out as they end.
        std::streambuf *buf = in.rdbuf();
        for (int c = buf->sbumpc(); c != std::char_traits<char>::eof() && going(); c = buf->sbumpc()) {
            char ch = static_cast<char>(c);
            decoder.feed(std::string_view(&ch, 1));
        }
        if (in.bad() && io_error.empty())
            io_error = "standard input: cannot read";
    } else {
        // From a board, one run ends once its line 69 has come and the line
        // has been quiet a moment, even if that line was wrong: no line
        // after it will come to tell a wrong line from an extra one.
        const bool one_run = is_serial && !follow;
        decode::End end = decode::read_stream(
            device.get(),
            [&decoder, &going](std::string_view chunk) {
                decoder.feed(chunk);
                return going();
            },
            error, [&decoder, one_run] { return one_run && decoder.holding() ? kQuietMs : -1; },
            [&decoder, &going] {
                decoder.quiet();
                return going();
            });
        if (end == decode::End::error && io_error.empty())
            io_error = path + ": " + error;
        if (end == decode::End::interrupted)
            why = "interrupted";
    }
    if (!stream_failed)
        decoder.finish(why);

    if (io_error.empty() && whole_file && latest)
        write_failed = !write_registers(registers_out, *latest, io_error);
    if (io_error.empty()) {
        if (whole_file)
            out << held.str();
        write_failed = !host_io::flushed(out, io_error);
    }
    if (write_failed)
        discard_registers(registers_out);
    if (!io_error.empty())
        return usage(io_error);
    if (decoder.runs() == 0) {
        // Mostly bytes that are no text: the rate or the frame is wrong.
        if (decoder.bytes() >= 32 && decoder.unprintable() * 2 > decoder.bytes())
            err << kProgram << host_io::one_line(path) << ": no run found, and " << decoder.unprintable() << " of "
                << decoder.bytes() << " bytes are not text: captured at the wrong rate? the firmware sends 115200 8N1\n";
        else
            err << kProgram << host_io::one_line(path) << ": no run found (no line \"start of i2c \")\n";
        return 1;
    }
    return decoder.all_ok() ? 0 : 1;
}
