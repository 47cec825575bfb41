// A campaign's identity: hashes of the image and of the definition, the
// simulator's build identity read from its file.
#include "tools/sweep/sweep_identity.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/build_identity.h"
#include "tools/common/host_io.h"
#include "tools/sweep/sha256.h"

namespace sweep {

namespace {

// The bytes of `path`, mapped (a simulator's file is tens of MB); empty
// view with `ok` false when it cannot be read.
class Mapped {
public:
    explicit Mapped(const std::string &path)
    {
        host_io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.is_open())
            return;
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<std::size_t>(st.st_size);
            if (size_ == 0)
                ok_ = true;
            else if (void *p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0); p != MAP_FAILED) {
                data_ = p;
                ok_ = true;
            }
        }
    }
    ~Mapped()
    {
        if (data_)
            ::munmap(data_, size_);
    }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    bool ok() const { return ok_; }
    std::string_view bytes() const { return data_ ? std::string_view(static_cast<const char *>(data_), size_) : ""; }

private:
    void *data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

std::string file_hash(const std::string &path, std::string &error)
{
    Mapped m(path);
    if (!m.ok()) {
        error = path + ": cannot read" + host_io::reason(errno);
        return {};
    }
    return "sha256 " + sha256::of(m.bytes());
}

template <typename T> void list(std::string &out, const char *key, const std::vector<T> &values)
{
    out += key;
    out += '=';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        if constexpr (std::is_same_v<T, std::string>)
            out += host_io::one_line(values[i]);
        else
            out += std::to_string(values[i]);
    }
    out += '\n';
}

// A sub-campaign in a form that two definitions of the same runs share:
// every axis, the registers files by their bytes, and neither the file nor
// the line it came from.
std::optional<std::string> normal_form(const Axes &a, std::string &out)
{
    out.clear();
    out += std::string("on=") + (a.native ? "native" : "") + (a.native && a.image ? "," : "") +
           (a.image ? "image" : "") + "\n";
    std::vector<std::string> kinds;
    for (sim::FaultKind k : a.kinds)
        kinds.push_back(sim::fault_kind(k).name);
    list(out, "faults", kinds);
    list(out, "transactions", a.transactions);
    for (const sim::FaultKindInfo &k : sim::fault_kinds())
        if (k.axis.key)
            list(out, k.axis.key, durations_of(a, k.kind));
    list(out, "arbitration-bits", a.arbitration_bits);
    out += "glitch-every=" + std::to_string(a.glitch_every) + "\n";
    list(out, "glitch-pulses", a.glitch_pulses);
    list(out, "resets", a.resets);
    list(out, "wait-states", a.wait_states);
    for (const Registers &r : a.registers) {
        std::string error;
        if (!r.file.empty()) {
            std::string h = file_hash(r.file, error);
            if (h.empty())
                return error;
            out += "registers=file " + h;
        } else {
            out += "registers=" + host_io::one_line(r.label);
        }
        for (const std::string &s : r.sets) {
            out += ' '; // not `" " + ...`: GCC 12's false -Wrestrict at -O3
            out += host_io::one_line(s);
        }
        out += '\n';
    }
    return std::nullopt;
}

std::string ordinal(std::size_t n)
{
    const char *suffix = n % 100 / 10 == 1 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

} // namespace

std::string program_identity(const std::string &path)
{
    Mapped m(path);
    if (!m.ok())
        return {};
    std::string_view bytes = m.bytes();
    for (std::size_t at = bytes.find(kBuildIdentityMark); at != std::string_view::npos;
         at = bytes.find(kBuildIdentityMark, at + 1)) {
        std::size_t from = at + std::strlen(kBuildIdentityMark);
        std::size_t end = bytes.find('\0', from);
        if (end == std::string_view::npos || end == from || end - from > 400)
            continue;
        std::string_view id = bytes.substr(from, end - from);
        if (id.rfind("humitrace ", 0) == 0)
            return std::string(id);
    }
    return "file sha256 " + sha256::of(bytes);
}

std::optional<std::string> identify(const std::vector<Axes> &campaign, const std::string &image,
                                    const std::string &sim, double bound_s, bool native, Identity &out)
{
    Identity id;
    std::string error;
    id.image = "none";
    if (!image.empty() && (id.image = file_hash(image, error)).empty())
        return error;
    // humitrace-sim hands every image run to humitrace-sim-image beside it:
    // both are the simulator.
    id.simulator = program_identity(sim);
    if (id.simulator.empty())
        return sim + ": cannot read" + host_io::reason(errno);
    if (::access((sim + "-image").c_str(), F_OK) == 0) {
        std::string server = program_identity(sim + "-image");
        if (server != id.simulator)
            id.simulator += "; humitrace-sim-image: " + server;
    }
    for (std::size_t i = 0; i < campaign.size(); ++i) {
        const Axes &a = campaign[i];
        std::string text;
        if (auto e = normal_form(a, text))
            return e;
        // A name left to its default is the place the sub-campaign came
        // from: a path, which the identity leaves out.
        std::string name = a.name == a.where ? "(unnamed " + ordinal(i + 1) + ")" : a.name;
        id.definition.emplace_back(name, sha256::of(name + "\n" + text));
    }
    char bound[64];
    std::snprintf(bound, sizeof bound, "%.17g", bound_s);
    id.judge = kBuildIdentity + std::strlen(kBuildIdentityMark);
    id.judging = std::string("--bound ") + bound + (native ? "" : " --no-native");
    out = id;
    return std::nullopt;
}

std::string Identity::digest() const
{
    return sha256::of(to_json(*this).dump()).substr(0, 16);
}

std::optional<std::string> difference(const Identity &a, const Identity &b)
{
    auto short_hash = [](const std::string &s) {
        // "sha256 1f3a...": the first 16 digits tell two files apart.
        return s.rfind("sha256 ", 0) == 0 && s.size() > 23 ? s.substr(0, 23) + "..." : s;
    };
    if (a.image != b.image)
        return "the image: " + short_hash(a.image) + " against " + short_hash(b.image);
    if (a.simulator != b.simulator)
        return "the simulator: " + a.simulator + " against " + b.simulator;
    if (a.definition.size() != b.definition.size())
        return "the definition: " + std::to_string(a.definition.size()) + " sub-campaigns against " +
               std::to_string(b.definition.size());
    for (std::size_t i = 0; i < a.definition.size(); ++i) {
        const auto &[an, ah] = a.definition[i];
        const auto &[bn, bh] = b.definition[i];
        if (an != bn)
            return "the definition: the " + ordinal(i + 1) + " sub-campaign is `" + host_io::one_line(an) +
                   "` against `" + host_io::one_line(bn) + "`";
        if (ah != bh)
            return "the definition: the axes or options of sub-campaign `" + host_io::one_line(an) + "`";
    }
    if (a.judge != b.judge)
        return "the judge (humitrace-sweep): " + a.judge + " against " + b.judge;
    if (a.judging != b.judging)
        return "the judging options: " + a.judging + " against " + b.judging;
    return std::nullopt;
}

nlohmann::json to_json(const Identity &id)
{
    nlohmann::json def = nlohmann::json::array();
    for (const auto &[name, hash] : id.definition)
        def.push_back({{"name", name}, {"sha256", hash}});
    return {{"image", id.image}, {"simulator", id.simulator}, {"definition", def}, {"judge", id.judge}, {"judging", id.judging}};
}

Identity identity_from_json(const nlohmann::json &j)
{
    Identity id;
    id.image = j.at("image").get<std::string>();
    id.simulator = j.at("simulator").get<std::string>();
    for (const auto &d : j.at("definition"))
        id.definition.emplace_back(d.at("name").get<std::string>(), d.at("sha256").get<std::string>());
    id.judge = j.at("judge").get<std::string>();
    id.judging = j.at("judging").get<std::string>();
    return id;
}

} // namespace sweep
