"""Series as users hold them: pandas objects, datetime64 arrays, plain lists.

The module converts its arrays the way NumPy does (int64 for timestamps,
float64 for values, unsafe casting allowed). These tests pin what that means
for common inputs, the convenient and the surprising, as the README says.
"""

import numpy as np
import pandas as pd
import pytest

import _taverlin

START = "2024-03-04T00:00:00"
NS = np.datetime64(START, "ns").astype(np.int64) + np.arange(8, dtype=np.int64) * 10**10  # every 10 s
STAMPS = NS.view("datetime64[ns]")
VALUES = np.array([19.0, 19.25, 21.5, 21.0, 20.5, 22.0, 19.5, 19.0])


def stream(ts, vs=VALUES):
    return _taverlin.compress_rdp(ts, vs, 0.01)


REFERENCE = stream(NS)


@pytest.mark.parametrize(
    "ts, vs",
    [
        (pd.DatetimeIndex(STAMPS), VALUES),
        (pd.Series(STAMPS), pd.Series(VALUES)),
        (pd.DatetimeIndex(STAMPS).tz_localize("UTC").tz_convert("Europe/Berlin"), VALUES),
        (pd.Series(pd.DatetimeIndex(STAMPS).tz_localize("UTC").tz_convert("America/New_York")), VALUES),
        (pd.Series(NS), pd.array(VALUES, dtype="Float64")),
        (STAMPS, VALUES),
        ([int(t) for t in NS], [float(v) for v in VALUES]),
        (NS, pd.Series(VALUES, index=NS[::-1])),  # the index plays no part: values in their own order
    ],
    ids=[
        "DatetimeIndex",
        "Series-datetime64",
        "tz-aware-index",
        "tz-aware-Series",
        "nullable-Float64",
        "datetime64[ns]",
        "python-ints",
        "Series-values-with-index",
    ],
)
def test_nanosecond_inputs_give_the_reference_stream(ts, vs):
    assert stream(ts, vs) == REFERENCE


@pytest.mark.parametrize("unit, per_unit", [("s", 10**9), ("ms", 10**6), ("us", 10**3)])
def test_coarser_datetime_units_count_in_their_own_unit_not_nanoseconds(unit, per_unit):
    coarse = STAMPS.astype(f"datetime64[{unit}]")
    index = pd.DatetimeIndex(coarse)  # pandas keeps the unit (pandas 3 infers "us" by default)
    assert str(index.dtype) == f"datetime64[{unit}]"
    for ts in (coarse, index, pd.Series(index)):
        assert stream(ts) == stream(NS // per_unit)
        assert stream(ts) != REFERENCE
        # The one-line conversion restores nanoseconds.
        assert stream(ts.astype("datetime64[ns]")) == REFERENCE


def test_decoded_timestamps_are_nanoseconds_since_the_epoch():
    index = pd.date_range(START, periods=len(VALUES), freq="10s", unit="ns")
    ts, vs = _taverlin.decompress(stream(index, pd.Series(VALUES, index=index)))
    decoded = pd.Series(vs, index=pd.to_datetime(ts))
    assert decoded.index.isin(index).all()
    assert decoded.index[0] == index[0] and decoded.index[-1] == index[-1]
    assert str(decoded.index.dtype) == "datetime64[ns]"


def test_float32_values_are_widened_exactly():
    # 0.1 has no float32 form: the stream carries the float32's own value.
    values32 = (VALUES + 0.1).astype(np.float32)
    assert stream(NS, values32) == stream(NS, values32.astype(np.float64))
    assert stream(NS, values32) != stream(NS, VALUES + 0.1)


def test_int32_and_int_values_become_floats():
    assert stream(NS, (VALUES * 4).astype(np.int32)) == stream(NS, VALUES * 4)


@pytest.mark.parametrize(
    "ts",
    [
        [int(NS[0]), 2**63],  # beyond the signed 64-bit range
        pd.array([1, None, 3], dtype="Int64"),  # a missing timestamp cannot become an integer
    ],
    ids=["python-int-overflow", "nullable-Int64-with-NA"],
)
def test_timestamps_numpy_cannot_convert_raise_type_error(ts):
    with pytest.raises(TypeError):
        _taverlin.compress_rdp(ts, [0.0] * len(ts), 0.01)


@pytest.mark.parametrize(
    "vs",
    [
        pd.Series([1.0, np.nan, 3.0]),
        pd.array([1.0, None, 3.0], dtype="Float64"),
    ],
    ids=["nan", "Float64-NA"],
)
def test_missing_values_are_reported_by_index(vs):
    with pytest.raises(ValueError, match=r"^taverlin: non-finite value at index 1$"):
        _taverlin.compress_rdp(NS[:3], vs, 0.01)


def test_nat_becomes_the_smallest_timestamp():
    # Inside a series NaT breaks the order and is reported; in front of it
    # it passes as -2**63 ns, so drop NaT before compressing.
    inside = pd.DatetimeIndex([NS[0], None, NS[2]]).as_unit("ns")
    with pytest.raises(ValueError, match=r"^taverlin: timestamps not strictly increasing at index 1$"):
        _taverlin.compress_rdp(inside, [0.0, 1.0, 2.0], 0.01)
    leading = pd.DatetimeIndex([None, NS[1], NS[2]]).as_unit("ns")
    ts, _ = _taverlin.decompress(_taverlin.compress_rdp(leading, [0.0, 1.0, 2.0], 0.0))
    assert ts[0] == np.iinfo(np.int64).min


QUERY = int(NS[1]) + 5 * 10**9  # half-way between the second and third point


@pytest.mark.parametrize(
    "t, ok",
    [
        (pd.Timestamp(QUERY).value, True),
        (np.int64(QUERY), True),
        (np.datetime64(QUERY, "ns"), True),
        (pd.Timestamp(QUERY), False),
        (np.datetime64(QUERY // 10**9, "s"), False),
    ],
    ids=["Timestamp.value", "int64-scalar", "datetime64[ns]-scalar", "Timestamp", "datetime64[s]-scalar"],
)
def test_interpolate_query_time(t, ok):
    index = pd.DatetimeIndex(STAMPS)
    if ok:
        assert _taverlin.interpolate(index, VALUES, t) == (VALUES[1] + VALUES[2]) / 2
    else:
        with pytest.raises(TypeError):
            _taverlin.interpolate(index, VALUES, t)
