# ZALTO Desktop: `make run` builds and starts the program, `make test` builds
# everything and runs every test. Both install what is missing first.

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Another package manager may be at work (on a desktop, unattended upgrades
# often are): apt-get waits up to 5 minutes for dpkg's lock, and the update,
# which gives up at once when the package lists' lock is taken, is tried again
# for as long.
# Its variables through env: sudo would drop them.
APT_GET    := $(SUDO) env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300
APT_UPDATE := for try in $$(seq 60); do \
	  out=$$($(APT_GET) update -qq 2>&1) && break; \
	  case "$$out" in *"Could not get lock"*) [ $$try -lt 60 ] && sleep 5 && continue;; esac; \
	  printf '%s\n' "$$out" >&2; exit 1; \
	done

BUILD_PACKAGES := cmake ninja-build g++ pkg-config libboost1.81-dev nlohmann-json3-dev \
  libssl-dev libcurl4-openssl-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev \
  libayatana-appindicator3-dev xdg-utils libsodium-dev libarchive-dev zlib1g-dev
TEST_PACKAGES := googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev xvfb xauth libxtst-dev \
  dbus dbus-x11 at-spi2-core openbox openssl python3-venv chromium fonts-noto-cjk fonts-noto-color-emoji minisign curl

.PHONY: run build test deps test-deps web-deps scripts-deps peers unit e2e asan asan-configure asan-build \
  asan-build-idle asan-ctest program-tests fuzz bench clean

# The local agents' test peers, shared by the build variants (tests/peers/).
PEERS := $(abspath $(BUILD))/peers

# Line tables only: enough for stack traces and profiles, a third of the disk
# and link time of full debug information.
RELEASE := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

run: build
	$(BUILD)/quorvik-desktop

build: deps web-deps scripts-deps
	cmake -S . -B $(BUILD) -G Ninja $(RELEASE) -DQUORVIK_CLOSE_GUARD=OFF
	cmake --build $(BUILD) -j $(JOBS)

# The release build runs what needs the program or the page (window, end-to-end
# and peer tests); the native core's own suites run once, in the sanitizer build.
# Both stop at a second close of a descriptor (QUORVIK_CLOSE_GUARD); `make run`
# builds without that.
test: deps test-deps web-deps scripts-deps
	$(call phase,release build)
	cmake -S . -B $(BUILD) -G Ninja $(RELEASE) -DQUORVIK_CORE_TESTS=OFF -DQUORVIK_CLOSE_GUARD=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(call phase,tests of the program and the page)
	$(MAKE) -j2 program-tests asan-build-idle
	$(call phase,sanitizer ctest)
	$(MAKE) asan-ctest
	$(call phase,fuzz)
	$(MAKE) fuzz
	$(call phase,done)

# What needs the release program or the page. The sanitizer build runs beside
# it at the lowest priority: it takes the processor time these tests leave
# idle while they wait on windows, sockets and peers.
program-tests:
	$(call phase,release ctest)
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300
	$(call phase,lint)
	cd web && npm run --silent lint
	$(call phase,vitest)
	cd web && QUORVIK_HOST=$(abspath $(BUILD))/quorvik-host QUORVIK_PAGE_DIR=$(abspath $(BUILD))/web-dist \
	  OPENCLAW_PEER_DIR=$(PEERS)/openclaw PELMO_WHEEL_DIR=$(PEERS)/pelmo-wheel \
	  FAKE_LLM_SCRIPT=$(abspath tests/peers/fake_llm/fake-llm.mjs) npm run --silent test
	$(call phase,e2e)
	$(MAKE) e2e
	$(call phase,tests of the program and the page done)

# A phase of `make test` starts: its name and the clock, so a CI log shows
# where the time goes.
phase = @echo "== $(1) $$(date +%T)"

# The page in Chromium against the fake platform, its native calls carried to
# quorvik-host; screenshots land in $(BUILD)/artifacts/e2e.
e2e:
	cd web && QUORVIK_HOST=$(abspath $(BUILD))/quorvik-host QUORVIK_PAGE_DIR=$(abspath $(BUILD))/web-dist \
	  QUORVIK_ARTIFACTS=$(abspath $(BUILD))/artifacts/e2e OPENCLAW_PEER_DIR=$(PEERS)/openclaw \
	  PELMO_WHEEL_DIR=$(PEERS)/pelmo-wheel FAKE_LLM_SCRIPT=$(abspath tests/peers/fake_llm/fake-llm.mjs) \
	  npm run --silent test:e2e

# Most of the core's long tests wait out a time limit (a silent server, an
# agent that never answers) and use no processor meanwhile: two more run at
# once than there are processors; the real gateway's tests count for two.
ASAN_TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

# The native core's suites under AddressSanitizer + UndefinedBehaviorSanitizer
# (line tables only: enough for the reports' stack traces, and quicker to build).
asan:
	$(MAKE) asan-build
	$(MAKE) asan-ctest

asan-configure:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVIK_GUI=OFF -DQUORVIK_SANITIZE=ON \
	  -DQUORVIK_CORE_TESTS=ON -DQUORVIK_CLOSE_GUARD=ON -DQUORVIK_PEERS_DIR=$(PEERS) \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1

asan-build: asan-configure
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Its output goes to a file, shown when it fails, so the tests' log beside it stays readable.
asan-build-idle: asan-configure
	@echo "== sanitizer build begins beside the tests $$(date +%T) (log: $(ASAN_BUILD)/build.log)"
	@nice -n 19 cmake --build $(ASAN_BUILD) -j $(JOBS) > $(ASAN_BUILD)/build.log 2>&1 || \
	  { tail -n 60 $(ASAN_BUILD)/build.log; echo "== sanitizer build failed"; exit 1; }
	@echo "== sanitizer build done $$(date +%T)"

asan-ctest:
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(ASAN_TEST_JOBS) --output-on-failure --timeout 300

# The incoming-message path under libFuzzer, for a bounded time.
FUZZ_SECONDS ?= 60
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVIK_GUI=OFF -DQUORVIK_TESTS=OFF -DQUORVIK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) --target fuzz_incoming -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/corpus && cp tests/fuzz/corpus/* $(FUZZ_BUILD)/corpus/
	$(FUZZ_BUILD)/tests/fuzz/fuzz_incoming -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -print_final_stats=1 $(FUZZ_BUILD)/corpus

# The test setup installs OpenClaw itself (a CTest fixture); this is for running
# the page's tests alone.
peers:
	sh tests/peers/openclaw/install.sh $(PEERS)/openclaw

bench: build
	cmake --build $(BUILD) --target benches -j $(JOBS)

# Downloaded packages are dropped once installed: CI machines have little disk.
deps:
	@missing=$$(for p in $(BUILD_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  $(APT_UPDATE) && $(APT_GET) install -y -qq $$missing && \
	  $(APT_GET) clean; \
	fi
	@command -v node >/dev/null || { $(APT_GET) install -y -qq nodejs npm; }

test-deps:
	@missing=$$(for p in $(TEST_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  $(APT_UPDATE) && $(APT_GET) install -y -qq $$missing && \
	  $(APT_GET) clean; \
	fi

web-deps: web/node_modules/.package-lock.json

web/node_modules/.package-lock.json: web/package-lock.json
	cd web && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

scripts-deps: scripts/node_modules/.package-lock.json

scripts/node_modules/.package-lock.json: scripts/package-lock.json
	cd scripts && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
