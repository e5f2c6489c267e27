BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build run test bench install clean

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

bench: build
	./$(BUILD_DIR)/bench/plejer_bench

clean:
	rm -rf $(BUILD_DIR)
