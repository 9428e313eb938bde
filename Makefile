# Thin wrappers around CMake/CTest. SANITIZE=address|thread selects a sanitizer build.
SANITIZE ?=
JOBS ?= $(shell nproc)
BUILD_DIR := build$(if $(SANITIZE),-$(SANITIZE),)
CTEST_JOBS ?= 6

.PHONY: all deps configure build test run bench soak fuzz format clean package

all: build

deps:
	@./scripts/install-deps

# The project's own builds treat warnings as errors; a plain CMake build does not.
$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DTESSAD_SANITIZE=$(SANITIZE) -DTESSAD_WERROR=ON

configure: $(BUILD_DIR)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && status=0 && ctest --output-on-failure -j $(CTEST_JOBS) || status=$$?; \
	    ../scripts/skipped-tests . ; exit $$status

# Only the two programs the demo runs; tests and benchmarks are built by "make test" and "make
# bench". The first build on a fresh machine compiles for some minutes; each step says so.
run: deps configure
	@echo "make run: building tessad and tessactl in $(BUILD_DIR)/ (only these; the first build takes a few minutes) ..."
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tessad tessactl
	@echo "make run: starting the demo (scripts/demo): repository, configuration store and one VM under demo/run/ ..."
	./scripts/demo $(BUILD_DIR)

bench: build
	./bench/run $(BUILD_DIR)

# A long run of good and bad connections against a live service; SOAK_SECONDS sets its length.
soak: build
	SOAK_SECONDS=$(or $(SOAK_SECONDS),60) ./bench/soak/run $(BUILD_DIR)

# A release .deb in build-package/; only what the package holds is built.
package: deps
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DTESSAD_SANITIZE= -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
	cmake --build build-package -j $(JOBS) --target tessad tessactl tessad_manpages tessa tessa_package_files
	cd build-package && cpack -G DEB

fuzz: deps
	./tests/fuzz/run $(or $(FUZZ_SECONDS),60)

format:
	find lib platform service client tests bench \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 | xargs -0 clang-format -i

clean:
	rm -rf build build-address build-thread build-fuzz
