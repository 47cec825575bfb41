// Bytes into text: which encoding a capture is in (bytes, or UTF-16 as a
// shell redirect writes it on some systems) and where its lines end ("\n",
// "\r\n", "\n\r" or "\r" alone). Each line found goes to on_line(),
// decode_lines.cpp's; this file only turns what arrived into lines.
#include "tools/decode/decode_internal.h"

#include <algorithm>
#include <array>

namespace decode {

namespace {

constexpr int kMaxLine = 1024; // longer noise keeps only its tail
constexpr std::size_t kSniff = 64; // bytes that tell UTF-16 from bytes

bool printable(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t'; }

} // namespace

void Decoder::feed(std::string_view bytes)
{
    for (char c : bytes) {
        if (done())
            return;
        switch (encoding_) {
        case Encoding::unknown:
            head_ += c;
            if (head_.size() >= kSniff)
                sniff();
            break;
        case Encoding::bytes:
            take(c);
            break;
        case Encoding::utf16le:
        case Encoding::utf16be:
            unit_ += c;
            if (unit_.size() == 2) {
                unsigned char lo = static_cast<unsigned char>(unit_[encoding_ == Encoding::utf16le ? 0 : 1]);
                unsigned char hi = static_cast<unsigned char>(unit_[encoding_ == Encoding::utf16le ? 1 : 0]);
                unit_.clear();
                unsigned code = lo | hi << 8;
                if (code < 0x80) {
                    take(static_cast<char>(code));
                } else {
                    // As UTF-8; a surrogate half stands for the character it
                    // is part of, which no line of the firmware holds.
                    if (code >= 0xD800 && code < 0xE000)
                        code = 0xFFFD;
                    if (code < 0x800) {
                        take(static_cast<char>(0xC0 | code >> 6));
                    } else {
                        take(static_cast<char>(0xE0 | code >> 12));
                        take(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                    }
                    take(static_cast<char>(0x80 | (code & 0x3F)));
                }
            }
            break;
        }
    }
}

// UTF-16, as a shell redirect writes it on some systems, shows in its first
// bytes: a byte order mark, or a NUL beside every ASCII character. The
// firmware sends no NUL, so a capture of it has none.
void Decoder::sniff()
{
    std::string head;
    head.swap(head_);
    std::array<unsigned char, kSniff> bytes{};
    std::copy_n(head.begin(), std::min(head.size(), kSniff), bytes.begin());
    const auto b = [&bytes](std::size_t i) { return bytes[i]; };
    std::size_t from = 0;
    encoding_ = Encoding::bytes;
    if (head.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE) {
        encoding_ = Encoding::utf16le;
        bom_ = true;
        from = 2;
    } else if (head.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF) {
        encoding_ = Encoding::utf16be;
        bom_ = true;
        from = 2;
    } else if (head.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
        from = 3; // UTF-8's mark: the text is as it is
    } else {
        std::size_t pairs = head.size() / 2, le = 0, be = 0;
        for (std::size_t i = 0; i + 1 < head.size(); i += 2) {
            le += b(i) != 0 && b(i) < 0x80 && b(i + 1) == 0;
            be += b(i) == 0 && b(i + 1) != 0 && b(i + 1) < 0x80;
        }
        if (pairs >= 4 && le * 4 >= pairs * 3)
            encoding_ = Encoding::utf16le;
        else if (pairs >= 4 && be * 4 >= pairs * 3)
            encoding_ = Encoding::utf16be;
    }
    feed(std::string_view(head).substr(from));
}

void Decoder::take(char c)
{
    ++bytes_;
    if (!printable(static_cast<unsigned char>(c)))
        ++unprintable_;
    // "\n\r": the carriage return ends the line before it.
    if (swallow_cr_) {
        swallow_cr_ = false;
        if (c == '\r')
            return;
    }
    if (c == '\n') {
        seen_lf_ = true;
        if (cr_ended_) {
            // "\r\n": its line ended at the "\r" already.
            cr_ended_ = false;
            --cr_lines_;
            swallow_cr_ = true;
            return;
        }
        if (!partial_.empty() && partial_.back() == '\r')
            partial_.pop_back(); // "\r\n"
        std::string line;
        line.swap(partial_);
        on_line(std::move(line));
        swallow_cr_ = true;
        return;
    }
    cr_ended_ = false;
    if (c == '\r' && !seen_lf_) {
        // No line feed so far: a capture whose line ends are "\r" alone.
        if (!partial_.empty()) {
            cr_ended_ = true;
            ++cr_lines_;
            std::string line;
            line.swap(partial_);
            on_line(std::move(line));
        }
        return;
    }
    partial_ += c;
    if (partial_.size() > kMaxLine)
        partial_.erase(0, partial_.size() - kMaxLine / 2);
}

} // namespace decode
