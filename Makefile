# make run   install the build packages (as root), build the programs, convert the bundled sample image
# make test  install the build and test packages (as root), build, run every test
BUILD ?= build
JOBS ?= $(shell nproc)
# Ninja when it is there, else CMake's default generator.
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)

.PHONY: all build programs configure run test deps build-deps clean

all: build

# A build directory keeps the generator it was made with; configuring again
# lets a GoogleTest installed since then be found.
configure:
	@if [ -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) >/dev/null; \
	else cmake -S . -B $(BUILD) $(GENERATOR); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The programs alone: no tests, benches or fuzz targets.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target morphast vantor install_prog

SAMPLE = morphast/tintcard.pcx

run: build-deps programs
	$(BUILD)/bin/morphast --identify $(SAMPLE)
	$(BUILD)/bin/morphast --convert $(SAMPLE) $(BUILD)/tintcard.gif --colours 16 --diffusion
	$(BUILD)/bin/morphast --identify $(BUILD)/tintcard.gif

build-deps:
	sh .ci/deps build

deps:
	sh .ci/deps

# The last lines say how many tests were skipped and why.
test: deps build
	@status=0; ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure || status=$$?; \
	sh .ci/skipped $(BUILD); exit $$status

clean:
	rm -rf $(BUILD)
