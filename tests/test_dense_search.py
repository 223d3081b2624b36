"""taverlin.compress with the dense codec: the bound shared between the points
kept and the grid, held exactly, at a size the module's format cannot reach."""

import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import example, given, settings, strategies as st

import taverlin
from budget import examples
from reference import max_reconstruction_error

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from demo import sensor_series

METHODS = ["vw", "rdp", "rdpn", "grid", "auto"]


def check_dense(ts, vs, bound, method):
    """The promise of a dense stream: within the bound, with its max_error the
    exact largest |value - reconstruction|, its points input points with
    both ends, and statistics that describe it."""
    stream, stats = taverlin.compress(ts, vs, unit="ns", max_error=bound, method=method)
    assert stream[:4] == b"TVLD" and stats["codec"] == "dense"
    kept_ts, kept_vs = taverlin.decompress(stream)
    assert stats["max_error"] <= bound
    assert stats["max_error"] == max_reconstruction_error(ts.tolist(), vs.tolist(), kept_ts, kept_vs)
    assert np.isin(kept_ts, ts).all() and kept_ts[0] == ts[0] and kept_ts[-1] == ts[-1]
    assert (stats["n_input"], stats["n_kept"], stats["bytes_compressed"]) == (len(ts), len(kept_ts), len(stream))
    if method == "grid":
        assert stats["n_kept"] == len(ts)
    return stream, stats


@st.composite
def series_and_bound(draw):
    n = draw(st.integers(1, 60))
    gaps = draw(st.lists(st.integers(1, 10**12), min_size=n - 1, max_size=n - 1))
    start = draw(st.integers(-(2**62), 2**62))
    ts = np.cumsum([start, *gaps]).astype(np.int64)
    element = st.one_of(st.floats(-1e6, 1e6, allow_nan=False), st.integers(-3, 3).map(float))
    vs = np.array(draw(st.lists(element, min_size=n, max_size=n)))
    span = float(np.ptp(vs))
    fraction = draw(st.sampled_from([1e-6, 1e-3, 0.01, 0.2, 1.0]))
    # A span of a few subnormals would make the product 0, which is no bound.
    bound = fraction * span if fraction * span > 0 else fraction
    return ts, vs, bound


@settings(max_examples=examples(200))
@given(series_and_bound(), st.sampled_from(METHODS))
@example((np.array([0, 1, 2]), np.array([0.0, 1.0, 0.0]), 0.25), "vw")
@example((np.array([7]), np.array([-2.5]), 1e-3), "grid")
def test_bound_held_exactly(case, method):
    check_dense(*case, method)


def random_walk(n, seed):
    rng = np.random.default_rng(seed)
    return 1_700_000_000 * 10**9 + np.arange(n, dtype=np.int64) * 10**9, np.cumsum(rng.normal(size=n))


@pytest.mark.parametrize("fraction", [0.005, 0.01, 0.05])
@pytest.mark.parametrize("series", ["random walk", "room sensor"])
def test_smaller_than_the_modules_format_and_than_each_method(series, fraction):
    ts, vs = random_walk(30_000, seed=1) if series == "random walk" else sensor_series()
    bound = fraction * float(np.ptp(vs))
    dense, _ = check_dense(ts, vs, bound, "auto")
    module, _ = taverlin.compress(ts, vs, unit="ns", max_error=bound, codec="tvln")
    assert len(dense) < len(module)
    # "auto" gives the methods after "grid" its size as a budget and prices
    # every point once: that must not cost it the smallest stream.
    alone = [
        len(taverlin.compress(ts, vs, unit="ns", max_error=bound, method=name)[0]) for name in ("grid", "vw", "rdp")
    ]
    assert len(dense) == min(alone)


@pytest.mark.parametrize("method", ["vw", "rdpn"])
def test_points_keeps_at_most_that_many(method):
    ts, vs = random_walk(5_000, seed=2)
    stream, stats = taverlin.compress(ts, vs, unit="ns", points=300, method=method)
    kept_ts, kept_vs = taverlin.decompress(stream)
    assert len(kept_ts) == stats["n_kept"] <= 300
    assert stats["max_error"] == max_reconstruction_error(ts.tolist(), vs.tolist(), kept_ts, kept_vs)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"points": 10, "method": "grid"}, 'method "grid" takes no point count'),
        ({"points": 10, "method": "rdp"}, 'method "rdp" takes no point count'),
        ({"max_error": 0.1, "method": "grid", "codec": "tvln"}, "method must be one of 'auto', 'vw', 'rdpn', 'rdp',"),
        ({"max_error": 0.1, "codec": "zstd"}, "codec must be one of 'dense', 'tvln'"),
        ({"max_error": 1e-300}, "max_error below what the dense grid reaches"),
    ],
)
def test_refusals(kwargs, message):
    ts, vs = random_walk(100, seed=3)
    with pytest.raises(ValueError, match=message):
        taverlin.compress(ts, vs, unit="ns", **kwargs)
