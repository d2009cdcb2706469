# Front door: `make test` sets up a fresh Debian machine, builds and runs every test.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
DEPS ?=
# Extra ctest arguments, e.g. CTEST_ARGS="-LE soak".
CTEST_ARGS ?=

.PHONY: all deps configure build test asan asan-build tsan tsan-app-build test-armhf-build tsan-app test-board-literal test-armhf bench fuzz fuzz-replay fuzz-build run clean

all: build

deps:
	@bash scripts/deps.sh $(DEPS)

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DYSP_WERROR=ON $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# One job more than cores: one of them is nearly always an end-to-end
# script, which mostly waits on the audio clock.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $$(( $(JOBS) + 1 )) $(CTEST_ARGS)

# At -O0: the code under test at -O1 nearly doubled its compile time and
# ran test_fft no faster.
ASAN_FLAGS = -DYSP_SANITIZE=ON -DYSP_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
asan-build:
	$(MAKE) build BUILD=build-asan CMAKE_FLAGS="$(ASAN_FLAGS)"

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(ASAN_FLAGS)"

TSAN_FLAGS = -DYSP_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="$(TSAN_FLAGS)"

# Only the application's tests that start threads (label tsan), under
# ThreadSanitizer: what CI runs.
tsan-app-build:
	$(MAKE) configure BUILD=build-tsan CMAKE_FLAGS="$(TSAN_FLAGS)"
	cmake --build build-tsan -j $(JOBS) --target test_app \
	  $$(ninja -C build-tsan -t targets all | grep -q '^arrayfront:' && echo arrayfront)

tsan-app: tsan-app-build
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L tsan

# The device's release setting: board paths never follow YSP_BOARD_ROOT.
test-board-literal:
	$(MAKE) configure BUILD=build-literal CMAKE_FLAGS="-DYSP_BOARD_ROOT_ENV=OFF -DYSP_BENCH=OFF"
	cmake --build build-literal -j $(JOBS) --target test_board
	cd build-literal && ctest --output-on-failure -j $(JOBS) -R '^Board'

# The device build, tests under qemu; its benchmarks are built, never run here.
# ARMHF_FLAGS adds CMake settings (CI: -DYSP_BENCH=OFF, the native build
# compiles the benchmarks).
ARMHF_FLAGS ?=
ARMHF_CMAKE = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake $(ARMHF_FLAGS)
test-armhf-build:
	$(MAKE) build BUILD=build-armhf DEPS=armhf CMAKE_FLAGS="$(ARMHF_CMAKE)"

test-armhf:
	$(MAKE) test BUILD=build-armhf DEPS=armhf CMAKE_FLAGS="$(ARMHF_CMAKE)"

# The daemon on the simulated board running the reference voice engine
# (app/run/vboxebf3): a 10 s scene (the far end alone, then the talker
# alone, with noise) fed at real time (SPEED=2: twice as fast), a status
# line each second and a summary with the echo reduction, the talker's
# level kept and the directions; HOLD=1 keeps it running after the feed,
# taking host commands from the terminal until Ctrl-C. PRESET picks
# another template directory (PRESET=mixer: the speech mixer;
# PRESET=ssl: localisation only).
SPEED ?= 1
HOLD ?=
PRESET ?= vboxebf3
run: build
	SPEED=$(SPEED) HOLD=$(HOLD) /usr/bin/python3 tools/boardsim/runset.py --build $(BUILD) --template app/run/$(PRESET)

bench: build
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b" || true; done

# libFuzzer targets of the readers of outside input, built by clang with
# ASan and UBSan. `make fuzz` fuzzes every target FUZZ_TIME seconds (all at
# once; FUZZ_TARGETS picks some); `make fuzz-replay` only runs their seeds
# and committed findings, for CI.
FUZZ_TIME ?= 300
FUZZ_TARGETS ?=
fuzz-build:
	$(MAKE) configure BUILD=build-fuzz DEPS=fuzz \
	  CMAKE_FLAGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DYSP_FUZZ=ON -DYSP_BENCH=OFF"
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	bash scripts/fuzz.sh build-fuzz $(FUZZ_TIME) $(FUZZ_TARGETS)

fuzz-replay: fuzz-build
	bash scripts/fuzz.sh build-fuzz 0 $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-tsan build-armhf build-fuzz build-literal
