# The two commands: `make run` starts the shell or the node, `make test` runs every test.
# Both install what is missing on a Debian 12 machine first.

BUILD       ?= build
BUILD_ASAN  ?= build-asan
BUILD_FUZZ  ?= build-fuzz
WERROR      ?= $(if $(CI),ON,OFF)
JOBS        ?= $(shell nproc)

.PHONY: run test deps build build-asan format check-format fuzz clean

deps:
	@scripts/install-deps
	@if [ -f package-lock.json ] && { [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; }; then \
		npm ci --no-audit --no-fund && touch node_modules; fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DQUELLORA_WERROR=$(WERROR)
	ln -sf $(BUILD)/compile_commands.json compile_commands.json

build: deps $(BUILD)/build.ninja
	cmake -DQUELLORA_WERROR=$(WERROR) $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# With a display the desktop shell, which starts the node itself; else the node alone.
# The shell's web engine refuses to run as root inside its sandbox.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] && [ -x $(BUILD)/quellora-ui/quellora-ui ]; then \
		if [ "$$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi; \
		exec $(BUILD)/quellora-ui/quellora-ui $(ARGS); \
	else \
		exec $(BUILD)/quellora-core/quellora serve $(ARGS); \
	fi

build-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DQUELLORA_WERROR=$(WERROR) -DQUELLORA_SANITIZE=ON >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS)

fuzz: deps
	scripts/fuzz $(BUILD_FUZZ)

format:
	scripts/format

check-format:
	scripts/format --check

test: build build-asan
	scripts/format --check
	scripts/test $(BUILD) $(BUILD_ASAN)
	scripts/fuzz $(BUILD_FUZZ)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
