#include "machine.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include <unicorn/unicorn.h>

#include "thumb.h"

namespace emu {

namespace {

// The board's devices (platform/board/board_regs.h).
constexpr std::uint32_t kUartBase = 0x40004000;
constexpr std::uint32_t kTwoWireBase = 0x4002A000;
constexpr std::uint32_t kScsBase = 0xE000E000;
constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint32_t kUartDivisor = 420; // the rate sim::Uart sends at

// Cortex-M0 r0p0.
constexpr std::uint32_t kCpuid = 0x410CC200;
// No reference clock (NOREF); 10 ms is 480,000 cycles of the core clock.
constexpr std::uint32_t kSysTickCalib = 0x80000000u | (kCpuHz / 100 - 1);

constexpr std::uint32_t kStackPaint = 0xC5ACCE55;
constexpr std::uint32_t kNone = 0xFFFFFFFF;

std::string hex32(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string hex16(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

sim::Ns ns_of(std::uint64_t cycles)
{
    return cycles * 1'000'000'000ull / kCpuHz;
}

std::uint64_t cycles_at(sim::Ns ns)
{
    return (ns * kCpuHz + 999'999'999ull) / 1'000'000'000ull;
}

// SysTick: a 24-bit down-counter at the core clock, worked out from the
// cycle count rather than ticked. From `base_value` at `base_cycle` it
// counts down to 0, reloads RVR on the next cycle, and so on.
struct SysTick {
    bool enabled = false;
    std::uint32_t rvr = 0;
    std::uint32_t base_value = 0;
    std::uint64_t base_cycle = 0;
    bool countflag = false;
    std::uint64_t checked = 0; // zeros up to this cycle are in countflag

    std::uint32_t value(std::uint64_t now) const
    {
        if (!enabled)
            return base_value;
        std::uint64_t n = now - base_cycle;
        if (n <= base_value)
            return static_cast<std::uint32_t>(base_value - n);
        if (rvr == 0)
            return 0;
        std::uint64_t m = n - base_value - 1;
        return static_cast<std::uint32_t>(rvr - m % (std::uint64_t{rvr} + 1));
    }

    // COUNTFLAG: did the counter count down to 0 in (checked, now]?
    void fold(std::uint64_t now)
    {
        if (enabled && now > checked) {
            std::uint64_t lo = checked - base_cycle + 1, hi = now - base_cycle;
            std::uint64_t period = std::uint64_t{rvr} + 1;
            std::uint64_t first = base_value ? base_value : (rvr ? period : kNever);
            std::uint64_t n = first;
            if (n < lo && rvr)
                n = first + (lo - first + period - 1) / period * period;
            if (n >= lo && n <= hi)
                countflag = true;
        }
        checked = now;
    }

    void rebase(std::uint64_t now)
    {
        fold(now);
        base_value = value(now);
        base_cycle = now;
    }

    static constexpr std::uint64_t kNever = ~std::uint64_t{0};
};

// What the code hook knows about an instruction address.
struct Entry {
    bool decoded = false;
    Insn insn{};
    std::uint8_t flags = 0;
};

enum Flag : std::uint8_t {
    kCall = 1,    // a component operation's entry
    kTrap = 2,    // a trap loop of the image
    kSbrk = 4,    // _sbrk's entry
    kProfile = 8, // the profiled function's entry
};

// A return being waited for: the address and the stack pointer the caller
// will be back at.
struct Watch {
    std::uint32_t address = kNone;
    std::uint32_t sp = 0;
};

enum class Stop : std::uint8_t { none, reset, fault, limit };

const char *vector_name(unsigned n)
{
    switch (n) {
    case 2: return "NMI";
    case 3: return "HardFault";
    case 11: return "SVCall";
    case 14: return "PendSV";
    case 15: return "SysTick";
    }
    return nullptr;
}

} // namespace

struct Machine::Impl {
    sim::Board &board;
    const ElfImage &image;
    Options options;
    uc_engine *uc = nullptr;
    std::vector<uc_hook> hooks;
    int lines; // the image's two-wire lines on the bus
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize);
    std::vector<Entry> code = std::vector<Entry>(kFlashSize / 2);

    // Virtual cycles since power-on; while an instruction executes, the
    // cycle it started at.
    std::uint64_t cycle = 0;
    std::uint32_t pending = 0; // cost of the instruction under way
    bool pending_cond = false; // ... a conditional branch, not yet known taken
    std::uint32_t fallthrough = 0;
    std::uint32_t pc = 0; // the instruction under way
    std::uint64_t next_event = 0; // the next reset or the run's limit
    std::uint64_t limit = 0;
    std::size_t next_reset = 0;
    std::vector<std::uint64_t> reset_cycles;

    Stop stop = Stop::none;
    std::string message;
    Result result;

    // Devices.
    std::uint32_t uart_ctrl = 0, uart_baud = 0;
    SysTick systick;
    std::uint32_t nvic_enabled = 0;
    std::array<std::uint32_t, 8> nvic_priority{};

    // Calls: the component operations' entries and the returns awaited.
    std::unordered_map<std::uint32_t, sim::Call> call_at;
    Watch call_return, sbrk_return, profile_return;
    sim::CallRecord call{};
    std::uint64_t call_began = 0;
    std::vector<sim::CallRecord> calls;
    std::int32_t sbrk_increment = 0;
    std::uint32_t heap_start = 0, heap_end = 0, brk_max = 0;
    std::uint32_t stack_start = 0, stack_top = 0;
    bool has_idle_loop = false;
    std::vector<ProfiledCall> profiled;
    ProfiledCall profiling{};
    std::uint64_t profile_began = 0;

    // An unmapped or protected access, as unicorn reported it.
    std::uint32_t bad_address = 0;
    bool bad_write = false, bad_fetch = false, bad_prot = false;
    std::uint32_t exception = kNone;

    Impl(sim::Board &b, const ElfImage &img, const Options &o)
        : board(b), image(img), options(o), lines(b.bus.attach(nullptr, sim::Role::master))
    {
    }

    ~Impl()
    {
        if (uc)
            uc_close(uc);
    }

    // ---- helpers ---------------------------------------------------------

    std::uint32_t reg(int r)
    {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }

    void set_reg(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }

    std::string where(std::uint32_t address) { return describe_address(image, address); }

    void fault(const std::string &what)
    {
        if (stop == Stop::fault)
            return;
        stop = Stop::fault;
        message = what;
        uc_emu_stop(uc);
    }

    void fault_here(const std::string &what) { fault(what + " at PC " + where(pc)); }

    // Board time up to the instruction under way, so that a device access
    // happens at the cycle the image made it.
    void sync()
    {
        sim::Ns t = ns_of(cycle);
        if (t > board.clock.now())
            board.clock.advance(t - board.clock.now());
    }

    std::uint32_t word_at(std::uint32_t address) const
    {
        std::uint32_t v = 0;
        if (address >= kRamBase && address - kRamBase <= kRamSize - 4)
            std::memcpy(&v, &ram[address - kRamBase], 4);
        else if (address <= kFlashSize - 4)
            std::memcpy(&v, &flash[address], 4);
        return v;
    }

    std::string string_at(std::uint32_t address)
    {
        std::string s;
        for (std::uint32_t a = address; s.size() < 4096; ++a) {
            std::uint8_t c = 0;
            if (a >= kRamBase && a < kRamBase + kRamSize)
                c = ram[a - kRamBase];
            else if (a < kFlashSize)
                c = flash[a];
            if (!c)
                break;
            s.push_back(static_cast<char>(c));
        }
        return s;
    }

    // ---- set-up ------------------------------------------------------------

    void check(uc_err e, const char *what)
    {
        if (e != UC_ERR_OK)
            throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
    }

    void setup()
    {
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), "Cortex-M0 model");
        for (const Segment &s : image.segments) {
            std::uint8_t *to = s.load_address >= kRamBase ? &ram[s.load_address - kRamBase] : &flash[s.load_address];
            std::memcpy(to, s.bytes.data(), s.bytes.size());
        }
        check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "flash");
        check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.data()), "RAM");
        check(uc_mmio_map(uc, kUartBase, kPage, &Impl::uart_read, this, &Impl::uart_write, this), "UART0");
        check(uc_mmio_map(uc, kTwoWireBase, kPage, &Impl::wire_read, this, &Impl::wire_write, this), "bus lines");
        check(uc_mmio_map(uc, kScsBase, kPage, &Impl::scs_read, this, &Impl::scs_write, this), "SCS");

        add_hook(UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::on_code), 1, 0);
        add_hook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Impl::on_memory), kFlashBase,
                 kFlashBase + kFlashSize - 1);
        add_hook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Impl::on_memory), kRamBase,
                 kRamBase + kRamSize - 1);
        add_hook(UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void *>(&Impl::on_bad_access), 1, 0);
        add_hook(UC_HOOK_INTR, reinterpret_cast<void *>(&Impl::on_interrupt), 1, 0);

        for (int c = 0; c <= static_cast<int>(sim::Call::enable_interrupts); ++c)
            if (const Symbol *s = image.find(sim::call_name(static_cast<sim::Call>(c))); s && s->function)
                mark(s->value, kCall), call_at[s->value & ~1u] = static_cast<sim::Call>(c);
        for (const Symbol &s : image.symbols) {
            if (!s.function)
                continue;
            std::string name = demangle(s.name);
            if (name.find("(anonymous namespace)::trap<") != std::string::npos || s.name == "__assert_func")
                mark(s.value, kTrap);
            if (s.name == "_sbrk")
                mark(s.value, kSbrk);
            if (name.find("idle_forever") != std::string::npos)
                has_idle_loop = true;
            if (!options.profile.empty() && s.name == options.profile)
                mark(s.value, kProfile);
        }
        auto addr = [&](const char *name, std::uint32_t &to) {
            const Symbol *s = image.find(name);
            to = s ? s->value : 0;
            return s != nullptr;
        };
        if (addr("__heap_start", heap_start) && addr("__heap_end", heap_end) && heap_end >= heap_start) {
            result.heap_size = heap_end - heap_start;
            brk_max = heap_start;
        }
        // Paint the stack: RAM that was never written keeps the pattern.
        if (addr("__stack_start", stack_start) && addr("__stack_top", stack_top) && stack_start >= kRamBase &&
            stack_top <= kRamBase + kRamSize && stack_start < stack_top) {
            result.stack_size = stack_top - stack_start;
            for (std::uint32_t a = stack_start & ~3u; a + 4 <= stack_top; a += 4)
                std::memcpy(&ram[a - kRamBase], &kStackPaint, 4);
        }
        for (sim::Ns t : options.resets)
            reset_cycles.push_back(cycles_at(t));
        std::sort(reset_cycles.begin(), reset_cycles.end());
    }

    void add_hook(int type, void *callback, std::uint64_t begin, std::uint64_t end)
    {
        uc_hook h;
        check(uc_hook_add(uc, &h, type, callback, this, begin, end), "hook");
        hooks.push_back(h);
    }

    void mark(std::uint32_t address, std::uint8_t flag)
    {
        address &= ~1u;
        if (address < kFlashSize)
            code[address / 2].flags |= flag;
    }

    // ---- reset -------------------------------------------------------------

    void reset()
    {
        sync();
        // The master's lines are let go wherever the bus stands.
        board.bus.drive(lines, sim::Line::scl, false);
        board.bus.drive(lines, sim::Line::sda, false);
        board.uart.clear_fifo();
        uart_ctrl = uart_baud = 0;
        systick = SysTick{};
        systick.base_cycle = systick.checked = cycle;
        nvic_enabled = 0;
        nvic_priority.fill(0);
        call_return = sbrk_return = profile_return = Watch{};

        for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r)
            set_reg(r, 0);
        set_reg(UC_ARM_REG_LR, 0);
        set_reg(UC_ARM_REG_CONTROL, 0);
        set_reg(UC_ARM_REG_PRIMASK, 0);
        set_reg(UC_ARM_REG_XPSR, 1u << 24);
        std::uint32_t sp = word_at(0) & ~3u;
        set_reg(UC_ARM_REG_MSP, sp);
        set_reg(UC_ARM_REG_SP, sp);
        pc = word_at(4);
        pending = 0;
        pending_cond = false;
        limit = cycle + cycles_at(options.limit);
        ++result.starts;
        while (next_reset < reset_cycles.size() && reset_cycles[next_reset] <= cycle)
            ++next_reset;
        next_event = std::min(limit, next_reset < reset_cycles.size() ? reset_cycles[next_reset] : limit);
    }

    // ---- the code hook: time, strictness, calls ------------------------------

    Entry lookup(std::uint32_t address)
    {
        if (address < kFlashSize && code[address / 2].decoded)
            return code[address / 2];
        std::uint16_t hw[2] = {0, 0};
        if (uc_mem_read(uc, address, &hw[0], 2) == UC_ERR_OK && is_wide(hw[0]))
            uc_mem_read(uc, address + 2, &hw[1], 2);
        Entry e;
        e.decoded = true;
        e.insn = decode(hw[0], hw[1]);
        if (address < kFlashSize) {
            e.flags = code[address / 2].flags;
            code[address / 2] = e;
        }
        return e;
    }

    static void on_code(uc_engine *, std::uint64_t address64, std::uint32_t, void *user)
    {
        static_cast<Impl *>(user)->step(static_cast<std::uint32_t>(address64));
    }

    void step(std::uint32_t address)
    {
        // The instruction before this one is complete: charge it, a
        // conditional branch according to where it went.
        std::uint64_t c = pending;
        if (pending_cond && address != fallthrough)
            c += kTakenExtra;
        cycle += c;
        result.cycles += c;
        pending = 0;
        pending_cond = false;
        pc = address;

        if (stop != Stop::none) {
            uc_emu_stop(uc);
            return;
        }
        if (cycle >= next_event) {
            if (cycle >= limit) {
                stop = Stop::limit;
                std::string span = options.limit % 1'000'000'000 == 0
                                       ? std::to_string(options.limit / 1'000'000'000) + " s"
                                       : std::to_string(options.limit / 1'000'000) + " ms";
                message = "no idle loop within " + span + " of virtual time; stopped at PC " + where(address);
            } else
                stop = Stop::reset;
            uc_emu_stop(uc);
            return;
        }
        if (address == call_return.address || address == sbrk_return.address || address == profile_return.address)
            returned(address);

        Entry e = lookup(address);
        switch (e.insn.op) {
        case Op::undefined: {
            std::uint16_t hw[2] = {0, 0};
            uc_mem_read(uc, address, hw, e.insn.size);
            std::string bits = hex16(hw[0]) + (e.insn.size == 4 ? " " + hex16(hw[1]) : "");
            return fault_here("undefined instruction " + bits + " (not ARMv6-M)");
        }
        case Op::svc: {
            std::uint16_t hw = 0;
            uc_mem_read(uc, address, &hw, 2);
            return fault_here("SVC #" + std::to_string(hw & 0xFF) + " (a supervisor call; the model takes no exceptions)");
        }
        case Op::bkpt: return fault_here("BKPT (breakpoint, no debugger attached)");
        case Op::udf: return fault_here("UDF (permanently undefined instruction)");
        default: break;
        }
        if (e.flags)
            entered(address, e.flags);
        if (stop != Stop::none)
            return;
        ++result.instructions;
        pending = e.insn.cycles + (address < kFlashSize ? options.wait_states : 0);
        pending_cond = e.insn.op == Op::cond_branch;
        fallthrough = address + e.insn.size;
    }

    void entered(std::uint32_t address, std::uint8_t flags)
    {
        if (flags & kTrap) {
            const Symbol *s = image.function_at(address);
            std::string name = s ? demangle(s->name) : "?";
            std::string what = "entered the trap loop " + name;
            auto lt = name.find("trap<");
            if (lt != std::string::npos) {
                unsigned n = static_cast<unsigned>(std::stoul(name.substr(lt + 5)));
                const char *v = vector_name(n);
                what += v ? std::string(" (") + v + " vector)"
                          : n >= 16 ? " (interrupt " + std::to_string(n - 16) + ")" : " (vector " + std::to_string(n) + ")";
            } else
                what += " (a failed assertion)";
            fault(what + " at PC " + where(address) + ", called from " + where(reg(UC_ARM_REG_LR) & ~1u));
            return;
        }
        std::uint32_t lr = reg(UC_ARM_REG_LR) & ~1u, sp = reg(UC_ARM_REG_SP);
        if ((flags & kCall) && call_return.address == kNone) {
            // Only the application's calls: one operation calling another
            // (I2C_Start calls I2C_Init) is not logged, as in the native run.
            call_return = {lr, sp};
            call_began = cycle;
            call = {};
            call.call = call_at[address];
            call.arg0 = reg(UC_ARM_REG_R0);
            call.arg1 = reg(UC_ARM_REG_R1);
            if (call.call == sim::Call::uart_put_string && options.log_calls)
                call.text = string_at(call.arg0);
        }
        if ((flags & kSbrk) && sbrk_return.address == kNone) {
            sbrk_return = {lr, sp};
            sbrk_increment = static_cast<std::int32_t>(reg(UC_ARM_REG_R0));
        }
        if ((flags & kProfile) && profile_return.address == kNone) {
            profile_return = {lr, sp};
            profile_began = cycle;
            profiling.args[0] = reg(UC_ARM_REG_R0);
            profiling.args[1] = reg(UC_ARM_REG_R1);
            profiling.args[2] = reg(UC_ARM_REG_R2);
        }
    }

    void returned(std::uint32_t address)
    {
        std::uint32_t sp = reg(UC_ARM_REG_SP);
        std::uint32_t r0 = reg(UC_ARM_REG_R0);
        if (address == call_return.address && sp == call_return.sp) {
            call_return = Watch{};
            bool bus = sim::is_bus_call(call.call);
            if (bus)
                result.i2c_busy += ns_of(cycle) - ns_of(call_began);
            if (options.log_calls)
                calls.push_back(sim::make_call(call.call, ns_of(call_began), call.arg0, call.arg1, r0, call.text));
        }
        if (address == sbrk_return.address && sp == sbrk_return.sp) {
            sbrk_return = Watch{};
            if (r0 != kNone)
                brk_max = std::max(brk_max, r0 + static_cast<std::uint32_t>(sbrk_increment));
        }
        if (address == profile_return.address && sp == profile_return.sp) {
            profile_return = Watch{};
            profiling.cycles = cycle - profile_began;
            profiled.push_back(profiling);
        }
    }

    // ---- memory ------------------------------------------------------------

    static void on_memory(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        if (address & static_cast<std::uint64_t>(size - 1))
            return m->fault_here("unaligned " + std::to_string(size) + "-byte " +
                                 (type == UC_MEM_WRITE ? "write to " : "read of ") +
                                 hex32(static_cast<std::uint32_t>(address)));
        if (type == UC_MEM_READ && address < kFlashSize)
            m->cycle += m->options.wait_states, m->result.cycles += m->options.wait_states;
    }

    static bool on_bad_access(uc_engine *, uc_mem_type type, std::uint64_t address, int, std::int64_t, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        m->bad_address = static_cast<std::uint32_t>(address);
        m->bad_fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        m->bad_write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        m->bad_prot = type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT || type == UC_MEM_FETCH_PROT;
        return false;
    }

    static void on_interrupt(uc_engine *, std::uint32_t number, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        m->exception = number;
        m->fault_here("processor exception " + std::to_string(number) + " (exceptions are not modelled)");
    }

    // A device register: word accesses only, at word-aligned offsets.
    bool device_access(const char *device, std::uint64_t offset, unsigned size, bool write)
    {
        if (stop == Stop::fault)
            return false;
        if (size != 4 || (offset & 3)) {
            fault_here(std::string(size == 4 ? "unaligned " : std::to_string(size) + "-byte ") +
                       (write ? "write to " : "read of ") + device + " at +" + hex16(static_cast<std::uint32_t>(offset)) +
                       " (its registers take aligned word accesses only)");
            return false;
        }
        sync();
        return true;
    }

    void no_register(const char *device, std::uint32_t base, std::uint64_t offset, bool write)
    {
        fault_here(std::string(write ? "write to " : "read of ") + hex32(base + static_cast<std::uint32_t>(offset)) +
                   ", which " + device + " does not have");
    }

    // The image waits for room in the FIFO in a loop of three instructions
    // (LDR the state, TST it with a mask holding TX-full, BNE back) that
    // changes nothing but the time. When the read under way is such a loop's,
    // the iterations that would still find the FIFO full are counted at
    // once: their cycles and instructions, not their execution. The read
    // that finds room happens at the cycle it would have.
    void skip_uart_poll()
    {
        std::uint32_t a = pc;
        if (a + 6 > kFlashSize || pending_cond)
            return;
        auto half = [&](std::uint32_t at) {
            std::uint16_t h = 0;
            std::memcpy(&h, &flash[at], 2);
            return h;
        };
        std::uint16_t ldr = half(a), tst = half(a + 2), bne = half(a + 4);
        unsigned rt = ldr & 7;
        if ((ldr & 0xF800) != 0x6800 || (tst & 0xFFC0) != 0x4200 || (tst & 7) != rt || bne != 0xD1FC)
            return;
        unsigned rm = (tst >> 3) & 7;
        if (rm == rt || !(reg(UC_ARM_REG_R0 + static_cast<int>(rm)) & 1))
            return;
        const auto &sent = board.uart.sent();
        sim::Ns now = board.clock.now();
        auto first_waiting = std::upper_bound(sent.begin(), sent.end(), now,
                                              [](sim::Ns t, const sim::Uart::Char &c) { return t < c.start; });
        if (first_waiting == sent.end())
            return;
        std::uint64_t room = cycles_at(first_waiting->start);
        std::uint64_t per = 2 + 1 + 3 + 3 * std::uint64_t{options.wait_states};
        if (room <= cycle)
            return;
        std::uint64_t k = (room - cycle + per - 1) / per - 1;
        if (next_event > cycle)
            k = std::min(k, (next_event - cycle) / per);
        else
            k = 0;
        cycle += k * per;
        result.cycles += k * per;
        result.instructions += 3 * k;
    }

    // UART0: data, state, control and baud divisor.
    static std::uint64_t uart_read(uc_engine *, std::uint64_t offset, unsigned size, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        if (!m->device_access("UART0", offset, size, false))
            return 0;
        switch (offset) {
        case 0x00: return 0; // the receiver is never enabled
        case 0x04:
            if (!m->board.uart.fifo_full())
                return 0;
            m->skip_uart_poll();
            return 1;
        case 0x08: return m->uart_ctrl;
        case 0x10: return m->uart_baud;
        }
        m->no_register("UART0", kUartBase, offset, false);
        return 0;
    }

    static void uart_write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        if (!m->device_access("UART0", offset, size, true))
            return;
        auto v = static_cast<std::uint32_t>(value);
        switch (offset) {
        case 0x00:
            if (!(m->uart_ctrl & 1))
                return m->fault_here("UART0 data written with its transmitter disabled");
            if (m->uart_baud != kUartDivisor)
                return m->fault_here("UART0 sends at divisor " + std::to_string(m->uart_baud) +
                                     "; the board's serial line runs at " + std::to_string(kUartDivisor));
            if (m->board.uart.fifo_full())
                return m->fault_here("UART0 data written while its transmit FIFO is full (the character is lost)");
            m->board.uart.put(static_cast<std::uint8_t>(v & 0xFF));
            return;
        case 0x04: return; // clears overrun flags, which a transmitter that waits never sets
        case 0x08: m->uart_ctrl = v; return;
        case 0x10: m->uart_baud = v & 0xFFFFF; return;
        }
        m->no_register("UART0", kUartBase, offset, true);
    }

    // The two bus lines: +0 reads the levels, and writing it releases the
    // lines whose bits are set; writing +4 drives them low.
    static std::uint64_t wire_read(uc_engine *, std::uint64_t offset, unsigned size, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        if (!m->device_access("the bus lines", offset, size, false))
            return 0;
        if (offset == 0)
            return (m->board.bus.scl() ? 1u : 0u) | (m->board.bus.sda() ? 2u : 0u);
        m->no_register("the bus lines", kTwoWireBase, offset, false);
        return 0;
    }

    static void wire_write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        if (!m->device_access("the bus lines", offset, size, true))
            return;
        if (offset != 0 && offset != 4)
            return m->no_register("the bus lines", kTwoWireBase, offset, true);
        bool low = offset == 4;
        if (value & 1)
            m->board.bus.drive(m->lines, sim::Line::scl, low);
        if (value & 2)
            m->board.bus.drive(m->lines, sim::Line::sda, low);
    }

    // The System Control Space: SysTick, the NVIC's enables and
    // priorities, the identification registers.
    static std::uint64_t scs_read(uc_engine *, std::uint64_t offset, unsigned size, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        if (!m->device_access("the System Control Space", offset, size, false))
            return 0;
        SysTick &st = m->systick;
        switch (offset) {
        case 0x010: {
            st.fold(m->cycle);
            std::uint32_t v = (st.enabled ? 1u : 0u) | 4u | (st.countflag ? 1u << 16 : 0u);
            st.countflag = false;
            return v;
        }
        case 0x014: return st.rvr;
        case 0x018: return st.value(m->cycle);
        case 0x01C: return kSysTickCalib;
        case 0x100:
        case 0x180: return m->nvic_enabled;
        case 0xD00: return kCpuid;
        }
        if (offset >= 0x400 && offset < 0x420)
            return m->nvic_priority[(offset - 0x400) / 4];
        m->no_register("the modelled System Control Space", kScsBase, offset, false);
        return 0;
    }

    static void scs_write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        if (!m->device_access("the System Control Space", offset, size, true))
            return;
        auto v = static_cast<std::uint32_t>(value);
        SysTick &st = m->systick;
        switch (offset) {
        case 0x010:
            if (v & 2)
                return m->fault_here("SysTick's interrupt enabled (TICKINT): the model takes no exceptions");
            st.rebase(m->cycle);
            st.enabled = v & 1;
            return;
        case 0x014: st.rebase(m->cycle); st.rvr = v & 0xFFFFFF; return;
        case 0x018:
            st.fold(m->cycle);
            st.base_value = 0;
            st.base_cycle = m->cycle;
            st.countflag = false;
            return;
        case 0x100: m->nvic_enabled |= v; return;
        case 0x180: m->nvic_enabled &= ~v; return;
        case 0x01C:
        case 0xD00: return m->fault_here("write to the read-only " + std::string(offset == 0x01C ? "SYST_CALIB" : "CPUID"));
        }
        if (offset >= 0x400 && offset < 0x420) {
            // The Cortex-M0 implements the top two bits of each priority.
            m->nvic_priority[(offset - 0x400) / 4] = v & 0xC0C0C0C0u;
            return;
        }
        m->no_register("the modelled System Control Space", kScsBase, offset, true);
    }

    // ---- the run -------------------------------------------------------------

    std::string engine_error(uc_err e)
    {
        std::uint32_t at = reg(UC_ARM_REG_PC);
        switch (e) {
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED:
            return std::string(bad_write ? "write to" : "read of") + " unmapped address " + hex32(bad_address) +
                   " at PC " + where(pc);
        case UC_ERR_FETCH_UNMAPPED:
            return "jump to unmapped address: PC " + hex32(bad_address) + ", from " + where(pc);
        case UC_ERR_WRITE_PROT: return "write to flash at " + hex32(bad_address) + " at PC " + where(pc);
        case UC_ERR_FETCH_PROT: return "instruction fetch from non-executable " + hex32(bad_address) + ", from " + where(pc);
        case UC_ERR_INSN_INVALID:
            // Every instruction was decoded before it ran: what unicorn
            // refuses here is a branch that cleared the Thumb bit.
            return "invalid state: branch to " + hex32(at & ~1u) +
                   " with bit 0 clear (ARM state, which the Cortex-M0 does not have), from " + where(pc);
        default: return std::string("engine error: ") + uc_strerror(e) + " at PC " + where(pc);
        }
    }

    Result run()
    {
        setup();
        reset();
        for (;;) {
            stop = Stop::none;
            if (!(pc & 1)) {
                // The core would take a HardFault on its first instruction.
                result.outcome = Outcome::fault;
                result.message = "the reset vector " + hex32(pc) + " has bit 0 clear (ARM state)";
                break;
            }
            uc_err e = uc_emu_start(uc, pc | 1, 0xFFFFFFFF, 0, 0);
            if (stop == Stop::reset) {
                reset();
                continue;
            }
            if (stop == Stop::fault || stop == Stop::limit) {
                result.outcome = stop == Stop::fault ? Outcome::fault : Outcome::limit;
                result.message = message;
                break;
            }
            if (e != UC_ERR_OK) {
                result.outcome = Outcome::fault;
                result.message = engine_error(e);
                break;
            }
            // The core sleeps at a WFI. Nothing ever pends an interrupt,
            // so only a reset wakes it.
            cycle += pending;
            result.cycles += pending;
            pending = 0;
            std::uint32_t at = reg(UC_ARM_REG_PC) - 2;
            const Symbol *s = image.function_at(at);
            // Without the idle loop's symbol (a stripped image), every WFI is
            // taken for it.
            bool idle = !has_idle_loop || (s && demangle(s->name).find("idle_forever") != std::string::npos);
            if (next_reset < reset_cycles.size()) {
                cycle = std::max(cycle, reset_cycles[next_reset]);
                reset();
                continue;
            }
            if (!idle) {
                result.outcome = Outcome::fault;
                result.message = "asleep at the WFI at PC " + where(at) + " with nothing to wake it, outside the idle loop";
            }
            break;
        }
        sync();
        result.end = board.clock.now();
        if (result.stack_size) {
            std::uint32_t a = stack_start & ~3u;
            while (a + 4 <= stack_top && word_at(a) == kStackPaint)
                a += 4;
            result.stack_high_water = stack_top - a;
        }
        if (result.heap_size)
            result.heap_high_water = brk_max - heap_start;
        return result;
    }
};

Machine::Machine(sim::Board &board, const ElfImage &image, const Options &options)
    : impl_(std::make_unique<Impl>(board, image, options))
{
}

Machine::~Machine() = default;

Result Machine::run()
{
    return impl_->run();
}

const std::vector<sim::CallRecord> &Machine::calls() const
{
    return impl_->calls;
}

const std::vector<ProfiledCall> &Machine::profiled() const
{
    return impl_->profiled;
}

} // namespace emu
