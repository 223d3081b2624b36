"""The optimised core against its plain C++ oracles (tests/native/plain.h).

The oracle program is built from the same core sources with CMake and run on
generated series: every simplifier mask, every encoded byte and every decoded
value or error must match exactly.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def tool(name):
    """Prefer the build tools pinned into this interpreter's environment."""
    local = Path(sys.executable).parent / name
    return str(local) if local.exists() else shutil.which(name)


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
    build = ROOT / "build" / "native-tests"
    configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DTAVERLIN_NATIVE_TESTS=ON",
                 f"-DTAVERLIN_WERROR={os.environ.get('TAVERLIN_WERROR', 'OFF')}",
                 f"-DTAVERLIN_SANITIZE={os.environ.get('TAVERLIN_SANITIZE', 'OFF')}"]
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
