#include "emu/gdb/rsp.h"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/formats/hex.h"

namespace emu {

Rsp::~Rsp()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool Rsp::fill(bool block)
{
    if (closed())
        return false;
    if (at_ == in_.size()) {
        in_.clear();
        at_ = 0;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, block ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            in_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        eof_ = true;
        return false;
    }
}

Rsp::Got Rsp::next(std::string &packet)
{
    for (;;) {
        while (at_ < in_.size()) {
            char c = in_[at_++];
            switch (state_) {
            case State::between:
                if (c == '$') {
                    state_ = State::body;
                    body_.clear();
                    overlong_ = false;
                    sum_ = 0;
                } else if (c == '\x03') {
                    return Got::interrupt;
                } else if (c == '-' && !last_.empty()) {
                    ::send(fd_, last_.data(), last_.size(), MSG_NOSIGNAL);
                }
                // `+`, and anything else between packets, is passed over.
                break;
            case State::body:
                if (c == '#') {
                    state_ = State::check_high;
                    break;
                }
                sum_ += static_cast<unsigned char>(c);
                // Kept up to the limit only: an overlong packet costs no
                // more memory than a whole one.
                if (body_.size() < kPacketSize)
                    body_.push_back(c);
                else
                    overlong_ = true;
                break;
            case State::check_high:
                check_ = static_cast<unsigned>(sim::hex_digit(c)) << 4;
                if (sim::hex_digit(c) < 0)
                    check_ = 0x1000;
                state_ = State::check_low;
                break;
            case State::check_low: {
                state_ = State::between;
                int low = sim::hex_digit(c);
                if (low < 0 || check_ >= 0x1000 || (check_ | static_cast<unsigned>(low)) != (sum_ & 0xFF)) {
                    ::send(fd_, "-", 1, MSG_NOSIGNAL);
                    break;
                }
                ::send(fd_, "+", 1, MSG_NOSIGNAL);
                if (overlong_)
                    return Got::overlong;
                packet = body_;
                return Got::packet;
            }
            }
        }
        if (!fill(true))
            return Got::closed;
    }
}

bool Rsp::interrupted()
{
    // A few reads at most per look: a sender faster than the reads cannot
    // hold the core here.
    for (int reads = 0;; ++reads) {
        std::size_t i = in_.find('\x03', at_);
        if (i != std::string::npos) {
            at_ = i + 1;
            state_ = State::between;
            return true;
        }
        state_ = State::between; // a packet begun while running is dropped
        in_.clear();
        at_ = 0;
        pollfd p{fd_, POLLIN, 0};
        if (reads == 16 || closed() || ::poll(&p, 1, 0) <= 0 || !fill(false) || in_.empty())
            return false;
    }
}

void Rsp::send(const std::string &payload)
{
    unsigned sum = 0;
    for (char c : payload)
        sum += static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    last_ = "$" + payload + tail;
    if (!closed())
        ::send(fd_, last_.data(), last_.size(), MSG_NOSIGNAL);
}

std::string Rsp::escape(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out.push_back('}');
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool Rsp::unescape(const std::string &body, std::string &bytes)
{
    bytes.clear();
    bytes.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '}') {
            bytes.push_back(body[i]);
            continue;
        }
        if (++i == body.size())
            return false;
        bytes.push_back(static_cast<char>(body[i] ^ 0x20));
    }
    return true;
}

// ---- the payloads' hex encodings ----

std::string hex_bytes(const std::uint8_t *p, std::size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

std::string hex_text(const std::string &text)
{
    return hex_bytes(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

std::string hex_word(std::uint32_t v)
{
    std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return hex_bytes(b, 4);
}

// A hex number filling all of `text`, up to 32 bits.
bool parse_hex(const std::string &text, std::uint32_t &v)
{
    if (text.empty() || text.size() > 8)
        return false;
    v = 0;
    for (char c : text) {
        int d = sim::hex_digit(c);
        if (d < 0)
            return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

bool parse_bytes(const std::string &hex, std::string &bytes)
{
    if (hex.size() % 2)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = sim::hex_digit(hex[i]), lo = sim::hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

// A little-endian register value, 8 hex digits.
bool parse_word(const std::string &hex, std::uint32_t &v)
{
    std::string b;
    if (hex.size() != 8 || !parse_bytes(hex, b))
        return false;
    v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
    return true;
}

// "ADDR,LEN" and what follows it after `end` (':' or nothing).
bool parse_range(const std::string &args, std::uint32_t &address, std::uint32_t &length, std::string *rest)
{
    std::size_t comma = args.find(',');
    std::size_t colon = rest ? args.find(':', comma == std::string::npos ? 0 : comma) : std::string::npos;
    if (comma == std::string::npos || (rest && colon == std::string::npos))
        return false;
    if (!parse_hex(args.substr(0, comma), address) ||
        !parse_hex(args.substr(comma + 1, (rest ? colon : args.size()) - comma - 1), length))
        return false;
    if (rest)
        *rest = args.substr(colon + 1);
    return true;
}

} // namespace emu
