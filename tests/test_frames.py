"""compress_series: pandas, Polars and pyarrow series in, pandas out."""

import math
import re
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import assume, given, settings, strategies as st

import taverlin

NAN = math.nan
BOUND = 0.05
README = Path(__file__).resolve().parent.parent / "README.md"

# Weekly readings in the manner of Mauna Loa's CO2 record, before the epoch
# (negative nanoseconds), with a missing first week, a lone missing week, a
# run of three and a missing last week.
WEEKS = pd.date_range("1958-03-29", periods=60, freq="W-SAT", unit="s")
NS = WEEKS.as_unit("ns").asi8
_t = np.arange(60.0)
CO2 = np.round(315.0 + 0.02 * _t + 3.0 * np.sin(2 * np.pi * _t / 52) + 0.3 * np.sin(_t), 2)
MISSING = [0, 5, 20, 21, 22, 59]
CO2_HOLES = CO2.copy()
CO2_HOLES[MISSING] = NAN
PRESENT = np.setdiff1d(np.arange(60), MISSING)


def co2(zone=None, unit="s", values=CO2):
    index = WEEKS.as_unit(unit)
    if zone is not None:
        index = index.tz_localize("UTC").tz_convert(zone)
    return pd.Series(values, index=index, name="co2")


def worst(compressed, times, values):
    return float(np.max(np.abs(compressed.reconstruct(times) - values)))


def reference(ns=NS, values=CO2, **kwargs):
    return taverlin.compress(ns, values, **{"max_error": BOUND, **kwargs})[0]


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("zone", ["Europe/Berlin", "UTC", None])
def test_series_round_trip_keeps_instants_zone_and_name(unit, zone):
    series = co2(zone, unit)
    packed = taverlin.compress_series(series, max_error=BOUND)
    # The same stream as the nanoseconds pandas itself reports for the index.
    assert packed.streams == (reference(),)
    back = packed.to_series()
    assert back.name == "co2" and str(back.index.tz) == str(zone) and back.index.unit == unit
    assert back.index.isin(series.index).all() and back.index[[0, -1]].equals(series.index[[0, -1]])
    assert np.abs(back - series.reindex(back.index)).max() <= BOUND
    error = worst(packed, series.index, CO2)
    assert error <= BOUND and error == packed.stats.max_error


def _shuffled(table):
    return table.take(np.random.default_rng(7).permutation(table.num_rows))


# Each gives a table of the weekly series, its times in the column "when" and
# its values in "co2", and the zone expected back.
TABLES = {
    "pandas-zoned-ms": lambda: (
        pd.DataFrame({"when": co2("Asia/Kolkata", "ms").index, "co2": CO2}),
        "Asia/Kolkata",
    ),
    "pandas-naive-us": lambda: (pd.DataFrame({"when": WEEKS.as_unit("us"), "co2": CO2}), None),
    "pandas-arrow-dtype": lambda: (
        pd.DataFrame(
            {
                "when": pd.array(
                    pa.array(NS // 1000, pa.timestamp("us", tz="UTC")),
                    dtype=pd.ArrowDtype(pa.timestamp("us", tz="UTC")),
                ),
                "co2": pd.array(CO2, dtype="double[pyarrow]"),
            }
        ),
        "UTC",
    ),
    "pandas-int-ns-nullable-values": lambda: (
        pd.DataFrame({"when": NS, "co2": pd.array(CO2, dtype="Float64")}),
        None,
    ),
    "arrow-zoned-us": lambda: (
        pa.table({"when": pa.array(NS // 1000, pa.timestamp("us", tz="+05:30")), "co2": CO2}),
        "UTC+05:30",
    ),
    "arrow-seconds-shuffled": lambda: (
        _shuffled(pa.table({"when": pa.array(NS // 10**9, pa.timestamp("s")), "co2": CO2})),
        None,
    ),
    "arrow-date32": lambda: (
        pa.table({"when": pa.array((NS // (86_400 * 10**9)).astype(np.int32), pa.date32()), "co2": CO2}),
        None,
    ),
    "arrow-int-ns": lambda: (pa.table({"when": NS, "co2": CO2}), None),
    "polars-zoned-ms": lambda: (
        pl.DataFrame({"when": NS // 10**6, "co2": CO2}).with_columns(
            pl.col("when").cast(pl.Datetime("ms")).dt.replace_time_zone("UTC").dt.convert_time_zone("America/New_York")
        ),
        "America/New_York",
    ),
    "polars-date-shuffled": lambda: (
        pl.DataFrame({"when": pl.Series(WEEKS.to_numpy().astype("M8[D]")), "co2": CO2}).sample(
            fraction=1.0, shuffle=True, seed=3
        ),
        None,
    ),
    "polars-int-ns": lambda: (pl.DataFrame({"when": NS, "co2": CO2}), None),
}


@pytest.mark.parametrize("build", TABLES.values(), ids=TABLES.keys())
def test_tables_give_the_series_stream_and_keep_the_zone(build):
    table, zone = build()
    packed = taverlin.compress_series(table, time="when", value="co2", max_error=BOUND)
    assert packed.streams == (reference(),)
    back = packed.to_series()
    assert back.name == "co2" and str(back.index.tz) == str(zone)
    assert back.index.as_unit("ns").asi8[[0, -1]].tolist() == [NS[0], NS[-1]]


def test_nan_drop_bridges_every_hole_in_one_stream():
    packed = taverlin.compress_series(co2(values=CO2_HOLES), max_error=BOUND, nan="drop")
    assert len(packed.streams) == 1 and packed.gaps == ()
    assert (packed.stats.n_rows, packed.stats.n_input) == (60, len(PRESENT))
    assert worst(packed, NS[PRESENT], CO2[PRESENT]) <= BOUND
    bridged = packed.reconstruct(NS[MISSING])
    assert np.isfinite(bridged).all()
    # Before the first value and after the last: held flat, as the module holds them.
    stream = packed.streams[0]
    assert (
        bridged[0] == taverlin.reconstruct(stream, NS[[1]])[0]
        and bridged[-1] == taverlin.reconstruct(stream, NS[[58]])[0]
    )


def test_nan_gap_cuts_a_run_per_hole_each_within_the_bound():
    series = co2("Europe/Berlin", values=CO2_HOLES)
    packed = taverlin.compress_series(series, max_error=BOUND, nan="gap")
    runs = [(1, 4), (6, 19), (23, 58)]  # first and last position of each run
    assert packed.gaps == (NS[5], NS[20])
    assert [taverlin.decompress(s)[0][[0, -1]].tolist() for s in packed.streams] == [[NS[a], NS[b]] for a, b in runs]
    for (first, last), stream, stats in zip(runs, packed.streams, packed.run_stats):
        inside = np.arange(first, last + 1)
        assert np.max(np.abs(taverlin.reconstruct(stream, NS[inside]) - CO2[inside])) <= BOUND
        assert stats["n_input"] == len(inside) and stats["max_error"] <= BOUND
    assert packed.stats.n_input == len(PRESENT) and packed.stats.max_error <= BOUND
    # The methods are summed up by count, not listed run by run.
    assert dict(packed.stats.methods) == Counter(stats.method for stats in packed.run_stats)
    assert packed.stats.n_runs == len(packed.streams) == 3
    assert np.isnan(packed.reconstruct(series.index[[5, 20, 21, 22]])).all()
    assert packed.reconstruct(series.index[[59]])[0] == taverlin.reconstruct(packed.streams[-1], NS[[58]])[0]

    back = packed.to_series()
    assert back.index[back.isna()].equals(series.index[[5, 20]])
    assert back.dropna().index.isin(series.index[PRESENT]).all()


@pytest.mark.parametrize("nan", ["drop", "gap"])
def test_rows_without_a_time_are_left_out_without_a_cut(nan):
    frame = pd.DataFrame({"when": co2("UTC").index, "co2": CO2})
    frame.loc[[3, 40], "when"] = pd.NaT
    packed = taverlin.compress_series(frame, time="when", value="co2", max_error=BOUND, nan=nan)
    kept = np.setdiff1d(np.arange(60), [3, 40])
    assert packed.streams == (reference(NS[kept], CO2[kept]),)
    assert (packed.stats.n_rows, packed.stats.n_input) == (60, 58)


# Hours 1 and 3 repeat; hour 3 has a missing value among its rows, which is
# passed over rather than counted; hour 5 has nothing but a missing value.
REPEATS = pd.DataFrame(
    {
        "hour": [3, 1, 0, 3, 2, 1, 4, 3, 5, 6],
        "v": [NAN, 2.0, 1.0, 6.0, 3.0, 4.0, 5.0, 9.0, NAN, 4.5],
    }
)


@pytest.mark.parametrize("duplicates", ["first", "last", "mean"])
@pytest.mark.parametrize("nan", ["drop", "gap"])
def test_repeated_timestamps_settled_as_pandas_groupby_does(duplicates, nan):
    frame = REPEATS.assign(when=pd.Timestamp("2024-01-01", tz="UTC") + pd.to_timedelta(REPEATS["hour"], unit="h"))
    packed = taverlin.compress_series(
        frame, time="when", value="v", max_error=1e-6, nan=nan, duplicates=duplicates, method="rdp"
    )
    expected = getattr(frame.groupby("when", sort=True)["v"], duplicates)().dropna()
    assert packed.stats.n_input == len(expected) == 6
    assert worst(packed, expected.index, expected.to_numpy()) <= 1e-6
    assert len(packed.streams) == (2 if nan == "gap" else 1)  # hour 5 alone cuts


def test_mean_of_huge_values_does_not_overflow():
    big = float(np.finfo(np.float64).max) / 1.5
    frame = pd.DataFrame({"when": pd.to_datetime([0, 0, 10**9, 10**9]), "v": [big, big, big / 2, 0.0]})
    packed = taverlin.compress_series(frame, time="when", value="v", points=2, duplicates="mean")
    np.testing.assert_allclose(taverlin.decompress(packed.streams[0])[1], [big, big / 4], rtol=1e-12)


def test_points_is_a_count_per_run():
    packed = taverlin.compress_series(co2(values=CO2_HOLES), points=5, method="vw", nan="gap")
    assert [stats["n_kept"] for stats in packed.run_stats] == [4, 5, 5]  # the first run has 4 points only
    assert packed.stats.n_kept == 14


@pytest.fixture(scope="module")
def three_runs():
    values = CO2_HOLES.copy()
    values[[0, 59]] = CO2[[0, 59]]
    return taverlin.compress_series(co2("America/Chicago", values=values), max_error=BOUND, nan="gap")


def test_reconstruct_by_run_nan_in_gaps_flat_outside_in_the_callers_order(three_runs):
    first, middle, last = three_runs.streams
    asked = np.array([NS[30], NS[0] - 10**12, NS[21], NS[3], NS[59] + 10**12, NS[5], NS[10]])
    expected = [
        taverlin.reconstruct(last, NS[[30]])[0],
        taverlin.reconstruct(first, NS[[0]])[0],
        NAN,
        taverlin.reconstruct(first, NS[[3]])[0],
        taverlin.reconstruct(last, NS[[59]])[0],
        NAN,
        taverlin.reconstruct(middle, NS[[10]])[0],
    ]
    datetimes = pd.DatetimeIndex(asked.view("M8[ns]")).tz_localize("UTC")
    for times in (
        asked,
        asked.tolist(),
        datetimes.tz_convert("Asia/Tokyo"),
        pd.Series(datetimes.tz_convert("Europe/Berlin")),
        list(datetimes),
    ):
        np.testing.assert_array_equal(three_runs.reconstruct(times), expected)
    with_nat = pd.DatetimeIndex([datetimes[3], pd.NaT, datetimes[0]])
    np.testing.assert_array_equal(three_runs.reconstruct(with_nat), [expected[3], NAN, expected[0]])


@pytest.mark.parametrize(
    "times",
    [WEEKS[:3], WEEKS[:3].to_numpy(), list(WEEKS[:3].to_pydatetime())],
    ids=["naive-index", "datetime64", "naive-datetimes"],
)
def test_reconstruct_refuses_naive_times_for_a_zoned_series(times):
    packed = taverlin.compress_series(co2("Europe/Berlin"), max_error=BOUND)
    with pytest.raises(TypeError, match=r"times have no zone but the series is in Europe/Berlin: .*localize them"):
        packed.reconstruct(times)
    assert packed.reconstruct(NS[:3]).shape == (3,)


ZONED = WEEKS[:5].tz_localize("UTC").tz_convert("America/New_York")


@pytest.mark.parametrize("series_zone", [None, "Europe/Berlin"], ids=["naive-series", "zoned-series"])
@pytest.mark.parametrize(
    "times",
    [
        ZONED,
        pd.Series(ZONED),
        pl.Series(ZONED),
        pa.array(ZONED),
        pa.chunked_array([pa.array(ZONED)]),
        list(ZONED.to_pydatetime()),
        np.array(list(ZONED), dtype=object),
    ],
    ids=["index", "series", "polars", "arrow", "chunked-arrow", "datetimes", "timestamps-objects"],
)
def test_reconstruct_takes_zoned_times_at_their_instant(series_zone, times):
    packed = taverlin.compress_series(co2(series_zone), max_error=BOUND)
    np.testing.assert_array_equal(packed.reconstruct(times), packed.reconstruct(NS[:5]))


def test_the_callers_data_is_left_as_it_was():
    frame = pd.DataFrame({"when": co2("Europe/Berlin", "ms").index, "co2": CO2_HOLES}).sample(frac=1.0, random_state=5)
    frame = pd.concat([frame, frame.iloc[:4]])  # repeated timestamps
    frame.iloc[7, 0] = pd.NaT
    series = frame.set_index("when")["co2"].iloc[8:]
    before_frame, before_series = frame.copy(deep=True), series.copy(deep=True)
    for data, columns in ((frame, {"time": "when", "value": "co2"}), (series, {})):
        taverlin.compress_series(data, **columns, max_error=BOUND, nan="gap", duplicates="mean")
    pd.testing.assert_frame_equal(frame, before_frame)
    pd.testing.assert_series_equal(series, before_series)


def test_pyarrow_alone_needs_no_pandas_until_to_series(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)  # import pandas now fails
    table = pa.table({"t": pa.array([0, 1, 2, 2], pa.timestamp("s", tz="UTC")), "v": [1.0, 2.0, 3.0, 4.0]})
    with pytest.raises(ValueError, match=r"timestamp 1970-01-01T00:00:02\.000000000 UTC repeats"):
        taverlin.compress_series(table, time="t", value="v", max_error=0.5)
    packed = taverlin.compress_series(table, time="t", value="v", max_error=0.5, duplicates="last")
    assert packed.reconstruct([2 * 10**9])[0] == pytest.approx(4.0, abs=0.5)
    with pytest.raises(ImportError, match=re.escape("to_series needs pandas: pip install 'taverlin[frames]'")):
        packed.to_series()


def _frame(**columns):
    base = {"when": co2("Europe/Berlin", "ms").index[:6], "co2": CO2[:6]}
    return pd.DataFrame({**base, **columns})


WITH_NAN = _frame(co2=[1.0, 2.0, 3.0, NAN, 5.0, 6.0])
WITH_NAT = _frame(when=pd.Series(co2("UTC").index[:6]).where(lambda t: t.index != 2))
REPEATING = _frame(when=co2("Europe/Berlin", "ms").index[[0, 1, 2, 3, 1, 4]])
COLUMNS = {"time": "when", "value": "co2"}
BEYOND = pd.DatetimeIndex(np.array(["2000-01-01", "2300-01-01"], dtype="M8[s]"))


@pytest.mark.parametrize(
    "data, arguments, error, message",
    [
        (WITH_NAN, {"nan": "skip"}, ValueError, "nan must be one of 'error', 'drop', 'gap', not 'skip'"),
        (WITH_NAN, {"duplicates": "max"}, ValueError, "duplicates must be one of"),
        (WITH_NAN, {"method": "fast"}, ValueError, "method must be one of"),
        (WITH_NAN, {"max_error": None}, ValueError, "exactly one of max_error and points"),
        (WITH_NAN, {"points": 3}, ValueError, "exactly one of max_error and points"),
        (WITH_NAN, {"max_error": None, "points": 1}, ValueError, "points must be at least 2"),
        (WITH_NAN, {"max_error": None, "points": 4, "method": "rdp"}, ValueError, "rdpn"),
        (WITH_NAN, {"max_error": 0.0}, ValueError, "max_error must be finite and above 0"),
        (
            WITH_NAN,
            {"time": "time"},
            ValueError,
            r"time: the data has no column 'time'; its columns: \['when', 'co2'\]",
        ),
        (WITH_NAN, {"value": "value"}, ValueError, "value: the data has no column 'value'"),
        (WITH_NAN.iloc[:, [0, 1, 1]], {}, ValueError, "value: the data has more than one column 'co2'"),
        (WITH_NAN, {"time": None}, ValueError, "time: a table needs the names"),
        (co2(), {}, ValueError, "time and value name the columns of a table"),
        (_frame(when=["2024-01-01"] * 6), {}, TypeError, "time column 'when' holds object, not times"),
        (_frame(when=np.arange(6.0)), {}, TypeError, "time column 'when' holds float64, not times"),
        (pl.DataFrame({"when": ["x"], "co2": [1.0]}), {}, TypeError, "time column 'when' holds String, not times"),
        (pa.table({"when": [0.5], "co2": [1.0]}), {}, TypeError, "time column 'when' holds double, not times"),
        (_frame(co2=list("abcdef")), {}, TypeError, "value column 'co2' holds (object|str), not real numbers"),
        (pd.Series(CO2), {"time": None, "value": None}, TypeError, "a Series needs a DatetimeIndex, not RangeIndex"),
        (co2().astype(str), {"time": None, "value": None}, TypeError, "data holds (object|str), not real numbers"),
        (CO2, {"time": None, "value": None}, TypeError, "data must be a pandas Series or DataFrame.*not numpy.ndarray"),
        (_frame().iloc[:0], {}, ValueError, "data: no rows to compress"),
        (_frame(co2=NAN), {"nan": "drop"}, ValueError, "nan='drop': every value is missing"),
        (
            _frame(when=BEYOND[[0, 1, 0, 0, 0, 0]]),
            {},
            ValueError,
            "time column 'when': 2300-01-01T00:00:00 at position 1 is outside the int64 nanosecond range",
        ),
        (
            pl.DataFrame({"when": [0, 10**16], "co2": [1.0, 2.0]}).with_columns(pl.col("when").cast(pl.Datetime("us"))),
            {},
            ValueError,
            "time column 'when': .* at position 1 is outside",
        ),
        (WITH_NAN, {}, ValueError, r"nan='error': missing value at position 3 \(1958-04-19 01:00:00\+01:00\)"),
        (WITH_NAT, {}, ValueError, r"nan='error': missing time \(NaT\) at position 2"),
        (
            _frame(co2=[1.0, 2.0, math.inf, 4.0, 5.0, 6.0]),
            {"nan": "drop"},
            ValueError,
            r"value: infinite value inf at position 2 \(1958-04-1",
        ),
        (
            REPEATING,
            {},
            ValueError,
            r"duplicates='error': timestamp 1958-04-05 01:00:00\+01:00 repeats \(positions 1 and 4\)",
        ),
    ],
)
def test_bad_input_is_refused_naming_the_argument(data, arguments, error, message):
    call = {**COLUMNS, "max_error": BOUND, **arguments}
    before = data.copy(deep=True) if isinstance(data, (pd.DataFrame, pd.Series)) else None
    with pytest.raises(error, match=message):
        taverlin.compress_series(data, **call)
    if before is not None:
        assert before.equals(data)


@st.composite
def messy_frames(draw):
    """Times on a small grid so that they repeat, values in eighths so that
    every mean is exact whichever way it is summed, some of them missing."""
    size = draw(st.integers(1, 40))
    hours = draw(st.lists(st.integers(0, 30), min_size=size, max_size=size))
    values = draw(
        st.lists(st.one_of(st.integers(-800, 800).map(lambda k: k / 8), st.just(NAN)), min_size=size, max_size=size)
    )
    assume(not all(math.isnan(v) for v in values))
    start = pd.Timestamp("2024-11-03", tz="America/New_York").as_unit("ms")
    return pd.DataFrame({"t": start + pd.to_timedelta(hours, unit="h"), "v": values})


def expected_runs(settled):
    """Runs of present values, counted by walking the settled series."""
    runs, started, hole = 0, False, False
    for value in settled:
        if math.isnan(value):
            hole = True
        elif not started or hole:
            runs, started, hole = runs + 1, True, False
    return runs


# pandas' groupby, the oracle here, may take longer than Hypothesis' deadline
# on a busy machine.
@settings(deadline=None)
@given(
    frame=messy_frames(),
    nan=st.sampled_from(["drop", "gap"]),
    duplicates=st.sampled_from(["first", "last", "mean"]),
    bound=st.sampled_from([1e-3, 0.1, 5.0]),
)
def test_settled_series_is_held_to_the_bound(frame, nan, duplicates, bound):
    before = frame.copy(deep=True)
    packed = taverlin.compress_series(frame, time="t", value="v", max_error=bound, nan=nan, duplicates=duplicates)
    pd.testing.assert_frame_equal(frame, before)

    settled = getattr(frame.groupby("t", sort=True)["v"], duplicates)()
    present = settled.dropna()
    assert packed.stats.n_input == len(present) and packed.stats.n_rows == len(frame)
    assert worst(packed, present.index, present.to_numpy()) <= bound
    assert max(stats["max_error"] for stats in packed.run_stats) == packed.stats.max_error <= bound
    assert packed.stats.bytes_compressed == sum(map(len, packed.streams))
    if nan == "drop":
        assert len(packed.streams) == 1
        return
    assert len(packed.streams) == expected_runs(settled)
    inner = (settled.index > present.index[0]) & (settled.index < present.index[-1])
    holes = settled.index[settled.isna().to_numpy() & inner]
    assert np.isnan(packed.reconstruct(holes)).all()
    back = packed.to_series()
    assert back.isna().sum() == len(packed.streams) - 1 and back.index.is_monotonic_increasing
    assert str(back.index.tz) == "America/New_York"


def test_docs_example_shows_what_it_runs():
    readme = README.read_text(encoding="utf-8")
    text = readme[readme.index("### Data frames") :]
    code, printed = re.search(r"```python\n(.*?)```\n+```text\n(.*?)```", text, re.S).groups()
    namespace = {}
    exec(compile(code, "README data frames", "exec"), namespace)
    quoted = [line.split("  # ") for line in code.splitlines() if "  # " in line and " = " not in line]
    assert len(quoted) >= 3
    for expression, shown in quoted:
        assert str(eval(expression, namespace)) == shown, expression
    assert str(eval("packed.to_series().round(2)", namespace)) == printed.rstrip("\n")
