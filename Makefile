# The two commands of the README: `make run` and `make test`.
.PHONY: run test deps host host-asan arm qemu bench clean fuzz

deps:
	@./scripts/install-deps.sh

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j2

host-asan: deps
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j2

# The bare-metal image: build/arm/humitrace.{elf,hex,bin,map}.
arm: deps
	@cmake --preset arm >/dev/null
	@cmake --build --preset arm -j2

# The image on the emulated board with the stand-in sensor: prints the 69
# lines, then stops QEMU once the image idles.
qemu: arm
	@python3 tests/qemu/qemu_run.py build/arm/humitrace.elf

run: host
	@./build/host/humitrace-sim

# The host tests include those of the image under QEMU (label qemu).
test: host host-asan arm fuzz
	ctest --preset host
	ctest --preset host-asan

# The libFuzzer targets (clang): replays the seeds in fuzz/corpus, then
# fuzzes each target for 15 s; a crash or a failed property fails.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j2
	@./fuzz/run.sh 15

bench: host
	./build/host/humitrace-bench

clean:
	rm -rf build
