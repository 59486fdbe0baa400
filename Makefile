# Set-up, build and test of _vessa_core. `make test`, `make demo` and
# `make wheel` work on a fresh machine: they create .venv with Python 3.13 and
# install NumPy, pytest, hypothesis, Sybil and scikit-build-core into it.

PYTHON313 ?= $(shell \
  if python3.13 -c 'import sys' >/dev/null 2>&1; then echo python3.13; \
  else ls -d $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 2>/dev/null | tail -n 1; fi)
VENV      := .venv
PY        := $(VENV)/bin/python
BUILD     ?= build/release
SAN_BUILD ?= build/sanitize
TSAN_BUILD ?= build/tsan
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
PYTEST_ARGS ?=

.PHONY: venv build test demo wheel bench sanitize sanitize-build tsan tsan-build fuzz soak clean

venv: $(VENV)/.ready

$(VENV)/.ready:
	@if [ -z "$(PYTHON313)" ]; then \
	  echo "error: Python 3.13 not found (looked for python3.13 and pyenv's versions/3.13*)" >&2; exit 1; fi
	$(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q numpy pytest hypothesis sybil scikit-build-core
	@touch $@

# Venvs made before the fuzz suite or the documentation tests existed lack
# hypothesis or sybil.
$(VENV)/.testdeps: | $(VENV)/.ready
	$(PY) -c 'import hypothesis' 2>/dev/null || $(PY) -m pip install -q hypothesis
	$(PY) -c 'import sybil' 2>/dev/null || $(PY) -m pip install -q sybil
	@touch $@

# The C++ unit tests need GoogleTest; CMake builds them only when it finds it
# and notes the outcome in the cache. `cpp_tests` runs them in build dir $(1)
# (with the environment $(2) in front of ctest), or says in one line why there
# are none; under CI (CI set and not "false" or "0") a missing GoogleTest
# fails instead, so a CI run cannot pass without them.
NO_GTEST = GoogleTest was not found by CMake (install it, e.g. the libgtest-dev package, then make clean)
define cpp_tests
@if grep -q '^VESSA_GTEST_FOUND:INTERNAL=ON$$' $(1)/CMakeCache.txt; then \
	  $(2) ctest --test-dir $(1) --output-on-failure; \
	else case "$(CI)" in \
	  ""|false|0) echo "note: the C++ unit tests were not built or run: $(NO_GTEST)";; \
	  *) echo "error: the C++ unit tests were not built: $(NO_GTEST); CI requires them" >&2; exit 1;; \
	esac; fi
endef

$(BUILD)/CMakeCache.txt: | $(VENV)/.ready
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVESSA_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build | $(VENV)/.testdeps
	$(call cpp_tests,$(BUILD))
	PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q $(PYTEST_ARGS)

demo: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) examples/demo.py

# The package as a wheel in dist/, for the interpreter of .venv (the Python
# 3.13 found above). pip builds it with the scikit-build-core and NumPy of
# .venv instead of fetching an isolated build environment; CMake works in
# build/wheel, so a second `make wheel` rebuilds only what changed.
WHEEL_BUILD ?= build/wheel
wheel: | $(VENV)/.ready
	rm -f dist/vessa_core-*.whl
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel -q --no-build-isolation --no-deps \
	  --config-settings=build-dir=$(WHEEL_BUILD) -w dist .
	@ls dist/vessa_core-*.whl

# The engine's own tables, the engine against a vectorised NumPy tick of the
# same model from fixed states (with the set_state times), the per-stage
# profile with the words drawn per tick, the spatial session's scaling over
# pool workers, the spatial session at all cores against a vectorised
# many-deme NumPy tick, and the migration stage alone.
# (bench/tick_instructions.py counts the instructions of a tick from the same
# fixed states under callgrind; it takes minutes, so it is run by hand.)
# OpenBLAS is kept to one thread: the NumPy ticks are the single-threaded
# code a user would write.
bench: build
	cmake -S . -B $(BUILD) -DVESSA_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target vessa_stage_profile vessa_migration_bench
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/bench.py
	OPENBLAS_NUM_THREADS=1 PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/compare.py
	$(BUILD)/vessa_stage_profile
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/spatial_bench.py
	OPENBLAS_NUM_THREADS=1 PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/spatial_compare.py
	$(BUILD)/vessa_migration_bench

# The sanitized module is loaded into the ordinary interpreter, so the ASan
# runtime has to be preloaded. Leak detection is off: the interpreter keeps
# its own allocations alive at exit, which is not a leak of ours.
# libstdc++ is preloaded with it so that C++ exceptions thrown inside the
# module (caught at the boundary) unwind through the intercepted runtime.
ASAN_LIB = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
SAN_ENV  = ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:allocator_may_return_null=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

$(SAN_BUILD)/CMakeCache.txt: | $(VENV)/.ready
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVESSA_TESTS=ON -DVESSA_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null

# The sanitized builds alone (`.ci/run` builds them while `make test` runs).
sanitize-build: $(SAN_BUILD)/CMakeCache.txt
	cmake --build $(SAN_BUILD) -j $(JOBS)

sanitize: sanitize-build | $(VENV)/.testdeps
	$(call cpp_tests,$(SAN_BUILD),$(SAN_ENV) ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:halt_on_error=1)
	$(SAN_ENV) LD_PRELOAD="$(ASAN_LIB)" PYTHONPATH=$(abspath $(SAN_BUILD)) VESSA_SANITIZED=1 \
	  $(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS)

# ThreadSanitizer: the C++ tests of the thread pool and of the spatial tick run
# through it (no interpreter involved, so nothing to preload).
$(TSAN_BUILD)/CMakeCache.txt: | $(VENV)/.ready
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVESSA_TESTS=ON -DVESSA_TSAN=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null

tsan-build: $(TSAN_BUILD)/CMakeCache.txt
	@cmake -S . -B $(TSAN_BUILD) >/dev/null
	@grep -q '^VESSA_GTEST_FOUND:INTERNAL=ON$$' $(TSAN_BUILD)/CMakeCache.txt || { \
	  echo "error: make tsan runs the threaded C++ tests, which cannot be built: $(NO_GTEST)" >&2; exit 1; }
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target vessa_threaded_tests

tsan: tsan-build
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/vessa_threaded_tests

# The long fuzz profile (minutes) against the sanitized module; `make test`
# and `make sanitize` run the same properties under the bounded profile.
FUZZ_ARGS ?=
fuzz: $(SAN_BUILD)/CMakeCache.txt | $(VENV)/.testdeps
	cmake --build $(SAN_BUILD) -j $(JOBS)
	$(SAN_ENV) LD_PRELOAD="$(ASAN_LIB)" PYTHONPATH=$(abspath $(SAN_BUILD)) VESSA_SANITIZED=1 \
	  VESSA_FUZZ_PROFILE=long $(PY) -m pytest -q -p no:cacheprovider tests/fuzz $(FUZZ_ARGS)

# Leak soak (not part of CI): millions of cheap calls and long bounded runs,
# printing resident memory and the reference counts of the inputs.
soak: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/soak.py

clean:
	rm -rf build dist
