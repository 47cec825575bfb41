// Coverage of the real image (--coverage): the lcov tracefile's lines,
// functions and branches against what the run must have executed, found
// in the sources by their text; lcov 1.16 reads, merges and renders it.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "emu/insight/coverage.h"
#include "sim/faults/faults.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "testing/run.h"

using testing_support::read_file;
using testing_support::run_sim;

namespace {

namespace fs = std::filesystem;

const std::string kImage = std::string(HUMITRACE_ARM_DIR) + "/humitrace.elf";
const std::string kSource = HUMITRACE_SOURCE_DIR;

// One file's records of a tracefile.
struct Record {
    std::map<int, std::uint64_t> lines;
    std::map<int, std::vector<std::string>> branches; // line: the taken counts ("-" never ran)
    std::map<std::string, std::uint64_t> functions;   // FNDA
};

std::map<std::string, Record> parse(const std::string &text)
{
    std::map<std::string, Record> files;
    Record *r = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("SF:"))
            r = &files[line.substr(3)];
        else if (line == "end_of_record")
            r = nullptr;
        else if (r && line.starts_with("DA:")) {
            std::size_t comma = line.find(',');
            r->lines[std::stoi(line.substr(3))] += std::stoull(line.substr(comma + 1));
        } else if (r && line.starts_with("BRDA:"))
            r->branches[std::stoi(line.substr(5))].push_back(line.substr(line.rfind(',') + 1));
        else if (r && line.starts_with("FNDA:")) {
            std::size_t comma = line.find(',');
            r->functions[line.substr(comma + 1)] += std::stoull(line.substr(5, comma - 5));
        }
    }
    return files;
}

// The lines of `file` (under the tree) holding `text`, counted from 1.
std::vector<int> lines_with(const std::string &file, const std::string &text)
{
    std::vector<int> found;
    std::ifstream in(kSource + "/" + file);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (++n, line.find(text) != std::string::npos)
            found.push_back(n);
    return found;
}

const Record &record_of(const std::map<std::string, Record> &files, const std::string &file)
{
    static const Record none;
    std::error_code ec;
    std::string path = fs::canonical(kSource + "/" + file, ec).string();
    auto it = files.find(path);
    EXPECT_NE(it, files.end()) << "no record of " << path;
    return it == files.end() ? none : it->second;
}

std::string coverage_of(std::vector<std::string> args, const std::string &name)
{
    std::string info = ::testing::TempDir() + name + ".info";
    args.insert(args.begin(), {"--image", kImage, "--coverage", info});
    auto r = run_sim(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(info);
}

// A command's exit status and what it printed on both streams.
std::pair<int, std::string> shell(const std::string &command)
{
    std::string out;
    FILE *p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return {-1, ""};
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        out.append(buf.data(), n);
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Coverage, MainRunsOncePerStart)
{
    // main's one statement runs once from each reset: twice with a reset
    // at 30 ms, both runs counted by the one machine.
    std::vector<int> call = lines_with("app/main.cpp", "return humitrace_run();");
    ASSERT_EQ(call.size(), 1u);
    auto clean = parse(coverage_of({}, "clean"));
    auto twice = parse(coverage_of({"--reset-at", "30000"}, "reset"));
    EXPECT_EQ(record_of(clean, "app/main.cpp").lines.at(call[0]), 1u);
    EXPECT_EQ(record_of(twice, "app/main.cpp").lines.at(call[0]), 2u);
    EXPECT_EQ(record_of(clean, "app/main.cpp").functions.at("main"), 1u);
    EXPECT_EQ(record_of(twice, "app/main.cpp").functions.at("main"), 2u);
}

TEST(Coverage, BusClearRunsOnlyWhenSdaIsHeldLow)
{
    // The master's bus clear: the branch into it before a START, and the
    // first store on its way (a statement the compiler keeps in place).
    // The clean run never takes it; SDA held low from transaction 1 makes
    // every START go that way.
    const std::string master = "platform/common/i2c_master.h";
    std::vector<int> into = lines_with(master, "if (!s && reached(t, since + kStuck))");
    std::vector<int> cleared = lines_with(master, "rose_ = since;");
    ASSERT_EQ(into.size(), 1u);
    ASSERT_EQ(cleared.size(), 1u);
    auto clean = parse(coverage_of({}, "clean-master"));
    auto held = parse(coverage_of({"--fault", "sda-low@1"}, "sda-low"));
    const Record &c = record_of(clean, master), &h = record_of(held, master);
    EXPECT_EQ(c.lines.at(cleared[0]), 0u);
    EXPECT_GT(h.lines.at(cleared[0]), 0u);
    // The condition's branches: some way is never taken on the clean run,
    // every way is under the fault.
    ASSERT_TRUE(c.branches.count(into[0]));
    ASSERT_TRUE(h.branches.count(into[0]));
    const auto &cb = c.branches.at(into[0]), &hb = h.branches.at(into[0]);
    ASSERT_EQ(cb.size(), hb.size());
    bool some_not_taken = false;
    for (std::size_t i = 0; i < cb.size(); ++i) {
        some_not_taken |= cb[i] == "0" || cb[i] == "-";
        EXPECT_NE(hb[i], "0") << "branch " << i;
        EXPECT_NE(hb[i], "-") << "branch " << i;
    }
    EXPECT_TRUE(some_not_taken);
}

// A tracefile's branch records of one file, whole: (line, block) -> the
// two ways' counts as written ("-" for a branch that never ran), and its
// BRF and BRH.
struct Branches {
    std::map<std::pair<int, int>, std::vector<std::string>> ways;
    int found = -1, hit = -1;
};

std::map<std::string, Branches> branch_records(const std::string &text)
{
    std::map<std::string, Branches> files;
    Branches *b = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("SF:")) {
            b = &files[line.substr(3)];
        } else if (b && line.starts_with("BRDA:")) {
            int l = 0, block = 0, way = 0;
            char count[32] = {};
            EXPECT_EQ(std::sscanf(line.c_str(), "BRDA:%d,%d,%d,%31s", &l, &block, &way, count), 4) << line;
            std::vector<std::string> &w = b->ways[{l, block}];
            EXPECT_EQ(way, static_cast<int>(w.size())) << line;
            w.push_back(count);
        } else if (b && line.starts_with("BRF:")) {
            b->found = std::stoi(line.substr(4));
        } else if (b && line.starts_with("BRH:")) {
            b->hit = std::stoi(line.substr(4));
        }
    }
    return files;
}

TEST(Coverage, BranchThatRanButWasNeverTakenOneWayCountsZero)
{
    // UART_Start's `if (!g_uart_started)` is decided once per start of the
    // image, always the same way: the branch ran, so its records are a 0
    // for the way never gone and the starts for the other, not "-" (which
    // says the branch never ran). Twice so with a reset at 30 ms.
    const std::string backend = "platform/common/component_backend.h";
    std::vector<int> decided = lines_with(backend, "if (!g_uart_started) {");
    ASSERT_EQ(decided.size(), 1u);
    std::error_code ec;
    const std::string path = fs::canonical(kSource + "/" + backend, ec).string();
    for (auto [args, starts] : {std::pair<std::vector<std::string>, const char *>{{}, "1"},
                                {{"--reset-at", "30000"}, "2"}}) {
        SCOPED_TRACE(std::string("starts ") + starts);
        auto files = branch_records(coverage_of(args, std::string("uart-start-") + starts));
        ASSERT_TRUE(files.count(path));
        const Branches &b = files.at(path);
        std::vector<std::vector<std::string>> on_line;
        for (const auto &[at, ways] : b.ways)
            if (at.first == decided[0])
                on_line.push_back(ways);
        ASSERT_EQ(on_line.size(), 1u) << "one conditional branch on line " << decided[0];
        std::vector<std::string> ways = on_line[0];
        std::sort(ways.begin(), ways.end());
        EXPECT_EQ(ways, (std::vector<std::string>{"0", starts}));
    }
}

TEST(Coverage, BranchRecordsAddUp)
{
    // Every branch has two ways; one that ran went some way ("0", "0" is
    // no branch that ran), one that never ran is "-" both ways. BRF counts
    // the ways, BRH those taken at least once, under a fault as on the
    // clean run.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--fault", "sda-low@1"}}) {
        SCOPED_TRACE(args.empty() ? "clean" : args[1]);
        auto files = branch_records(coverage_of(args, args.empty() ? "sums-clean" : "sums-fault"));
        int zero_and_taken = 0;
        for (const auto &[path, b] : files) {
            int found = 0, hit = 0;
            for (const auto &[at, ways] : b.ways) {
                ASSERT_EQ(ways.size(), 2u) << path << ":" << at.first;
                bool never = ways[0] == "-";
                EXPECT_EQ(ways[1] == "-", never) << path << ":" << at.first;
                if (!never) {
                    EXPECT_FALSE(ways[0] == "0" && ways[1] == "0") << path << ":" << at.first;
                    zero_and_taken += (ways[0] == "0") != (ways[1] == "0");
                }
                for (const std::string &w : ways) {
                    ++found;
                    hit += w != "-" && w != "0";
                }
            }
            EXPECT_EQ(b.found, found) << path;
            EXPECT_EQ(b.hit, hit) << path;
        }
        EXPECT_GT(zero_and_taken, 0);
    }
}

TEST(Coverage, OnlyExistingFilesUnderTheSourceTree)
{
    std::string text = coverage_of({}, "files");
    EXPECT_TRUE(text.starts_with("TN:humitrace_image\n"));
    std::error_code ec;
    std::string root = fs::canonical(kSource, ec).string() + "/";
    auto files = parse(text);
    ASSERT_FALSE(files.empty());
    for (const auto &[path, r] : files) {
        EXPECT_TRUE(path.starts_with(root)) << path;
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        EXPECT_FALSE(r.lines.empty()) << path;
    }
    // The firmware's own files are there; the C library's are not.
    for (const char *f : {"app/main.cpp", "app/humitrace.cpp", "platform/common/i2c_master.h",
                          "platform/common/startup.h",
                          "platform/common/component_backend.h", "platform/boards/emulated/board_backend.cpp"})
        EXPECT_TRUE(files.count(fs::canonical(kSource + "/" + f, ec).string())) << f;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("FN:")) {
            // No parameter list: no parenthesis but those of anonymous
            // namespaces; no comma either, where lcov would cut it.
            std::string name = line.substr(line.find(',') + 1);
            for (std::size_t p; (p = name.find("(anonymous namespace)")) != std::string::npos;)
                name.erase(p, 21);
            EXPECT_EQ(name.find_first_of("(),"), std::string::npos) << line;
        }
        if (line.starts_with("TN:")) {
            EXPECT_EQ(line, "TN:humitrace_image");
        }
    }
}

TEST(Coverage, SamePathWithAndWithoutSkippingPollLoops)
{
    // Counting the UART's poll loop at once adds its iterations to the
    // loop's instructions and its branch as executing them does.
    auto lcov = [](bool skip) {
        sim::Board board;
        board.sensor.image = sim::default_image();
        auto coverage = std::make_unique<emu::Coverage>();
        emu::Options o;
        o.skip_polls = skip;
        o.wait_states = 1;
        o.resets = {40'000'000};
        o.coverage = coverage.get();
        std::string error;
        auto elf = emu::load_elf(kImage, error);
        EXPECT_TRUE(elf) << error;
        emu::Machine machine(board, *elf, o);
        emu::Result r = machine.run();
        EXPECT_EQ(r.outcome, emu::Outcome::idle);
        std::ostringstream out;
        EXPECT_TRUE(emu::write_lcov(out, *coverage, kImage, *elf, kSource, error)) << error;
        return std::make_pair(r.polls_skipped, out.str());
    };
    auto fast = lcov(true), exact = lcov(false);
    EXPECT_GT(fast.first, 0u);
    EXPECT_EQ(exact.first, 0u);
    EXPECT_EQ(fast.second, exact.second);
}

TEST(Coverage, GenhtmlRendersItAndLcovMergesIt)
{
    std::string clean = ::testing::TempDir() + "merge-clean.info", held = ::testing::TempDir() + "merge-held.info";
    ASSERT_EQ(run_sim({"--image", kImage, "--coverage", clean}).status, 0);
    ASSERT_EQ(run_sim({"--image", kImage, "--coverage", held, "--fault", "sda-low@1"}).status, 0);
    std::string html = ::testing::TempDir() + "coverage-html";
    fs::remove_all(html);
    auto [status, out] = shell("genhtml --rc lcov_branch_coverage=1 -q -o " + html + " " + clean);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(html + "/index.html"));
    // Merged, the counts add up, branches included.
    std::string merged = ::testing::TempDir() + "merged.info";
    auto [m, mout] = shell("lcov -q --rc lcov_branch_coverage=1 -a " + clean + " -a " + held + " -o " + merged);
    ASSERT_EQ(m, 0) << mout;
    EXPECT_EQ(mout.find("WARNING"), std::string::npos) << mout;
    const std::string master = "platform/common/i2c_master.h";
    auto a = parse(read_file(clean)), b = parse(read_file(held)), sum = parse(read_file(merged));
    const Record &ra = record_of(a, master), &rb = record_of(b, master), &rs = record_of(sum, master);
    ASSERT_EQ(rs.lines.size(), ra.lines.size());
    for (const auto &[line, n] : rs.lines)
        EXPECT_EQ(n, ra.lines.at(line) + rb.lines.at(line)) << "line " << line;
    EXPECT_EQ(rs.branches.size(), ra.branches.size());
}

namespace {

// The first unit's name and compilation directory, as the image's DWARF
// gives them.
std::pair<std::string, std::string> first_unit(const std::string &image)
{
    std::pair<std::string, std::string> unit;
    int fd = ::open(image.c_str(), O_RDONLY);
    Dwarf *dw = fd >= 0 ? dwarf_begin(fd, DWARF_C_READ) : nullptr;
    Dwarf_Off next = 0;
    std::size_t header = 0;
    Dwarf_Die cu;
    Dwarf_Attribute a;
    if (dw && dwarf_nextcu(dw, 0, &next, &header, nullptr, nullptr, nullptr) == 0 && dwarf_offdie(dw, header, &cu)) {
        const char *name = dwarf_formstring(dwarf_attr(&cu, DW_AT_name, &a));
        const char *comp = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &a));
        unit = {name ? name : "", comp ? comp : ""};
    }
    if (dw)
        dwarf_end(dw);
    if (fd >= 0)
        ::close(fd);
    return unit;
}

} // namespace

// A line table's directory may be relative, to its unit's compilation
// directory: app-relative-dirs.elf, the shipped firmware with app/ named
// so by its compiler, covers the same files with the same counts as the
// shipped image, its functions by their declarations too.
TEST(Coverage, ARelativeSourceDirectoryIsTheCompilationDirectorys)
{
    const std::string image = std::string(HUMITRACE_ARM_DIR) + "/app-relative-dirs.elf";
    std::error_code ec;
    const std::string main_cpp = fs::canonical(kSource + "/app/main.cpp", ec).string();
    auto [unit, comp] = first_unit(image);
    ASSERT_TRUE(fs::path(unit).is_relative()) << "the first unit is " << unit;
    ASSERT_EQ(fs::weakly_canonical(fs::path(comp) / unit, ec).string(), main_cpp) << comp << " " << unit;
    const std::string info = ::testing::TempDir() + "relative.info";
    auto r = run_sim({"--image", image, "--coverage", info});
    ASSERT_EQ(r.status, 0) << r.err;
    auto want = parse(coverage_of({}, "relative-shipped")), got = parse(read_file(info));
    EXPECT_TRUE(got.count(main_cpp));
    ASSERT_EQ(got.size(), want.size());
    for (auto w = want.begin(), g = got.begin(); w != want.end(); ++w, ++g) {
        EXPECT_EQ(g->first, w->first);
        EXPECT_EQ(g->second.lines, w->second.lines) << w->first;
        EXPECT_EQ(g->second.functions, w->second.functions) << w->first;
    }
}

TEST(Coverage, StrippedImageIsAUsageError)
{
    std::string stripped = ::testing::TempDir() + "coverage-stripped.elf";
    auto [s, out] = shell(std::string(HUMITRACE_OBJCOPY) + " --strip-debug " + kImage + " " + stripped);
    ASSERT_EQ(s, 0) << out;
    std::string info = ::testing::TempDir() + "stripped.info";
    std::remove(info.c_str());
    auto r = run_sim({"--image", stripped, "--coverage", info});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no DWARF line table"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(info));
}

} // namespace
