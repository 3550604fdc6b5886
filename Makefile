# Vantrel: `make run` builds and starts the program, `make test` builds and runs every test,
# `make package` builds the Debian package. Each installs what is missing first (Debian 12, as root).

# build/ holds only the program and the service, with the user's warnings; tests build elsewhere.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
TEST_FLAGS ?=
# Tests run by CI with warnings as errors, in the test folders only.
ifeq ($(CI),true)
  TEST_FLAGS += -DVANTREL_WERROR=ON
endif

.PHONY: all deps test-deps configure build run test bench fuzz package package-check clean

all: build

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --test

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVANTREL_BUILD_TESTS=OFF -DVANTREL_WERROR=OFF

build: configure
	cmake --build $(BUILD_DIR) --target vantrel vantrel-capture vantrel-geod

# Starts the local geolocation service for the program and stops it afterwards.
run: build
	scripts/run-vantrel $(BUILD_DIR)

test: test-deps
	scripts/test-all $(TEST_FLAGS)

bench: test-deps
	scripts/bench

fuzz: test-deps
	scripts/fuzz

package:
	scripts/install-deps --package
	scripts/build-package

package-check: package
	scripts/package-check

clean:
	rm -rf $(BUILD_DIR) build-test build-asan build-tsan build-fuzz build-bench build-package
