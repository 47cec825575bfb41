# The two commands of the README: `make run` and `make test`.
.PHONY: run test deps host host-asan bench clean

deps:
	@./scripts/install-deps.sh

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j2

host-asan: deps
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j2

run: host
	@./build/host/humitrace-sim

test: host host-asan
	ctest --preset host
	ctest --preset host-asan

bench: host
	./build/host/humitrace-bench

clean:
	rm -rf build
