// humitrace-sim: the native firmware's run in this process, which loads none
// of the emulator's libraries (unicorn, libdw, libelf: most of a native
// run's start-up time). A command line naming --image is handed whole to
// humitrace-sim-image beside this program: the same sim_main linked with
// the emulator, run by exec so that its output, exit status and process
// (gdb's connection, signals, the pid a caller waits for) are its own.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "tools/sim/sim_cli.h"

namespace {

// Every way the parser takes --image; a false alarm (a file named --image)
// only costs the exec, the image program running such a line as this one.
bool names_image(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--image" || arg.starts_with("--image="))
            return true;
    }
    return false;
}

// The image program's path, or "" with `error` set: beside this program,
// wherever it was started from or installed to.
std::string image_program(std::string &error)
{
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= self.size()) {
        error = std::string("cannot find this program's own path in /proc/self/exe: ") +
                (n < 0 ? std::strerror(errno) : "too long");
        return "";
    }
    self.resize(static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "humitrace-sim-image";
}

} // namespace

int main(int argc, char **argv)
{
    if (names_image(argc, argv)) {
        std::string error;
        std::string program = image_program(error);
        if (!program.empty()) {
            ::execv(program.c_str(), argv);
            error = program + ": " + std::strerror(errno);
        }
        std::cerr << "humitrace-sim: --image needs the image program beside this one, which cannot be run: "
                  << error << "\n";
        return 2;
    }
    return sim_main(argc, argv, std::cin, std::cout, std::cerr, nullptr);
}
