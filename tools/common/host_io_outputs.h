// Whether a program's outputs are safe to write, checked before any of them
// is opened: none on standard output's file, on an input, or on another
// output. The files themselves are written by host_io_files.h.
#ifndef HUMITRACE_TOOLS_COMMON_HOST_IO_OUTPUTS_H
#define HUMITRACE_TOOLS_COMMON_HOST_IO_OUTPUTS_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace host_io {

// A file a program reads or writes, named as its messages name it
// ("--bus-log run.log", "the GTKWave save file run.gtkw of --vcd run.vcd"),
// by its path or, for an input already open (standard input), its
// descriptor.
struct NamedFile {
    std::string name;
    std::string path;
    int fd = -1;
};

// The first output that is not safe to write, as a message; nullopt when
// each output has a file of its own. Checked before any output is opened,
// in this order: "-" or the file standard output already writes would mix
// two outputs in one (`stdout_fd`: the program's standard output, -1 when
// it writes elsewhere, as in a test); an input would be overwritten; two
// outputs would write one corrupt file. The same file is the same device
// and inode where it exists, the same normalised path where it does not.
// Character devices (/dev/null, a terminal) hold no contents to destroy,
// and are no collision with standard output or another output.
// `stdout_carries` says what standard output holds ("the trace").
inline std::optional<std::string> unsafe_output(const std::vector<NamedFile> &outputs,
                                                const std::vector<NamedFile> &inputs, int stdout_fd,
                                                const std::string &stdout_carries)
{
    struct Identity {
        bool exists = false, device = false;
        dev_t dev = 0;
        ino_t ino = 0;
        std::filesystem::path normal;
    };
    auto identify = [](const NamedFile &f) {
        Identity id;
        struct stat st {};
        if (f.fd >= 0 ? ::fstat(f.fd, &st) == 0 : ::stat(f.path.c_str(), &st) == 0) {
            id.exists = true;
            id.device = S_ISCHR(st.st_mode);
            id.dev = st.st_dev;
            id.ino = st.st_ino;
            return id;
        }
        if (f.fd >= 0)
            return id; // closed: nothing to collide with
        // Symbolic links and ".." resolved as far as the path exists.
        std::error_code ec;
        id.normal = std::filesystem::weakly_canonical(std::filesystem::absolute(f.path, ec), ec);
        if (ec)
            id.normal = std::filesystem::absolute(f.path, ec).lexically_normal();
        return id;
    };
    auto same = [](const Identity &a, const Identity &b) {
        if (a.exists != b.exists)
            return false;
        if (a.exists)
            return a.dev == b.dev && a.ino == b.ino && !(a.device && b.device);
        return !a.normal.empty() && a.normal == b.normal;
    };
    Identity out_fd;
    if (stdout_fd >= 0)
        out_fd = identify({"", "", stdout_fd});
    // Its names, whatever /dev holds on this system.
    auto names_stdout = [](const std::string &path) {
        std::string p = std::filesystem::path(path).lexically_normal().string();
        return p == "/dev/stdout" || p == "/dev/fd/1" || p == "/proc/self/fd/1";
    };
    std::vector<Identity> in, out;
    for (const NamedFile &f : inputs)
        in.push_back(identify(f));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].path == "-")
            return outputs[i].name + ": standard output already carries " + stdout_carries + "; give a file name";
        out.push_back(identify(outputs[i]));
        if (stdout_fd >= 0 && out_fd.exists &&
            (same(out[i], out_fd) || (names_stdout(outputs[i].path) && !out_fd.device)))
            return outputs[i].name + ": the same file as standard output, which carries " + stdout_carries +
                   "; give a file of its own";
        for (std::size_t k = 0; k < inputs.size(); ++k)
            if (same(out[i], in[k]))
                return outputs[i].name + ": the same file as the input " + inputs[k].name +
                       ", which it would overwrite";
        for (std::size_t k = 0; k < i; ++k)
            if (same(out[i], out[k]))
                return outputs[i].name + ": the same file as " + outputs[k].name +
                       "; give each output a file of its own";
    }
    return std::nullopt;
}

} // namespace host_io

#endif
