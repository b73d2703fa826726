# Front end to CMake. `make` builds into build/; `make check` installs what is missing, builds,
# runs every test, then runs the unit and stress tests again under ASan+UBSan and under TSan.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all build deps check check-plain check-asan check-tsan demo clean format fuzz bench stress \
  install deb deb-test screenshots

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: deps
	@cmake -S . -B build-asan -G Ninja -DVSP_SANITIZE=address $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)

build-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DVSP_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)

.PHONY: build-asan build-tsan

check-plain: build
	cd build && ctest --output-on-failure -j $(JOBS)

check-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|stress'

check-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|stress'

check: check-plain check-asan check-tsan

# The long concurrency run, by hand: the 64-port stress test with all 20 cycles under TSan and
# under ASan+UBSan (check runs fewer there, to stay well inside its time), then the port soak for
# SOAK_SECONDS instead of check's 40 (SOAK_SEED repeats a run whose seed it printed).
STRESS_CYCLES ?= 20
SOAK_SECONDS ?= 300
SOAK_SEED ?=
stress: build build-tsan build-asan
	VSP_STRESS_CYCLES=$(STRESS_CYCLES) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  build-tsan/tests/test_engine_ports_stress
	VSP_STRESS_CYCLES=$(STRESS_CYCLES) ASAN_OPTIONS=detect_leaks=1 \
	  build-asan/tests/test_engine_ports_stress
	VSP_SOAK_SECONDS=$(SOAK_SECONDS) $(if $(SOAK_SEED),VSP_SOAK_SEED=$(SOAK_SEED)) \
	  build/tests/test_port_soak

# Builds the libFuzzer targets of tests/fuzz with clang and runs each until it has used
# FUZZ_SECONDS of CPU time (FUZZ_JOBS targets at once); a crash or sanitizer report stops with an
# error and leaves the input in build-fuzz/artifacts/.
FUZZ_JOBS ?= 1
fuzz: deps
	@cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@mkdir -p build-fuzz/artifacts
	@find build-fuzz -maxdepth 1 -type f -executable -name 'fuzz_*' | sort | \
	  xargs -P $(FUZZ_JOBS) -I{} sh -c 'name=$$(basename {}); corpus=build-fuzz/corpus-$${name#fuzz_}; \
	    mkdir -p $$corpus; scripts/fuzz-run.sh {} $$corpus build-fuzz/artifacts/$$name- $(FUZZ_SECONDS) \
	      >build-fuzz/$$name.log 2>&1; status=$$?; tail -n 1 build-fuzz/$$name.log; exit $$status'

# Benchmarks of the engine against socat, side by side on loopback; prints one table and writes it
# to bench/RESULTS.md. Release build of its own in build-bench/ (-O2: GCC 12 reports a false
# -Wrestrict in std::string code at -O3). Never part of check.
# BENCH_ONLY=load,echo measures just those figures (the names are in vspbench's usage line) and
# leaves bench/RESULTS.md alone; BENCH_FLAGS passes more options (--load-seconds 5).
BENCH_ONLY ?=
BENCH_FLAGS ?=
bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DVSP_BENCH=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-bench -j $(JOBS)
	build-bench/bin/vspbench $(if $(BENCH_ONLY),--only $(BENCH_ONLY),--results bench/RESULTS.md) \
	  $(BENCH_FLAGS)

demo: build
	@scripts/demo.sh

# Installs the build into PREFIX (DESTDIR=/some/root installs below that instead). The package is
# the better way onto a machine: `make deb`.
PREFIX ?= /usr
install: build
	cmake --install build --prefix $(PREFIX)

# The Debian package, built with Debian's own tools from a copy of the tree in build-deb/ (so the
# package build starts from nothing of build/); lintian's report is in build-deb/lintian.txt.
deb:
	@scripts/install-deps.sh deb
	@scripts/make-deb.sh

# Installs, upgrades, removes and purges the package in a throwaway root and runs the installed
# engine end to end. By hand only: it builds the package from scratch.
deb-test: deb
	tests/package/install_root_test.sh deb $$(ls build-deb/vsprelay_*.deb | tail -1)

# A PNG of every form of vspcfg, drawn offscreen, in build/screenshots/ (the program reports a
# control that does not fit its place), of the main window with a port connected through a
# running engine and devsim (the end-to-end test draws that one), and of the main window after a
# device search that found devsim (the device search test draws that one).
screenshots: build
	@mkdir -p build/screenshots
	build/tests/vspcfg_screenshots build/screenshots
	VSPCFG_SCREENSHOT_DIR=$(CURDIR)/build/screenshots QT_QPA_PLATFORM=offscreen \
	  build/tests/test_cfg_e2e -silent
	VSPCFG_SCREENSHOT_DIR=$(CURDIR)/build/screenshots QT_QPA_PLATFORM=offscreen \
	  build/tests/test_cfg_devicesearch -silent searchFillsTheGridAndADoubleClickAddsTheService

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build-deb
