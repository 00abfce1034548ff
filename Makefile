# make run   build, then convert the bundled sample image
# make test  install the test tools (as root), build, run every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build run test deps clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

SAMPLE = morphast/tintcard.pcx

run: build
	$(BUILD)/bin/morphast --identify $(SAMPLE)
	$(BUILD)/bin/morphast --convert $(SAMPLE) $(BUILD)/tintcard.gif --colours 16 --diffusion
	$(BUILD)/bin/morphast --identify $(BUILD)/tintcard.gif

deps:
	sh .ci/deps

test: deps build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

clean:
	rm -rf $(BUILD)
