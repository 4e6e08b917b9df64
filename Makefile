# The newcomer's entry: `make demo` runs the logger on the built-in simulated
# thermometer, `make test` builds and runs every test. Every build here
# treats warnings as errors (TEPLOTA_WERROR), which a plain cmake build does
# not.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
THREAD_SAFETY_BUILD ?= build-thread-safety
CLANG      ?= clang++-16
JOBS       ?= $(shell nproc)
CMAKE      ?= cmake
FUZZ_SECONDS ?= 60

.PHONY: all deps build package test test-main test-asan test-tsan test-thread-safety test-builds demo fuzz bench \
  soak soak-service clean

all: build

deps:
	@tools/ensure-deps

build: deps
	@$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEPLOTA_SANITIZE= -DTEPLOTA_WERROR=ON \
	  -DTEPLOTA_PROGRAM=ON -DTEPLOTA_TESTS=ON -DTEPLOTA_BENCH=ON >/dev/null
	@$(CMAKE) --build $(BUILD) -j$(JOBS)

# The Debian package of what `cmake --install` installs, into $(BUILD)/.
package: build
	@$(CMAKE) --build $(BUILD) --target package

test: test-thread-safety test-main test-asan test-tsan

test-main: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j$(JOBS)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@$(CMAKE) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTEPLOTA_SANITIZE=address -DTEPLOTA_WERROR=ON \
	  -DTEPLOTA_PROGRAM=ON -DTEPLOTA_TESTS=ON -DTEPLOTA_BENCH=OFF >/dev/null
	@$(CMAKE) --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure --no-tests=error -j$(JOBS) -LE e2e

# Every test of the threaded host parts (bridges, renderer, key input, idle
# wait, the MQTT publisher) and of the machine and driver they drive, under
# ThreadSanitizer.
test-tsan: deps
	@$(CMAKE) -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEPLOTA_SANITIZE=thread -DTEPLOTA_WERROR=ON \
	  -DTEPLOTA_PROGRAM=ON -DTEPLOTA_TESTS=ON -DTEPLOTA_BENCH=OFF >/dev/null
	@$(CMAKE) --build $(TSAN_BUILD) -j$(JOBS) --target teplota_host_tests teplota_host_loop_tests teplota_host_dos_tests \
	  teplota_host_terminal_tests teplota_host_lines_tests teplota_host_lines_tty_tests teplota_host_lines_net_tests \
	  teplota_host_lines_sim_tests teplota_host_mqtt_tests teplota_machine_tests teplota_serial_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure --no-tests=error -j$(JOBS) \
	  -L '^(host|machine|serial)$$'

# The program and the host libraries under it, compiled by clang with
# -Wthread-safety as errors: a field used without the lock that guards it,
# or a function called without a lock it requires, fails the build. Nothing
# is optimised, since only the compiler's analysis counts here.
test-thread-safety: deps
	@$(CMAKE) -S . -B $(THREAD_SAFETY_BUILD) -DCMAKE_CXX_COMPILER=$(CLANG) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DTEPLOTA_SANITIZE= -DTEPLOTA_WERROR=ON \
	  -DTEPLOTA_PROGRAM=ON -DTEPLOTA_TESTS=OFF -DTEPLOTA_BENCH=OFF >/dev/null
	@$(CMAKE) --build $(THREAD_SAFETY_BUILD) -j$(JOBS) --target teplota

# Not part of make test: every target built as packagers build it (Release
# with g++ and with clang, and with Debian's hardening flags), each with
# warnings as errors, and the suite but the packaging tests run in each.
BUILDS_DIR ?= build-builds
test-builds: deps
	@$(MAKE) --no-print-directory test-build-one BUILD_NAME=gcc-release BUILD_CXX=g++ BUILD_TYPE=Release
	@$(MAKE) --no-print-directory test-build-one BUILD_NAME=clang-release BUILD_CXX=$(CLANG) BUILD_TYPE=Release
	@$(MAKE) --no-print-directory test-build-one BUILD_NAME=gcc-hardened BUILD_CXX=g++ BUILD_TYPE=None \
	  BUILD_CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  BUILD_LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)"

test-build-one:
	@CXX=$(BUILD_CXX) CXXFLAGS="$(BUILD_CXXFLAGS)" LDFLAGS="$(BUILD_LDFLAGS)" \
	  $(CMAKE) -S . -B $(BUILDS_DIR)/$(BUILD_NAME) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTEPLOTA_WERROR=ON >/dev/null
	@$(CMAKE) --build $(BUILDS_DIR)/$(BUILD_NAME) -j$(JOBS)
	ctest --test-dir $(BUILDS_DIR)/$(BUILD_NAME) --output-on-failure --no-tests=error -j$(JOBS) -LE packaging

demo: build
	@mkdir -p $(BUILD)/demo
	@cd $(BUILD)/demo && TEPLOTA_COM1=sim ../host/teplota; status=$$?; \
	  echo "teplota ended with exit code $$status; its logs are in $(BUILD)/demo/"

fuzz:
	@TEPLOTA_DEPS_EXTRA="clang:clang++ libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a" tools/ensure-deps
	@$(CMAKE) -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DTEPLOTA_FUZZ=ON -DTEPLOTA_WERROR=ON -DTEPLOTA_PROGRAM=OFF -DTEPLOTA_TESTS=ON -DTEPLOTA_BENCH=OFF >/dev/null
	@$(CMAKE) --build $(FUZZ_BUILD) -j$(JOBS) --target parse_decimal_fuzz
	@mkdir -p .fuzz/parse_decimal
	$(FUZZ_BUILD)/tests/fuzz/parse_decimal_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=255 \
	  -dict=tests/fuzz/parse_decimal.dict -artifact_prefix=.fuzz/ .fuzz/parse_decimal

bench: build
	$(BUILD)/bench/teplota_bench

# Not part of make test: an hour at the line rate beside tio (every reading
# logged, memory flat), then a minute of random bytes from the device.
SOAK_MINUTES ?= 60
soak: build
	python3 bench/soak.py --minutes $(SOAK_MINUTES)
	TEPLOTA_FAULT_RANDOM_SECONDS=60 $(BUILD)/tests/teplota_e2e_tests \
	  --gtest_filter='FaultRandomBytesLineRateTest.*'

# Not part of make test: the service under a real systemd in a container
# for SOAK_MINUTES, with faults every few seconds (root; bench/RESULTS.md).
soak-service: build
	@rm -rf $(BUILD)/soak-package
	@tests/packaging/build_package.sh $(BUILD) $(BUILD)/soak-package
	bench/service_soak.sh --minutes $(SOAK_MINUTES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(THREAD_SAFETY_BUILD) $(BUILDS_DIR) .fuzz
