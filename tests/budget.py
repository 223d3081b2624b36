"""How many examples each property draws.

The interpreters and builds that repeat the suite after `make test` draw a
share of them (TAVERLIN_EXAMPLE_SHARE, e.g. 0.25): what they add is another
compiler, interpreter or option, which a fault shows on the first examples
as well as on the last, and CI stays short. `make test` draws them all."""

import os

SHARE = float(os.environ.get("TAVERLIN_EXAMPLE_SHARE", "1"))
if not 0 < SHARE <= 1:
    raise ValueError(f"TAVERLIN_EXAMPLE_SHARE must be in (0, 1], not {SHARE}")


def examples(count: int) -> int:
    """`count` examples, or the share of them this run draws, never fewer than 10."""
    return max(10, round(count * SHARE)) if SHARE < 1 else count
