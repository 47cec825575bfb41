# The README's commands. A bare `make` lists the targets.
#
# Build output goes to standard error (or nowhere), so that standard output
# carries only what a target is for: `make run > out.txt` holds exactly the
# run's serial bytes, `make size` the memory summary.

JOBS := $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory
PREFIX ?= $(HOME)/.local
GDB_PORT ?= 1234
IMAGE := build/arm/humitrace.elf
# The micro:bit's image as its drive takes it.
MICROBIT_HEX := build/arm/humitrace-microbit.hex
# The image the debug targets run: -Og, full debug information.
DEBUG_IMAGE := build/arm-debug/humitrace.elf
# The emulated board with the stand-in sensor, as `make qemu` runs it.
QEMU_BOARD := qemu-system-arm -M mps2-an385 -kernel $(IMAGE) -device i2c-ddc,bus=i2c,address=0x5f
QEMU_DEBUG_BOARD := qemu-system-arm -M mps2-an385 -kernel $(DEBUG_IMAGE) -device i2c-ddc,bus=i2c,address=0x5f

.DEFAULT_GOAL := help
.PHONY: help run test deps host host-asan arm arm-debug size qemu qemu-microbit flash-microbit debug debug-server debug-sim install bench sweep fuzz clean

help:
	@echo "make run           build, then run the image on the Cortex-M0 model: its 69 lines (the serial bytes only)"
	@echo "make test          build every preset and run all tests (what CI runs)"
	@echo "make host          build/host: humitrace-sim, humitrace-decode, the tests"
	@echo "make host-asan     build/host-asan: the same under the address and UB sanitizers"
	@echo "make arm           build/arm/humitrace.elf, .hex, .bin, .map and the memory summary"
	@echo "make size          the images' memory summaries (flash, RAM, formatted printing), the micro:bit's second"
	@echo "make qemu          the image on QEMU's mps2-an385 board with the stand-in sensor"
	@echo "make qemu-microbit the micro:bit's image on QEMU's microbit board (nothing on its bus pins)"
	@echo "make flash-microbit  copy $(MICROBIT_HEX) to a mounted MICROBIT drive (the board flashes it)"
	@echo "make arm-debug     build/arm-debug/humitrace.elf: the image at -Og with full debug information"
	@echo "make debug-sim     the -Og image on the simulated board under gdb-multiarch, stopped at main (ARGS=...)"
	@echo "make debug         the -Og image in QEMU, halted at reset, and gdb-multiarch stopped at main"
	@echo "make debug-server  only the QEMU of make debug, gdb stub on localhost:$(GDB_PORT) (GDB_PORT=...)"
	@echo "make install       humitrace-sim, humitrace-sim-image, humitrace-decode and humitrace-sweep into PREFIX/bin (PREFIX=$(PREFIX))"
	@echo "make bench         the benchmark of full native runs"
	@echo "make sweep         the default campaign (campaigns/default.toml) on the shipped image: every fault, glitch and reset"
	@echo "make fuzz          the libFuzzer targets over their seeds, then 15 s each"
	@echo "make deps          install the missing Debian packages (every target does this first)"
	@echo "make clean         remove build/"

deps:
	@./scripts/install-deps.sh

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j$(JOBS) >&2

host-asan: deps
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j$(JOBS) >&2

# The bare-metal image; every build of it ends with its memory summary.
arm: deps
	@cmake --preset arm >/dev/null
	@cmake --build --preset arm -j$(JOBS) >&2

# The image the debug targets run: -Og and -g3, so that locals and
# arguments are readable. The shipped image stays -Os.
arm-debug: deps
	@cmake --preset arm-debug >/dev/null
	@cmake --build --preset arm-debug -j$(JOBS) >&2

size: deps
	@cmake --preset arm >/dev/null
	@cmake --build --preset arm -j$(JOBS) >/dev/null
	@python3 platform/boards/emulated/memory_summary.py $(IMAGE) --flash 128K --ram 16K
	@python3 platform/boards/emulated/memory_summary.py build/arm/humitrace-microbit.elf --flash 256K --ram 16K

# The image on the emulated board with the stand-in sensor: prints the 69
# lines, then stops QEMU once the image idles.
qemu: arm
	@python3 tests/qemu/qemu_run.py $(IMAGE)

# The micro:bit's image on QEMU's microbit, which has nothing on the bus
# pins: the absent sensor's 69 lines.
qemu-microbit: arm
	@python3 tests/qemu/qemu_run.py --machine microbit build/arm/humitrace-microbit.elf

# The micro:bit's image onto the board: copied to its MICROBIT drive, if
# one is mounted; otherwise it says where it looked, and fails.
flash-microbit: arm
	@python3 scripts/flash_microbit.py $(MICROBIT_HEX)

# The shipped image on the simulator's Cortex-M0 model, against the
# simulated sensor: the bytes it sends on its UART.
run: host arm
	@./build/host/humitrace-sim --image $(IMAGE)

# The host tests include those of the image under QEMU (label qemu). The
# four builds run side by side, each on every core, so that one's serial
# steps (configuring, linking) overlap the others' compiling.
test: deps
	@$(MAKE) -j5 -Otarget host host-asan arm arm-debug fuzz
	@ctest --preset host -j$(JOBS) >&2
	@ctest --preset host-asan -j$(JOBS) >&2

# The libFuzzer targets (clang): replays the seeds in fuzz/corpus, then
# fuzzes each target for 15 s; a crash or a failed property fails.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j$(JOBS) >&2
	@./fuzz/run.sh 15

# QEMU halted before the first instruction, its gdb stub on GDB_PORT; the
# image's serial output goes to the terminal (Ctrl-A X quits QEMU). A taken
# port ends it with a message.
debug-server: arm-debug
	@python3 scripts/debug_session.py qemu-server --port $(GDB_PORT) -- $(QEMU_DEBUG_BOARD)

# The same QEMU in the background, its serial output in
# build/arm-debug/qemu-serial.txt, and gdb-multiarch run to main; when gdb
# quits, the image's run goes on to its idle loop (30 s at most, or the
# session says it was stopped), then QEMU ends. No gdb starts unless QEMU
# holds GDB_PORT.
debug: arm-debug
	@python3 scripts/debug_session.py qemu --port $(GDB_PORT) --elf $(DEBUG_IMAGE) \
	    --serial build/arm-debug/qemu-serial.txt -- $(QEMU_DEBUG_BOARD)

# The image on the simulated board (humitrace-sim --image --gdb on a free
# port), its serial bytes in build/arm-debug/sim-serial.txt, and gdb-multiarch
# run to main: `make debug-sim ARGS="--fault nack-reg@5"`.
debug-sim: host arm-debug
	@python3 scripts/debug_session.py sim --sim build/host/humitrace-sim --elf $(DEBUG_IMAGE) \
	    --serial build/arm-debug/sim-serial.txt -- $(ARGS)

install: host
	@cmake --install build/host --prefix $(PREFIX) >&2

bench: host
	./build/host/humitrace-bench

# Every fault, glitch and reset on the shipped image, on every core; the
# reports beside the image. Exit status 1 when a run fails.
sweep: host arm
	@./build/host/humitrace-sweep --image $(IMAGE) --campaign campaigns/default.toml \
	    --junit build/arm/sweep.junit.xml --json build/arm/sweep.json

clean:
	rm -rf build
