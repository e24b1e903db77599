# Drives the package: `make install` installs it into build/lib for the
# targets here, `make install-vignette` builds it with its vignette and
# installs it into R's library (or LIBRARY=DIR).  `make demo` runs the
# example, `make test` runs every
# test (testthat and the native GoogleTest suite), `make check` runs
# R CMD check on the built tarball.  `make sanitize`, `make tsan` and
# `make valgrind` run the tests under AddressSanitizer and UBSan,
# ThreadSanitizer and valgrind; `make fuzz` runs the fuzzers and
# `make bench` the benchmarks (R, then native).

R       ?= R
RSCRIPT ?= Rscript
BUILD   := build
LIB     := $(BUILD)/lib
NATIVE  := $(BUILD)/native
PKG_SO  := $(abspath $(LIB))/tarvik/libs/tarvik.so
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(BUILD)/tarvik_$(VERSION).tar.gz
GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)

PKG_FILES := DESCRIPTION NAMESPACE $(wildcard R/*.R src/*.cpp src/*.h \
             src/Makevars* man/*.Rd demo/*)

export R_LIBS := $(abspath $(LIB))$(if $(R_LIBS),:$(R_LIBS),)

.PHONY: all install install-vignette demo test test-r test-native native-deps check clean \
        bench bench-r bench-native sanitize sanitize-native sanitize-r tsan \
        valgrind fuzz fuzz-replay test-native-fma bench-native-fma format \
        format-check lint install-san install-fma faults docs docs-check

all: install

# Install into a library inside the repo, rebuilt when a source changes;
# imports this R lacks (or has too old) come from CRAN into the same library.
install: $(LIB)/.installed
$(LIB)/.installed: $(PKG_FILES)
	@mkdir -p $(LIB)
	@$(RSCRIPT) tools/r_deps.R $(LIB)
	$(R) CMD INSTALL --preclean --clean --no-multiarch --library=$(LIB) .
	@touch $@

# The package with its vignette, as a user installs it: R CMD build (which
# builds the vignette; it needs knitr, rmarkdown and pandoc), then the
# tarball installed into LIBRARY, by default the first library of
# .libPaths() of an R started outside make (the one `R CMD INSTALL .` writes
# to: R_LIBS_USER where it exists, else the site library).  R_LIBS, which
# this Makefile points at build/lib, is left out of that look-up.
LIBRARY ?= $(shell env -u R_LIBS $(RSCRIPT) -e 'cat(.libPaths()[1L])')
install-vignette: $(TARBALL)
	@test -n "$(LIBRARY)" || { echo "no library to install into: set LIBRARY=DIR"; exit 1; }
	@mkdir -p "$(LIBRARY)"
	$(R) CMD INSTALL --library="$(LIBRARY)" $(TARBALL)
	@echo 'installed into $(LIBRARY); vignette("tarvik", package = "tarvik") opens the vignette'

# The iris demo; its pictures go to build/demo.
demo: install
	TARVIK_DEMO_DIR=$(BUILD)/demo $(RSCRIPT) demo/iris.R

test: test-r test-native

test-r: install
	$(RSCRIPT) tools/testthat.R

# The native suites need CMake, a C++ compiler, GoogleTest and binutils;
# tools/native_deps.sh names whatever is missing and the Debian package that
# brings it, and fails, before CMake is run.
native-deps:
	@sh tools/native_deps.sh

test-native: native-deps install
	cmake -S tests/native -B $(NATIVE) $(GENERATOR) -DTARVIK_SO=$(PKG_SO)
	cmake --build $(NATIVE)
	ctest --test-dir $(NATIVE) --output-on-failure

# --as-cran without the parts that need the network: the incoming checks
# (maintainer, CRAN's package lists) and the clock check against a time
# server.  tools/check_status.R then fails the target on any ERROR, WARNING
# or NOTE but the expected one (no routine registration, see README).
CHECK_ENV := _R_CHECK_CRAN_INCOMING_=false _R_CHECK_FORCE_SUGGESTS_=false \
             _R_CHECK_SYSTEM_CLOCK_=false

check: $(TARBALL)
	cd $(BUILD) && rc=0 && \
	  { $(CHECK_ENV) $(R) CMD check --as-cran --no-manual \
	      $(notdir $(TARBALL)) || rc=$$?; } && \
	  $(RSCRIPT) ../tools/check_status.R tarvik.Rcheck/00check.log && \
	  exit $$rc

# R CMD build copies the whole tree it is given, build/ too, where other
# targets may be writing at the same time (CI runs them at once): it gets a
# copy of the sources without build/ and .git.
$(TARBALL): $(PKG_FILES) .Rbuildignore NEWS.md LICENSE \
            $(wildcard tests/*.R tests/testthat/*.R vignettes/*.Rmd)
	@rm -rf $(BUILD)/source && mkdir -p $(BUILD)/source
	tar -cf - --exclude=./build --exclude=./.git . | tar -xf - -C $(BUILD)/source
	cd $(BUILD) && $(R) CMD build --no-manual source

# The R benchmarks (bench/bench.R, then the engine of `cl`, bench/engine.R)
# and the native ones (bench/native/).  The
# literal algorithms the R benchmarks compare against are built here into
# their own shared object, outside the package.  Run `make bench` without -j:
# two benchmarks timed at once disturb each other's figures.
BENCH_R := $(BUILD)/bench

bench: bench-r bench-native

bench-r: install $(BENCH_R)/literal.so
	TARVIK_BENCH_DIR=$(BENCH_R) $(RSCRIPT) bench/bench.R
	$(RSCRIPT) bench/engine.R

$(BENCH_R)/literal.so: bench/literal.cpp tests/native/oracle.h
	@mkdir -p $(BENCH_R)
	cp bench/literal.cpp $(BENCH_R)/
	printf 'CXX_STD = CXX17\nPKG_CPPFLAGS = -I%s\n' "$(abspath tests/native)" \
	  > $(BENCH_R)/Makevars
	cd $(BENCH_R) && $(R) CMD SHLIB -o literal.so literal.cpp

# AddressSanitizer and UBSan.  The native suite runs under both, and once
# more under UBSan alone: ASan's shadow memory does not fit the capped
# address space of the allocation-failure test.  The testthat suite runs
# against a package built with the same flags (in CC and CXX* of a user
# Makevars) in its own library, in an R that preloads gcc's libasan.
SAN_FLAGS  := -fsanitize=address,undefined -fno-sanitize-recover=all \
              -fno-omit-frame-pointer
UBSAN_ONLY := -fsanitize=undefined -fno-sanitize-recover=all \
              -fno-omit-frame-pointer
SAN_LIB    := $(BUILD)/san-lib
SAN_SO     := $(abspath $(SAN_LIB))/tarvik/libs/tarvik.so
UBSAN_ENV  := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# $(call native-suite,build dir,flags,build type,environment)
define native-suite
cmake -S tests/native -B $(1) $(GENERATOR) -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE=$(3) "-DCMAKE_CXX_FLAGS=$(2)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(2)" -DTARVIK_SO=$(PKG_SO)
cmake --build $(1)
$(4) ctest --test-dir $(1) --output-on-failure
endef

sanitize: sanitize-native sanitize-r

sanitize-native: native-deps install
	$(call native-suite,$(BUILD)/native-asan,$(SAN_FLAGS),RelWithDebInfo,\
	  ASAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1 $(UBSAN_ENV))
	$(call native-suite,$(BUILD)/native-ubsan,$(UBSAN_ONLY),RelWithDebInfo,\
	  $(UBSAN_ENV))

# The instrumented package, installed when a source changes.  Each install
# builds in src/, so installs never run at once: .ci/run makes the three
# libraries (install, install-san, install-fma) one after another before it
# starts the phases that use them.
install-san: $(SAN_LIB)/.installed
$(SAN_LIB)/.installed: $(PKG_FILES)
	@mkdir -p $(SAN_LIB)
	printf 'CC = gcc %s\nCXX = g++ %s\nCXX11 = g++ %s\nCXX14 = g++ %s\nCXX17 = g++ %s\nCXX20 = g++ %s\n' \
	  $(foreach i,1 2 3 4 5 6,"$(SAN_FLAGS)") > $(BUILD)/san.Makevars
	R_MAKEVARS_USER=$(abspath $(BUILD))/san.Makevars $(R) CMD INSTALL \
	  --preclean --clean --no-multiarch --no-test-load --library=$(SAN_LIB) .
	@nm -D $(SAN_SO) | grep -q __asan_report || \
	  { echo "$(SAN_SO) is not instrumented"; exit 1; }
	@touch $@

sanitize-r: install-san
	R_LIBS=$(abspath $(SAN_LIB)) \
	  LD_PRELOAD=$$(gcc -print-file-name=libasan.so) \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1 \
	  $(UBSAN_ENV) $(RSCRIPT) tools/testthat.R

# ThreadSanitizer on the native suite (the threads test above all), once
# optimised and once at -O0, where no access is optimised away.
TSAN_FLAGS := -fsanitize=thread -fno-omit-frame-pointer
TSAN_ENV   := TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1

tsan: native-deps install
	$(call native-suite,$(BUILD)/native-tsan-O2,$(TSAN_FLAGS),RelWithDebInfo,$(TSAN_ENV))
	$(call native-suite,$(BUILD)/native-tsan-O0,$(TSAN_FLAGS),Debug,$(TSAN_ENV))

# The testthat files that run the native routines in this process, with R
# itself under valgrind: every entry point and path of the library (the
# kernels on every shape, chunked calls, the limits, bad and non-finite
# input, predict()).  The rest reach the same routines only through other
# processes (socket nodes, children: not under valgrind) or through the
# calls above (fits, converters), and spend their valgrind minutes in R.
# valgrind runs R some fifty times slower, so no test has a time limit here.
# The script is sourced rather than given to -f: forked workers that exit
# reset the offset of a script file R is still reading (it shares the
# descriptor), and R would then read part of it a second time.  Each file
# runs in an R of its own, so that `make -j` runs them side by side (with
# -O to keep each file's output together).  The per-file targets are not
# phony: make looks for no pattern rule for a phony target.
VALGRIND_TESTS ?= comp_adjfactor pred_gau bad-input chunks draws-predict utils-checks faults
valgrind: $(addprefix valgrind-,$(VALGRIND_TESTS))
valgrind-%: install
	TARVIK_TEST_FILTER='^$*$$' TARVIK_TEST_TIMEOUT=0 \
	  $(R) -d "valgrind --error-exitcode=1 --track-origins=yes" --vanilla \
	  --no-echo -e 'source("tools/testthat.R")' < /dev/null

# Google Benchmark of the compiled paths: ns per term of pred_gau (literal,
# vector, and the machine's bound) and comp_adjfactor.  Needs CMake and
# Google Benchmark (Debian: libbenchmark-dev).
bench-native:
	cmake -S bench/native -B $(BUILD)/bench-native $(GENERATOR)
	cmake --build $(BUILD)/bench-native
	$(BUILD)/bench-native/tarvik_bench $(BENCH_NATIVE_ARGS)

clean:
	rm -rf $(BUILD) src/*.o src/*.so

# Fuzzing (tests/fuzz, clang 14 with libFuzzer): `make fuzz-replay` runs the
# committed seeds once; `make fuzz` fuzzes each harness for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz fuzz-replay:
	$(MAKE) -C tests/fuzz $@ R=$(R) BUILD=$(abspath $(BUILD))/fuzz \
	  FUZZ_SECONDS=$(FUZZ_SECONDS)

# The native suite on a build for this machine's CPU: -march=native, which
# on most x86-64 machines enables FMA and lets the compiler contract a * b + c
# anywhere.  The package is installed with those flags (a user Makevars, as
# a user with such flags would have) into its own library, the suite is built
# with them too, and its instruction test reads that library.
FMA_LIB   := $(BUILD)/fma-lib
FMA_SO    := $(abspath $(FMA_LIB))/tarvik/libs/tarvik.so
FMA_FLAGS := -march=native
install-fma: $(FMA_LIB)/.installed
$(FMA_LIB)/.installed: $(PKG_FILES)
	@mkdir -p $(FMA_LIB)
	printf 'CXXFLAGS = -g -O2 %s\nCXX17FLAGS = -g -O2 %s\n' \
	  "$(FMA_FLAGS)" "$(FMA_FLAGS)" > $(BUILD)/fma.Makevars
	R_MAKEVARS_USER=$(abspath $(BUILD))/fma.Makevars $(R) CMD INSTALL \
	  --preclean --clean --no-multiarch --library=$(FMA_LIB) .
	@touch $@

test-native-fma: native-deps install-fma
	cmake -S tests/native -B $(BUILD)/native-fma $(GENERATOR) \
	  "-DCMAKE_CXX_FLAGS=$(FMA_FLAGS)" -DTARVIK_SO=$(FMA_SO)
	cmake --build $(BUILD)/native-fma
	ctest --test-dir $(BUILD)/native-fma --output-on-failure

# The native benchmark built with -march=native, as test-native-fma builds
# the library: the figures of an FMA build.
bench-native-fma:
	cmake -S bench/native -B $(BUILD)/bench-native-fma $(GENERATOR) \
	  "-DCMAKE_CXX_FLAGS=$(FMA_FLAGS)"
	cmake --build $(BUILD)/bench-native-fma
	$(BUILD)/bench-native-fma/tarvik_bench $(BENCH_NATIVE_ARGS)

# clang-format over the tree's C++ (the .clang-format at the top):
# `make format` rewrites the files, `make format-check` fails on any file
# that it would change.
CLANG_FORMAT ?= $(shell command -v clang-format 2>/dev/null || \
                  command -v clang-format-14 2>/dev/null)
FORMAT_FILES := $(wildcard src/*.cpp src/*.h tests/native/*.cpp \
                  tests/native/*.h tests/fuzz/*.cpp tests/fuzz/*.h \
                  bench/*.cpp bench/native/*.cpp)
format:
	@test -n "$(CLANG_FORMAT)" || { echo "clang-format is missing (Debian: clang-format)"; exit 1; }
	$(CLANG_FORMAT) -i --style=file $(FORMAT_FILES)

format-check:
	@test -n "$(CLANG_FORMAT)" || { echo "clang-format is missing (Debian: clang-format)"; exit 1; }
	$(CLANG_FORMAT) --dry-run -Werror --style=file $(FORMAT_FILES)

# The planted faults of tools/faults_table.R, each in its own install of the
# package, against the testthat suite (tools/faults.R): the share the tests
# catch and the survivors.  FAULTS picks faults by id (a regular expression),
# FAULT_JOBS how many run at once.  Not part of `make test`: it takes minutes.
FAULTS     ?=
FAULT_JOBS ?= 4
faults:
	$(RSCRIPT) tools/faults.R $(if $(FAULTS),'$(FAULTS)') --jobs=$(FAULT_JOBS)

# lintr over the R code, the tests and the tools with the .lintr at the top
# (the style the code is written in); any lint fails the target.  Then the
# calls between the R files: they run one way, and two files that call
# each other fail the target.
lint: docs-check
	$(RSCRIPT) tools/lint.R
	$(RSCRIPT) tools/callgraph.R

# man/ and NAMESPACE are written by roxygen2 from the blocks in R/:
# `make docs` rewrites them, `make docs-check` fails when they are stale.
docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

docs-check:
	$(RSCRIPT) tools/docs_check.R
