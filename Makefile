# Interpreters: the documented target (CPython 3.9, from pyenv), the machine's
# python3, and every other CPython from 3.10 to 3.13 that pyenv has. Each gets
# its own virtual environment under .venv/.
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $(HOME)/.pyenv)
# The newest patch release of a minor version under pyenv, by version order
# (3.10.13 after 3.10.9); free-threaded and development builds are left out.
pyenv_version = $(shell ls -d $(PYENV_ROOT)/versions/$(1).* 2>/dev/null | grep -E '/[0-9]+\.[0-9]+\.[0-9]+$$' | sort -V | tail -n 1)
PY39 ?= $(addsuffix /bin/python3,$(call pyenv_version,3.9))
PY3 ?= $(shell command -v python3)
PY3_MINOR := $(shell $(PY3) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
OTHER_PYTHONS := $(foreach minor,$(filter-out $(PY3_MINOR),3.10 3.11 3.12 3.13),$(call pyenv_version,$(minor)))

VENV39 := .venv/py39
VENV3 := .venv/py3
# No byte code at install time: compiling every module of pandas, pyarrow,
# dask and mypy up front doubles the time a venv takes; Python compiles what
# is imported, when it is imported.
PIP_FLAGS := --disable-pip-version-check --quiet --no-compile
# The module is built by pip from the source tree, never in place.
INSTALL = $(1)/bin/python -m pip install $(PIP_FLAGS) --no-build-isolation --force-reinstall --no-deps .
# Suites that may run side by side (make -j2) must not write one pytest cache
# in the tree at the same time, nor share the folder of their temporary files.
SIDE_BY_SIDE = -p no:cacheprovider --basetemp=build/pytest/$@
# The runs that repeat the suite on another interpreter or build, after `make
# test`: the heavy tests (clusters, killed writers, 10^5 calls for the
# resident set) stay with `make test`, and properties draw a quarter of their
# examples.
REPEAT_FLAGS = -m "not heavy"
REPEAT_ENV := TAVERLIN_EXAMPLE_SHARE=0.25
# The builds test the C++ under other compilers and options; the command
# line and the store add Python only, so those builds leave them out.
PYTHON_ONLY := --ignore=tests/test_cli.py --ignore=tests/test_store.py --ignore=tests/test_readme.py
# Where the module installed in a venv lives, for the other interpreters'
# check of the version guard; empty when it is not installed there.
MODULE_OF = $$($(1)/bin/python -c 'import _taverlin; print(_taverlin.__file__)' 2>/dev/null)
# Warnings are errors when CI says so (.ci/run exports it); passed on
# explicitly wherever a target sets other build options.
TAVERLIN_WERROR ?= OFF

.PHONY: demo test test-pythons test-clang test-scalar build dist clean bench fuzz sanitize deps lint format

# Then the command line on six rooms of the same sensor, into a store that
# each run makes anew (a second write of the same days would be refused).
DEMO := build/demo
demo: $(VENV39)/.deps
	$(call INSTALL,$(VENV39))
	$(VENV39)/bin/python examples/demo.py
	$(VENV39)/bin/python examples/rooms.py $(DEMO)/rooms.csv
	rm -rf $(DEMO)/store
	$(VENV39)/bin/taverlin compress $(DEMO)/rooms.csv --time time --value temp --id-column room \
		--max-error 0.3 --chunk 1D --nan gap --store $(DEMO)/store
	$(VENV39)/bin/taverlin info $(DEMO)/store
	$(VENV39)/bin/taverlin plot $(DEMO)/store --series kitchen --original $(DEMO)/rooms.csv --time time --value temp \
		--id-column room --start 2024-03-08T05:00 --end 2024-03-08T20:00 -o $(DEMO)/kitchen.png

# The two venvs side by side, then the builds for both interpreters side by
# side: each suite loads the other's build to check the interpreter-version
# guard. Then two suites side by side, each printed whole as it ends, each
# after mypy's check of the package and the examples against the installed
# stub. The differential test's program does
# not depend on the interpreter: python3's suite runs it.
SUITES := suite-py39 suite-py3
.PHONY: $(SUITES)
test:
	$(MAKE) --no-print-directory -j2 --output-sync=target $(VENV39)/.deps $(VENV3)/.deps
	$(MAKE) --no-print-directory -j2 --output-sync=target install-py39 install-py3
	$(MAKE) --no-print-directory -j2 --output-sync=target $(SUITES)

.PHONY: install-py39 install-py3
install-py39:
	$(call INSTALL,$(VENV39))
install-py3:
	$(call INSTALL,$(VENV3))

suite-py39:
	$(VENV39)/bin/python -m mypy
	TAVERLIN_FOREIGN_MODULE=$(call MODULE_OF,$(VENV3)) $(VENV39)/bin/python -m pytest -q $(SIDE_BY_SIDE) \
		--ignore=tests/test_native_differential.py
suite-py3:
	$(VENV3)/bin/python -m mypy
	TAVERLIN_FOREIGN_MODULE=$(call MODULE_OF,$(VENV39)) $(VENV3)/bin/python -m pytest -q $(SIDE_BY_SIDE)

# The demo's requirements go into both: mypy checks the demo in each.
$(VENV39)/.deps: requirements/build.txt requirements/test-core.txt requirements/test.txt requirements/demo.txt
	@test -n "$(PY39)" || { echo "CPython 3.9 not found under $(PYENV_ROOT)/versions" >&2; exit 1; }
	$(PY39) -m venv --clear $(VENV39)
	$(VENV39)/bin/python -m pip install $(PIP_FLAGS) -r requirements/build.txt -r requirements/test.txt -r requirements/demo.txt
	touch $@

$(VENV3)/.deps: requirements/build.txt requirements/test-core.txt requirements/test.txt requirements/demo.txt
	$(PY3) -m venv --clear $(VENV3)
	$(VENV3)/bin/python -m pip install $(PIP_FLAGS) -r requirements/build.txt -r requirements/test.txt -r requirements/demo.txt
	touch $@

# The suite on each interpreter of OTHER_PYTHONS, in .venv/py310 and so on.
# Each suite loads python3's build, once `make test` has installed it, to
# check the version guard. Left to `make test`: the demo, the heavy tests,
# and the differential test, whose program does not depend on the
# interpreter; properties draw a quarter of their examples. The newest
# interpreter gets every requirement; those between the ends of the range
# get the core ones and leave out the tests of data frames, the store, the
# command line and Dask, whose Python the ends already run. The targets share
# nothing (the Dask clusters take free ports), so `make -j2 test-pythons`
# runs two at a time.
OTHER_PYTEST_FLAGS = --ignore=tests/test_native_differential.py $(SIDE_BY_SIDE) $(REPEAT_FLAGS)
NEWEST_OTHER := $(lastword $(OTHER_PYTHONS))
requirements_of = requirements/$(if $(filter $(1),$(NEWEST_OTHER)),test,test-core).txt
FRAME_TESTS := $(foreach test,cli ecosystem frames parallel readme results store,--ignore=tests/test_$(test).py)
frame_flags_of = $(if $(filter $(1),$(NEWEST_OTHER)),,$(FRAME_TESTS))
# $(1): the interpreter's folder under pyenv, e.g. .../versions/3.12.1
minor_of = $(basename $(notdir $(1)))
venv_of = .venv/py$(subst .,,$(call minor_of,$(1)))
define other_python
$(call venv_of,$(1))/.deps: requirements/build.txt requirements/test-core.txt $(call requirements_of,$(1))
	$(1)/bin/python3 -m venv --clear $(call venv_of,$(1))
	$(call venv_of,$(1))/bin/python -m pip install $(PIP_FLAGS) -r requirements/build.txt -r $(call requirements_of,$(1))
	touch $$@

.PHONY: test-$(call minor_of,$(1))
test-$(call minor_of,$(1)): $(call venv_of,$(1))/.deps
	$(call INSTALL,$(call venv_of,$(1)))
	$(REPEAT_ENV) TAVERLIN_FOREIGN_MODULE=$$(call MODULE_OF,$(VENV3)) $(call venv_of,$(1))/bin/python -m pytest -q $$(OTHER_PYTEST_FLAGS) $(call frame_flags_of,$(1))
endef
$(foreach python,$(OTHER_PYTHONS),$(eval $(call other_python,$(python))))

test-pythons: $(foreach python,$(OTHER_PYTHONS),test-$(call minor_of,$(python)))
	@echo "suites run on CPython $(foreach python,$(OTHER_PYTHONS),$(call minor_of,$(python)))"

# CI's choice: the oldest and the newest of OTHER_PYTHONS, which with `make
# test`'s two interpreters span the range; a release in between adds a build
# of the same code.
PYTHON_ENDS := $(sort $(firstword $(OTHER_PYTHONS)) $(lastword $(OTHER_PYTHONS)))
.PHONY: test-python-ends
test-python-ends: $(foreach python,$(PYTHON_ENDS),test-$(call minor_of,$(python)))
	@echo "suites run on CPython $(foreach python,$(PYTHON_ENDS),$(call minor_of,$(python)))"

# The suite with the newest release of every dependency, resolved each time
# the target runs rather than pinned: what a plain `pip install
# 'taverlin[frames,cli,plot,dask]'` gives a new user today, beside the pinned
# runs of `make test`. The same interpreter as .venv/py3, so the build goes
# to a folder of its own (CMake's cache there would name the pinned
# pybind11); the guard check loads python3.9's build. mypy checks the
# package against the newest NumPy's types. Flags as for the other repeat
# runs.
VENV_NEWEST := .venv/newest
NEWEST_REQUIREMENTS := numpy pandas pyarrow polars "dask[distributed]" matplotlib tqdm pytest hypothesis mypy \
	scikit-build-core pybind11 cmake ninja
.PHONY: test-newest
test-newest:
	test -x $(VENV_NEWEST)/bin/python || $(PY3) -m venv $(VENV_NEWEST)
	$(VENV_NEWEST)/bin/python -m pip install $(PIP_FLAGS) --upgrade --upgrade-strategy eager $(NEWEST_REQUIREMENTS)
	$(VENV_NEWEST)/bin/python -m pip install $(PIP_FLAGS) --no-build-isolation --force-reinstall --no-deps \
		-C build-dir=build/newest/{wheel_tag} .
	@$(VENV_NEWEST)/bin/python -c 'from importlib.metadata import version as v; \
		print("newest:", ", ".join(f"{n} {v(n)}" for n in ("numpy", "pandas", "pyarrow", "polars", "distributed", "pybind11")))'
	$(VENV_NEWEST)/bin/python -m mypy
	$(REPEAT_ENV) TAVERLIN_FOREIGN_MODULE=$(call MODULE_OF,$(VENV39)) $(VENV_NEWEST)/bin/python -m pytest -q $(OTHER_PYTEST_FLAGS)

# Builds of the module with other options, each installed into a folder of
# its own, build/NAME/site, and tested with .venv/py3's packages: no venv to
# create. CMake's files go to build/NAME/ so that no configuration reuses
# another's objects. The guard check loads python3.9's build.
TARGET_INSTALL = $(VENV3)/bin/python -m pip install $(PIP_FLAGS) --no-build-isolation --no-deps --upgrade \
	--target build/$(1)/site -C build-dir=build/$(1)/{wheel_tag} .
# A stale module elsewhere on the path would pass every test unnoticed. Found,
# not imported: a sanitized build loads only with the runtimes preloaded.
CHECK_ORIGIN = PYTHONPATH=build/$(1)/site $(VENV3)/bin/python -c 'import sys, pathlib, importlib.util; \
	here = pathlib.Path(importlib.util.find_spec("_taverlin").origin).resolve(); \
	site = pathlib.Path(sys.argv[1]).resolve(); \
	sys.exit(None if site in here.parents else f"_taverlin would be imported from {here}, not from {site}")' \
	build/$(1)/site
TARGET_PYTEST = PYTHONPATH=build/$(1)/site TAVERLIN_FOREIGN_MODULE=$(call MODULE_OF,$(VENV39)) \
	$(VENV3)/bin/python -m pytest -q $(SIDE_BY_SIDE) $(REPEAT_FLAGS) $(PYTHON_ONLY)

# clang's warnings, as errors, on the module and the differential test.
test-clang: $(VENV3)/.deps
	@command -v clang++ >/dev/null || { echo "clang++ not found: \`make deps\` installs it" >&2; exit 1; }
	CXX=clang++ TAVERLIN_WERROR=ON $(call TARGET_INSTALL,clang)
	$(call CHECK_ORIGIN,clang)
	$(REPEAT_ENV) CXX=clang++ TAVERLIN_WERROR=ON $(call TARGET_PYTEST,clang)

# The scalar code alone (TAVERLIN_VECTOR=OFF), the suite and the differential
# test against the plain oracles.
test-scalar: $(VENV3)/.deps
	TAVERLIN_VECTOR=OFF TAVERLIN_WERROR=$(TAVERLIN_WERROR) $(call TARGET_INSTALL,scalar)
	$(call CHECK_ORIGIN,scalar)
	$(REPEAT_ENV) TAVERLIN_VECTOR=OFF TAVERLIN_WERROR=$(TAVERLIN_WERROR) $(call TARGET_PYTEST,scalar)

# Planted faults, one patch each in mutants/: each is applied to a scratch
# copy under build/mutants/, built there and run through the suite with
# CI=true. A few minutes a mutant, so kept out of CI. MUTANTS="a b" runs a
# subset, named as the patches are, without .patch.
MUTANTS ?=
.PHONY: mutants
mutants: $(VENV3)/.deps
	$(VENV3)/bin/python mutants/run.py --python $(VENV3)/bin/python $(MUTANTS)

# Peers and the full run take minutes: kept out of `make test` and CI.
VENVBENCH := .venv/bench
bench: $(VENVBENCH)/.deps
	$(call INSTALL,$(VENVBENCH))
	$(VENVBENCH)/bin/python bench/bench.py --write

$(VENVBENCH)/.deps: requirements/build.txt requirements/bench.txt
	$(PY3) -m venv --clear $(VENVBENCH)
	$(VENVBENCH)/bin/python -m pip install $(PIP_FLAGS) -r requirements/build.txt -r requirements/bench.txt
	touch $@

# A source distribution and a wheel built from it rather than from the tree,
# so that a file the sdist lacks breaks the build here. pip wheel compiles
# nothing and has no --no-compile.
dist: $(VENV3)/.deps
	rm -rf dist
	$(VENV3)/bin/python -c 'from scikit_build_core.build import build_sdist; print(build_sdist("dist"))'
	$(VENV3)/bin/python -m pip wheel $(filter-out --no-compile,$(PIP_FLAGS)) --no-build-isolation --no-deps -w dist dist/taverlin-*.tar.gz

# Debian packages beyond the base image: clang, for make fuzz and make
# test-clang. Installed only when missing; as root, or through sudo.
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
deps:
	@if command -v clang++ >/dev/null; then echo "clang++: $$(command -v clang++)"; else \
		set -x; $(SUDO) apt-get update && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y clang; fi

# libFuzzer targets of fuzz/, each run for FUZZ_SECONDS on a corpus kept in
# build/fuzz/corpus across runs. Needs clang (make deps). Under make -j2,
# ninja would read make's jobserver from MAKEFLAGS without its pipes.
FUZZ_SECONDS ?= 60
FUZZ_BUILD := build/fuzz
fuzz: $(VENV3)/.deps
	@command -v clang++ >/dev/null || { echo "clang++ not found: \`make deps\` installs it" >&2; exit 1; }
	$(VENV3)/bin/cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV3)/bin/ninja \
		-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVERLIN_FUZZ=ON -DTAVERLIN_WERROR=ON
	MAKEFLAGS= $(VENV3)/bin/cmake --build $(FUZZ_BUILD)
	$(VENV3)/bin/python -c 'import _taverlin' 2>/dev/null || $(call INSTALL,$(VENV3))
	rm -rf $(FUZZ_BUILD)/seeds
	$(VENV3)/bin/python fuzz/make_seeds.py $(FUZZ_BUILD)/seeds
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The suite (a quarter of each property's examples, less the heavy tests and the
# command line's and store's Python; the fuzz targets search the hostile
# inputs at length) against a module built with ASan and UBSan (g++), installed
# like the builds above; the differential test is built with them too, in a
# folder of its own. The interpreter is not instrumented, so the sanitizer
# runtimes are preloaded into it; leak reports would come from CPython
# itself. Output is captured at the Python level only, so that a report
# printed just before the abort reaches the terminal.
SAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SAN_BUILD = CXX=g++ TAVERLIN_SANITIZE=ON TAVERLIN_WERROR=$(TAVERLIN_WERROR)
sanitize: $(VENV3)/.deps
	$(SAN_BUILD) $(call TARGET_INSTALL,sanitize) -C cmake.build-type=RelWithDebInfo
	$(call CHECK_ORIGIN,sanitize)
	ldd build/sanitize/site/_taverlin.*.so | grep -q libubsan || { echo "the module is not instrumented" >&2; exit 1; }
	$(SAN_BUILD) TAVERLIN_EXAMPLE_SHARE=0.25 LD_PRELOAD="$(SAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(call TARGET_PYTEST,sanitize) --capture=sys

# clang-format over every C++ file git knows in src/, tests/native/ and fuzz/,
# and ruff (configured in pyproject.toml) over the Python, with the releases
# of requirements/lint.txt in a venv of their own. Every check runs, so that
# one pass reports all that is wrong.
VENV_LINT := .venv/lint
CXX_FILES = $(wildcard $(shell git ls-files -- $(foreach dir,src tests/native fuzz,$(foreach ext,cpp cc h hpp,'$(dir)/*.$(ext)'))))
lint: $(VENV_LINT)/.deps
	@test -n "$(CXX_FILES)" || { echo "git ls-files found no C++ sources" >&2; exit 1; }
	@status=0; \
	for pin in $$(grep -E '^(ruff|clang-format)==' requirements/lint.txt); do \
		grep -q "$$pin" .pre-commit-config.yaml || { echo ".pre-commit-config.yaml does not use $$pin" >&2; status=1; }; \
	done; \
	echo "clang-format --dry-run --Werror ($(words $(CXX_FILES)) files)"; \
	$(VENV_LINT)/bin/clang-format --dry-run --Werror $(CXX_FILES) || status=1; \
	echo "ruff check ."; $(VENV_LINT)/bin/ruff check . || status=1; \
	echo "ruff format --check ."; $(VENV_LINT)/bin/ruff format --check . || status=1; \
	exit $$status

# Applies both formatters, and ruff's safe fixes.
format: $(VENV_LINT)/.deps
	@test -n "$(CXX_FILES)" || { echo "git ls-files found no C++ sources" >&2; exit 1; }
	$(VENV_LINT)/bin/clang-format -i $(CXX_FILES)
	$(VENV_LINT)/bin/ruff check --fix-only .
	$(VENV_LINT)/bin/ruff format .

$(VENV_LINT)/.deps: requirements/lint.txt
	$(PY3) -m venv --clear $(VENV_LINT)
	$(VENV_LINT)/bin/python -m pip install $(PIP_FLAGS) -r requirements/lint.txt
	touch $@

clean:
	rm -rf .venv build dist
