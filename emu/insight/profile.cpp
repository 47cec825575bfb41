// The cycle profile: frames from the image's symbols, cycles charged to
// the stack as instructions retire, calls and returns told from the
// decoded branch, and the poll loops found by decoding the code around
// a device read (profile.h says how).
#include "emu/insight/profile.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include "emu/cpu/cycles.h"
#include "emu/cpu/engine.h"
#include "emu/devices/device.h"

namespace emu {

namespace {

// Calls beyond this depth are not followed (an image that uses BL as a
// jump in a loop): the profile's memory stays bounded.
constexpr std::size_t kMaxDepth = 1024;
// The longest poll loop taken for one: a few dozen instructions.
constexpr std::uint32_t kMaxLoopBytes = 160;

constexpr const char *kLeafNames[] = {"[wait:flash]", "[wait:uart-fifo]", "[wait:systick]", "[wait:uart-ready]",
                                     "[wait:timer]"};

} // namespace

std::string frame_name(const std::string &symbol)
{
    std::string s = symbol;
    bool veneer = false;
    // The linker names a veneer "__" + the target's symbol + "_veneer".
    if (s.size() > 9 && s.starts_with("__") && s.ends_with("_veneer")) {
        s = s.substr(2, s.size() - 9);
        veneer = true;
    }
    s = demangle(s);
    for (std::size_t p; s.ends_with("]") && (p = s.rfind(" [clone ")) != std::string::npos;)
        s.erase(p);
    std::size_t close = s.rfind(')');
    if (close != std::string::npos &&
        s.find_first_not_of("abcdefghijklmnopqrstuvwxyz &", close + 1) == std::string::npos) {
        int depth = 0;
        for (std::size_t i = close + 1; i-- > 0;) {
            if (s[i] == ')')
                ++depth;
            else if (s[i] == '(' && --depth == 0) {
                if (i > 0)
                    s.erase(i);
                break;
            }
        }
    }
    return veneer ? s + "_veneer" : s;
}

void Profile::start(const ElfImage &image, const Engine &engine, const Cycles &cycles)
{
    engine_ = &engine;
    cycles_ = &cycles;
    executed_ = cycles.executed();
    waited_ = cycles.waited();
    flash_poll_.assign(kFlashSpan / 2, kUnknown);
    ram_poll_.assign(kRamSize / 2, kUnknown);
    std::unordered_map<std::string, std::uint32_t> interned;
    for (const Symbol &s : image.symbols) {
        if (!s.function)
            continue;
        std::string name = frame_name(s.name);
        auto [it, added] = interned.emplace(name, static_cast<std::uint32_t>(names_.size()));
        if (added)
            names_.push_back(name);
        std::uint32_t start = s.value & ~1u;
        functions_.push_back({start, start + (s.size ? s.size : 2u), it->second});
    }
    std::stable_sort(functions_.begin(), functions_.end(),
                     [](const Range &a, const Range &b) { return a.start < b.start; });
}

const Profile::Range *Profile::function_at(std::uint32_t address) const
{
    // The innermost of the ranges that hold it: the one that starts last.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](std::uint32_t a, const Range &r) { return a < r.start; });
    for (int looked = 0; it != functions_.begin() && looked < 8; ++looked) {
        --it;
        if (address < it->end)
            return &*it;
    }
    return nullptr;
}

std::uint32_t Profile::name_at(std::uint32_t address)
{
    if (const Range *r = function_at(address))
        return r->name;
    names_.push_back(hex32(address));
    return static_cast<std::uint32_t>(names_.size() - 1);
}

std::uint32_t Profile::child(std::uint32_t parent, std::uint32_t name)
{
    for (auto [n, node] : nodes_[parent].children)
        if (n == name)
            return node;
    auto node = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back(parent, name);
    nodes_[parent].children.emplace_back(name, node);
    return node;
}

void Profile::reset(std::uint32_t pc)
{
    charge();
    pending_ = false;
    // Start-up may put other code in RAM this time.
    std::fill(ram_poll_.begin(), ram_poll_.end(), kUnknown);
    stack_.clear();
    stack_.push_back({child(0, name_at(pc & ~1u)), kNone});
}

bool Profile::read_half(std::uint32_t address, std::uint16_t &hw) const
{
    return engine_->read(address, &hw, 2);
}

std::uint8_t *Profile::poll_class(std::uint32_t address)
{
    if (address < kFlashSpan)
        return &flash_poll_[address / 2];
    if (address - kRamBase < kRamSize)
        return &ram_poll_[(address - kRamBase) / 2];
    return nullptr;
}

void Profile::charge()
{
    std::uint64_t e = cycles_->executed(), w = cycles_->waited();
    std::uint64_t de = e - executed_, dw = w - waited_;
    executed_ = e;
    waited_ = w;
    if (!de)
        return;
    Node &n = nodes_[stack_.empty() ? 0 : stack_.back().node];
    std::uint8_t *cls = pending_ ? poll_class(pending_at_) : nullptr;
    // A poll loop's time is all waiting, its fetches' wait states too: more
    // of them would not make the wait longer.
    if (cls && *cls == kPollUart)
        n.leaf[kUartFifo] += de;
    else if (cls && *cls == kPollSystick)
        n.leaf[kSystick] += de;
    else if (cls && *cls == kPollUartReady)
        n.leaf[kUartReady] += de;
    else if (cls && *cls == kPollTimer)
        n.leaf[kTimer] += de;
    else {
        n.self += de - dw;
        n.leaf[kFlash] += dw;
    }
}

void Profile::retired(std::uint32_t address)
{
    charge();
    if (!pending_)
        return;
    pending_ = false;
    if (flow_ == Flow::plain || stack_.empty())
        return;
    if (flow_ == Flow::call) {
        // Thumb code reaches far within a large function by BL: a jump.
        const Range *r = function_at(address);
        if (r && r->start != address && r->name == nodes_[stack_.back().node].name)
            return;
        if (stack_.size() < kMaxDepth)
            stack_.push_back({child(stack_.back().node, name_at(address)), next_});
        return;
    }
    if (flow_ == Flow::indirect)
        for (std::size_t i = stack_.size(); i-- > 1;)
            if (stack_[i].ret == address) {
                stack_.resize(i);
                return;
            }
    // A jump, not a return, to another function's entry: a tail call, or
    // a veneer going on to its target. The frame becomes that function's.
    const Range *r = function_at(address);
    Frame &top = stack_.back();
    if (r && r->start == address && r->name != nodes_[top.node].name) {
        std::uint32_t parent = nodes_[top.node].parent;
        top.node = child(parent, r->name);
    }
}

void Profile::classify(std::uint32_t pc, std::uint8_t cls, std::uint32_t address)
{
    *poll_class(pc) = kNoPoll;
    struct Step {
        std::uint32_t at;
        std::uint16_t hw;
        Insn insn;
        std::uint32_t to; // a branch's target
    };
    auto step_at = [this](std::uint32_t a, Step &s) {
        std::uint16_t second = 0;
        if (!read_half(a, s.hw) || (is_wide(s.hw) && !read_half(a + 2, second)))
            return false;
        s.at = a;
        s.insn = decode(s.hw, second);
        s.to = s.insn.jumps() ? s.insn.target(a) : a + 4;
        return true;
    };
    // The branch back over `pc` that closes its loop, conditional or not.
    Step s{};
    std::uint32_t target = kNone, end = 0;
    for (std::uint32_t a = pc; a - pc < kMaxLoopBytes && step_at(a, s); a += s.insn.size)
        if ((s.insn.op == Op::cond_branch || s.insn.op == Op::branch) && s.to <= pc && pc - s.to < kMaxLoopBytes) {
            target = s.to;
            end = a + s.insn.size;
            break;
        }
    if (target == kNone)
        return;
    std::vector<Step> steps;
    for (std::uint32_t a = target; a < end; a += steps.back().insn.size)
        if (!step_at(a, steps.emplace_back()))
            return;
    auto index_of = [&steps](std::uint32_t a) -> std::size_t {
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (steps[i].at == a)
                return i;
        return steps.size();
    };
    // Where each instruction goes on within the range.
    auto successors = [&](std::size_t i) {
        std::vector<std::size_t> next;
        const Step &st = steps[i];
        if (st.insn.op != Op::branch && i + 1 < steps.size())
            next.push_back(i + 1);
        if (st.insn.jumps())
            if (std::size_t t = index_of(st.to); t < steps.size())
                next.push_back(t);
        return next;
    };
    // The loop is what lies on a path from its start to the branch back:
    // reached from the start, and reaching that branch.
    std::size_t n = steps.size();
    std::vector<bool> reached(n), reaches(n);
    std::vector<std::size_t> work{0};
    reached[0] = true;
    while (!work.empty()) {
        std::size_t i = work.back();
        work.pop_back();
        for (std::size_t j : successors(i))
            if (!reached[j])
                reached[j] = true, work.push_back(j);
    }
    reaches[n - 1] = true;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = n; i-- > 0;)
            if (!reaches[i])
                for (std::size_t j : successors(i))
                    if (reaches[j]) {
                        reaches[i] = changed = true;
                        break;
                    }
    }
    // A wait stores nothing, calls nothing, moves no stack: it only reads
    // until what it reads lets it go on. A timer's wait may store to the
    // timer's own page (its capture task) by STR (immediate) through a
    // base register no instruction of the loop may write.
    auto may_write = [&](unsigned r) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t hw = steps[i].hw;
            if (!reached[i] || !reaches[i] || steps[i].insn.jumps() || steps[i].insn.stores)
                continue;
            // Conservative: any register field of the instruction.
            if ((hw & 7) == r || ((hw >> 8) & 7) == r || ((hw >> 3) & 7) == r || ((hw & 0xFF00) == 0x4600))
                return true;
        }
        return false;
    };
    auto device_store = [&](const Insn &insn) {
        if (cls != kPollTimer || insn.kind != Kind::str_imm || !engine_)
            return false;
        std::uint32_t to = engine_->reg(static_cast<Reg>(insn.rn)) + static_cast<std::uint32_t>(insn.imm);
        return (to & ~0xFFFu) == (address & ~0xFFFu) && !may_write(insn.rn);
    };
    bool has_pc = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!reached[i] || !reaches[i])
            continue;
        const Step &st = steps[i];
        has_pc |= st.at == pc;
        bool b = st.insn.kind == Kind::b;
        if ((st.insn.stores && !device_store(st.insn)) || st.insn.moves_sp ||
            (st.insn.op != Op::plain && st.insn.op != Op::cond_branch && !b))
            return;
    }
    if (!has_pc)
        return;
    for (std::size_t i = 0; i < n; ++i)
        if (reached[i] && reaches[i])
            for (std::uint32_t a = steps[i].at; a < steps[i].at + steps[i].insn.size; a += 2)
                if (std::uint8_t *c = poll_class(a))
                    *c = cls;
}

void Profile::polled(std::uint32_t pc, Poll what, std::uint32_t address)
{
    std::uint8_t *c = poll_class(pc);
    if (c && *c == kUnknown)
        classify(pc,
                 what == Poll::uart_fifo    ? kPollUart
                 : what == Poll::uart_ready ? kPollUartReady
                 : what == Poll::timer      ? kPollTimer
                                            : kPollSystick,
                 address);
}

void Profile::finish()
{
    charge();
}

std::uint64_t Profile::total() const
{
    std::uint64_t sum = 0;
    for (const Node &n : nodes_) {
        sum += n.self;
        for (std::uint64_t l : n.leaf)
            sum += l;
    }
    return sum;
}

std::string Profile::path(std::uint32_t node) const
{
    std::vector<std::uint32_t> names;
    for (std::uint32_t n = node; n != 0 && n != kNone; n = nodes_[n].parent)
        names.push_back(nodes_[n].name);
    std::string p;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        p += (p.empty() ? "" : ";") + names_[*it];
    return p;
}

void Profile::write_folded(std::ostream &out) const
{
    std::vector<std::pair<std::string, std::uint64_t>> lines;
    for (std::uint32_t i = 1; i < nodes_.size(); ++i) {
        const Node &n = nodes_[i];
        std::string p = path(i);
        if (n.self)
            lines.emplace_back(p, n.self);
        static_assert(std::size(kLeafNames) == kLeaves, "a name for each leaf");
        for (int l = 0; l < kLeaves; ++l)
            if (n.leaf[l])
                lines.emplace_back(p + ";" + kLeafNames[l], n.leaf[l]);
    }
    if (nodes_[0].self) // cycles before any reset: none in a machine's run
        lines.emplace_back("[no frame]", nodes_[0].self);
    std::sort(lines.begin(), lines.end());
    for (const auto &[p, c] : lines)
        out << p << ' ' << c << '\n';
}

std::vector<Profile::Function> Profile::top(std::size_t n) const
{
    std::map<std::uint32_t, Function> by_name;
    for (std::uint32_t i = 1; i < nodes_.size(); ++i) {
        const Node &node = nodes_[i];
        Function &f = by_name[node.name];
        std::uint64_t waits = node.leaf[kFlash] + node.leaf[kUartFifo] + node.leaf[kSystick] + node.leaf[kUartReady] +
                                node.leaf[kTimer];
        f.cycles += node.self + waits;
        f.waiting += waits;
    }
    std::vector<Function> all;
    for (auto &[name, f] : by_name) {
        f.name = names_[name];
        if (f.cycles)
            all.push_back(f);
    }
    std::sort(all.begin(), all.end(), [](const Function &a, const Function &b) {
        return a.cycles != b.cycles ? a.cycles > b.cycles : a.name < b.name;
    });
    if (all.size() > n)
        all.resize(n);
    return all;
}

} // namespace emu
