# Two commands work on a fresh Debian machine: `make run` and `make test`.
# Both install what they need first (scripts/deps is quick when it is present).

PRESET ?= default
BUILD  := build/$(PRESET)
BIN    := $(BUILD)/cmd/tarnwell/tarnwell
JOBS   ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build run test asan tsan bench fuzz soak install clean format format-check

all: build

deps:
	@scripts/deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the daemon in the foreground on CONFIG, by default the bundled example, whose
# checkpoint folder is run/checkpoint (git-ignored). LISTEN=HOST:PORT moves the API: the
# daemon then runs run/config.yaml, CONFIG's effective configuration (as tarnwell-check
# prints it, with its findings shown) with that listen address. Stop it with Ctrl-C. Both
# are taken from the command line only, not from the environment.
CONFIG := deploy/config.example.yaml
LISTEN :=
CHECK  := $(BUILD)/cmd/tarnwell-check/tarnwell-check
run: build
	@mkdir -p run/checkpoint
ifneq ($(LISTEN),)
	@case '$(LISTEN)' in *[!A-Za-z0-9.:\[\]-]*) \
	  echo "make run: LISTEN must be HOST:PORT, not $(LISTEN)" >&2; exit 2;; esac
	@s=0; $(CHECK) -config '$(CONFIG)' >run/config.tmp || s=$$?; \
	  if [ $$s -ne 0 ] && [ $$s -ne 3 ]; then exit 1; fi; \
	  sed 's|^  listen: .*|  listen: "$(LISTEN)"|' run/config.tmp >run/config.yaml && \
	  grep -qx '  listen: "$(LISTEN)"' run/config.yaml && rm -f run/config.tmp
	exec $(BIN) -config run/config.yaml
else
	exec $(BIN) -config '$(CONFIG)'
endif

# The suite's own tools (promtool, systemd-analyze, man, python3) come on top of the build's,
# and what builds and checks the Debian package (debhelper, lintian, hardening-check).
test: build
	@scripts/deps test package
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

# The performance report: ours beside the references, written to bench/results/latest.md.
bench:
	@scripts/deps bench
	bench/run.sh

# The C++ sources in the house style (.clang-format); format-check changes nothing and fails
# on the first file that differs.
FORMAT  := clang-format-14
SOURCES  = $(shell git ls-files '*.cpp' '*.hpp')
format:
	@scripts/deps style
	$(FORMAT) -i $(SOURCES)

format-check:
	@scripts/deps style
	$(FORMAT) --dry-run --Werror $(SOURCES)

# Runs every fuzz target for SECONDS seconds (default 30) after replaying its regressions.
fuzz:
	tests/fuzz/run.sh $(or $(SECONDS),30)

MINUTES   ?= 10
SOAK_ARGS ?=
# Runs the daemon for MINUTES under HTTP load while its sessions (and now and then its tmux
# server) are killed at random, then checks its log, records, descriptors and memory.
soak: build
	@scripts/deps test
	python3 tests/soak/run.py $(MINUTES) --bin $(BIN) $(SOAK_ARGS)

# Installs the build into PREFIX (default /usr/local); DESTDIR=DIR stages it for a package.
# No build prerequisite: under sudo, ninja would leave root-owned files in build/.
install:
	@test -x $(BIN) || { echo "make install: run make build first" >&2; exit 1; }
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build
