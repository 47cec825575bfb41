// The gdb stub's breakpoints and watchpoints: set and cleared by Z and z
// packets, looked up before each instruction and at each load and store.
#include <algorithm>

#include "emu/cpu/cycles.h"
#include "emu/gdb/replies.h"
#include "emu/gdb/server.h"

namespace emu {

bool GdbServer::hits_break(std::uint32_t address) const
{
    return std::binary_search(breaks_.begin(), breaks_.end(), address);
}

const GdbServer::Point *GdbServer::first_point_at(std::uint32_t address) const
{
    auto it = points_.lower_bound({address, 0, 0});
    return it != points_.end() && it->address == address ? &*it : nullptr;
}

void GdbServer::check_watches(bool write, std::uint32_t address, unsigned size)
{
    if (watch_hit_.kind)
        return;
    for (const Point &w : watches_) {
        bool wanted = w.kind == '4' || (w.kind == '2') == write;
        // In 64 bits: a range may end at the very top of the map.
        if (!wanted || address >= std::uint64_t{w.address} + w.length ||
            std::uint64_t{address} + size <= w.address)
            continue;
        watch_hit_ = {w.kind, std::max(address, w.address)};
        return;
    }
}

bool GdbServer::watches_code(std::uint32_t address, std::uint32_t size) const
{
    if (!active_)
        return false;
    if (step_)
        return true;
    auto it = std::lower_bound(breaks_.begin(), breaks_.end(), address);
    return it != breaks_.end() && *it < address + size;
}

std::string GdbServer::point(const std::string &p, bool insert)
{
    // Z<kind>,<address>,<length or breakpoint kind>[;conditions]
    std::uint32_t address = 0, length = 0;
    char kind = p.size() > 1 ? p[1] : 0;
    if (kind < '0' || kind > '4' || p.size() < 3 || p[2] != ',')
        return "";
    std::string args = p.substr(3, p.find(';') == std::string::npos ? std::string::npos : p.find(';') - 3);
    if (!parse_range(args, address, length, nullptr))
        return kBadPacket;
    if (kind == '0' || kind == '1') {
        // Thumb code in flash or RAM; the emulator checks them, so any
        // such address takes one. An odd address is the same halfword's,
        // as gdb writes a Thumb function's.
        address &= ~1u;
        if (!(address < kFlashSpan || (address >= kRamBase && address - kRamBase < kRamSize)))
            return kBadAddress;
        return code_point({address, kind, length}, insert);
    }
    if (length == 0)
        return kBadPacket;
    // A range past 0xFFFFFFFF is no range of the map (its top would be
    // address 0): refused, as gdb takes a watchpoint it cannot have.
    if (address + (length - 1) < address)
        return kBadAddress;
    Point w{address, kind, length};
    std::erase(watches_, w);
    if (!insert)
        return "OK";
    if (watches_.size() >= kMaxWatchpoints)
        return kTooMany;
    watches_.push_back(w);
    return "OK";
}

std::string GdbServer::code_point(const Point &p, bool insert)
{
    auto at = std::lower_bound(breaks_.begin(), breaks_.end(), p.address);
    if (insert) {
        if (points_.contains(p))
            return "OK";
        if (points_.size() >= kMaxBreakpoints)
            return kTooMany;
        points_.insert(p);
        if (at == breaks_.end() || *at != p.address)
            breaks_.insert(at, p.address);
        return "OK";
    }
    // The address stays in breaks_ while another kind or length is set there.
    if (points_.erase(p) && !first_point_at(p.address))
        breaks_.erase(at);
    return "OK";
}

} // namespace emu
