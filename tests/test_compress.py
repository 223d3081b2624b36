import numpy as np
import pytest
from hypothesis import event, example, given, settings, strategies as st

import _taverlin
from budget import examples
from reference import max_reconstruction_error, validation_error
from streams import I64_MAX, I64_MIN, U64_MAX, bits, stream as build_stream

NAN = float("nan")
INF = float("inf")
MAX = float(np.finfo(np.float64).max)
SECOND = 10**9

STATS_KEYS = ["n_input", "n_kept", "bytes_raw", "bytes_compressed", "ratio", "max_error", "quant_bits"]


def kept(stream):
    return _taverlin.decompress(stream)[0].tolist()


def kept_indices(timestamps, stream):
    return [timestamps.index(t) for t in kept(stream)]


def rdp(ts, vs, epsilon):
    return kept_indices(ts, _taverlin.compress_rdp(ts, vs, epsilon))


def vw(ts, vs, n_out):
    return kept_indices(ts, _taverlin.compress_vw(ts, vs, n_out))


def rdpn(ts, vs, n_out, epsilon=0.0):
    return kept_indices(ts, _taverlin.compress_rdpn(ts, vs, n_out, epsilon))


def test_worked_example_stream_bytes():
    stream = _taverlin.compress_rdp([0, 1000, 2000], [1.0, 2.0, 3.0], 0.5)
    assert stream == bytes.fromhex("54564c4e 01000300 000000000000f03f 0000000000000040 02000000 03000000 000e00d00f")


@pytest.mark.parametrize(
    "step", [127, 128, 2**14 - 1, 2**14, 2**49 - 1, 2**56 - 1, 2**56, 2**63 - 1], ids=lambda step: f"step-{step:#x}"
)
def test_encoder_writes_shortest_varints(step):
    """Each side of a 7-bit group boundary, the last one the word-wide writer
    handles (2^56 - 1) and the first it leaves to the bytewise one."""
    timestamps = [-step, 0, step]
    data = _taverlin.compress_rdp(timestamps, [2.0, 2.0, 2.0], -1.0)
    assert data == build_stream([0, 0, 0], timestamps, quant_bits=1, value_min=2.0, value_range=0.0)


@pytest.mark.parametrize(
    "values, expected",
    [
        (
            [1.0, 2.0, 3.0],
            dict(n_input=3, n_kept=2, bytes_raw=48, bytes_compressed=37, ratio=48 / 37, max_error=0.0, quant_bits=3),
        ),
        (
            [1.0, 2.2, 3.0],
            dict(
                n_input=3, n_kept=2, bytes_raw=48, bytes_compressed=37, ratio=48 / 37, max_error=2.2 - 2.0, quant_bits=3
            ),
        ),
    ],
    ids=["on-the-line", "dropped-off-the-line"],
)
def test_rdp_statistics(values, expected):
    stream, stats = _taverlin.compress_rdp_stats([0, 1000, 2000], values, 0.5)
    assert list(stats) == STATS_KEYS
    assert stats == expected
    assert bits(stats["max_error"]) == bits(expected["max_error"])
    assert [type(stats[key]) for key in STATS_KEYS] == [int, int, int, int, float, float, int]
    assert stream == _taverlin.compress_rdp([0, 1000, 2000], values, 0.5)


@pytest.mark.parametrize(
    "compress",
    [
        lambda ts, vs: _taverlin.compress_rdp_stats(ts, vs, 0.1),
        lambda ts, vs: _taverlin.compress_vw_stats(ts, vs, 2),
        lambda ts, vs: _taverlin.compress_rdpn_stats(ts, vs, 2, 0.0),
    ],
    ids=["rdp", "vw", "rdpn"],
)
@pytest.mark.parametrize("ts, vs", [([7], [-2.5]), ([1, 2, 3, 4], [0.3] * 4)], ids=["single", "constant"])
def test_single_point_and_constant_series_are_exact(compress, ts, vs):
    stream, stats = compress(ts, vs)
    assert stats["quant_bits"] == 1 and stats["max_error"] == 0.0
    assert stats["ratio"] < 1.0 if len(ts) == 1 else True
    decoded_ts, decoded_vs = _taverlin.decompress(stream)
    assert set(decoded_vs.tolist()) == {vs[0]}
    assert decoded_ts[0] == ts[0] and decoded_ts[-1] == ts[-1]


def test_two_stats_calls_return_distinct_objects():
    first = _taverlin.compress_vw_stats([0, 1, 2], [0.0, 1.0, 0.0], 2)
    second = _taverlin.compress_vw_stats([0, 1, 2], [0.0, 1.0, 0.0], 2)
    assert first == second and first is not second and first[1] is not second[1]
    assert type(first) is tuple and len(first) == 2


# Each series below has a value range of at least 1, so the plane is stretched
# to exactly that range, as in the cases it mirrors.
@pytest.mark.parametrize(
    "ts, vs, epsilon, expected",
    [
        ([0, 1, 2, 3], [0.0, 1.0, 2.0, 3.0], 0.0, [0, 3]),  # collinear: nothing strictly farther than 0
        ([0, SECOND, 2 * SECOND], [0.0, 5.0, 0.0], 4.9, [0, 1, 2]),  # distance exactly 5
        ([0, SECOND, 2 * SECOND], [0.0, 5.0, 0.0], 5.0, [0, 2]),
        # Measured to the closed segment: the middle point projects beyond its end.
        ([0, 1, 2], [0.0, 100.0, 10.0], 50.0, [0, 1, 2]),
        # All three timestamps convert to one double: distances on values alone.
        ([2**62, 2**62 + 1, 2**62 + 2], [0.0, 3.0, 0.0], 2.9, [0, 1, 2]),
        ([2**62, 2**62 + 1, 2**62 + 2], [0.0, 3.0, 0.0], 3.0, [0, 2]),
        ([0, 1, 2, 3, 4], [0.0, 0.0, 0.0, 0.0, 0.0], -1e-300, [0, 1, 2, 3, 4]),
        ([0, 1, 2, 3, 4], [0.0, 1.0, 0.0, 1.0, 0.0], -INF, [0, 1, 2, 3, 4]),
        ([0, 1, 2, 3, 4], [0.0, 9.0, 0.0, 9.0, 0.0], NAN, [0, 4]),
        ([0, 1, 2, 3, 4], [0.0, 9.0, 0.0, 9.0, 0.0], INF, [0, 4]),
        ([0, 1], [0.0, 9.0], INF, [0, 1]),
    ],
    ids=[
        "collinear",
        "exact-distance-kept",
        "exact-distance-dropped",
        "segment-not-line",
        "same-double-kept",
        "same-double-dropped",
        "negative-keeps-all",
        "minus-inf-keeps-all",
        "nan-keeps-ends",
        "inf-keeps-ends",
        "two-points",
    ],
)
def test_rdp_keeps(ts, vs, epsilon, expected):
    assert rdp(ts, vs, epsilon) == expected


@pytest.mark.parametrize(
    "ts, vs, n_out, expected",
    [
        ([0, 10, 20, 30, 40], [0.0, 5.0, 0.0, 2.0, 0.0], 4, [0, 1, 2, 4]),
        # Equal areas: the heap discipline alone decides.
        ([0, 1, 2, 3, 4], [0.0, 1.0, 2.0, 3.0, 4.0], 3, [0, 2, 4]),
        (list(range(7)), [0.0] * 7, 4, [0, 2, 4, 6]),
        # Removes 3, then 1, then 4: areas raised to the largest removed so far.
        (list(range(6)), [7.5, 2.5, 7.5, 7.5, 7.5, 2.5], 3, [0, 2, 5]),
        ([0, 1, 2], [0.0, 5.0, 1.0], 0, [0, 2]),
        ([0, 1, 2], [0.0, 5.0, 1.0], 1, [0, 2]),
        ([0, 1, 2], [0.0, 5.0, 1.0], 3, [0, 1, 2]),
        ([0, 1, 2], [0.0, 5.0, 1.0], 2**64 - 1, [0, 1, 2]),
        # The last point is never a candidate, whatever its area.
        ([0, 1, 2, 3], [0.0, 2.0, 0.0, 0.0], 2, [0, 3]),
    ],
    ids=[
        "areas",
        "collinear-ties",
        "flat-ties",
        "raised-areas",
        "n_out-0",
        "n_out-1",
        "n_out-n",
        "n_out-max",
        "last-point-stays",
    ],
)
def test_vw_keeps(ts, vs, n_out, expected):
    assert vw(ts, vs, n_out) == expected


ZIGZAG = ([0, 1, 2, 3, 4], [0.0, 1.0, 0.0, 1.0, 0.0])
PEAKS = ([0, 10, 20, 30, 40, 50, 60], [0.0, 2.0, 5.0, 1.0, 8.0, 3.0, 4.0])


@pytest.mark.parametrize(
    "series, n_out, expected",
    [
        (ZIGZAG, 0, [0, 4]),
        (ZIGZAG, 1, [0, 4]),
        (ZIGZAG, 2, [0, 4]),
        # The count jumps from 3 straight to 5.
        (ZIGZAG, 3, [0, 1, 4]),
        (ZIGZAG, 4, [0, 1, 4]),
        (ZIGZAG, 5, [0, 1, 2, 3, 4]),
        (PEAKS, 3, [0, 4, 6]),
        (PEAKS, 4, [0, 4, 6]),
        (PEAKS, 5, [0, 2, 3, 4, 6]),
        (PEAKS, 6, [0, 2, 3, 4, 5, 6]),
    ],
    ids=lambda x: None if isinstance(x, (tuple, list)) else str(x),
)
def test_rdpn_keeps(series, n_out, expected):
    assert rdpn(*series, n_out) == expected


def test_rdpn_epsilon_only_sets_the_fallback_tolerance():
    ts, vs = ZIGZAG
    streams = [_taverlin.compress_rdpn(ts, vs, 5, epsilon) for epsilon in (0.25, 1e-6, 0.0, -1.0)]
    assert len({tuple(kept(s)) for s in streams}) == 1
    bits_used = [_taverlin.compress_rdpn_stats(ts, vs, 5, e)[1]["quant_bits"] for e in (0.25, 1e-6, 0.0)]
    # 0.25 and 1e-6 are used as given; 0.0 falls back to time_scale / 1e6.
    assert bits_used == [3, 20, 20]


def test_vw_fallback_tolerance_when_every_dropped_point_is_on_its_line():
    stream, stats = _taverlin.compress_vw_stats([0, 1, 2], [0.0, 1.0, 2.0], 2)
    assert stats["quant_bits"] == 20 and stats["max_error"] == 0.0
    assert kept(stream) == [0, 2]


def test_vw_quantises_with_the_largest_deviation_of_a_dropped_point():
    # The middle point lies 4.0 off its line: ratio 10 / 4 rounds up to 3, so 2 bits.
    stats = _taverlin.compress_vw_stats([0, 1, 2], [0.0, 9.0, 10.0], 2)[1]
    assert stats["quant_bits"] == 2


@pytest.mark.parametrize(
    "values, tolerance, quant_bits",
    [
        ([1.0, 3.0], 0.5, 3),
        ([0.0, 3.0], 1.0, 2),  # log2(4) is exact
        ([0.0, 8.0], 1.0, 4),
        ([0.0, 1e-3], 1.0, 1),
        ([0.0, 1e9], 1e-9, 32),  # capped
        ([0.0, 2.0], INF, 1),
        # A ratio between -1 and 0 still gives a count.
        ([0.0, 1e-3], -1.0, 1),
        ([0.0, 2.0], -INF, 1),
        # No finite count: the finest grid the stream holds.
        ([0.0, 2.0], 0.0, 32),
        ([0.0, 2.0], NAN, 32),
        ([0.0, 2.0], -1.0, 32),
        ([0.0, 1e300], 1e-300, 32),
    ],
    ids=[
        "1-3-by-half",
        "span-3",
        "span-8",
        "below-tolerance",
        "capped",
        "inf",
        "small-negative",
        "minus-inf",
        "zero",
        "nan",
        "negative",
        "ratio-overflows",
    ],
)
def test_quant_bits(values, tolerance, quant_bits):
    # Two points are always both kept, so the tolerance only sets the grid.
    assert _taverlin.compress_rdp_stats([0, 1], values, tolerance)[1]["quant_bits"] == quant_bits


@pytest.mark.parametrize(
    "values, epsilon, expected",
    [
        # quant_scale 3.5: 2.0 sits at 3.5 steps and takes code 4.
        ([1.0, 2.0, 3.0], 0.5, [1.0, 4 / 3.5 + 1.0, 3.0]),
        # 3 bits over a span of 7: quant_scale is exactly 1, so 2.5 sits at
        # 2.5 steps and takes code 3, where rounding half to even gives 2.
        ([0.0, 2.5, 7.0], 1.0, [0.0, 3.0, 7.0]),
    ],
    ids=["3.5-steps", "2.5-steps"],
)
def test_grid_rounds_halfway_away_from_zero(values, epsilon, expected):
    stream = _taverlin.compress_rdp([0, 1, 10], values, epsilon)
    values = _taverlin.decompress(stream)[1]
    assert bits(values).tolist() == bits(expected).tolist()


@pytest.mark.parametrize(
    "ts, vs, message",
    [
        ([], [1.0], "timestamps and values have different lengths"),
        ([1, 2], [1.0], "timestamps and values have different lengths"),
        ([], [], "empty input"),
        ([5, 5], [0.0, 0.0], "timestamps not strictly increasing at index 1"),
        ([1, 3, 2], [0.0, 0.0, 0.0], "timestamps not strictly increasing at index 2"),
        ([1, 3, 2], [0.0, NAN, 0.0], "timestamps not strictly increasing at index 2"),
        ([0, 1, 2, 2, 1], [0.0] * 5, "timestamps not strictly increasing at index 3"),
        ([1, 2], [1.0, INF], "non-finite value at index 1"),
        ([1], [NAN], "non-finite value at index 0"),
        (list(range(12)), [0.0] * 11 + [-INF], "non-finite value at index 11"),
        ([0, 1], [-MAX, MAX], "value range too large"),
    ],
    ids=[
        "lengths-before-empty",
        "lengths",
        "empty",
        "equal",
        "decreasing",
        "timestamps-before-values",
        "first-fault-only",
        "inf",
        "nan",
        "index-11",
        "range-overflows",
    ],
)
def test_validation_messages(ts, vs, message):
    calls = [
        lambda: _taverlin.compress_rdp(ts, vs, 1.0),
        lambda: _taverlin.compress_vw_stats(ts, vs, 2),
        lambda: _taverlin.compress_rdpn(ts, vs, 2, 1.0),
    ]
    for call in calls:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == "taverlin: " + message


def test_range_that_rebuilds_to_infinity_is_rejected():
    # A finite range just below the largest double, on a one-step grid: the
    # rebuilt top value would overflow.
    with pytest.raises(ValueError, match=r"^taverlin: value range too large$"):
        _taverlin.compress_rdp([0, 1], [-MAX / 2, MAX / 2], INF)


def test_subnormal_span_writes_code_zero_and_reports_the_true_error():
    stream, stats = _taverlin.compress_rdp_stats([0, 1], [0.0, 1e-310], 0.0)
    assert _taverlin.decompress(stream)[1].tolist() == [0.0, 0.0]
    assert stats["max_error"] == 1e-310


def test_spans_beyond_the_signed_range():
    ts = [-5 * 10**18, 0, 5 * 10**18]
    stream, stats = _taverlin.compress_vw_stats(ts, [0.0, 1.0, 2.0], 2)
    assert stats["max_error"] == 0.0 and stats["quant_bits"] == 20
    assert kept(stream) == [ts[0], ts[2]]
    stream, stats = _taverlin.compress_rdpn_stats(ts, [0.0, 3.0, 2.0], 2, 0.0)
    assert kept(stream) == [ts[0], ts[2]]
    # Half-way in time, the line through 0 and 2 gives 1.0, so 3.0 is 2.0 off.
    assert stats["max_error"] == 2.0


def test_keyword_calls_and_binding_errors():
    ts, vs = PEAKS
    positional = _taverlin.compress_rdpn(ts, vs, 3, 0.5)
    assert _taverlin.compress_rdpn(values=vs, timestamps=ts, epsilon=0.5, n_out=3) == positional
    for call in (
        lambda: _taverlin.compress_rdpn(ts, vs, 3),
        lambda: _taverlin.compress_rdp(ts, vs),
        lambda: _taverlin.compress_vw(ts, vs, n_out=3, epsilon=0.5),
        lambda: _taverlin.compress_rdp(ts, vs, 0.5, 1),
    ):
        with pytest.raises(TypeError):
            call()


# Hostile input: every call either returns what the format and the
# statistics promise or raises a documented error, whatever it is handed.


def decoded(stream):
    timestamps, values = _taverlin.decompress(stream)
    return timestamps.tolist(), values


def recomputed_max_error(timestamps, values, stream):
    """max_error of the decoded series, computed in plain Python."""
    return max_reconstruction_error(timestamps, values, *_taverlin.decompress(stream))


# Faults found by fuzzing, each with the fewest points that show it.


@pytest.fixture
def rdpn_overflowing_distance():
    """Timestamps that share one double, so distances are on values alone,
    and a value whose squared distance overflows to +inf."""
    return [2**62 + i for i in range(4)], [0.0, 1e300, 0.0, 0.0]


def test_rdpn_keeps_no_more_than_its_target_when_a_distance_overflows(rdpn_overflowing_distance):
    timestamps, values = rdpn_overflowing_distance
    stream, stats = _taverlin.compress_rdpn_stats(timestamps, values, 2, 0.0)
    assert decoded(stream)[0] == [timestamps[0], timestamps[-1]]
    assert stats["n_kept"] == 2
    assert stats["max_error"] == recomputed_max_error(timestamps, values, stream) == 1e300


# Compression of whatever series, method and parameters: a documented error
# or a stream that keeps every promise.

hostile_values = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False),
    st.floats(-4, 4),
    st.integers(-3, 3).map(float),
    st.sampled_from([1.7e308, -1.7e308, MAX, -MAX, MAX / 2, -MAX / 2, 5e-324, -5e-324, 1e-310, 0.0, -0.0]),
)
hostile_timestamps = st.one_of(
    st.integers(I64_MIN, I64_MAX),
    st.integers(-3, 3),
    st.sampled_from([I64_MIN, I64_MIN + 1, I64_MAX - 1, I64_MAX, 2**62, 2**62 + 1, 2**53 + 1]),
)
hostile_n_out = st.one_of(st.integers(0, 20), st.sampled_from([2**32, 2**63, U64_MAX]))


@st.composite
def hostile_series(draw):
    """A valid series most of the time, else one with a single planted fault."""
    fault = draw(st.sampled_from([None] * 6 + ["unsorted", "lengths", "non-finite"]))
    timestamps = draw(st.lists(hostile_timestamps, max_size=24))
    if fault != "unsorted":
        timestamps = sorted(set(timestamps))
    values = draw(st.lists(hostile_values, min_size=len(timestamps), max_size=len(timestamps)))
    if fault == "lengths":
        values = [*values, 0.0] if draw(st.booleans()) else values[:-1]
    if fault == "non-finite" and values:
        values[draw(st.integers(0, len(values) - 1))] = draw(st.sampled_from([np.nan, np.inf, -np.inf]))
    return timestamps, values


# Two points whose line, at fraction 1, does not give back the second value:
# (1.0 - 1e16) + 1e16 is 0.0. Only holding the last value at the last
# timestamp measures the exact stream as exact.
LAST_VALUE_OFF_ITS_LINE = ([0, 10], [1e16, 1.0])


@settings(max_examples=examples(200), deadline=None)
@given(
    series=hostile_series(),
    method=st.sampled_from(["rdp", "vw", "rdpn"]),
    n_out=hostile_n_out,
    epsilon=st.one_of(st.floats(), st.sampled_from([0.0, -0.0, 1e-300, 5e-324, MAX])),
)
@example(series=LAST_VALUE_OFF_ITS_LINE, method="rdp", n_out=2, epsilon=0.0)
def test_hostile_series_give_a_documented_error_or_a_faithful_stream(series, method, n_out, epsilon):
    timestamps, values = series
    expected = validation_error(timestamps, values)
    calls = {
        "rdp": (_taverlin.compress_rdp_stats, _taverlin.compress_rdp, (epsilon,)),
        "vw": (_taverlin.compress_vw_stats, _taverlin.compress_vw, (n_out,)),
        "rdpn": (_taverlin.compress_rdpn_stats, _taverlin.compress_rdpn, (n_out, epsilon)),
    }
    with_stats, plain, parameters = calls[method]
    try:
        stream, stats = with_stats(timestamps, values, *parameters)
    except ValueError as error:
        event(str(error).split(" at ")[0])
        # A finite range can still rebuild to infinity, but only within a
        # factor of two of the largest double.
        assert str(error) == (expected or "taverlin: value range too large")
        assert expected or max(abs(v) for v in values) >= 2.0**1022
        return
    event("stream")
    assert expected is None
    assert plain(timestamps, values, *parameters) == stream

    kept, kept_values = decoded(stream)
    n, k = len(timestamps), len(kept)
    assert kept[0] == timestamps[0] and kept[-1] == timestamps[-1]
    assert set(kept) <= set(timestamps) and kept == sorted(kept)
    target = max(n_out, 2)
    if method == "vw":
        assert k == min(n, target)
    elif method == "rdpn":
        assert k <= target or k == n
    assert np.isfinite(kept_values).all()
    assert stats["n_input"] == n and stats["n_kept"] == k and stats["bytes_compressed"] == len(stream)
    assert 1 <= stats["quant_bits"] <= 32 and stream[6] == stats["quant_bits"]
    assert bits(stats["max_error"]) == bits(recomputed_max_error(timestamps, values, stream))


# Values and timestamps at the edges of their types.

EXTREMES = {
    "int64-limits": ([I64_MIN, I64_MAX], [1.0, -1.0]),
    "int64-limits-and-zero": ([I64_MIN, 0, I64_MAX], [0.0, 1.7e308, 0.0]),
    "negative-1.7e308": ([I64_MIN, I64_MIN + 1, I64_MIN + 2, 0], [-1.7e308, 0.0, -1.7e308, 1e-300]),
    "largest-double": ([-1, 0, 1], [MAX, 0.0, MAX]),
    "subnormals": ([0, 1, 2, 3], [5e-324, 0.0, -5e-324, 1e-310]),
    "steps-of-one-ulp": ([0, 1, 2], [1.7e308, np.nextafter(1.7e308, 0), 1.7e308]),
    "shared-double-timestamps": ([2**62 + i for i in range(5)], [0.0, 1e300, -1e300, 1e300, 0.0]),
}
METHODS = {
    "rdp": lambda ts, vs: _taverlin.compress_rdp_stats(ts, vs, 1e-3),
    "rdp-inf": lambda ts, vs: _taverlin.compress_rdp_stats(ts, vs, np.inf),
    "vw": lambda ts, vs: _taverlin.compress_vw_stats(ts, vs, 2),
    "rdpn": lambda ts, vs: _taverlin.compress_rdpn_stats(ts, vs, 3, 0.0),
}


@pytest.mark.parametrize("compress", METHODS.values(), ids=METHODS.keys())
@pytest.mark.parametrize("series", EXTREMES.values(), ids=EXTREMES.keys())
def test_extreme_series_round_trip_with_true_statistics(series, compress):
    timestamps, values = series
    stream, stats = compress(timestamps, values)
    kept, kept_values = decoded(stream)
    assert kept[0] == timestamps[0] and kept[-1] == timestamps[-1]
    assert np.isfinite(kept_values).all()
    assert bits(stats["max_error"]) == bits(recomputed_max_error(timestamps, values, stream))


@pytest.fixture
def last_value_off_its_line():
    return LAST_VALUE_OFF_ITS_LINE


@pytest.mark.parametrize("compress", METHODS.values(), ids=METHODS.keys())
def test_max_error_holds_the_last_value_at_the_last_timestamp(last_value_off_its_line, compress):
    timestamps, values = last_value_off_its_line
    stream, stats = compress(timestamps, values)
    assert bits(_taverlin.decompress(stream)[1]).tolist() == bits(values).tolist()
    assert bits(stats["max_error"]) == bits(0.0)


@pytest.mark.parametrize(
    "values",
    [[1.7e308, -1.7e308], [-MAX, 0.0, 1.7e308], [MAX, -MAX / 2 - 1e292]],
    ids=["both-signs", "max-and-1.7e308", "just-past-max"],
)
def test_ranges_past_the_largest_double_are_refused_by_every_method(values):
    timestamps = list(range(len(values)))
    for compress in METHODS.values():
        with pytest.raises(ValueError, match=r"^taverlin: value range too large$"):
            compress(timestamps, values)
