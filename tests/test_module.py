import importlib
import importlib.metadata
import os
import re
import subprocess
import sys

import pytest

import _taverlin

ARR_I64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.int64]"
ARR_F64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
INT = "typing.SupportsInt | typing.SupportsIndex"
SERIES = f"timestamps: {ARR_I64}, values: {ARR_F64}"

# Registration order, rendered signature and docstring of every function.
FUNCTIONS = [
    ("compress_rdp", f"({SERIES}, epsilon: {FLOAT}) -> bytes", "Compress with RDP. Returns compressed bytes."),
    (
        "compress_rdp_stats",
        f"({SERIES}, epsilon: {FLOAT}) -> tuple[bytes, dict]",
        "Compress with RDP. Returns (bytes, stats_dict).",
    ),
    (
        "compress_vw",
        f"({SERIES}, n_out: {INT}) -> bytes",
        "Compress with Visvalingam-Whyatt. Returns compressed bytes.",
    ),
    (
        "compress_vw_stats",
        f"({SERIES}, n_out: {INT}) -> tuple[bytes, dict]",
        "Compress with VW. Returns (bytes, stats_dict).",
    ),
    (
        "compress_rdpn",
        f"({SERIES}, n_out: {INT}, epsilon: {FLOAT}) -> bytes",
        "Compress with RDP-N (binary-searched epsilon). Returns compressed bytes.",
    ),
    (
        "compress_rdpn_stats",
        f"({SERIES}, n_out: {INT}, epsilon: {FLOAT}) -> tuple[bytes, dict]",
        "Compress with RDP-N. Returns (bytes, stats_dict).",
    ),
    (
        "decompress",
        "(data: bytes) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64]]",
        "Decompress bytes into (timestamps_ns, values) numpy arrays.",
    ),
    (
        "interpolate",
        f"({SERIES}, t: {INT}) -> float",
        "Linear interpolation at timestamp t. Clamps outside data range.",
    ),
    ("version", "() -> str", "Library version string."),
]


def test_module_docstring():
    assert _taverlin.__doc__ == "taverlin \u2013 lossy time-series compression (C++ core, pybind11 bindings)"


def test_exactly_the_nine_functions_in_registration_order():
    own = [name for name in vars(_taverlin) if not name.startswith("__")]
    assert own == [name for name, _, _ in FUNCTIONS]
    assert not hasattr(_taverlin, "__version__")
    for name in own:
        assert getattr(_taverlin, name).__module__ == "_taverlin"


@pytest.mark.parametrize("name, signature, docstring", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_doc_is_signature_blank_line_docstring(name, signature, docstring):
    assert getattr(_taverlin, name).__doc__ == f"{name}{signature}\n\n{docstring}\n"


def test_version():
    assert _taverlin.version() == importlib.metadata.version("taverlin")
    with pytest.raises(TypeError):
        _taverlin.version(1)


def test_reimport_after_removal_returns_the_same_module():
    module = sys.modules.pop("_taverlin")
    try:
        assert importlib.import_module("_taverlin") is module
    finally:
        sys.modules["_taverlin"] = module


LOAD_FOREIGN = """
import importlib.machinery, importlib.util, os, sys
# Resolve functions lazily: a build for another interpreter may name C-API
# functions this one lacks, and the guard must run before any is called.
sys.setdlopenflags(os.RTLD_LAZY)
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("_taverlin", path)
module_spec = importlib.util.spec_from_file_location("_taverlin", path, loader=loader)
try:
    importlib.util.module_from_spec(module_spec)
except ImportError as error:
    print(error, end="")
else:
    print("loaded", end="")
"""


def test_module_built_for_another_interpreter_refuses_to_load():
    path = os.environ.get("TAVERLIN_FOREIGN_MODULE")
    if not path:
        pytest.skip("needs TAVERLIN_FOREIGN_MODULE, the module built for another interpreter (make test sets it)")
    foreign = "3." + re.search(r"cpython-3(\d+)", os.path.basename(path)).group(1)
    assert foreign != f"{sys.version_info[0]}.{sys.version_info[1]}"
    result = subprocess.run([sys.executable, "-c", LOAD_FOREIGN, path], capture_output=True, text=True, check=True)
    assert result.stdout == (
        f"Python version mismatch: module was compiled for Python {foreign}, "
        f"but the interpreter version is incompatible: {sys.version}."
    )
