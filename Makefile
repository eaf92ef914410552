# The two commands a developer needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= Release

.PHONY: deps build run test test-build tsan-build tsan-test bench fuzz clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUARN_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/quarn-daemon $(ARGS)

# Unoptimised with sanitizers: the coroutine-heavy sources build in less than half the time
# they take at -O2, and the tests run in seconds either way.
test-build: deps
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_WERROR=ON
	cmake --build build-test -j $(JOBS)

test: test-build tsan-build
	cd build-test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -R '^(Supervisor|SupervisorWithMockEngine|Process|CrashRestartTracker|RunOutput|OrphanGuard|HealthProber)\.'

# The process supervisor's tests once more under ThreadSanitizer (only what they need is built;
# warnings are left to the main test build: Asio's fences always warn under -fsanitize=thread).
tsan-build: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUARN_TSAN=ON -DQUARN_WERROR=OFF
	cmake --build build-tsan -j $(JOBS) --target supervise_test mock_engine

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUARN_BENCH=ON -DQUARN_TESTS=OFF
	cmake --build build-bench -j $(JOBS)

# libFuzzer binaries of fuzz/*_fuzz.cpp in build-fuzz/. Debian's clang 16 reports concepts as
# 201907 while libstdc++ 12 wants 202002 before it offers <expected>; the features we use are there.
FUZZ_TARGETS = $(basename $(notdir $(wildcard fuzz/*_fuzz.cpp)))
fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=address,undefined"
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

clean:
	rm -rf build build-test build-tsan build-bench build-fuzz
