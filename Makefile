# The two commands a developer needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= Release

.PHONY: deps build run test test-build tsan-test bench fuzz clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUARN_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/quarn-daemon $(ARGS)

test-build: deps
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=ON -DQUARN_WERROR=ON
	cmake --build build-test -j $(JOBS)

test: test-build
	cd build-test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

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
