# The two commands of the README are `make run` and `make test`; the rest serve developers.
SHELL := /bin/bash
ROOT := $(abspath .)
BUILD ?= build
JOBS ?= $(shell nproc)

# ccache: hits across clones (paths below the project are hashed relative to it) and across
# build folders (the working directory is not part of the hash).
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 20G
export CCACHE_COMPILERCHECK := content

CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench tsan asan fuzz clean load-test

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p run
	cd run && exec ../$(BUILD)/zuln

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --no-tests=error

bench: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target benches ipfs_run_program
	@set -e; for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	bench/http_bench.sh $(BUILD)
	bench/exchange_net.sh $(BUILD)
	bench/swarm.sh $(BUILD)
	bench/content_path.sh $(BUILD)
	bench/serving.sh $(BUILD)

# The engine, platform, framework and network tests, three runs in a row with every core
# loaded by stress-ng; each run must pass.
load-test: build
	tests/load-test.sh $(BUILD) 3

# Every test under ThreadSanitizer: each area's tests, the fuzz seeds and the multi-process tests
# in tests/. The programs those start are built with the sanitizer too; every process writes its
# reports to build-tsan/tsan-reports/, and any report there fails the run, also one from a
# child process whose exit status its test does not read. TSAN_EXCLUDE names the tests that
# cannot run under it (docs/testing.md says why). The area libraries are shared objects in
# sanitizer builds, which keeps the folder small (docs/testing.md gives the sizes).
# A sanitizer build's heaviest files take up to some 1.7 GB of memory each to compile (a chain
# test under AddressSanitizer), so its compile jobs are capped at one per 2.5 GB of the machine's
# memory: at 12 jobs on a 24 GB machine the kernel ended compilers for want of memory.
# jobs_per_memory <kB>: one job per that much of the machine's memory, at least one, at most JOBS.
jobs_per_memory = $(shell m=$$(( $$(awk '/^MemTotal:/ {print $$2}' /proc/meminfo) / $(1) )); \
  j=$(JOBS); [ $$m -lt 1 ] && m=1; echo $$(( m < j ? m : j )))
SAN_JOBS := $(call jobs_per_memory,2621440)
# The multi-process tests in tests/ start up to nine instrumented programs each, which under
# AddressSanitizer take some 1.4 to 1.8 GB apiece: four of them at once beside other tests took
# all of a 24 GB machine's memory. They run after the rest, one per 8 GB of memory.
SAN_SYSTEM_JOBS := $(call jobs_per_memory,8388608)
TSAN_EXCLUDE ?= $(shell grep -v '^\#' $(ROOT)/scripts/tsan-exclude 2>/dev/null | grep . | paste -sd'|')
TSAN_REPORTS := $(ROOT)/build-tsan/tsan-reports
TSAN_OPTIONS_ALL := halt_on_error=1 second_deadlock_stack=1 suppressions=$(ROOT)/scripts/tsan.supp \
  log_path=$(TSAN_REPORTS)/report
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DZULN_SANITIZE=thread -DZULN_BENCH=OFF
	cmake --build build-tsan -j $(SAN_JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd build-tsan && status=0; export TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)"; \
	  ctest --output-on-failure -j $(JOBS) --no-tests=error -LE '^system$$' $(if $(TSAN_EXCLUDE),-E '$(TSAN_EXCLUDE)') || status=$$?; \
	  ctest --output-on-failure -j $(SAN_SYSTEM_JOBS) --no-tests=error -L '^system$$' $(if $(TSAN_EXCLUDE),-E '$(TSAN_EXCLUDE)') || status=$$?; \
	  if compgen -G '$(TSAN_REPORTS)/report.*' >/dev/null; then \
	    cat $(TSAN_REPORTS)/report.*; echo "ThreadSanitizer reports above (in $(TSAN_REPORTS))"; exit 1; fi; \
	  exit $$status

# Every test under AddressSanitizer, LeakSanitizer and UBSan. Undefined behaviour stops the process
# that meets it, so the test fails and shows the report (by default it is printed and run past,
# unseen in a test that then passes). Memory and leak reports of every process go to
# build-asan/asan-reports/, and any report there fails the run, also one from a child process
# whose exit status its test does not read.
ASAN_REPORTS := $(ROOT)/build-asan/asan-reports

asan: deps
	cmake -S . -B build-asan -G Ninja -DZULN_SANITIZE=address,undefined -DZULN_BENCH=OFF
	cmake --build build-asan -j $(SAN_JOBS)
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	cd build-asan && status=0; export ASAN_OPTIONS="log_path=$(ASAN_REPORTS)/report:quarantine_size_mb=64" \
	  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"; \
	  ctest --output-on-failure -j $(JOBS) --no-tests=error -LE '^system$$' || status=$$?; \
	  ctest --output-on-failure -j $(SAN_SYSTEM_JOBS) --no-tests=error -L '^system$$' || status=$$?; \
	  if compgen -G '$(ASAN_REPORTS)/report.*' >/dev/null; then \
	    cat $(ASAN_REPORTS)/report.*; echo "AddressSanitizer reports above (in $(ASAN_REPORTS))"; exit 1; fi; \
	  exit $$status

fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DZULN_FUZZ=ON -DZULN_BENCH=OFF \
	  -DZULN_SANITIZE=address,undefined
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@echo "Each target starts from its seeds in fuzz/corpus/<name>/ and writes what it finds to the"
	@echo "first folder given, with the tokens of its format where fuzz/<name>.dict holds them; for"
	@echo "example, three minutes of each:"
	@for f in build-fuzz/fuzz/fuzz_*; do n=$${f##*/fuzz_}; d=; [ -f fuzz/$$n.dict ] && d=" -dict=fuzz/$$n.dict"; \
	  echo "  mkdir -p build-fuzz/corpus/$$n && $$f -max_total_time=180$$d build-fuzz/corpus/$$n fuzz/corpus/$$n"; done

clean:
	rm -rf $(BUILD) build-tsan build-asan build-fuzz
