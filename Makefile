# Two interpreters: the documented target (CPython 3.9, from pyenv) and the
# machine's python3. Each gets its own virtual environment under .venv/.
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $(HOME)/.pyenv)
PY39 ?= $(lastword $(sort $(wildcard $(PYENV_ROOT)/versions/3.9.*/bin/python3)))
PY3 ?= $(shell command -v python3)

VENV39 := .venv/py39
VENV3 := .venv/py3
PIP_FLAGS := --disable-pip-version-check --quiet
# The module is built by pip from the source tree, never in place.
INSTALL = $(1)/bin/python -m pip install $(PIP_FLAGS) --no-build-isolation --force-reinstall --no-deps .

.PHONY: demo test build dist clean

demo: $(VENV39)/.deps
	$(call INSTALL,$(VENV39))
	$(VENV39)/bin/python examples/demo.py

# Builds for both interpreters first: each suite loads the other's build to
# check the interpreter-version guard.
test: $(VENV39)/.deps $(VENV3)/.deps
	$(call INSTALL,$(VENV39))
	$(call INSTALL,$(VENV3))
	TAVERLIN_FOREIGN_MODULE=$$($(VENV3)/bin/python -c 'import _taverlin; print(_taverlin.__file__)') \
		$(VENV39)/bin/python -m pytest -q
	TAVERLIN_FOREIGN_MODULE=$$($(VENV39)/bin/python -c 'import _taverlin; print(_taverlin.__file__)') \
		$(VENV3)/bin/python -m pytest -q
	$(VENV39)/bin/python -m mypy
	$(VENV3)/bin/python -m mypy

# The demo's requirements go into both: mypy checks the demo in each.
$(VENV39)/.deps: requirements/build.txt requirements/test.txt requirements/demo.txt
	@test -n "$(PY39)" || { echo "CPython 3.9 not found under $(PYENV_ROOT)/versions" >&2; exit 1; }
	$(PY39) -m venv --clear $(VENV39)
	$(VENV39)/bin/python -m pip install $(PIP_FLAGS) -r requirements/build.txt -r requirements/test.txt -r requirements/demo.txt
	touch $@

$(VENV3)/.deps: requirements/build.txt requirements/test.txt requirements/demo.txt
	$(PY3) -m venv --clear $(VENV3)
	$(VENV3)/bin/python -m pip install $(PIP_FLAGS) -r requirements/build.txt -r requirements/test.txt -r requirements/demo.txt
	touch $@

# A source distribution and a wheel built from it rather than from the tree,
# so that a file the sdist lacks breaks the build here.
dist: $(VENV3)/.deps
	rm -rf dist
	$(VENV3)/bin/python -c 'from scikit_build_core.build import build_sdist; print(build_sdist("dist"))'
	$(VENV3)/bin/python -m pip wheel $(PIP_FLAGS) --no-build-isolation --no-deps -w dist dist/taverlin-*.tar.gz

clean:
	rm -rf .venv build dist
