# One command sets up and shows the package at work; one runs every test.
#   make demo   - install what is needed, install morvane, run the demo
#   make test   - native suites (two builds), R CMD check, client, fuzzing,
#                 the platform checks, sanitizers and valgrind
#   make test-platforms - the same bits on aarch64 (qemu) and Windows (MinGW,
#                 wine) alone
SHELL := /bin/bash
R ?= R
RSCRIPT ?= Rscript
BUILD := .build
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(BUILD)/morvane_$(VERSION).tar.gz
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FMA_FLAGS := -O3 -march=native -ffp-contract=fast

.PHONY: all setup demo install test native native-default native-fma tarball check threads bench bench-core bench-r bench-corners client fuzz sanitize valgrind clean

all: demo

setup:
	@bash tools/setup.sh

$(TARBALL): setup
	@mkdir -p $(BUILD)
	cd $(BUILD) && MAKEFLAGS=-j$(JOBS) $(R) CMD build --no-manual .. >/dev/null
	@echo "built $(TARBALL)"

tarball: $(TARBALL)

install: $(TARBALL)
	$(R) CMD INSTALL $(TARBALL)

# The demo installs morvane into the first library of .libPaths() and nothing
# else there: the client package goes to a temporary library, removed after.
demo: install
	$(RSCRIPT) tools/demo.R
	@echo "make demo installed morvane alone into $$($(RSCRIPT) -e 'cat(.libPaths()[1])'); remove it with: $(RSCRIPT) -e 'remove.packages(\"morvane\")'"

native: native-default native-fma

native-default: setup
	cmake -S tests/native -B $(BUILD)/native-default -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/native-default -j $(JOBS)
	cd $(BUILD)/native-default && ctest --output-on-failure -j $(JOBS)

native-fma: setup
	cmake -S tests/native -B $(BUILD)/native-fma -DCMAKE_BUILD_TYPE=None \
	  -DCMAKE_CXX_FLAGS="$(FMA_FLAGS)" >/dev/null
	cmake --build $(BUILD)/native-fma -j $(JOBS)
	cd $(BUILD)/native-fma && ctest --output-on-failure -j $(JOBS)

# The CRAN checks, the PDF manual included (in Times: the Inconsolata font
# is not among the LaTeX packages set up), without the remote look-ups of
# the incoming checks or the clock check, which need the network. NOT_CRAN
# runs the long-vector and parallel tests too.
CHECK_ENV := NOT_CRAN=true _R_CHECK_FORCE_SUGGESTS_=true R_RD4PDF=times,hyper \
  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0

check: $(TARBALL)
	cd $(BUILD) && $(CHECK_ENV) MAKEFLAGS=-j$(JOBS) $(R) CMD check --as-cran $(notdir $(TARBALL))
	@bash tools/check-log.sh $(BUILD)/morvane.Rcheck/00check.log

test: native check threads client fuzz test-platforms sanitize valgrind

# The loops start from a fixed seed, so that a run of `make test` is the
# same run wherever it goes; `make fuzz FUZZ_SEED=` draws one from the clock.
FUZZ_SEED ?= 20270103
fuzz: setup
	FUZZ_SEED=$(FUZZ_SEED) bash tools/fuzz-record.sh $(BUILD)/fuzz-record
	FUZZ_SEED=$(FUZZ_SEED) bash tools/fuzz-core.sh $(BUILD)/fuzz-core
	FUZZ_SEED=$(FUZZ_SEED) bash tools/fuzz-sparse.sh $(BUILD)/fuzz-sparse

# Sanitizers and valgrind over the native and the testthat suites.
sanitize: setup
	bash tools/check-sanitizers.sh $(BUILD)/sanitize

valgrind: setup
	bash tools/check-valgrind.sh $(BUILD)/valgrind

client: setup
	bash tools/test-client.sh

# The thread comparisons of the testthat suite with 3 and 7 threads, which
# R CMD check limits to 2: against the package the check installed.
threads: check
	bash tools/test-threads.sh $(BUILD)/morvane.Rcheck

bench-core: setup
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/bench -j $(JOBS)
	$(BUILD)/bench/core_bench

bench: bench-core bench-r

bench-r: install
	$(RSCRIPT) bench/r/suite.R

# The peers' own tests (data.table's froll, matrixStats, R's examples) with
# morvane's functions in place of theirs: .build/peer-suites.md. Not part of
# make test; runs against the installed morvane.
.PHONY: peer-suites
peer-suites:
	$(RSCRIPT) tools/peer-suites.R

# The slow corners, each beside its peer and target (bench/CORNERS.md).
bench-corners: install
	$(RSCRIPT) bench/r/corners.R

# Old/new ratios of the suite's rows, two installed builds side by side:
#   make bench-compare OLD=/path/to/old-lib NEW=/path/to/new-lib [QUICK=1]
.PHONY: bench-compare
bench-compare:
	$(RSCRIPT) bench/r/compare.R $(OLD) $(NEW) $(if $(QUICK),quick)

clean:
	rm -rf $(BUILD)

# The same bits on aarch64 (under qemu) and Windows (MinGW-w64, wine), and
# the golden table on x86-64: tools/test-platforms.sh says what runs.
.PHONY: setup-platforms test-platforms
setup-platforms: setup
	@bash tools/setup-platforms.sh

test-platforms: setup-platforms
	JOBS=$(JOBS) X86_FMA_FLAGS="$(FMA_FLAGS)" bash tools/test-platforms.sh $(BUILD)/platforms
