"""The module against the plain reference in reference.py, exactly: identical
bytes, identical statistics (floats by bits) and identical error messages;
plus invariants that hold for every compression."""

import math

import numpy as np
import pytest
from hypothesis import example, given, settings, strategies as st

import _taverlin
import reference as ref
from budget import examples

I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1
U64_MAX = (1 << 64) - 1
DBL_MAX = 1.7976931348623157e308
EPOCH = 1_700_000_000_000_000_000

STATS_FUNCTION = {
    ref.RDP: lambda ts, vs, n_out, eps: _taverlin.compress_rdp_stats(ts, vs, eps),
    ref.VW: lambda ts, vs, n_out, eps: _taverlin.compress_vw_stats(ts, vs, n_out),
    ref.RDPN: lambda ts, vs, n_out, eps: _taverlin.compress_rdpn_stats(ts, vs, n_out, eps),
}
PLAIN_FUNCTION = {
    ref.RDP: lambda ts, vs, n_out, eps: _taverlin.compress_rdp(ts, vs, eps),
    ref.VW: lambda ts, vs, n_out, eps: _taverlin.compress_vw(ts, vs, n_out),
    ref.RDPN: lambda ts, vs, n_out, eps: _taverlin.compress_rdpn(ts, vs, n_out, eps),
}
METHOD_NAME = {ref.RDP: "rdp", ref.VW: "vw", ref.RDPN: "rdpn"}


def assert_stats_identical(actual, expected):
    assert list(actual) == list(expected)
    for key, want in expected.items():
        got = actual[key]
        assert type(got) is type(want), key
        if isinstance(want, float):
            assert ref.bits_of(got) == ref.bits_of(want), (key, got, want)
        else:
            assert got == want, key


def reference_result(ts, vs, method, n_out, epsilon):
    """(stream, stats), or the ValueError message the reference raises."""
    # VW has no epsilon parameter: the module passes 0.0 in its place.
    epsilon = 0.0 if method == ref.VW else epsilon
    try:
        return ref.compress(list(ts), list(vs), method, n_out, epsilon)
    except ValueError as error:
        return str(error)


def assert_module_matches_reference(ts, vs, method, n_out, epsilon):
    """Returns the module's (stream, stats), or None when both raised alike."""
    ts = np.asarray(ts, dtype=np.int64)
    vs = np.asarray(vs, dtype=np.float64)
    expected = reference_result(ts.tolist(), vs.tolist(), method, n_out, epsilon)
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            STATS_FUNCTION[method](ts, vs, n_out, epsilon)
        assert str(info.value) == expected
        return None
    stream, stats = STATS_FUNCTION[method](ts, vs, n_out, epsilon)
    assert stream == expected[0]
    assert_stats_identical(stats, expected[1])
    return stream, stats


# ---------------------------------------------------------------------------
# Strategies: series built to provoke ties and extreme arithmetic.


def cumulative(start, deltas):
    out = [start]
    for d in deltas:
        out.append(out[-1] + d)
    return out


@st.composite
def timestamps(draw, n):
    kind = draw(st.sampled_from(["steps", "epoch", "shared_double", "near_min", "near_max", "spread", "both_ends"]))

    def steps(element=st.integers(1, 1000)):
        return draw(st.lists(element, min_size=n - 1, max_size=n - 1))

    if kind == "steps":
        return cumulative(draw(st.integers(-(10**6), 10**6)), steps())
    if kind == "epoch":
        gaps = st.integers(1, 10**9) | st.integers(1, 9)
        return cumulative(EPOCH + draw(st.integers(0, 10**9)), steps(gaps))
    if kind == "shared_double":
        # Doubles are 1024 apart at 2^62: neighbours often convert to one float.
        return cumulative((1 << 62) + draw(st.integers(-3000, 3000)), steps(st.integers(1, 300)))
    if kind == "near_min":
        return cumulative(I64_MIN + draw(st.integers(0, 100)), steps())
    if kind == "near_max":
        return cumulative(I64_MAX - draw(st.integers(0, 100)), [-d for d in steps()])[::-1]
    if kind == "both_ends" and n >= 2:
        # Spans beyond 2^63 - 1 ns: int64 differences would wrap.
        inner = st.lists(st.integers(I64_MIN + 1, I64_MAX - 1), min_size=n - 2, max_size=n - 2, unique=True)
        return [I64_MIN, *sorted(draw(inner)), I64_MAX]
    return sorted(draw(st.lists(st.integers(I64_MIN, I64_MAX), min_size=n, max_size=n, unique=True)))


EXTREMES = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    DBL_MAX,
    -DBL_MAX,
    DBL_MAX / 2,
    -DBL_MAX / 2,
    1e308,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1e-310,
]


@st.composite
def values(draw, n):
    kind = draw(
        st.sampled_from(
            ["small_ints", "constant", "stretches", "walk", "floats", "bounded", "tiny", "huge", "extremes"]
        )
    )
    if kind == "small_ints":
        return [float(v) for v in draw(st.lists(st.integers(-3, 3), min_size=n, max_size=n))]
    if kind == "constant":
        return [draw(st.floats(allow_nan=False, allow_infinity=False))] * n
    if kind == "stretches":
        # Flat and collinear runs joined end to end: equal areas and distances.
        out = []
        while len(out) < n:
            slope = draw(st.integers(-2, 2))
            level = draw(st.integers(-5, 5))
            out += [float(level + slope * i) for i in range(draw(st.integers(1, 8)))]
        return out[:n]
    if kind == "walk":
        scale = draw(st.sampled_from([1.0, 0.1, 1e-3, 1e6]))
        moves = draw(st.lists(st.integers(-5, 5), min_size=n - 1, max_size=n - 1))
        return [scale * v for v in cumulative(0, moves)]
    if kind == "floats":
        element = st.floats(allow_nan=False, allow_infinity=False)
    elif kind == "bounded":
        element = st.floats(-1e3, 1e3)
    elif kind == "tiny":
        element = st.floats(-1e-305, 1e-305) | st.sampled_from([5e-324, -5e-324, 0.0, -0.0])
    elif kind == "huge":
        # One sign, so the range stays finite while squares and areas overflow.
        sign = draw(st.sampled_from([1.0, -1.0]))
        element = st.floats(1e150, DBL_MAX).map(lambda v: sign * v)
    else:
        element = st.sampled_from(EXTREMES)
    return draw(st.lists(element, min_size=n, max_size=n))


@st.composite
def series(draw, max_n=60):
    n = draw(st.integers(1, max_n))
    return draw(timestamps(n)), draw(values(n))


EPSILONS = (
    st.sampled_from([0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 5e-324, 1e-300, 0.5, 1.0, 3.0]) | st.floats()
)


@st.composite
def compressions(draw, max_n=60):
    ts, vs = draw(series(max_n))
    method = draw(st.sampled_from([ref.RDP, ref.VW, ref.RDPN]))
    n_out = draw(st.integers(0, len(vs) + 1) | st.just(U64_MAX))
    return ts, vs, method, n_out, draw(EPSILONS)


# ---------------------------------------------------------------------------
# Differential tests


# The line through these two points gives 0.0, not 1.0, at fraction 1: the
# measure must hold the last value at the last timestamp.
LAST_VALUE_OFF_ITS_LINE = ([0, 10], [1e16, 1.0], ref.RDP, 0, 0.0)


@settings(max_examples=examples(400), deadline=None)
@given(compressions())
@example(LAST_VALUE_OFF_ITS_LINE)
def test_module_equals_reference(case):
    assert_module_matches_reference(*case)


@st.composite
def invalid_series(draw):
    """Series with one fault planted: the first failing rule must win."""
    ts, vs = draw(series(max_n=12))
    fault = draw(st.sampled_from(["length", "empty", "order", "value", "order_and_value"]))
    if fault == "length":
        vs = [*vs, 0.0] if draw(st.booleans()) else vs[:-1]
    elif fault == "empty":
        ts, vs = [], []
    if fault in ("order", "order_and_value") and len(ts) >= 2:
        i = draw(st.integers(1, len(ts) - 1))
        ts[i] = ts[i - 1] - draw(st.integers(0, 2))
        ts[i] = max(ts[i], I64_MIN)
    if fault in ("value", "order_and_value"):
        i = draw(st.integers(0, len(vs) - 1))
        vs[i] = draw(st.sampled_from([math.nan, math.inf, -math.inf]))
    return ts, vs


@settings(max_examples=examples(150), deadline=None)
@given(invalid_series(), st.sampled_from([ref.RDP, ref.VW, ref.RDPN]))
def test_validation_messages_equal_reference(case, method):
    ts, vs = case
    assert_module_matches_reference(ts, vs, method, 3, 0.5)


def shared_double_steps(n):
    """Every timestamp within one double at 2^62: no stretching happens."""
    return [(1 << 62) + i for i in range(n)]


# Each row is a small input that puts one delicate rule to work.
PINNED = [
    pytest.param([I64_MIN, 0, I64_MAX], [0.0, 1.0, 3.0], id="span-beyond-int64"),
    pytest.param([I64_MIN, -1, 1, I64_MAX], [0.0, 1.0, 0.5, 3.0], id="span-beyond-int64-interior"),
    pytest.param(shared_double_steps(5), [0.0, 3.0, 0.0, 1.0, 0.0], id="timestamps-share-one-double"),
    pytest.param([0, 1, 2], [0.0, 5e-324, 1e-323], id="subnormal-span-scale-overflows"),
    pytest.param([0, 1, 2], [0.0, 1e-320, 0.0], id="subnormal-middle"),
    pytest.param([0, 1, 2, 3], [-DBL_MAX / 2, DBL_MAX / 2, 0.0, DBL_MAX / 2], id="range-near-double-max"),
    pytest.param([0, 1, 2], [-DBL_MAX, 0.0, DBL_MAX], id="range-overflows"),
    pytest.param([0, 1, 2, 3], [0.0, DBL_MAX, 1.0, DBL_MAX], id="rebuild-near-double-max"),
    pytest.param([0, 1, 2, 3, 4, 5, 6], [0.0] * 7, id="flat"),
    pytest.param([0, 1, 2, 3, 4, 5], [3.0, 1.0, 3.0, 3.0, 3.0, 1.0], id="raised-areas"),
    pytest.param([0, 1, 2, 3, 4], [1e300, -1e300, 1e300, -1e300, 1e300], id="areas-overflow"),
    pytest.param([0, 1, 2], [-0.0, 0.0, -0.0], id="signed-zeros"),
]


@pytest.mark.parametrize("ts, vs", PINNED)
@pytest.mark.parametrize("method", [ref.RDP, ref.VW, ref.RDPN], ids=METHOD_NAME.get)
@pytest.mark.parametrize(
    "n_out, epsilon",
    [
        (0, 0.0),
        (2, -1.0),
        (3, math.nan),
        (3, math.inf),
        (4, 5e-324),
        (U64_MAX, 0.5),
    ],
    ids=["n0-eps0", "n2-negative", "n3-nan", "n3-inf", "n4-tiny", "all-half"],
)
def test_pinned_cases_equal_reference(ts, vs, method, n_out, epsilon):
    assert_module_matches_reference(ts, vs, method, n_out, epsilon)


# The bisection runs exactly as written: the full budget of 50 trials, a stop
# at a relative bracket width of 1e-9, and never a start above the target.
@pytest.mark.parametrize(
    "vs, n_out, kept",
    [
        pytest.param([0.0, 0.0, 0.0, 0.0, 1e-14, 8.0, 0.0], 5, [0, 3, 4, 5, 6], id="bump-found-by-the-50th-trial"),
        pytest.param(
            [0.0, 0.0, 2.9999999985, 0.0, 3.0, 0.0, 0.0], 6, [0, 2, 3, 4, 6], id="stops-at-relative-width-1e-9"
        ),
        # Point 5 is kept only by a tolerance the bracket reaches after its
        # width falls below 1e-8: a search stopped there keeps [0, 2, 3, 4, 6].
        pytest.param(
            [0.0, 0.0, 2.99999998, 0.0, 3.0, 0.0, 0.0], 6, [0, 2, 3, 4, 5, 6], id="runs-until-relative-width-1e-9"
        ),
        # A squared distance overflows to infinity, so every tolerance keeps
        # point 1 and every trial is rejected: the search ends on the two ends.
        pytest.param([0.0, 1.5e154, 0.0, 0.0], 2, [0, 3], id="infinite-distance-ends-on-the-two-ends"),
    ],
)
def test_rdpn_search_budget_and_stop_rule(vs, n_out, kept):
    ts = np.arange(len(vs), dtype=np.int64)
    stream, _ = assert_module_matches_reference(ts, vs, ref.RDPN, n_out, 0.0)
    assert _taverlin.decompress(stream)[0].tolist() == kept


def larger_series(seed, n):
    rng = np.random.default_rng(seed)
    ts = EPOCH + np.cumsum(rng.integers(1, 5000, n))
    walk = np.cumsum(rng.integers(-3, 4, n)).astype(np.float64)
    if seed % 2:
        # Mostly flat with integer steps: equal areas and distances abound.
        walk = np.round(walk / 4.0)
    return ts, walk


@pytest.mark.parametrize("seed, n", [(1, 400), (2, 1500), (3, 3000)], ids=lambda v: str(v))
@pytest.mark.parametrize(
    "method, n_out, epsilon",
    [
        (ref.RDP, 0, 0.0),
        (ref.RDP, 0, 2.5),
        (ref.VW, 3, 0.0),
        (ref.VW, 100, 0.0),
        (ref.RDPN, 40, 0.0),
    ],
    ids=["rdp-0", "rdp-2.5", "vw-3", "vw-100", "rdpn-40"],
)
def test_larger_series_equal_reference(seed, n, method, n_out, epsilon):
    ts, vs = larger_series(seed, n)
    assert_module_matches_reference(ts, vs, method, n_out, epsilon)


# ---------------------------------------------------------------------------
# Invariants of every compression


@settings(max_examples=examples(250), deadline=None)
@given(compressions())
@example(LAST_VALUE_OFF_ITS_LINE)
def test_compression_invariants(case):
    ts, vs, method, n_out, epsilon = case
    ts = np.asarray(ts, dtype=np.int64)
    vs = np.asarray(vs, dtype=np.float64)
    n = len(ts)
    try:
        stream, stats = STATS_FUNCTION[method](ts, vs, n_out, epsilon)
    except ValueError as error:
        assert str(error) == "taverlin: value range too large"
        return
    assert PLAIN_FUNCTION[method](ts, vs, n_out, epsilon) == stream

    decoded_ts, decoded_vs = _taverlin.decompress(stream)
    k = stats["n_kept"]
    # The retained timestamps come back exactly: an ascending subset that
    # holds both ends.
    kept = decoded_ts.tolist()
    assert len(kept) == k
    assert kept[0] == ts[0] and kept[-1] == ts[-1]
    # Python ints: numpy differences would wrap for spans beyond 2^63.
    assert all(a < b for a, b in zip(kept, kept[1:]))
    assert set(kept) <= set(ts.tolist())

    max_error = ref.max_reconstruction_error(ts, vs, decoded_ts, decoded_vs)
    assert ref.bits_of(stats["max_error"]) == ref.bits_of(max_error)

    target = max(n_out, 2)
    if method == ref.VW:
        assert k == (target if target < n else n)
    elif method == ref.RDPN:
        assert k <= target or k == n


def test_reference_interpolation_equals_module():
    """The oracle's own interpolation agrees with the module where spans exceed int64."""
    ts = [I64_MIN, -5, 7, I64_MAX]
    vs = [1.0, -2.0, 4.0, 0.5]
    for t in [I64_MIN, I64_MIN + 1, -6, 0, 6, 8, 1 << 62, I64_MAX - 1, I64_MAX]:
        got = _taverlin.interpolate(np.array(ts, dtype=np.int64), np.array(vs), t)
        assert ref.bits_of(got) == ref.bits_of(ref.interpolate(ts, vs, t))
