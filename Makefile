# The two entry points a fresh machine needs; see README.md.
BUILD_DIR ?= build/test
JOBS ?= $(shell nproc)

.PHONY: test run deps configure build clean

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target korvel stand_in_sdk
	@./scripts/run-main-job.sh $(BUILD_DIR)

clean:
	@rm -rf build
