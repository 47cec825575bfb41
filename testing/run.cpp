#include "testing/run.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "app/humitrace.h"
#include "emu/boards/board_map.h"
#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "platform/host/host_backend.h"
#include "sim/models/board.h"
#include "testing/child.h"
#include "tools/sim/image_engine.h"
#include "tools/sim/sim_cli.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

sim::RegisterImage image_with(std::initializer_list<std::pair<int, int>> regs)
{
    sim::RegisterImage img = sim::default_image();
    for (auto [reg, value] : regs)
        img.value[reg] = static_cast<std::uint8_t>(value);
    return img;
}

std::string run_trace(const sim::RegisterImage &image)
{
    sim::Board board;
    board.sensor.image = image;
    host::Session session(board);
    session.run(humitrace_run);
    return board.uart.text();
}

std::vector<std::string> split_lines(const std::string &trace)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < trace.size()) {
        std::size_t end = trace.find("\n\r", at);
        if (end == std::string::npos) {
            lines.push_back(trace.substr(at));
            break;
        }
        lines.push_back(trace.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const sim_cli::ImageRunner *emulator()
{
    static const sim_cli::EngineRunner runner;
    return &runner;
}

CliResult run_sim(std::vector<std::string> args, const std::string &input, emu::EnginePool *engines)
{
    sim_cli::EngineRunner images(engines);
    args.insert(args.begin(), "humitrace-sim");
    std::vector<const char *> argv;
    for (auto &a : args)
        argv.push_back(a.c_str());
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = sim_main(static_cast<int>(argv.size()), argv.data(), in, out, err, &images);
    return {status, out.str(), err.str()};
}

ChildResult run_in_child(const std::string &stdout_path, const std::function<int(std::ostream &err)> &body)
{
    // Named by this process: tests run side by side in one temporary folder.
    const std::string err_path = ::testing::TempDir() + "child." + std::to_string(::getpid()) + ".err";
    pid_t pid = start_in_child(20, [&] {
        int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0)
            return 100;
        std::ofstream err(err_path, std::ios::binary | std::ios::trunc);
        int status = body(err);
        err.close();
        return status;
    });
    ChildResult r;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return r;
    }
    int wstatus = 0;
    child_process::wait_bounded(pid, -1, wstatus); // bounded by the child's alarm
    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
    r.err = read_file(err_path);
    return r;
}

std::string temp_file(const std::string &name, const std::string &text)
{
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string own_file(const std::string &name)
{
    return temp_file(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                         std::to_string(::getpid()) + "-" + name,
                     "");
}

RunOutputs run_with_outputs(std::vector<std::string> args, const std::string &tag, emu::EnginePool *engines)
{
    std::string log = own_file(tag + ".log"), vcd = own_file(tag + ".vcd");
    args.insert(args.end(), {"--timing", "--bus-log", log, "--vcd", vcd});
    CliResult r = run_sim(args, "", engines);
    return {r.status, r.out, r.err, read_file(log), read_file(vcd)};
}

void expect_same_outputs(const RunOutputs &got, const RunOutputs &want)
{
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.bus_log, want.bus_log);
    EXPECT_EQ(got.vcd, want.vcd);
}

std::string command_line(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

std::string data_file(const std::string &name)
{
    return read_file(std::string(HUMITRACE_TEST_DATA) + "/" + name);
}

std::vector<std::string> bus_log_calls(const std::string &log)
{
    std::vector<std::string> calls;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        calls.push_back(line.substr(line.find(" us  ") + 5));
    return calls;
}

BoardRun run_firmware(sim::Board &board, const std::string &image, unsigned wait_states)
{
    BoardRun run;
    if (image.empty()) {
        host::Session session(board, true);
        session.run(humitrace_run);
        run.calls = session.calls();
        run.idle = session.master().idle();
        return run;
    }
    // One load for all the runs of a test program.
    static std::map<std::string, std::optional<emu::ElfImage>> loaded;
    auto it = loaded.find(image);
    if (it == loaded.end()) {
        std::string error;
        it = loaded.emplace(image, emu::load_elf(image, error)).first;
        if (!it->second)
            run.message = error;
    }
    if (!it->second) {
        run.message = image + ": cannot load";
        return run;
    }
    emu::Options o;
    o.wait_states = wait_states;
    o.log_calls = true;
    // On the board the image names, as humitrace-sim --image runs it.
    std::string error;
    std::optional<std::string> named = emu::board_name(*it->second, error);
    if (!error.empty()) {
        run.message = image + ": " + error;
        return run;
    }
    if (named && !(o.board = emu::find_board(*named))) {
        run.message = image + ": names no board we know";
        return run;
    }
    emu::Machine machine(board, *it->second, o);
    emu::Result r = machine.run();
    run.calls = machine.calls();
    run.idle = r.outcome == emu::Outcome::idle;
    run.message = r.message;
    return run;
}

} // namespace testing_support
