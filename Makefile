# Trennwerk: the two everyday commands are `make run` and `make test`.
# Both install missing Debian packages first, so a fresh Debian 12 machine needs nothing else.

BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

DEB_PACKAGES := cmake g++ make pkg-config ccache \
  qt6-base-dev qt6-image-formats-plugins qt6-translations-l10n libgl-dev \
  libjpeg62-turbo-dev libpng-dev libgif-dev libtiff-dev libwebp-dev libheif-dev libdeflate-dev \
  libdav1d-dev libde265-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libpixman-1-dev \
  clang clang-format libclang-rt-14-dev xvfb xauth \
  dpkg-dev file desktop-file-utils appstream man-db

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps configure build run test asan-test bench fuzz clean format format-check install deb

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# Configured once; CMAKE_ARGS given on the command line (`make test CMAKE_ARGS=...`) reach an
# existing build tree too.
configure: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ -n "$(CMAKE_ARGS)" ]; then \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS); \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/trennwerk $(ARGS)

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DTRENNWERK_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# `make install PREFIX=/opt/trennwerk DESTDIR=/tmp/stage`: programs, libraries, desktop entry,
# icons, metainfo and man pages below PREFIX (default /usr/local), staged under DESTDIR if given.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# A Debian package trennwerk_VERSION_ARCH.deb in this folder: `apt install ./trennwerk_*.deb`.
# Built in its own Release tree without tests and benchmarks.
deb: deps
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DTRENNWERK_TESTS=OFF -DTRENNWERK_BENCH=OFF $(CMAKE_ARGS)
	cmake --build build-deb -j $(JOBS)
	cd build-deb && cpack -G DEB -B "$(CURDIR)/build-deb/package"
	cp build-deb/package/trennwerk_*.deb .

# Every tracked C++ file as .clang-format wants it. format-check changes nothing and fails on a diff.
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.h')
format:
	clang-format -i $(CXX_SOURCES)

format-check:
	@clang-format --dry-run --Werror $(CXX_SOURCES) && echo "format-check: all files formatted"

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) build-bench build-fuzz build-deb
