# brevctl: build, test and demo.
#   make test   install what is missing, build with sanitizers, run every test
#   make demo   build and run the tool's main job on this machine
#   make build  optimised build in build/ (sudo build/brevctl ...)
#   make bench  optimised build, then every benchmark in bench/
#   make format check the formatting of src/ and tests/

BUILD      ?= build
TEST_BUILD ?= build/asan
WERROR     := $(if $(CI),ON,OFF)

.PHONY: all deps build test demo sim bench format clean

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

demo: build
	@scripts/demo $(BUILD)/brevctl

bench: build
	@for b in bench/*.sh; do echo "== $$b"; $$b $(BUILD)/brevctl || exit 1; done

# A seeded simulated cluster in the foreground (see sim/README.md).
sim:
	@sim/kube-sim --dir $(BUILD)/sim --seed appliance

format:
	@scripts/check-format

clean:
	rm -rf $(BUILD)
