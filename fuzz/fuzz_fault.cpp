// sim::parse_fault on any --fault SPEC. A refused SPEC gets a message; an
// accepted one names a transaction of the run (none for absent) and has a
// canonical form, to_string, that parses back to the same fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "sim/faults/faults.h"

namespace {

// Every field, whatever fields a fault has.
bool same_fault(const sim::Fault &a, const sim::Fault &b) { return a == b; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string spec(reinterpret_cast<const char *>(data), size);
    std::string error;
    const auto fault = sim::parse_fault(spec, error);
    if (!fault) {
        check(!error.empty(), "a refused fault is explained");
        return 0;
    }
    check(fault->transaction >= 0 && fault->transaction <= sim::kTransactions,
          "a fault names a transaction from 1 to 24, or none", spec);

    const std::string text = sim::to_string(*fault);
    check((fault->transaction == 0) == (text.find('@') == std::string::npos),
          "the canonical form names the transaction, if any", spec + " -> " + text);
    std::string again;
    const auto back = sim::parse_fault(text, again);
    check(back.has_value(), "parse_fault reads what to_string writes", spec + " -> " + text + ": " + again);
    check(same_fault(*fault, *back), "parse_fault(to_string(f)) is f", spec + " -> " + text);
    check(sim::to_string(*back) == text, "to_string(parse_fault(to_string(f))) is to_string(f)", spec + " -> " + text);
    return 0;
}
