// The fast core: the blocks it runs worked out once each, the choice of
// the blocks it may run whole, their instructions replayed through the
// exact path's own bookkeeping as the accesses and the next block show
// they ran, and the switch to the exact core and back.
#include <algorithm>

#include "emu/core/machine_impl.h"

namespace emu {

namespace {

constexpr std::uint32_t kBlockPage = 1024;
static_assert(kRamSize / kBlockPage <= 32, "a page a bit of a word");

// The pages from the one before `address`'s (a block may reach into a
// page from there) to the one `size` bytes on reach.
std::uint32_t pages_of(std::uint32_t address, std::uint32_t size)
{
    std::uint32_t first = (address - kRamBase) / kBlockPage, last = (address - kRamBase + size - 1) / kBlockPage;
    first -= first > 0;
    last = std::min(last, kRamSize / kBlockPage - 1);
    return (2u << last) - (1u << first);
}

} // namespace

inline const Block &Machine::Impl::block_at(std::uint32_t address, std::uint32_t size)
{
    auto it = blocks.find(address);
    if (it != blocks.end() && it->second.size == size)
        return it->second;
    if (address - kRamBase < kRamSize)
        ram_blocks |= pages_of(address, 1);
    Block b;
    b.size = size;
    std::int32_t sp = 0;
    std::uint32_t worst = 0, n = 0, ws = cycles.wait_states();
    std::uint32_t a = address;
    for (; a < address + size; ) {
        Entry e = cycles.peek(a);
        Op op = e.insn.op;
        bool last = a + e.insn.size >= address + size;
        if (!(op == Op::plain || (last && (op == Op::cond_branch || op == Op::branch))) ||
            (a != address && e.marks) || e.insn.writes_sp)
            b.fast = false;
        if (e.insn.moves_sp) {
            int d = e.insn.sp_delta();
            b.fast &= d != 0;
            sp += d;
            b.sp_low = std::min(b.sp_low, sp);
        }
        std::uint32_t k = e.insn.accesses;
        b.at.push_back(a);
        b.worst_at.push_back(worst);
        n += k;
        b.access_end.push_back(n);
        worst += e.insn.cycles + (e.insn.size == 4 ? 2 : 1) * ws + k * ws + (op == Op::cond_branch ? kTakenExtra : 0);
        a += e.insn.size;
    }
    if (b.at.empty() || a != address + size)
        b.fast = false;
    return blocks[address] = std::move(b);
}

// Whether the fast core may run the block at `address` with every
// check of the exact path kept: no reset or limit before its last
// instruction, no SP it reaches below the stack, no call's return
// awaited inside it.
inline bool Machine::Impl::fits(const Block &b)
{
    if (!b.fast || cycles.now() + b.worst_at.back() >= next_event)
        return false;
    if (b.sp_low && stack.stack_size() &&
        engine.reg(Reg::sp) - static_cast<std::uint32_t>(-b.sp_low) < stack.stack_start())
        return false;
    for (std::size_t i = 1; i < b.at.size(); ++i)
        if (tracer.awaits(b.at[i]))
            return false;
    return true;
}

void Machine::Impl::on_block(std::uint32_t address, std::uint32_t size)
{
    ++result.code_hook_calls;
    finish_block();
    // A branch that left Thumb state: the fetch the engine refuses
    // next, the exact path's hook never called for it.
    if (last_op == Op::branch && !((engine.reg(Reg::xpsr) >> 24) & 1))
        return;
    arrive(address);
    if (stop != Stop::none)
        return engine.stop();
    const Block &b = block_at(address, size);
    if (!fits(b)) {
        arrived = true;
        stop = Stop::exact;
        return engine.stop();
    }
    enter(address);
    if (stop == Stop::none) {
        ++result.fast_blocks;
        blk = &b;
        done = 0;
        accesses = 0;
    }
}

// The bound a poll loop's skip must end before: on the fast core, far
// enough from the next event that the rest of the block cannot pass it
// unchecked.
std::uint64_t Machine::Impl::skip_bound() const
{
    if (!blk)
        return next_event;
    std::uint64_t rest = blk->worst_at.back() - blk->worst_at[done];
    return next_event > rest ? next_event - rest : 0;
}

// On the exact core before the instruction at `address`: back to the
// fast core where a block begins.
bool Machine::Impl::back_to_fast(std::uint32_t address)
{
    if (!fast_wanted || (last_op != Op::branch && last_op != Op::cond_branch))
        return false;
    stop = Stop::fast;
    held_at = address;
    engine.stop();
    return true;
}

// The engine stopped to go on with the other core: the registers go over
// and it starts where the one before left off.
bool Machine::Impl::switch_core()
{
    if (stop != Stop::exact && stop != Stop::fast)
        return false;
    std::uint32_t thumb = (engine.reg(Reg::xpsr) >> 24) & 1;
    engine.use_fast(stop == Stop::fast);
    resume_at = (stop == Stop::fast ? held_at : pc) | thumb;
    return true;
}

// The engine came back for another reason. On the fast core, an access no
// hook saw, or an instruction the engine refused or could not fetch after
// the block: what ran of the block is done.
void Machine::Impl::block_stopped(Halt halt)
{
    if (blk && halt == Halt::unmapped)
        at_access(false);
    else if (halt != Halt::stopped && halt != Halt::write_prot)
        finish_block();
    blk = nullptr;
}

// A reset: no block under way, and the blocks worked out in RAM forgotten
// (start-up may copy other code there).
void Machine::Impl::forget_blocks()
{
    blk = nullptr;
    arrived = false;
    resume_at.reset();
    last_op = Op::plain;
    std::erase_if(blocks, [](const auto &b) { return b.first >= kRamBase; });
    ram_blocks = 0;
}

// A store into RAM: the blocks worked out over those bytes are worked out
// anew (the one under way is done as it was translated).
void Machine::Impl::forget_blocks_at(std::uint32_t address, unsigned size)
{
    if (address - kRamBase >= kRamSize || !(ram_blocks & pages_of(address, size)))
        return;
    std::erase_if(blocks, [&](const auto &b) {
        return &b.second != blk && b.first >= kRamBase && b.first < address + size &&
               address < b.first + b.second.size;
    });
}

} // namespace emu
