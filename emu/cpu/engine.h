// The unicorn engine as the machine uses it: a Cortex-M0 core, memory and
// devices mapped into it, and the hooks it calls back. It alone includes
// unicorn's header; it knows no device, cycle or call of its own.
#ifndef HUMITRACE_EMU_CPU_ENGINE_H
#define HUMITRACE_EMU_CPU_ENGINE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct uc_struct;
struct uc_context;

namespace emu {

class Device;

enum class Reg : std::uint8_t { r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, sp, lr, pc, xpsr,
                                msp, psp, control, primask }; // primask the last

// An unmapped or protected access, as the engine reported it.
struct BadAccess {
    std::uint32_t address = 0;
    bool write = false, fetch = false, prot = false;
};

// Why uc_emu_start came back.
enum class Halt : std::uint8_t {
    stopped,      // a hook asked for it
    unmapped,     // a read or write of an unmapped address (see bad_access)
    fetch_unmapped,
    write_prot,   // a write to flash
    fetch_prot,
    invalid,      // an instruction the engine refuses
    other,
};

// What the engine calls back. Each call comes from inside the engine:
// none may throw.
class EngineClient {
public:
    virtual void on_code(std::uint32_t address) = 0;
    // A block of `size` bytes at `address` starts (the fast core only).
    virtual void on_block(std::uint32_t address, std::uint32_t size) = 0;
    virtual void on_memory(bool write, std::uint32_t address, unsigned size) = 0;
    virtual void on_interrupt(std::uint32_t number) = 0;
    // A device access: the client checks it and lets the device answer.
    virtual std::uint32_t on_device_read(Device &device, std::uint32_t offset, unsigned size) = 0;
    virtual void on_device_write(Device &device, std::uint32_t offset, unsigned size, std::uint32_t value) = 0;

protected:
    ~EngineClient() = default;
};

class Engine {
public:
    // Throws std::runtime_error when the engine cannot be set up.
    explicit Engine(EngineClient &client);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Host memory `bytes` at `base`, read-only and executable or writable.
    void map_memory(std::uint32_t base, std::uint32_t size, bool writable, std::uint8_t *bytes, const char *what);
    void map_device(std::uint32_t base, std::uint32_t size, Device &device);
    // The client's hooks: every instruction (the exact core), every block
    // (the fast core), loads and stores in [begin, end], bad accesses and
    // exceptions.
    void hook_code();
    void hook_blocks();
    void hook_memory(std::uint32_t begin, std::uint32_t end);
    void hook_faults();

    std::uint32_t reg(Reg r) const;
    void set_reg(Reg r, std::uint32_t value);
    // Bytes as the core sees them; false where nothing is mapped.
    bool read(std::uint32_t address, void *to, std::uint32_t size) const;
    // A debugger's store: no hook sees it, and code translated from those
    // bytes is translated anew.
    bool write(std::uint32_t address, const void *from, std::uint32_t size);

    // Two cores over the same memory and devices: the exact one calls
    // on_code before each instruction, the fast one on_block before each
    // block of them. Each is opened when first used; the registers go
    // over with the switch.
    void use_fast(bool fast);
    bool fast() const { return active_ == 1; }

    // For a run anew on an engine that ran before, with its memory mapped
    // and its hooks added: calls go to `client`, and each device mapped
    // (in the order map_device saw them) is now `devices`' one. Each core
    // opened is as it was when opened, nothing active, and the code
    // translated from RAM forgotten (the run refills RAM behind the
    // engine's back); the code translated from flash is kept.
    void renew(EngineClient &client, std::span<Device *const> devices);

    // Code translated from RAM. Each core keeps its own, and a store
    // translates anew only the storing core's: forget_ram_code() drops
    // both cores' (a reset: start-up may copy other code there), and
    // stored() the other core's where the active one just stored. Both
    // from outside the engine's run or from a hook of the active core.
    void forget_ram_code();
    void stored(std::uint32_t address, std::uint32_t size);

    // Runs from `pc` (Thumb bit set) until a hook stops it or it fails.
    Halt start(std::uint32_t pc);
    void stop();
    const BadAccess &bad_access() const { return bad_; }
    std::string error_text() const { return error_; }

private:
    struct Trampolines;
    struct Mapping; // a device and the engine it answers through
    uc_struct *core(int which);
    // What each core is set up with, replayed on one opened later.
    void each(std::function<void(uc_struct *, bool fast)> step);

    // The pages of RAM each core translated code from since it last
    // forgot it (engine.cpp's kCodePage bytes a bit, from the start of RAM).
    inline void translated(std::uint32_t address, std::uint32_t size);
    // Core `which` drops its translations of code in those bytes of RAM.
    void forget_code(int which, std::uint32_t address, std::uint32_t size);
    std::uint32_t ram_code_[2] = {0, 0};

    uc_struct *cores_[2] = {nullptr, nullptr};
    uc_context *opened_[2] = {nullptr, nullptr}; // each core's state as opened
    int active_ = 0;
    uc_struct *uc_ = nullptr; // cores_[active_], once opened
    std::vector<std::function<void(uc_struct *, bool)>> setup_;
    EngineClient *client_;
    BadAccess bad_;
    std::string error_;
    std::vector<std::unique_ptr<Mapping>> mappings_;
};

} // namespace emu

#endif
