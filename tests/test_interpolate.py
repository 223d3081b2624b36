import numpy as np
import pytest
from hypothesis import example, given, settings, strategies as st

import _taverlin
import reference
from budget import examples
from streams import I64_MAX, I64_MIN, bits

TEN = ([0, 10], [0.0, 100.0])
STEPS = ([0, 10, 20], [1.0, 3.0, 2.0])
SQUARES = ([0, 10, 20, 30], [0.0, 1.0, 4.0, 9.0])


@pytest.mark.parametrize(
    "series, t, expected",
    [
        (TEN, 5, 50.0),
        (TEN, -5, 0.0),
        (TEN, 15, 100.0),
        (TEN, 0, 0.0),
        (TEN, 10, 100.0),
        (STEPS, 10, 3.0),
        (STEPS, 15, 2.5),
        (SQUARES, 25, 6.5),
        (([42], [7.5]), -(2**63), 7.5),
        (([42], [7.5]), 2**63 - 1, 7.5),
        # The differences are formed in integers: exact far beyond 2^53.
        (([2**60, 2**60 + 10], [0.0, 10.0]), 2**60 + 5, 5.0),
        # Repeated timestamps are not checked: the last sample with that time wins.
        (([0, 5, 5, 10], [1.0, 2.0, 3.0, 4.0]), 5, 3.0),
        # A span wider than the signed range is still interpolated exactly.
        (([-(2**63), 2**63 - 1], [0.0, 1.0]), 0, 2**63 / (2**64 - 1)),
        # At the last timestamp the value is held, not interpolated: the line
        # at fraction 1 gives (1.0 - 1e16) + 1e16 = 0.0.
        (([0, 10], [1e16, 1.0]), 10, 1.0),
    ],
    ids=[
        "mid",
        "before",
        "after",
        "first",
        "last",
        "interior-hit",
        "between",
        "third-segment",
        "single-low",
        "single-high",
        "epoch-scale",
        "repeated",
        "full-range",
        "last-held",
    ],
)
def test_interpolate(series, t, expected):
    assert _taverlin.interpolate(*series, t) == expected


def test_unsorted_timestamps_bracket_where_the_search_ends():
    # The search ends between -2^63 and 2^63 - 1: a difference no int64 holds.
    ts = [0, 2**62, -(2**63), 2**63 - 1]
    t = 2**62 + 1
    fraction = float(t + 2**63) / float(2**64 - 1)
    assert _taverlin.interpolate(ts, [0.0, 1.0, 2.0, 3.0], t) == fraction * (3.0 - 2.0) + 2.0


@pytest.mark.parametrize(
    "ts, vs, message",
    [
        ([], [], "taverlin: empty ts"),
        ([], [1.0, 2.0], "taverlin: empty ts"),
        ([0, 1, 2], [1.0, 2.0], "taverlin: values shorter than timestamps"),
        ([0], [], "taverlin: values shorter than timestamps"),
    ],
    ids=["empty", "empty-with-values", "values-short", "values-empty"],
)
def test_interpolate_errors(ts, vs, message):
    with pytest.raises(ValueError) as caught:
        _taverlin.interpolate(ts, vs, 0)
    assert str(caught.value) == message


def test_longer_values_are_fine_and_keywords_work():
    assert _taverlin.interpolate(values=[0.0, 10.0, 99.0], t=5, timestamps=[0, 10]) == 5.0


@pytest.mark.parametrize("t", [1.5, 2**63, -(2**63) - 1, None, "1"])
def test_t_must_be_a_signed_64_bit_integer(t):
    with pytest.raises(TypeError):
        _taverlin.interpolate([0, 10], [0.0, 1.0], t)


def test_non_contiguous_arrays_are_read_in_row_major_order():
    ts = np.arange(20, dtype=np.int64)[::-2]  # 19, 17, ... descending
    vs = np.arange(40, dtype=np.float64).reshape(2, 20).T[:, 0]  # strided
    assert _taverlin.interpolate(ts[::-1].copy(), vs[::-1].copy(), 4) == _taverlin.interpolate(ts[::-1], vs[::-1], 4)
    fortran = np.asfortranarray(np.array([[0, 10], [20, 30]], dtype=np.int64))
    assert _taverlin.interpolate(fortran, [0.0, 1.0, 2.0, 3.0], 15) == 1.5


@st.composite
def series_and_time(draw):
    """An ascending series anywhere in the int64 range, and a time that is
    often one of its timestamps or next to one."""
    points = draw(
        st.lists(
            st.tuples(st.integers(I64_MIN, I64_MAX), st.floats(allow_nan=False, allow_infinity=False)),
            min_size=1,
            max_size=8,
            unique_by=lambda point: point[0],
        ).map(sorted)
    )
    timestamps = [t for t, _ in points]
    near = st.sampled_from(timestamps).flatmap(lambda t: st.integers(max(t - 1, I64_MIN), min(t + 1, I64_MAX)))
    return timestamps, [v for _, v in points], draw(near | st.integers(I64_MIN, I64_MAX))


@settings(max_examples=examples(300), deadline=None)
@given(series_and_time())
@example(([0, 10], [1e16, 1.0], 10))
def test_interpolate_equals_the_plain_reconstruction(case):
    timestamps, values, t = case
    expected = reference.interpolate(timestamps, values, t)
    assert bits(_taverlin.interpolate(timestamps, values, t)) == bits(expected)
