# brevctl: build, test and demo.
#   make test   install what is missing, build with sanitizers, run every test
#   make demo   build and run the tool's main job on this machine (REAL=1: on
#               the real control plane instead of the simulated cluster)
#   make build  optimised build in build/ (sudo build/brevctl ...)
#   make release  the portable release archive in dist/ (scripts/make-release)
#   make release-check  make release, then check that it needs only glibc 2.28
#   make bench  optimised build in build/bench with the benchmark helpers, then every benchmark in bench/
#   make format check the formatting of src/ and tests/

BUILD      ?= build
TEST_BUILD ?= build/asan
BENCH_BUILD ?= build/bench
WERROR     := $(if $(CI),ON,OFF)

.PHONY: all deps build test release release-check demo sim bench format clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVCTL_TESTS=OFF -DBREVCTL_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD)

test: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREVCTL_SANITIZE=ON -DBREVCTL_WERROR=$(WERROR) >/dev/null
	@cmake --build $(TEST_BUILD)
	@cd $(TEST_BUILD) && ctest --output-on-failure -j2

# One file that needs only the C library (glibc 2.28 or newer); the first
# run on a machine builds the libraries it links in (scripts/build-release-libs).
release: deps
	@scripts/make-release

# The release archive's portability check (tests/release), as root.
release-check: release
	@cd tests/release && /usr/bin/python3 -m unittest -v test_portable_release

# REAL=1: onto the real control plane (scripts/real-cluster) instead of kube-sim.
demo: build
	@scripts/demo $(if $(REAL),--real) $(BUILD)/brevctl

# An optimised tree of its own with the test helpers some benchmarks drive
# (bootstrap_create_driver, dek_tool); each benchmark is given what it
# measures.
bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVCTL_TESTS=ON -DBREVCTL_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BENCH_BUILD) --target brevctl bootstrap_create_driver dek_tool
	@for b in bench/*.sh; do \
	  case $$b in \
	    */bootstrap_create.sh) arg=$(BENCH_BUILD)/tests/bootstrap_create_driver ;; \
	    */dek_open.sh) arg=$(BENCH_BUILD)/tests/dek_tool ;; \
	    *) arg=$(BENCH_BUILD)/brevctl ;; \
	  esac; \
	  echo "== $$b"; $$b $$arg || exit 1; \
	done

# A seeded simulated cluster in the foreground (see sim/README.md).
sim:
	@sim/kube-sim --dir $(BUILD)/sim --seed appliance

format:
	@scripts/check-format

clean:
	rm -rf $(BUILD)
