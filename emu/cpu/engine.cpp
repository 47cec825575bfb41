#include "emu/cpu/engine.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include <unicorn/unicorn.h>

#include "emu/devices/device.h"
#include "emu/image/elf_image.h"

namespace emu {

namespace {

constexpr int kRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,      UC_ARM_REG_R3,     UC_ARM_REG_R4,
                         UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,     UC_ARM_REG_R9,
                         UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,
                         UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP,    UC_ARM_REG_PSP,    UC_ARM_REG_CONTROL,
                         UC_ARM_REG_PRIMASK};
static_assert(std::size(kRegs) == static_cast<std::size_t>(Reg::primask) + 1, "one engine register for each Reg");

// What a core translates from RAM is known by pages: a store in a page
// the other core translated from makes it forget that page's code.
constexpr std::uint32_t kCodePage = 1024;
static_assert(kRamSize / kCodePage <= 32, "a page a bit of a word");

void check(uc_err e, const char *what)
{
    if (e != UC_ERR_OK)
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

} // namespace

// The `size` bytes at `address` hold code the active core translated.
inline void Engine::translated(std::uint32_t address, std::uint32_t size)
{
    std::uint32_t offset = address - kRamBase;
    if (offset >= kRamSize)
        return;
    std::uint32_t first = offset / kCodePage, last = std::min(offset + size - 1, kRamSize - 1) / kCodePage;
    ram_code_[active_] |= (2u << last) - (1u << first);
}

// The C callbacks unicorn takes, each handing on to the client.
struct Engine::Mapping {
    Engine *engine;
    Device *device;
};

struct Engine::Trampolines {
    static void code(uc_engine *, std::uint64_t address, std::uint32_t size, void *user)
    {
        auto *e = static_cast<Engine *>(user);
        e->translated(static_cast<std::uint32_t>(address), size);
        e->client_->on_code(static_cast<std::uint32_t>(address));
    }

    static void block(uc_engine *, std::uint64_t address, std::uint32_t size, void *user)
    {
        auto *e = static_cast<Engine *>(user);
        e->translated(static_cast<std::uint32_t>(address), size);
        e->client_->on_block(static_cast<std::uint32_t>(address), size);
    }

    static void memory(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void *user)
    {
        static_cast<Engine *>(user)->client_->on_memory(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                                        static_cast<unsigned>(size));
    }

    static bool bad(uc_engine *, uc_mem_type type, std::uint64_t address, int, std::int64_t, void *user)
    {
        BadAccess &b = static_cast<Engine *>(user)->bad_;
        b.address = static_cast<std::uint32_t>(address);
        b.fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        b.write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        b.prot = type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT || type == UC_MEM_FETCH_PROT;
        return false;
    }

    static void interrupt(uc_engine *, std::uint32_t number, void *user)
    {
        static_cast<Engine *>(user)->client_->on_interrupt(number);
    }

    static std::uint64_t device_read(uc_engine *, std::uint64_t offset, unsigned size, void *user)
    {
        auto *m = static_cast<Mapping *>(user);
        return m->engine->client_->on_device_read(*m->device, static_cast<std::uint32_t>(offset), size);
    }

    static void device_write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user)
    {
        auto *m = static_cast<Mapping *>(user);
        m->engine->client_->on_device_write(*m->device, static_cast<std::uint32_t>(offset), size,
                                            static_cast<std::uint32_t>(value));
    }

    static void add(Engine &e, uc_struct *uc, int type, void *callback, std::uint64_t begin, std::uint64_t end)
    {
        uc_hook h;
        check(uc_hook_add(uc, &h, type, callback, &e, begin, end), "hook");
    }
};

Engine::Engine(EngineClient &client) : client_(&client) {}

Engine::~Engine()
{
    for (uc_context *c : opened_)
        if (c)
            uc_context_free(c);
    for (uc_struct *uc : cores_)
        if (uc)
            uc_close(uc);
}

uc_struct *Engine::core(int which)
{
    if (!cores_[which]) {
        uc_struct *uc = nullptr;
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
        cores_[which] = uc;
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), "Cortex-M0 model");
        for (auto &step : setup_)
            step(uc, which == 1);
        check(uc_context_alloc(uc, &opened_[which]), "context");
        check(uc_context_save(uc, opened_[which]), "context");
    }
    return cores_[which];
}

void Engine::renew(EngineClient &client, std::span<Device *const> devices)
{
    if (devices.size() != mappings_.size())
        throw std::logic_error("renew: not the devices mapped");
    client_ = &client;
    for (std::size_t i = 0; i < devices.size(); ++i)
        mappings_[i]->device = devices[i];
    for (int i = 0; i < 2; ++i) {
        if (!cores_[i])
            continue;
        check(uc_context_restore(cores_[i], opened_[i]), "context");
    }
    // A store the core made translates anew what it overwrote; a refill
    // from outside does not.
    forget_ram_code();
    uc_ = nullptr;
    active_ = 0;
    bad_ = {};
    error_.clear();
}

void Engine::each(std::function<void(uc_struct *, bool fast)> step)
{
    for (int i = 0; i < 2; ++i)
        if (cores_[i])
            step(cores_[i], i == 1);
    setup_.push_back(std::move(step));
}

void Engine::use_fast(bool fast)
{
    int to = fast ? 1 : 0;
    if (uc_ && to == active_)
        return;
    uc_struct *from = uc_;
    uc_ = core(to);
    active_ = to;
    if (!from)
        return;
    // CONTROL first: it selects the stack pointer SP then names.
    static constexpr int kMoved[] = {UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_MSP, UC_ARM_REG_PSP,
                                     UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
    constexpr int n = sizeof kMoved / sizeof kMoved[0];
    std::uint32_t values[n] = {};
    void *ptrs[n];
    for (int i = 0; i < n; ++i)
        ptrs[i] = &values[i];
    int regs[n];
    std::copy(std::begin(kMoved), std::end(kMoved), regs);
    uc_reg_read_batch(from, regs, ptrs, n);
    uc_reg_write_batch(uc_, regs, ptrs, n);
}

void Engine::map_memory(std::uint32_t base, std::uint32_t size, bool writable, std::uint8_t *bytes, const char *what)
{
    each([=](uc_struct *uc, bool) {
        check(uc_mem_map_ptr(uc, base, size, writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC, bytes), what);
    });
}

void Engine::map_device(std::uint32_t base, std::uint32_t size, Device &device)
{
    mappings_.push_back(std::make_unique<Mapping>(Mapping{this, &device}));
    Mapping *m = mappings_.back().get();
    each([=](uc_struct *uc, bool) {
        check(uc_mmio_map(uc, base, size, &Trampolines::device_read, m, &Trampolines::device_write, m),
              m->device->name());
    });
}

void Engine::hook_code()
{
    each([this](uc_struct *uc, bool fast) {
        if (!fast)
            Trampolines::add(*this, uc, UC_HOOK_CODE, reinterpret_cast<void *>(&Trampolines::code), 1, 0);
    });
}

void Engine::hook_blocks()
{
    each([this](uc_struct *uc, bool fast) {
        if (fast)
            Trampolines::add(*this, uc, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Trampolines::block), 1, 0);
    });
}

void Engine::hook_memory(std::uint32_t begin, std::uint32_t end)
{
    each([=, this](uc_struct *uc, bool) {
        Trampolines::add(*this, uc, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                         reinterpret_cast<void *>(&Trampolines::memory), begin, end);
    });
}

void Engine::hook_faults()
{
    each([this](uc_struct *uc, bool) {
        Trampolines::add(*this, uc, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                         reinterpret_cast<void *>(&Trampolines::bad), 1, 0);
        Trampolines::add(*this, uc, UC_HOOK_INTR, reinterpret_cast<void *>(&Trampolines::interrupt), 1, 0);
    });
}

std::uint32_t Engine::reg(Reg r) const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, kRegs[static_cast<int>(r)], &v);
    return v;
}

void Engine::set_reg(Reg r, std::uint32_t value)
{
    uc_reg_write(uc_, kRegs[static_cast<int>(r)], &value);
}

bool Engine::read(std::uint32_t address, void *to, std::uint32_t size) const
{
    return uc_mem_read(uc_, address, to, size) == UC_ERR_OK;
}

bool Engine::write(std::uint32_t address, const void *from, std::uint32_t size)
{
    // Both cores: each translates code from those bytes anew.
    bool ok = uc_mem_write(uc_, address, from, size) == UC_ERR_OK;
    if (uc_struct *other = cores_[1 - active_])
        uc_mem_write(other, address, from, size);
    // A write from outside is no store of the core's: neither core has
    // seen it, so each drops its translations of the bytes written.
    if (ok) {
        forget_code(0, address, size);
        forget_code(1, address, size);
    }
    return ok;
}

void Engine::forget_ram_code()
{
    for (int i = 0; i < 2; ++i) {
        if (cores_[i] && ram_code_[i])
            check(uc_ctl_remove_cache(cores_[i], std::uint64_t{kRamBase}, std::uint64_t{kRamBase} + kRamSize),
                  "forget RAM's code");
        ram_code_[i] = 0;
    }
}

void Engine::stored(std::uint32_t address, std::uint32_t size)
{
    // The active core forgets on its own what a store of its own
    // overwrites (and is running: it may not be told); the other one
    // is not running.
    forget_code(1 - active_, address, size);
}

void Engine::forget_code(int which, std::uint32_t address, std::uint32_t size)
{
    std::uint32_t offset = address - kRamBase;
    if (!cores_[which] || !ram_code_[which] || offset >= kRamSize || size == 0)
        return;
    std::uint32_t first = offset / kCodePage, last = std::min(offset + size - 1, kRamSize - 1) / kCodePage;
    // A translation reaches into a page from the one before it at most
    // (on the exact core, past the instructions that ran).
    if (first)
        --first;
    std::uint32_t pages = (2u << last) - (1u << first);
    if (!(ram_code_[which] & pages))
        return;
    uc_ctl_remove_cache(cores_[which], std::uint64_t{kRamBase} + first * kCodePage,
                        std::uint64_t{kRamBase} + (last + 1) * kCodePage);
    ram_code_[which] &= ~pages;
}

Halt Engine::start(std::uint32_t pc)
{
    uc_err e = uc_emu_start(uc_, pc, 0xFFFFFFFF, 0, 0);
    error_ = uc_strerror(e);
    switch (e) {
    case UC_ERR_OK: return Halt::stopped;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED: return Halt::unmapped;
    case UC_ERR_FETCH_UNMAPPED: return Halt::fetch_unmapped;
    case UC_ERR_WRITE_PROT: return Halt::write_prot;
    case UC_ERR_FETCH_PROT: return Halt::fetch_prot;
    case UC_ERR_INSN_INVALID: return Halt::invalid;
    default: return Halt::other;
    }
}

void Engine::stop()
{
    uc_emu_stop(uc_);
}

} // namespace emu
