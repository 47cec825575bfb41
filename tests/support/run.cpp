#include "run.h"

#include <fstream>
#include <sstream>

#include "board.h"
#include "host_backend.h"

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
    session.run();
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

std::string data_file(const std::string &name)
{
    return read_file(std::string(HUMITRACE_TEST_DATA) + "/" + name);
}

} // namespace testing_support
