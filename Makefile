# Drives the package: `make demo` runs the example, `make test` runs every
# test (testthat and the native GoogleTest suite), `make check` runs
# R CMD check on the built tarball.  `make bench` runs the benchmarks.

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

.PHONY: all install demo test test-r test-native check clean bench

all: install

# Install into a library inside the repo, rebuilt when a source changes.
install: $(LIB)/.installed
$(LIB)/.installed: $(PKG_FILES)
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --clean --no-multiarch --library=$(LIB) .
	@touch $@

# The iris demo; its pictures go to build/demo.
demo: install
	TARVIK_DEMO_DIR=$(BUILD)/demo $(RSCRIPT) demo/iris.R

test: test-r test-native

test-r: install
	$(RSCRIPT) tools/testthat.R

test-native: install
	cmake -S tests/native -B $(NATIVE) $(GENERATOR) -DTARVIK_SO=$(PKG_SO)
	cmake --build $(NATIVE)
	ctest --test-dir $(NATIVE) --output-on-failure

check: $(TARBALL)
	cd $(BUILD) && _R_CHECK_FORCE_SUGGESTS_=false \
	  $(R) CMD check --no-manual $(notdir $(TARBALL))

$(TARBALL): $(PKG_FILES) .Rbuildignore
	@mkdir -p $(BUILD)
	cd $(BUILD) && $(R) CMD build --no-manual ..

# The R benchmarks (bench/bench.R), then the native ones (`bench-native`,
# from bench/native/) when this Makefile has that target; once it always
# does, `bench` can simply depend on it.  The literal algorithms the R
# benchmarks compare against are built here into their own shared object,
# outside the package.
BENCH_R := $(BUILD)/bench

bench: install $(BENCH_R)/literal.so
	TARVIK_BENCH_DIR=$(BENCH_R) $(RSCRIPT) bench/bench.R
	@if grep -q '^bench-native:' Makefile; then $(MAKE) bench-native; fi

$(BENCH_R)/literal.so: bench/literal.cpp tests/native/oracle.h
	@mkdir -p $(BENCH_R)
	cp bench/literal.cpp $(BENCH_R)/
	printf 'CXX_STD = CXX17\nPKG_CPPFLAGS = -I%s\n' "$(abspath tests/native)" \
	  > $(BENCH_R)/Makevars
	cd $(BENCH_R) && $(R) CMD SHLIB -o literal.so literal.cpp

clean:
	rm -rf $(BUILD) src/*.o src/*.so

# Fuzzing (tests/fuzz, clang 14 with libFuzzer): `make fuzz-replay` runs the
# committed seeds once; `make fuzz` fuzzes each harness for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
.PHONY: fuzz fuzz-replay
fuzz fuzz-replay:
	$(MAKE) -C tests/fuzz $@ R=$(R) BUILD=$(abspath $(BUILD))/fuzz \
	  FUZZ_SECONDS=$(FUZZ_SECONDS)
