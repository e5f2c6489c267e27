BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build run test bench install screenshot clean

all: build

setup:
	@./scripts/setup.sh

$(BUILD_DIR)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/app/plejer

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# PREFIX defaults to /usr/local; DESTDIR is honoured for staged installs.
install: build
	cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

# The window as the end-to-end tests last saw it, for the README.
screenshot:
	@test -f $(BUILD_DIR)/tests/e2e/screenshot.png || { echo "no screenshot yet: make test takes one"; exit 1; }
	cp $(BUILD_DIR)/tests/e2e/screenshot.png docs/screenshot.png

# Every row against its target and reference; writes bench/RESULTS.md. The
# audio files are made once into $(BUILD_DIR)/bench-cache (about 2.2 GB).
bench: build
	./$(BUILD_DIR)/bench/plejer_bench --plejer $(BUILD_DIR)/app/plejer \
	  --reference $(BUILD_DIR)/bench/plejer_reference_window \
	  --cache $(BUILD_DIR)/bench-cache --out bench/RESULTS.md

clean:
	rm -rf $(BUILD_DIR)
