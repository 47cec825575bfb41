// What identifies a campaign, so that shards are known to belong together:
// what it runs, not where its files are. The image's bytes, the
// simulator's build, the campaign's definition with its paths taken out,
// and how its runs are judged. Computed from the definition, not from its
// runs, so that a shard of a huge campaign costs no more than a small one.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_IDENTITY_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_IDENTITY_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/sweep/sweep_campaign.h"

namespace sweep {

struct Identity {
    std::string image;     // "sha256 HEX" of the image file's bytes, or "none" (native runs only)
    std::string simulator; // the build identity in humitrace-sim (and -image), or "file sha256 HEX"
    // Each sub-campaign's name and the hash of its normal form: its axes
    // and options, files by their bytes.
    std::vector<std::pair<std::string, std::string>> definition;
    std::string judge;   // humitrace-sweep's own build, whose judge gives the verdicts
    std::string judging; // its judging options ("--bound 60", "--no-native")

    // One hash of all of it, for the JUnit file's property.
    std::string digest() const;
    bool operator==(const Identity &) const = default;
};

// The identity of a campaign of completed sub-campaigns (complete()) run on
// `image` (empty: native only) by `sim`, judged with --bound `bound_s`
// and, with `native` false, --no-native. The message of a file that
// cannot be read, or nullopt.
std::optional<std::string> identify(const std::vector<Axes> &campaign, const std::string &image,
                                    const std::string &sim, double bound_s, bool native, Identity &out);

// The build identity written into a program's file (tools/common/build_identity.h),
// or, for a program without one (a script), the hash of its bytes. Empty
// when it cannot be read.
std::string program_identity(const std::string &path);

// What differs between two identities, as a message ("the image: sha256
// 1f3a... against sha256 9b0c..."), or nullopt when they are one.
std::optional<std::string> difference(const Identity &a, const Identity &b);

nlohmann::json to_json(const Identity &id);
// Throws nlohmann::json::exception on a malformed one.
Identity identity_from_json(const nlohmann::json &j);

} // namespace sweep

#endif
