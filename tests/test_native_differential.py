"""The optimised core against its plain C++ oracles (tests/native/plain.h).

The oracle program is built from the same core sources with CMake and run on
generated series: every simplifier mask, every encoded byte and every decoded
value or error must match exactly.

The build follows the environment as the module's build does: CXX picks the
compiler, TAVERLIN_SANITIZE, TAVERLIN_VECTOR and TAVERLIN_WERROR the CMake
options. Each combination gets a build folder of its own, so that a sanitized,
scalar or clang run never reuses (or spoils) another one's objects.
"""

import os
import platform
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# CMake's words for a false option; anything else switches it on.
CMAKE_FALSE = {"", "0", "OFF", "NO", "N", "FALSE", "IGNORE", "NOTFOUND"}


def option(name, default):
    value = os.environ.get(name, default)
    return "OFF" if value.upper() in CMAKE_FALSE or value.upper().endswith("-NOTFOUND") else "ON"


SANITIZE = option("TAVERLIN_SANITIZE", "OFF")
VECTOR = option("TAVERLIN_VECTOR", "ON")
WERROR = option("TAVERLIN_WERROR", "OFF")
# CMake reads CXX itself on the first configure; it only names the folder here.
COMPILER = os.environ.get("CXX", "").strip() or "default"


def tool(name):
    """Prefer the build tools pinned into this interpreter's environment."""
    local = Path(sys.executable).parent / name
    return str(local) if local.exists() else shutil.which(name)


def build_folder():
    compiler = re.sub(r"[^A-Za-z0-9+._-]+", "_", COMPILER).strip("_")
    return ROOT / "build" / "native-tests" / f"{compiler}-sanitize{SANITIZE}-vector{VECTOR}-werror{WERROR}"


def run_or_fail(command):
    """Runs a build step; a failure shows what the compiler or CMake said."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        pytest.fail(f"{' '.join(command)}\nexited with status {result.returncode}:\n{result.stdout}", pytrace=False)


@pytest.fixture(scope="session")
def differential_program():
    cmake = tool("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to build the differential test")
    build = build_folder()
    configure = [
        cmake,
        "-S",
        str(ROOT),
        "-B",
        str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTAVERLIN_NATIVE_TESTS=ON",
        f"-DTAVERLIN_WERROR={WERROR}",
        f"-DTAVERLIN_SANITIZE={SANITIZE}",
        f"-DTAVERLIN_VECTOR={VECTOR}",
    ]
    ninja = tool("ninja")
    if ninja is not None and not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    run_or_fail(configure)
    run_or_fail([cmake, "--build", str(build), "--target", "taverlin_differential"])
    return build / "taverlin_differential"


@pytest.mark.parametrize("first_seed", [1, 100_001, 200_001], ids=["seeds-1", "seeds-100001", "seeds-200001"])
def test_core_matches_plain_oracles(differential_program, first_seed):
    run = subprocess.run([str(differential_program), "150", str(first_seed)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " 0 failed" in run.stdout


def test_vector_level_follows_the_build_option(differential_program):
    """A scalar build must not reach the vector paths, and a vector build on
    x86-64 must not fall back to the scalar one."""
    run = subprocess.run([str(differential_program), "1", "1"], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    levels = re.findall(r"^vector level: (\S+)$", run.stdout, flags=re.MULTILINE)
    assert len(levels) == 1, f"expected one 'vector level:' line in\n{run.stdout}"
    assert levels[0] in {"scalar", "sse2", "avx2", "avx512"}
    if VECTOR == "OFF":
        assert levels[0] == "scalar"
    elif platform.machine().lower() in {"x86_64", "amd64"}:
        assert levels[0] != "scalar"
