// What sim_cli calls of the emulator, as the native humitrace-sim links it:
// that program hands every command line naming --image to
// humitrace-sim-image before it parses anything, so none of these is ever
// reached there. Compiled against the emulator's own headers, a changed
// signature fails here; a function sim_cli newly calls fails the native
// program's link, naming it, until it is added below.
#include <cstdio>
#include <cstdlib>

#include "coverage.h"
#include "elf_image.h"
#include "machine.h"
#include "profile.h"

namespace {

[[noreturn]] void unreachable(const char *what)
{
    std::fprintf(stderr,
                 "humitrace-sim: internal error: %s called in the native program, which runs no image "
                 "(humitrace-sim-image does)\n",
                 what);
    std::abort();
}

} // namespace

namespace emu {

// Only so that Machine's members can be built and destroyed here; the
// emulator's own Impl is never linked into the same program.
struct Machine::Impl {};

std::optional<ElfImage> load_elf(const std::string &, std::string &) { unreachable("emu::load_elf"); }

bool has_line_table(const std::string &, std::string &) { unreachable("emu::has_line_table"); }

bool write_lcov(std::ostream &, const Coverage &, const std::string &, const ElfImage &, const std::string &,
                std::string &)
{
    unreachable("emu::write_lcov");
}

void Profile::write_folded(std::ostream &) const { unreachable("emu::Profile::write_folded"); }

std::vector<Profile::Function> Profile::top(std::size_t) const { unreachable("emu::Profile::top"); }

Machine::Machine(sim::Board &, const ElfImage &, const Options &) { unreachable("emu::Machine"); }

Machine::~Machine() = default;

Result Machine::run() { unreachable("emu::Machine::run"); }

const std::vector<sim::CallRecord> &Machine::calls() const { unreachable("emu::Machine::calls"); }

} // namespace emu
