// The image's lcov coverage merged over a campaign's runs. Most runs take
// the same paths, so each distinct tracefile is kept once and lcov merges
// those at the end.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_COVERAGE_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_COVERAGE_H

#include <optional>
#include <set>
#include <string>

namespace sweep {

class CoverageMerge {
public:
    void add(std::string tracefile);
    std::size_t distinct() const { return traces_.size(); }
    // Merges with `lcov -a` (branches included) into `file`. The message of
    // a failure (nothing left in `file`), or nullopt.
    std::optional<std::string> write(const std::string &file) const;

private:
    std::set<std::string> traces_;
};

} // namespace sweep

#endif
