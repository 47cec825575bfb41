// sim::read_i2cdump on any text. A dump it refuses leaves the image as it
// was and says where; in one it accepts, a register it does not set stays
// as in a fresh image. The way back must hold: the dump written from the
// image sets every register, reads as the same sensor, and writing that
// image again gives the same text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/check.h"
#include "sim/formats/register_file.h"

namespace {

bool same_image(const sim::RegisterImage &a, const sim::RegisterImage &b)
{
    return a.present == b.present && a.answers == b.answers && a.value == b.value;
}

// Alike as the bus sees them: an absent sensor answers nothing, and the
// value of a register that does not answer is never read.
bool same_sensor(const sim::RegisterImage &a, const sim::RegisterImage &b)
{
    if (a.present != b.present)
        return false;
    if (!a.present)
        return true;
    for (std::size_t r = 0; r < a.value.size(); ++r)
        if (a.answers[r] != b.answers[r] || (a.answers[r] && a.value[r] != b.value[r]))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::istringstream in(input);
    const sim::RegisterImage before = sim::default_image();
    sim::RegisterImage image = before;
    std::string error;
    std::array<bool, 128> given{};
    if (!sim::read_i2cdump(in, "in.txt", image, error, &given)) {
        check(error.rfind("in.txt:", 0) == 0, "a refused dump is reported with its file and line", error);
        check(same_image(image, before), "a refused dump leaves the image as it was", error);
        return 0;
    }

    std::array<bool, 128> known;
    known.fill(true);
    const std::string written = sim::write_i2cdump(image, known);
    std::istringstream again(written);
    // A register the dump does not set keeps a fresh image's state.
    for (std::size_t r = 0; r < given.size(); ++r)
        check(given[r] || (image.answers[r] && image.value[r] == 0),
              "a register the dump does not set answers with 0", std::to_string(r));
    sim::RegisterImage back = before;
    std::array<bool, 128> all_given{};
    check(sim::read_i2cdump(again, "written", back, error, &all_given), "a written dump reads back",
          error + "\n" + written);
    for (bool g : all_given)
        check(g, "a written dump sets every register", written);
    check(same_sensor(image, back), "a dump written and read back is the same sensor", written);
    check(sim::write_i2cdump(back, known) == written, "writing the image read back gives the same dump", written);
    return 0;
}
