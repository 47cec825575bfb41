// The GDB remote serial protocol's framing over one connected socket:
// `$payload#checksum` packets, their `+`/`-` acknowledges, and the lone
// 0x03 byte of an interrupt. It knows nothing of what the packets mean.
#ifndef HUMITRACE_EMU_GDB_RSP_H
#define HUMITRACE_EMU_GDB_RSP_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

// The largest packet body taken or sent, as qSupported announces it.
constexpr std::size_t kPacketSize = 4096;

class Rsp {
public:
    // Takes the connected socket `fd` (closed with the Rsp).
    explicit Rsp(int fd) : fd_(fd) {}
    ~Rsp();
    Rsp(const Rsp &) = delete;
    Rsp &operator=(const Rsp &) = delete;

    enum class Got : std::uint8_t {
        packet,    // a whole packet, acknowledged with `+`
        interrupt, // a 0x03 outside any packet
        overlong,  // a packet longer than kPacketSize, acknowledged: refuse it
        closed,    // the other end went away
    };
    // Blocks until one of them. A packet with a bad checksum gets `-` and
    // is taken again when it is resent; a `-` for the last packet sent
    // sends it again.
    Got next(std::string &packet);
    // Without blocking, while the core runs: whether an interrupt came
    // (and is taken). gdb sends nothing else then, so every other byte is
    // dropped as it comes, a packet begun then with it: a stray `$` hides
    // no later Ctrl-C, and a flood costs neither memory nor time. What
    // follows the 0x03 is for the halted core and waits for next().
    bool interrupted();
    bool closed() const { return fd_ < 0 || eof_; }

    void send(const std::string &payload);
    // Binary bytes, with `#`, `$`, `}` and `*` escaped.
    static std::string escape(const std::string &bytes);
    // False for a `}` with nothing after it to escape: a malformed packet.
    static bool unescape(const std::string &body, std::string &bytes);

private:
    // More bytes into the buffer; false at the end of the connection.
    bool fill(bool block);

    // Where the parse of the bytes so far stands.
    enum class State : std::uint8_t { between, body, check_high, check_low };

    int fd_;
    bool eof_ = false;
    std::string in_;     // bytes received, not yet parsed
    std::size_t at_ = 0; // parsed up to here
    State state_ = State::between;
    std::string body_;     // of the packet under way, up to kPacketSize
    bool overlong_ = false; // ... which has more than that
    unsigned sum_ = 0, check_ = 0;
    std::string last_; // the last packet sent, whole, for a `-`
};

// The hex encodings of packet payloads: bytes as two lower-case digits
// each, a register as its 4 bytes in little-endian order.
std::string hex_bytes(const std::uint8_t *p, std::size_t n);
std::string hex_text(const std::string &text);
std::string hex_word(std::uint32_t v);
// A hex number filling all of `text`, up to 32 bits.
bool parse_hex(const std::string &text, std::uint32_t &v);
bool parse_bytes(const std::string &hex, std::string &bytes);
// A little-endian register value, 8 hex digits.
bool parse_word(const std::string &hex, std::uint32_t &v);
// "ADDR,LEN", and with `rest` what follows a ':' after them.
bool parse_range(const std::string &args, std::uint32_t &address, std::uint32_t &length, std::string *rest);

} // namespace emu

#endif
