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
