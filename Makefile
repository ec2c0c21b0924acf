# The two entry points a fresh machine needs; see README.md.
BUILD_DIR ?= build/test
# The main job runs an optimised build of its own.
RUN_DIR ?= build/release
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

# Standard output carries only the run's records; building reports on standard error.
run: deps
	@cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target korvel stand_in_sdk >&2
	@./scripts/run-main-job.sh $(RUN_DIR)

clean:
	@rm -rf build
