"""taverlin.compress with the module's codec ("tvln"), to an error bound or a point count, and reconstruct."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import example, given, settings, strategies as st

import _taverlin
import taverlin
from budget import examples
from reference import farthest, interpolate, max_reconstruction_error, rdp_time_axis, time_scale_of
from streams import I64_MAX, I64_MIN, header, stream as build_stream, varint, zigzag

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from demo import sensor_series


def compress(*args, **kwargs):
    # The series here count nanoseconds, those in early 1970 too.
    return taverlin.compress(*args, codec="tvln", **{"unit": "ns", **kwargs})


STATS_KEYS = ["n_input", "n_kept", "bytes_raw", "bytes_compressed", "ratio", "max_error", "quant_bits"]


def module_call(ts, vs, stats):
    """The module's call with the parameter the search reports."""
    if stats["method"] == "vw":
        return _taverlin.compress_vw_stats(ts, vs, stats["n_out"])
    if stats["method"] == "rdpn":
        return _taverlin.compress_rdpn_stats(ts, vs, stats["n_out"], 0.0)
    return _taverlin.compress_rdp_stats(ts, vs, stats["epsilon"])


def check_found(ts, vs, bound, method):
    """The search's promise: the module's bytes and statistics for the
    parameter found, and an error within the bound."""
    stream, stats = compress(ts, vs, max_error=bound, method=method)
    expected_stream, expected_stats = module_call(ts, vs, stats)
    assert stream == expected_stream
    assert [stats[key] for key in STATS_KEYS] == [expected_stats[key] for key in STATS_KEYS]
    assert list(stats)[:7] == STATS_KEYS
    assert stats["max_error"] <= bound
    if method != "auto":
        assert stats["method"] == method
    return stream, stats


def random_walk(n, seed=0, step=10**9):
    rng = np.random.default_rng(seed)
    ts = 1_700_000_000 * 10**9 + np.cumsum(rng.integers(1, 2 * step, n))
    return ts.astype(np.int64), np.cumsum(rng.normal(size=n))


@pytest.mark.parametrize("method", ["vw", "rdpn", "rdp", "auto"])
@pytest.mark.parametrize("fraction", [0.05, 0.01, 0.001])
def test_random_walk_meets_the_bound_with_the_modules_bytes(method, fraction):
    ts, vs = random_walk(20_000, seed=3)
    check_found(ts, vs, fraction * np.ptp(vs), method)


@pytest.mark.parametrize("method", ["vw", "rdpn", "rdp"])
def test_room_sensor_within_a_tenth_of_a_degree(method):
    ts, vs = sensor_series()
    check_found(ts, vs, 0.1, method)


@st.composite
def series_and_bound(draw):
    n = draw(st.integers(1, 40))
    gaps = draw(st.lists(st.integers(1, 10**12), min_size=n - 1, max_size=n - 1))
    start = draw(st.integers(-(2**62), 2**62))
    ts = np.cumsum([start, *gaps]).astype(np.int64)
    element = st.one_of(st.floats(-1e6, 1e6, allow_nan=False), st.integers(-3, 3).map(float), st.just(0.0))
    vs = np.array(draw(st.lists(element, min_size=n, max_size=n)))
    span = float(np.ptp(vs))
    fraction = draw(st.sampled_from([1e-9, 1e-4, 0.01, 0.2, 1.0]))
    # A span of a few subnormals would make the product 0, which is no bound.
    bound = fraction * span if fraction * span > 0 else fraction
    return ts, vs, bound


@settings(max_examples=examples(300))
@given(series_and_bound(), st.sampled_from(["vw", "rdpn", "rdp", "auto"]))
@example((np.array([0, 1, 2, 3, 4]), np.array([0.0, 1.0, 0.0, 1.0, 0.0]), 0.3), "rdp")
@example((np.array([5]), np.array([2.5]), 1e-12), "vw")
@example((np.array([0, 1, 2]), np.array([0.0, 0.0, 5e-324]), 1e-9), "rdp")
def test_bound_held_or_refused_with_the_floor(case, method):
    ts, vs, bound = case
    try:
        stream, stats = check_found(ts, vs, bound, method)
    except ValueError as error:
        # Refused only when the finest stream misses it: the message names
        # that stream's error, which the module's call confirms.
        floor = float(str(error).rsplit(" ", 1)[1])
        assert floor > bound
        finest = {"vw": len(ts), "rdpn": len(ts)}
        if method in finest:
            call = module_call(ts, vs, {"method": method, "n_out": max(2, finest[method])})
            assert call[1]["max_error"] == floor
        return
    kept_ts, kept_vs = _taverlin.decompress(stream)
    assert stats["max_error"] == max_reconstruction_error(ts.tolist(), vs.tolist(), kept_ts, kept_vs)


def split_reaches(ts, vs):
    """Each split point's reach: its distance from its segment's chord, capped
    by its parent's reach, so that a tolerance keeps exactly the points whose
    reach exceeds it."""
    values = [float(v) for v in vs]
    plane = rdp_time_axis([int(t) for t in ts], time_scale_of(max(values) - min(values)))
    reaches = {}
    stack = [(0, len(values) - 1, math.inf)]
    while stack:
        first, last, parent = stack.pop()
        if first + 1 >= last:
            continue
        distance, split = farthest(plane, values, first, last)
        reaches[split] = min(distance, parent)
        stack += [(first, split, reaches[split]), (split, last, reaches[split])]
    return reaches


@st.composite
def stepped_series(draw):
    """Noise on a few level steps: long stretches that one segment's error
    keeps failing, the case where the search skips counts without probing."""
    n = draw(st.integers(3, 150))
    rng = np.random.default_rng(draw(st.integers(0, 2**32)))
    ts = 10**9 * np.cumsum(rng.integers(1, 4, n)).astype(np.int64)
    steps = np.repeat(rng.normal(0, 10, draw(st.integers(1, 6))), n)[:: draw(st.integers(1, 6))][:n]
    noise = draw(st.sampled_from([0.0, 0.01, 1.0]))
    return ts, np.resize(steps, n) + rng.normal(0, noise, n)


@settings(max_examples=examples(300))
@given(stepped_series(), st.sampled_from([0.3, 0.1, 0.02, 0.005]))
def test_rdp_search_drops_no_split_it_could_drop(case, fraction):
    """Below 512 points the tolerance search narrows down to neighbouring kept
    sets: the next smaller one, without the kept splits of the lowest reach,
    misses the bound, whether probed or known to fail from a segment it
    leaves in place."""
    ts, vs = case
    bound = fraction * float(np.ptp(vs)) or 1.0
    stream, stats = check_found(ts, vs, bound, "rdp")
    kept = set(_taverlin.decompress(stream)[0].tolist())
    kept_reaches = [reach for i, reach in split_reaches(ts, vs).items() if int(ts[i]) in kept]
    if kept_reaches:
        smaller = _taverlin.compress_rdp_stats(ts, vs, min(kept_reaches))[1]
        assert smaller["n_kept"] < stats["n_kept"]
        assert smaller["max_error"] > bound


def test_auto_keeps_the_smallest_of_the_three():
    ts, vs = random_walk(5_000, seed=11)
    bound = 0.02 * np.ptp(vs)
    sizes = {m: len(compress(ts, vs, max_error=bound, method=m)[0]) for m in ("vw", "rdpn", "rdp")}
    stream, stats = compress(ts, vs, max_error=bound)
    assert len(stream) == min(sizes.values())
    assert sizes[stats["method"]] == len(stream)


@pytest.mark.parametrize(
    ("method", "call"),
    [
        ("vw", lambda ts, vs, n: _taverlin.compress_vw_stats(ts, vs, n)),
        ("rdpn", lambda ts, vs, n: _taverlin.compress_rdpn_stats(ts, vs, n, 0.0)),
    ],
)
def test_points_gives_the_modules_call(method, call):
    ts, vs = random_walk(2_000, seed=5)
    stream, stats = compress(ts, vs, points=np.int64(150), method=method)
    expected_stream, expected_stats = call(ts, vs, 150)
    assert stream == expected_stream
    assert stats == {**expected_stats, "method": method, "codec": "tvln", "n_out": 150}


def test_points_auto_takes_the_smaller_stream():
    ts, vs = random_walk(2_000, seed=6)
    stream, _ = compress(ts, vs, points=100)
    both = [compress(ts, vs, points=100, method=m)[0] for m in ("vw", "rdpn")]
    assert stream == min(both, key=len)


def test_timestamps_of_any_unit_compress_as_their_nanoseconds():
    _, vs = random_walk(500, seed=2)
    seconds = np.arange(1_700_000_000, 1_700_000_500).astype("datetime64[s]")
    expected = compress(seconds.astype(np.int64) * 10**9, vs, max_error=0.5)
    assert compress(seconds, vs, max_error=0.5) == expected
    assert compress(seconds.astype("datetime64[us]"), vs, max_error=0.5) == expected


@pytest.mark.parametrize(
    ("timestamps", "nanoseconds"),
    [
        (np.array(["1970-01-02"], "datetime64[D]"), [86_400 * 10**9]),
        (np.array(["2024-03"], "datetime64[M]"), [np.datetime64("2024-03-01", "ns").astype(np.int64)]),
        (np.array(["1969"], "datetime64[Y]"), [-365 * 86_400 * 10**9]),
        (np.array([3], "datetime64[2h]"), [6 * 3_600 * 10**9]),
        (np.array([-2000, 3000], "datetime64[ps]"), [-2, 3]),
        (np.array([2**63 - 1], "datetime64[ns]"), [2**63 - 1]),
        (np.array([7, 9], np.uint16), [7, 9]),
        ([1, 2, 3], [1, 2, 3]),
    ],
)
def test_timestamps_convert_exactly(timestamps, nanoseconds):
    from taverlin._time import to_nanoseconds

    assert to_nanoseconds(timestamps).tolist() == nanoseconds


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({}, ValueError, "exactly one of max_error and points"),
        ({"max_error": 1.0, "points": 5}, ValueError, "exactly one of max_error and points"),
        ({"max_error": 0.0}, ValueError, "max_error must be finite and above 0"),
        ({"max_error": -1.0}, ValueError, "max_error must be finite and above 0"),
        ({"max_error": float("nan")}, ValueError, "max_error must be finite and above 0"),
        ({"max_error": float("inf")}, ValueError, "max_error must be finite and above 0"),
        ({"max_error": "0.1"}, TypeError, "max_error must be a real number"),
        ({"max_error": True}, TypeError, "max_error must be a real number"),
        ({"max_error": 0.1, "method": "lttb"}, ValueError, "method must be one of 'auto', 'vw', 'rdpn', 'rdp'"),
        ({"points": 10, "method": "rdp"}, ValueError, 'use "rdpn" for points'),
        ({"points": 1}, ValueError, "points must be at least 2"),
        ({"points": 10.0}, TypeError, "points must be an integer"),
    ],
)
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        compress([0, 1, 2], [0.0, 1.0, 0.0], **kwargs)


@pytest.mark.parametrize(
    ("timestamps", "values", "error", "message"),
    [
        ([0.0, 1.0], [1.0, 2.0], TypeError, "timestamps holds float64, not times: round them .* give unit="),
        (["a", "b"], [1.0, 2.0], TypeError, "timestamps holds <U1, not times: parse the text first"),
        ([[0, 1]], [1.0, 2.0], ValueError, "timestamps must be one-dimensional"),
        ([0, 1], ["x", "y"], TypeError, "values must be real numbers"),
        (np.array(["2000", "NaT"], "datetime64[s]"), [1.0, 2.0], ValueError, "missing time \\(NaT\\) at position 1"),
        (np.array([0, 300 * 365], "datetime64[D]"), [1.0, 2.0], ValueError, "position 1 is outside the int64"),
        (np.array([0, 2**63], np.uint64), [1.0, 2.0], ValueError, "position 1 is outside the int64"),
        (np.array([1, 1500], "datetime64[ps]"), [1.0, 2.0], ValueError, "not a whole number of nanoseconds"),
        ([0, 0], [1.0, 2.0], ValueError, "repeated timestamp .* at index 1 .*compress_series.*duplicates="),
        ([0, 2, 1], [1.0, 2.0, 3.0], ValueError, "not in increasing order at index 2 .*compress_series, which sorts"),
        ([0, 1], [1.0, float("nan")], ValueError, "taverlin: non-finite value at index 1"),
        ([], [], ValueError, "taverlin: empty input"),
    ],
)
def test_bad_series(timestamps, values, error, message):
    with pytest.raises(error, match=message):
        compress(timestamps, values, max_error=0.1)


def test_the_callers_arrays_are_left_alone():
    ts, vs = random_walk(300, seed=9)
    ts_before, vs_before = ts.copy(), vs.copy()
    compress(ts, vs, max_error=0.3)
    taverlin.reconstruct(_taverlin.compress_vw(ts, vs, 30), ts[::-1])
    assert np.array_equal(ts, ts_before) and np.array_equal(vs, vs_before)


def test_unreachable_bound_names_the_floor():
    ts, vs = random_walk(200, seed=4)
    with pytest.raises(ValueError, match=r"below what the format reaches on this series: .* errs by "):
        compress(ts, vs, max_error=1e-300)


@pytest.mark.parametrize("order", ["ascending", "shuffled", "descending"])
def test_reconstruct_is_interpolate_bit_for_bit(order):
    ts, vs = random_walk(3_000, seed=8)
    stream = _taverlin.compress_vw(ts, vs, 200)
    kept_ts, kept_vs = _taverlin.decompress(stream)
    rng = np.random.default_rng(1)
    queries = np.concatenate(
        [ts, kept_ts, rng.integers(ts[0] - 10**12, ts[-1] + 10**12, 2_000), [I64_MIN, I64_MAX, ts[0], ts[-1]]]
    ).astype(np.int64)
    if order == "shuffled":
        rng.shuffle(queries)
    elif order == "descending":
        queries = np.sort(queries)[::-1]
    got = taverlin.reconstruct(stream, queries, unit="ns")
    expected = [interpolate(kept_ts.tolist(), kept_vs.tolist(), int(t)) for t in queries]
    assert got.dtype == np.float64
    assert got.view(np.int64).tolist() == np.array(expected).view(np.int64).tolist()


GAPS = st.one_of(st.just(0), st.integers(1, 10), st.integers(1, 2**40), st.integers(2**50, 2**62))


@settings(max_examples=examples(300))
@given(
    start=st.one_of(st.just(I64_MIN), st.integers(I64_MIN, 10**18)),
    gaps=st.lists(GAPS, min_size=1, max_size=80),
    seed=st.integers(0, 2**32 - 1),
    few=st.booleans(),
)
def test_reconstruct_out_of_order_is_interpolate_bit_for_bit(start, gaps, seed, few):
    # Kept timestamps in bursts, repeats and gaps of up to 2^62 ns, which
    # crowd the points of a series into few of the equal spans that queries
    # out of order look their bracket up in; and few queries against many
    # points, which bisect instead.
    kept = np.cumsum([start, *gaps], dtype=object).tolist()
    if kept[-1] > I64_MAX:
        kept = [t - (kept[-1] - I64_MAX) for t in kept]
    rng = np.random.default_rng(seed)
    data = build_stream(rng.integers(0, 256, len(kept)).tolist(), kept)
    kept_ts, kept_vs = _taverlin.decompress(data)
    near = [min(max(t + d, I64_MIN), I64_MAX) for t in kept for d in (-1, 0, 1)]
    drawn = [int(x) for x in rng.integers(I64_MIN, I64_MAX, 2 * len(kept), endpoint=True)]
    queries = np.array(near + drawn + [I64_MIN, I64_MAX], dtype=np.int64)
    rng.shuffle(queries)
    if few:
        queries = queries[: max(1, len(kept) // 9)]
    got = taverlin.reconstruct(data, queries, unit="ns")
    expected = [_taverlin.interpolate(kept_ts, kept_vs, int(t)) for t in queries]
    assert got.view(np.int64).tolist() == np.array(expected).view(np.int64).tolist()


def test_reconstruct_on_timestamps_that_go_back():
    # A stream whose deltas wrap decodes to timestamps that are not ascending;
    # each query still gets what interpolate gives on them.
    codes = varint(0) + varint(zigzag(255)) + varint(zigzag(-155))
    stream = header(8, 0.0, 255.0, 3) + codes + varint(10) + varint(2**64 - 1) + varint(5)
    kept_ts, kept_vs = _taverlin.decompress(stream)
    assert kept_ts.tolist() == [10, 9, 14]
    queries = np.arange(5, 20, dtype=np.int64)
    expected = [_taverlin.interpolate(kept_ts, kept_vs, int(t)) for t in queries]
    assert taverlin.reconstruct(stream, queries, unit="ns").tolist() == expected


@pytest.mark.parametrize(
    ("stream", "message"),
    [(b"TVLN", "taverlin: corrupt stream \\(too short\\)"), (b"XXXX" + bytes(40), "bad magic")],
)
def test_reconstruct_refuses_damaged_streams(stream, message):
    with pytest.raises(RuntimeError, match=message):
        taverlin.reconstruct(stream, [0])
