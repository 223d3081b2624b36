import os
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

from budget import SHARE, examples
from streams import header

# With CI set, Hypothesis loads its own "ci" profile, which derandomises: each
# property then draws one set of examples, the same on every run, and a fault
# outside that set is never found. CI draws from a fixed seed instead, so a
# run can be repeated exactly, and names the seed when a test fails; another
# seed is one option away (pytest --hypothesis-seed=N).
CI_SEED = 20_261_215
settings.register_profile(
    "taverlin-ci",
    derandomize=False,
    database=None,
    deadline=None,
    max_examples=examples(100),
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # Suites side by side (make -j2) each get a folder of their own under
    # build/, which pytest makes but not its parents.
    if config.option.basetemp:
        Path(config.option.basetemp).parent.mkdir(parents=True, exist_ok=True)
    # Before Hypothesis' own plugin, which reads the seed option when it configures.
    if config.getoption("hypothesis_profile"):
        return
    if "CI" not in os.environ:
        if SHARE < 1:
            settings.register_profile("taverlin-share", max_examples=examples(100))
            settings.load_profile("taverlin-share")
        return
    settings.load_profile("taverlin-ci")
    if config.getoption("hypothesis_seed") is None:
        config.option.hypothesis_seed = str(CI_SEED)


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    seed = config.getoption("hypothesis_seed")
    if exitstatus != 0 and seed is not None:
        terminalreporter.write_line(
            f"Hypothesis profile {settings.get_current_profile_name()!r}, seed {seed}: "
            f"rerun with CI=true pytest --hypothesis-seed={seed}"
        )


@pytest.fixture
def worked_stream():
    """The 42-byte example: three samples at 5, 300, 700 with codes 0, 255, 100."""
    return header(8, 20.0, 25.5, 3) + bytes.fromhex("00fe03b502 05a7029003")
