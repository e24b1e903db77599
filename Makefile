# Drives the package: `make demo` runs the example, `make test` runs every
# test (testthat and the native GoogleTest suite), `make check` runs
# R CMD check on the built tarball.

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

.PHONY: all install demo test test-r test-native check clean

all: install

# Install into a library inside the repo, rebuilt when a source changes.
install: $(LIB)/.installed
$(LIB)/.installed: $(PKG_FILES)
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --clean --no-multiarch --library=$(LIB) .
	@touch $@

demo: install
	$(RSCRIPT) demo/quickstart.R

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

# Google Benchmark of the compiled paths: ns per term of pred_gau (literal,
# vector, and the machine's bound) and comp_adjfactor.  Needs CMake and
# Google Benchmark (Debian: libbenchmark-dev).
.PHONY: bench-native
bench-native:
	cmake -S bench/native -B $(BUILD)/bench-native $(GENERATOR)
	cmake --build $(BUILD)/bench-native
	$(BUILD)/bench-native/tarvik_bench $(BENCH_NATIVE_ARGS)

clean:
	rm -rf $(BUILD) src/*.o src/*.so
