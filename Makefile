BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
# Tests at once under the sanitizers: half as many, since every one runs two
# to three times slower there and the sound and window tests keep real time.
SANITIZE_TEST_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); [ $$n -ge 1 ] && echo $$n || echo 1)
FUZZ_SECONDS ?= 150

# The second build: clang with AddressSanitizer and UndefinedBehaviorSanitizer,
# where any undefined behaviour ends the test, and the fuzz target.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
FUZZ_DIR := $(ASAN_DIR)/fuzz

.PHONY: all setup build run test bench install screenshot clean test-sanitize build-sanitize fuzz deb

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

# The Debian package, built with debhelper from debian/ in a copy of the
# source tree (the files git knows and the new ones it does not ignore), so
# that nothing of the build lands in the tree: $(DEB_DIR)/plejer_<version>_amd64.deb.
# DEB_PREBUILT=<build tree> packages that tree's program instead of building
# it again.
DEB_DIR ?= $(BUILD_DIR)/deb
deb: setup
	rm -rf $(DEB_DIR)
	mkdir -p $(DEB_DIR)/source
	git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t $(DEB_DIR)/source
	cd $(DEB_DIR)/source && DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS)" \
	  PLEJER_PREBUILT=$(if $(DEB_PREBUILT),$(abspath $(DEB_PREBUILT))) dpkg-buildpackage -b -us -uc
	@ls $(DEB_DIR)/*.deb

# The window as the end-to-end tests last saw it, for the README.
screenshot:
	@test -f $(BUILD_DIR)/tests/e2e/screenshot.png || { echo "no screenshot yet: make test takes one"; exit 1; }
	cp $(BUILD_DIR)/tests/e2e/screenshot.png docs/screenshot.png


$(ASAN_DIR)/CMakeCache.txt: | setup
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEJER_FUZZ=ON \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)"

build-sanitize: setup $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS)

# The whole suite under the sanitizers, then the fuzz target for FUZZ_SECONDS.
test-sanitize: build-sanitize
	cd $(ASAN_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(SANITIZE_TEST_JOBS) --timeout 900
	$(MAKE) --no-print-directory fuzz

# Seeds the fuzz target with the hostile corpus and runs it; what it finds
# stays in $(FUZZ_DIR)/found for the next run, a failing input is written to
# $(FUZZ_DIR)/crash-* (make it a corpus row).
fuzz: build-sanitize
	rm -rf $(FUZZ_DIR)/seed
	$(ASAN_DIR)/tests/fuzz/corpus_seed $(FUZZ_DIR)/seed
	mkdir -p $(FUZZ_DIR)/found
	$(SANITIZER_ENV) $(ASAN_DIR)/tests/fuzz/media_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=30 \
		-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/ \
		$(FUZZ_DIR)/found $(FUZZ_DIR)/seed > $(FUZZ_DIR)/fuzz.log 2>&1 \
		|| { tail -n 80 $(FUZZ_DIR)/fuzz.log; exit 1; }
	@grep -E '^(Done|stat::number_of_executed_units)' $(FUZZ_DIR)/fuzz.log || true

# Every row against its target and reference; writes bench/RESULTS.md. The
# audio files are made once into $(BUILD_DIR)/bench-cache (about 2.2 GB).
bench: build
	./$(BUILD_DIR)/bench/plejer_bench --plejer $(BUILD_DIR)/app/plejer \
	  --reference $(BUILD_DIR)/bench/plejer_reference_window \
	  --cache $(BUILD_DIR)/bench-cache --out bench/RESULTS.md

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
