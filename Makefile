# Thin wrapper over CMake. `make run` builds a Release build and starts kestrune on the sample
# database; `make test` builds and runs every test. Both install missing Debian packages first
# when run as root. `make install PREFIX=dir` installs the programs, libraries, headers, work
# dictionary and manual pages (default PREFIX /usr/local).

JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
BUILD      ?= build
TEST_BUILD ?= build-test
ASAN_BUILD ?= build-asan
PREFIX     ?= /usr/local
DEPS        = g++ cmake make bison python3 python3-dev libedit-dev
# Only the tests need these.
TEST_DEPS   = libgtest-dev python3-pytest python3-venv postgresql pkg-config
# Only `make bench` needs these: the benchmark library, the side-by-side peers (sqlite3,
# PostgreSQL, Node.js for DuckDB's package) and the peak-memory meter; npm comes from Debian when
# there is none.
BENCH_DEPS  = libbenchmark-dev sqlite3 postgresql nodejs time
# DuckDB's Node.js package, installed by npm into the bench build's own folder.
DUCKDB_NODE = @duckdb/node-api@2.0.0-r.1
N          ?= 100000

# No "Entering directory" lines from the make that cmake --build runs.
MAKEFLAGS  += --no-print-directory

.PHONY: all deps test-deps bench-deps build install run test test-sanitize bench bench-compare clean format \
        format-check crash-test soak-test fuzz soak differential

all: build

deps test-deps bench-deps: PACKAGES = $(if $(filter bench-deps,$@),$(BENCH_DEPS),$(if $(filter test-deps,$@),$(TEST_DEPS),$(DEPS)))
deps test-deps bench-deps:
	@missing=""; for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else echo "missing packages:$$missing (run as root, or install them with apt-get)"; exit 1; fi; \
	fi

# The Release build says only what went wrong (warnings and errors), not every file it compiles.
build: deps
	@echo "building kestrune and orvandel (Release) in $(BUILD)/"
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DCMAKE_RULE_MESSAGES=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) >/dev/null

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# kestrune runs as the terminal's foreground process group (tools/run_in_foreground.py): its
# Ctrl-C discards a line or ends a listing, and must not also interrupt make.
run: build
	@cd $(BUILD)/samples 2>/dev/null || { echo "the sample database was not built"; exit 1; }; \
	DBUSERID=$${DBUSERID:-$${USER:-demo}} exec python3 $(CURDIR)/tools/run_in_foreground.py ../bin/kestrune -o sample

test: deps test-deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON >/dev/null
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps test-deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_WERROR=ON -DKESTRUNE_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The long loops: the crash loop kills the writer 100 times at every step of a commit, in one-user
# and shared mode, with and without simulated power loss; the soak runs 8 processes for 60 s.
crash-test: deps test-deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON >/dev/null
	cmake --build $(TEST_BUILD) -j $(JOBS) --target bank_writer orvandel
	python3 tests/crash/crash_loop.py --bin $(TEST_BUILD)/bin --fixtures tests/fixtures --runs $${RUNS:-100}

soak-test: deps test-deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON >/dev/null
	cmake --build $(TEST_BUILD) -j $(JOBS) --target bank_writer orvandel kestrune
	python3 tests/crash/soak.py --bin $(TEST_BUILD)/bin --fixtures tests/fixtures --seconds $${SOAK_SECONDS:-60}

bench: bench-compare
	@for b in build-bench/bin/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

# kestrune/orvandel beside sqlite3, PostgreSQL, DuckDB and the floor on N employees
# (N=1000000 make bench-compare for a million, N=4000000 for four).
bench-compare: deps bench-deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS)
	g++ -O2 -static -o build-bench/floor bench/compare/floor.cc
	@command -v npm >/dev/null || { [ "$$(id -u)" = 0 ] && apt-get install -y -qq npm; } || \
	  { echo "npm is missing (run as root, or install it)"; exit 1; }
	@mkdir -p build-bench/duckdb; [ -d build-bench/duckdb/node_modules/@duckdb/node-api ] || \
	  (cd build-bench/duckdb && npm install --no-save --no-audit --no-fund --silent $(DUCKDB_NODE))
	python3 bench/compare/compare.py --bin build-bench/bin --rows $(N)

# Fuzzing (clang, libFuzzer): every target for FUZZ_SECONDS in parallel, 7 processes in all.
FUZZ_SECONDS ?= 3600
fuzz:
	tests/fuzz/build.sh build-fuzz
	tests/fuzz/run.sh $(FUZZ_SECONDS) $(CURDIR)/build-fuzz

# Shared-mode soak: SOAK_SESSIONS kestrune sessions for SOAK_SECONDS with random kills and new
# logins; reports the refused opens (the goal is none).
SOAK_SESSIONS ?= 8
SOAK_SECONDS ?= 600
soak: build
	python3 tests/soak/shared_soak.py --bin $(BUILD)/bin --source . --sessions $(SOAK_SESSIONS) \
	  --seconds $(SOAK_SECONDS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(ASAN_BUILD) build-bench build-fuzz

# Every C and C++ source the project tracks is kept in the .clang-format style.
FORMAT_FILES = $(shell git ls-files '*.cc' '*.h' '*.c' 2>/dev/null)

format:
	@clang-format -i $(FORMAT_FILES)

format-check:
	@command -v clang-format >/dev/null || { echo "clang-format is missing (apt-get install clang-format)"; exit 1; }
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format: all sources follow .clang-format"

# Select results against sqlite3: ROUNDS random databases of QUERIES selects each (SEED to repeat
# a run).
ROUNDS  ?= 200
QUERIES ?= 100
differential:
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON >/dev/null
	cmake --build $(TEST_BUILD) -j $(JOBS) --target kestrune orvandel
	python3 tests/differential/sqlite_differential.py --bin $(TEST_BUILD)/bin --rounds $(ROUNDS) \
	  --queries $(QUERIES) $(if $(SEED),--seed $(SEED))
