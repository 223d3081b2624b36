"""Hostile input: every call either returns what the format and the
statistics promise or raises a documented error, whatever it is handed."""

import numpy as np
import pytest

import _taverlin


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


def unaligned(array):
    """A copy of `array` at an odd byte offset into a buffer: NumPy reads it,
    but a pointer to its element type may not."""
    array = np.asarray(array)
    view = np.ndarray(array.shape, array.dtype, buffer=np.zeros(array.nbytes + 1, np.uint8), offset=1)
    view[...] = array
    assert not view.flags.aligned
    return view


UNALIGNED_CALLS = {
    "compress_rdp": lambda ts, vs: _taverlin.compress_rdp(ts, vs, 0.5),
    "compress_rdp_stats": lambda ts, vs: _taverlin.compress_rdp_stats(ts, vs, 0.5),
    "compress_vw": lambda ts, vs: _taverlin.compress_vw(ts, vs, 3),
    "compress_vw_stats": lambda ts, vs: _taverlin.compress_vw_stats(ts, vs, 3),
    "compress_rdpn": lambda ts, vs: _taverlin.compress_rdpn(ts, vs, 3, 0.0),
    "compress_rdpn_stats": lambda ts, vs: _taverlin.compress_rdpn_stats(ts, vs, 3, 0.0),
    "interpolate": lambda ts, vs: _taverlin.interpolate(ts, vs, 25),
}


@pytest.mark.parametrize("call", UNALIGNED_CALLS.values(), ids=UNALIGNED_CALLS.keys())
def test_unaligned_arrays_are_copied_before_they_are_read(call):
    # Read in place, their elements were loaded through misaligned pointers:
    # undefined behaviour, which `make sanitize` reports. Found under it.
    ts = np.array([0, 10, 20, 30, 40, 50], np.int64)
    vs = np.array([0.0, 2.0, 5.0, 1.0, 8.0, 3.0])
    assert call(unaligned(ts), unaligned(vs)) == call(ts, vs)
