"""Hostile input: every call either returns what the format and the
statistics promise or raises a documented error, whatever it is handed."""

import struct
import sys

import numpy as np
import pytest
from hypothesis import event, given, settings, strategies as st

import _taverlin
from reference import validation_error
from streams import I64_MAX, I64_MIN, U64_MAX, bits, reference_decode

MAX = sys.float_info.max


def decoded(stream):
    timestamps, values = _taverlin.decompress(stream)
    return timestamps.tolist(), values


def recomputed_max_error(timestamps, values, stream):
    """The largest |value - interpolation of the decoded series| over the
    input timestamps, in the order the statistics take it."""
    kept_timestamps, kept_values = _taverlin.decompress(stream)
    error_max = 0.0
    for t, v in zip(timestamps, values):
        error = abs(v - _taverlin.interpolate(kept_timestamps, kept_values, t))
        error_max = error if error > error_max else error_max
    return error_max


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
    st.floats(allow_nan=False, allow_infinity=False), st.floats(-4, 4), st.integers(-3, 3).map(float),
    st.sampled_from([1.7e308, -1.7e308, MAX, -MAX, MAX / 2, -MAX / 2, 5e-324, -5e-324, 1e-310, 0.0, -0.0]))
hostile_timestamps = st.one_of(
    st.integers(I64_MIN, I64_MAX), st.integers(-3, 3),
    st.sampled_from([I64_MIN, I64_MIN + 1, I64_MAX - 1, I64_MAX, 2**62, 2**62 + 1, 2**53 + 1]))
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
        values = values + [0.0] if draw(st.booleans()) else values[:-1]
    if fault == "non-finite" and values:
        values[draw(st.integers(0, len(values) - 1))] = draw(st.sampled_from([np.nan, np.inf, -np.inf]))
    return timestamps, values


@settings(max_examples=200, deadline=None)
@given(series=hostile_series(), method=st.sampled_from(["rdp", "vw", "rdpn"]), n_out=hostile_n_out,
       epsilon=st.one_of(st.floats(), st.sampled_from([0.0, -0.0, 1e-300, 5e-324, MAX])))
def test_hostile_series_give_a_documented_error_or_a_faithful_stream(series, method, n_out, epsilon):
    timestamps, values = series
    expected = validation_error(timestamps, values)
    calls = {"rdp": (_taverlin.compress_rdp_stats, _taverlin.compress_rdp, (epsilon,)),
             "vw": (_taverlin.compress_vw_stats, _taverlin.compress_vw, (n_out,)),
             "rdpn": (_taverlin.compress_rdpn_stats, _taverlin.compress_rdpn, (n_out, epsilon))}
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


@pytest.mark.parametrize("values", [[1.7e308, -1.7e308], [-MAX, 0.0, 1.7e308], [MAX, -MAX / 2 - 1e292]],
                         ids=["both-signs", "max-and-1.7e308", "just-past-max"])
def test_ranges_past_the_largest_double_are_refused_by_every_method(values):
    timestamps = list(range(len(values)))
    for compress in METHODS.values():
        with pytest.raises(ValueError, match="^taverlin: value range too large$"):
            compress(timestamps, values)
