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

bench: build
	./$(BUILD_DIR)/bench/plejer_bench

clean:
	rm -rf $(BUILD_DIR)
