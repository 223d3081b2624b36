"""Times as callers hold them: integers of a unit, zoned times of every
library, Python datetimes, and the lengths of store chunks."""

import dataclasses
import sys
import warnings
from datetime import date, datetime, timedelta, timezone

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import taverlin
from budget import examples

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")

SECOND = 10**9
DAY = 86_400 * SECOND
FACTOR = {"s": SECOND, "ms": 10**6, "us": 10**3, "ns": 1}
# A day of readings every minute from 2023-11-14, as Unix seconds.
UNIX_SECONDS = np.arange(1_700_000_000, 1_700_086_400, 60)
VALUES = 20 + np.sin(np.arange(len(UNIX_SECONDS)) / 50)
BERLIN = pd.to_datetime(UNIX_SECONDS, unit="s", utc=True).tz_convert("Europe/Berlin")


def stream_of(timestamps, **options):
    return taverlin.compress(timestamps, VALUES[: len(timestamps)], max_error=0.05, **options)[0]


@pytest.fixture
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


# ---- Integers of a unit ----------------------------------------------------


@settings(max_examples=examples(100))
@given(
    unit=st.sampled_from(["s", "ms", "us", "ns"]),
    # Whole seconds, milliseconds, ... from 1677 to 2262, each count of its unit.
    counts=st.lists(st.integers(-(2**62), 2**62), min_size=1, max_size=30, unique=True),
)
def test_integers_of_a_unit_land_where_datetime64_of_that_unit_does(unit, counts):
    counts = np.array(sorted(count // FACTOR[unit] for count in counts), dtype=np.int64)
    counts = np.unique(counts)
    values = np.linspace(0.0, 1.0, len(counts))
    as_dates = counts.view(f"M8[{unit}]")
    stream, _ = taverlin.compress(counts, values, max_error=0.1, unit=unit)
    assert stream == taverlin.compress(as_dates, values, max_error=0.1)[0]
    kept_ts, _ = taverlin.decompress(stream)
    assert set(kept_ts.tolist()) <= set((counts * FACTOR[unit]).tolist())
    np.testing.assert_array_equal(
        taverlin.reconstruct(stream, counts, unit=unit), taverlin.reconstruct(stream, as_dates)
    )


def test_unix_seconds_with_unit_s_land_on_their_dates_in_every_layer(tmp_path):
    frame = pd.DataFrame({"t": UNIX_SECONDS, "v": VALUES})
    packed = taverlin.compress_series(frame, time="t", value="v", max_error=0.05, unit="s")
    series = packed.to_series()
    assert series.index[0] == pd.Timestamp("2023-11-14T22:13:20") and packed.unit == "s"
    assert str(series.index.dtype) == "datetime64[s]"
    np.testing.assert_array_equal(packed.reconstruct(UNIX_SECONDS, unit="s"), packed.reconstruct(BERLIN))

    store = taverlin.Store(tmp_path / "store")
    store.write("room", UNIX_SECONDS, VALUES, max_error=0.05, chunk="6h", unit="s")
    store.write("hall", frame, time="t", value="v", max_error=0.05, unit="s")
    for name in ("room", "hall"):
        read = store.read(name)
        assert read.index[0] == pd.Timestamp("2023-11-14T22:13:20", tz="UTC")
        assert read.index[-1] == pd.Timestamp("2023-11-15T22:12:20", tz="UTC")
        np.testing.assert_array_equal(
            store.reconstruct(name, UNIX_SECONDS * 1000, unit="ms"), store.reconstruct(name, BERLIN)
        )


@pytest.mark.parametrize(
    ("timestamps", "unit", "shown"),
    [
        (np.array([0, 2**62], np.int64), "s", "4611686018427387904 at position 1"),
        (np.array([-(2**62), 0], np.int64), "ms", "-4611686018427387904 at position 0"),
        (np.array([10**9, 9_223_372_037], np.int64), "s", "9223372037 at position 1"),
        (np.array([0, 2**63], np.uint64), "ns", "9223372036854775808 at position 1"),
        (np.array([0, 2**63 // 1000 + 1], np.uint64), "us", "9223372036854776 at position 1"),
    ],
    ids=["seconds", "negative-milliseconds", "one-second-past-2262", "uint64-nanoseconds", "uint64-microseconds"],
)
def test_integers_beyond_the_nanosecond_range_are_refused_not_wrapped(timestamps, unit, shown):
    with pytest.raises(ValueError, match=f"timestamps: {shown} is outside the int64 nanosecond range"):
        taverlin.compress(timestamps, [1.0, 2.0], max_error=0.1, unit=unit)


def test_the_largest_nanosecond_counts_pass_and_the_callers_array_is_not_shared():
    edge = np.array([-(2**63), 2**63 - 1], np.int64)
    stream = stream_of(np.array([0, 1]), unit="ns")
    assert taverlin.reconstruct(stream, edge).tolist() == taverlin.reconstruct(stream, [0, 1]).tolist()
    seconds = UNIX_SECONDS.copy()
    from taverlin._time import to_nanoseconds

    for unit in ("s", "ns"):
        ns = to_nanoseconds(seconds, unit=unit)
        assert not np.shares_memory(ns, seconds)
    np.testing.assert_array_equal(seconds, UNIX_SECONDS)


def _bad_unit_calls(tmp_path):
    stream = stream_of(UNIX_SECONDS * SECOND)
    packed = taverlin.compress_series(pd.Series(VALUES, index=BERLIN), max_error=0.1)
    store = taverlin.Store(tmp_path / "store")
    return {
        "compress": lambda unit: taverlin.compress(UNIX_SECONDS, VALUES, max_error=0.1, unit=unit),
        "reconstruct": lambda unit: taverlin.reconstruct(stream, UNIX_SECONDS, unit=unit),
        "compress_series": lambda unit: taverlin.compress_series(
            pd.DataFrame({"t": UNIX_SECONDS, "v": VALUES}), time="t", value="v", max_error=0.1, unit=unit
        ),
        "Compressed.reconstruct": lambda unit: packed.reconstruct(UNIX_SECONDS, unit=unit),
        "Store.write": lambda unit: store.write("room", UNIX_SECONDS, VALUES, max_error=0.1, unit=unit),
        "compress_chunks": lambda unit: taverlin.compress_chunks(
            "room", UNIX_SECONDS, VALUES, max_error=0.1, unit=unit
        ),
    }


@pytest.mark.parametrize(
    "entry", ["compress", "reconstruct", "compress_series", "Compressed.reconstruct", "Store.write", "compress_chunks"]
)
@pytest.mark.parametrize("unit", ["sec", "D", 1, "NS"])
def test_a_unit_that_is_none_of_the_four_is_refused_naming_them(tmp_path, entry, unit):
    call = _bad_unit_calls(tmp_path)[entry]
    with pytest.raises(ValueError, match=rf"^unit must be one of 's', 'ms', 'us', 'ns' .*, not {unit!r}$"):
        call(unit)
    assert not (tmp_path / "store").exists()


# ---- Nanoseconds that look like a coarser unit -------------------------------


@pytest.mark.parametrize(
    ("counts", "unit", "dates"),
    [
        (UNIX_SECONDS, "s", "2023-11-14T22:13:20 to 2023-11-15T22:12:20"),
        (UNIX_SECONDS * 1000, "ms", "2023-11-14T22:13:20 to 2023-11-15T22:12:20"),
        (UNIX_SECONDS * 10**6, "us", "2023-11-14T22:13:20 to 2023-11-15T22:12:20"),
        (np.array([631_152_000, 631_152_001]), "s", "1990-01-01T00:00:00 to 1990-01-01T00:00:01"),
    ],
    ids=["seconds", "milliseconds", "microseconds", "from-1990"],
)
def test_counts_of_a_coarser_unit_read_as_nanoseconds_are_warned_of_at_the_callers_line(counts, unit, dates):
    with pytest.warns(UserWarning, match=f"they run from {dates}: give unit={unit!r}") as caught:
        taverlin.compress(counts, VALUES[: len(counts)], max_error=0.1)
    assert [warning.filename for warning in caught] == [__file__]


def _entry_points(counts, tmp_path):
    frame = pd.DataFrame({"t": counts, "v": VALUES[: len(counts)]})
    return [
        lambda **unit: taverlin.compress(counts, frame["v"], max_error=0.1, **unit),
        lambda **unit: taverlin.compress_series(frame, time="t", value="v", max_error=0.1, **unit),
        lambda **unit: taverlin.compress_series(pl.from_pandas(frame), time="t", value="v", max_error=0.1, **unit),
        lambda **unit: taverlin.compress_series(pa.table(frame), time="t", value="v", max_error=0.1, **unit),
        lambda **unit: taverlin.compress_chunks("a", counts, frame["v"], max_error=0.1, chunk="1D", **unit),
        lambda **unit: taverlin.Store(tmp_path / str(len(list(tmp_path.iterdir())))).write(
            "a", frame, time="t", value="v", max_error=0.1, **unit
        ),
    ]


@pytest.mark.parametrize("entry", range(6), ids=["compress", "pandas", "polars", "arrow", "chunks", "store"])
def test_every_entry_point_warns_once_and_an_explicit_unit_silences_it(tmp_path, entry):
    call = _entry_points(UNIX_SECONDS, tmp_path)[entry]
    with pytest.warns(UserWarning, match="unit='s'") as caught:
        call()
    assert len(caught) == 1 and caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(unit="ns")
        call(unit="s")


@pytest.mark.parametrize(
    "counts",
    [
        np.arange(0, 100),
        np.arange(0, 90 * DAY, DAY),
        np.array([5, 631_151_999, 631_152_000]),
        np.array([631_152_000, 4_102_444_800]),
        np.array([-1, 700_000_000]),
        UNIX_SECONDS * SECOND,
    ],
    ids=["first-nanoseconds", "ninety-days", "one-before-1990", "to-2100", "before-the-epoch", "true-nanoseconds"],
)
def test_counts_that_are_no_plausible_coarser_dates_pass_in_silence(no_warnings, counts):
    taverlin.compress(counts, np.zeros(len(counts)), max_error=0.1)


def test_times_asked_of_a_series_in_early_1970_are_its_own_nanoseconds(no_warnings, tmp_path):
    early = np.arange(0, 10**11, 10**9)
    stream = stream_of(early)
    queries = np.array([700_000_000, 1_700_000_000])  # plausible seconds, but inside the series
    assert taverlin.reconstruct(stream, queries).shape == (2,)
    packed = taverlin.compress_series(pd.Series(VALUES[:100], index=pd.DatetimeIndex(early)), max_error=0.1)
    assert packed.reconstruct(queries).shape == (2,)
    store = taverlin.Store(tmp_path / "store")
    store.write("early", early, VALUES[:100], max_error=0.1, unit="ns")
    assert store.reconstruct("early", queries).shape == (2,)


def test_times_asked_in_seconds_of_a_later_series_are_warned_of(tmp_path):
    stream = stream_of(UNIX_SECONDS * SECOND)
    with pytest.warns(UserWarning, match="give unit='s'"):
        taverlin.reconstruct(stream, UNIX_SECONDS[:3])
    store = taverlin.Store(tmp_path / "store")
    store.write("room", UNIX_SECONDS, VALUES, max_error=0.1, unit="s")
    with pytest.warns(UserWarning, match="give unit='s'"):
        store.reconstruct("room", UNIX_SECONDS[:3])


# ---- Zoned times of every library ------------------------------------------


ZONED_FORMS = {
    "index": lambda: BERLIN,
    "series": lambda: pd.Series(BERLIN),
    "series-ms": lambda: pd.Series(BERLIN.as_unit("ms")),
    "arrow-dtype": lambda: pd.Series(BERLIN).astype(pd.ArrowDtype(pa.timestamp("us", tz="Europe/Berlin"))),
    "polars": lambda: pl.Series(BERLIN),
    "polars-ms": lambda: pl.Series(BERLIN).dt.convert_time_zone("America/New_York").dt.cast_time_unit("ms"),
    "arrow": lambda: pa.array(BERLIN),
    "chunked-arrow": lambda: pa.chunked_array([pa.array(BERLIN[:700]), pa.array(BERLIN[700:])]),
    "datetimes": lambda: list(BERLIN.to_pydatetime()),
    "timestamps": lambda: list(BERLIN),
    "mixed-zones": lambda: [moment.tz_convert("UTC") if i % 2 else moment for i, moment in enumerate(BERLIN)],
    "object-array": lambda: np.array(list(BERLIN.tz_convert("Pacific/Chatham")), dtype=object),
    "naive-datetimes": lambda: list(BERLIN.tz_convert(None).to_pydatetime()),
    "naive-series": lambda: pd.Series(BERLIN.tz_convert(None)),
}


@pytest.mark.parametrize("form", ZONED_FORMS)
def test_times_of_every_library_and_zone_compress_at_their_instant(no_warnings, form):
    times = ZONED_FORMS[form]()
    expected = stream_of(UNIX_SECONDS, unit="s")
    assert stream_of(times) == expected
    np.testing.assert_array_equal(taverlin.reconstruct(expected, times), taverlin.reconstruct(expected, BERLIN))


@pytest.mark.parametrize("form", ["datetimes", "mixed-zones", "naive-datetimes"])
def test_python_datetimes_need_no_pandas(monkeypatch, form):
    times = ZONED_FORMS[form]()
    times = [moment.to_pydatetime() if isinstance(moment, pd.Timestamp) else moment for moment in times]
    monkeypatch.setitem(sys.modules, "pandas", None)  # import pandas now fails
    assert stream_of(times) == stream_of(UNIX_SECONDS, unit="s")


offsets = st.timedeltas(min_value=timedelta(hours=-23, minutes=-59), max_value=timedelta(hours=23, minutes=59))


@settings(max_examples=examples(200))
@given(
    moments=st.lists(
        st.datetimes(
            min_value=datetime(1678, 1, 1), max_value=datetime(2261, 12, 31), timezones=st.builds(timezone, offsets)
        ),
        min_size=1,
        max_size=20,
    )
)
def test_zoned_datetimes_convert_to_the_nanoseconds_pandas_gives(moments):
    from taverlin._time import to_nanoseconds

    # Python's own arithmetic on aware datetimes is exact to the microsecond
    # (pandas rounds offsets with microseconds).
    epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
    expected = [(moment - epoch) // timedelta(microseconds=1) * 1000 for moment in moments]
    assert to_nanoseconds(moments).tolist() == expected
    assert to_nanoseconds(np.array(moments, dtype=object)).tolist() == expected


@pytest.mark.parametrize(
    ("times", "message"),
    [
        ([datetime(2024, 1, 1), "2024-01-02"], r"holds object, not times: '2024-01-02' at position 1; parse the text"),
        ([date(2024, 1, 1), 5], "holds object, not times: 5 at position 1"),
        (UNIX_SECONDS[:2] + 0.5, r"holds float64, not times: round them to integers and give unit= \('s'"),
        (UNIX_SECONDS[:2].astype(str), r"holds <U\d+, not times: parse the text first"),
        (pl.Series([1.5, 2.5]), "holds Float64, not times: round them"),
        (pa.array(["a", "b"]), "holds string, not times: parse the text"),
        (pd.Series([1.5, 2.5]), "holds float64, not times: round them"),
    ],
    ids=[
        "text-among-datetimes",
        "int-among-dates",
        "float-seconds",
        "text",
        "polars-float",
        "arrow-text",
        "pandas-float",
    ],
)
def test_what_is_not_a_time_is_refused_saying_what_to_give(times, message):
    with pytest.raises(TypeError, match=f"^timestamps {message}"):
        taverlin.compress(times, [1.0, 2.0], max_error=0.1)


def test_a_float_time_column_is_refused_pointing_to_unit(tmp_path):
    frame = pd.DataFrame({"t": UNIX_SECONDS.astype(float), "v": VALUES})
    for call in (
        lambda: taverlin.compress_series(frame, time="t", value="v", max_error=0.1),
        lambda: taverlin.Store(tmp_path / "s").write("a", frame, time="t", value="v", max_error=0.1),
    ):
        with pytest.raises(TypeError, match=r"^time column 't' holds float64, not times: round .* give unit="):
            call()
    assert not (tmp_path / "s").exists()


@pytest.mark.parametrize(
    ("timestamps", "message"),
    [
        (
            [5, 7, 7, 9],
            r"^timestamps: repeated timestamp 1970-01-01 00:00:00.000000007\+00:00 at index 2 "
            r"\(the same as at index 1\).*compress_series\(\.\.\., duplicates=",
        ),
        (
            np.array(["2024-01-01T10:00", "2024-01-01T09:00", "2024-01-01T11:00", "2024-01-01T11:00"], "M8[m]"),
            r"^timestamps: not in increasing order at index 1 \(2024-01-01 09:00:00\+00:00 comes after "
            r"2024-01-01 10:00:00\+00:00\): sort them first, or use taverlin.compress_series, which sorts$",
        ),
    ],
    ids=["repeated", "unsorted-before-repeated"],
)
@pytest.mark.parametrize("codec", ["dense", "tvln"])
def test_out_of_order_times_name_the_index_and_the_function_that_settles_them(timestamps, message, codec):
    with pytest.raises(ValueError, match=message):
        taverlin.compress(timestamps, [1.0, 2.0, 3.0, 4.0], max_error=0.1, codec=codec, unit="ns")


# ---- Lengths of store chunks -------------------------------------------------


@pytest.mark.parametrize(
    ("chunk", "length"),
    [
        ("1D", DAY),
        ("2D", 2 * DAY),
        ("24h", DAY),
        ("1W", 7 * DAY),
        ("W", 7 * DAY),
        ("W-SUN", 7 * DAY),
        ("90min", 90 * 60 * SECOND),
        ("1 day", DAY),
        ("36 hours", 36 * 3600 * SECOND),
        ("P1DT12H", 36 * 3600 * SECOND),
    ],
)
def test_every_fixed_length_pandas_reads_cuts_windows_of_that_length(chunk, length):
    ts = UNIX_SECONDS[0] * SECOND + np.arange(0, 20 * DAY, 20 * 60 * SECOND)
    made = taverlin.compress_chunks("a", ts, np.sin(np.arange(len(ts)) / 9), max_error=0.1, chunk=chunk)
    assert [chunk.first // length for chunk in made.chunks] == np.unique(ts // length).tolist()
    assert all(chunk.first // length == chunk.last // length for chunk in made.chunks)


CALENDAR = r"is not a fixed length of time \(months, quarters, years and business days vary in length\)"
FIXED = "'1D', '24h', '7D' or '15min'$"


@pytest.mark.parametrize(
    ("chunk", "message"),
    [
        *(
            (alias, f"{CALENDAR}: give one such as {FIXED}")
            for alias in ("1M", "ME", "MS", "1Y", "YE", "Q", "B", "3BH")
        ),
        ("W-MON", r"is anchored to a weekday, but windows are counted from the epoch \(a Thursday\): give '7D'"),
        ("0D", f"must be longer than zero: give a length such as {FIXED}"),
        ("-6h", f"must be longer than zero: give a length such as {FIXED}"),
        ("soon", f"is not a pandas offset alias or duration: give a fixed length of time such as {FIXED}"),
    ],
)
def test_calendar_and_unreadable_lengths_are_refused_naming_fixed_ones(tmp_path, chunk, message):
    with pytest.raises(ValueError, match=f"^chunk: {chunk!r} {message}"):
        taverlin.Store(tmp_path / "s").write("a", UNIX_SECONDS, VALUES, max_error=0.1, chunk=chunk, unit="s")
    assert not (tmp_path / "s").exists()


# ---- One exception type per kind of mistake -----------------------------------


def test_a_series_id_of_the_wrong_type_or_empty_is_the_same_error_everywhere(tmp_path):
    store = taverlin.Store(tmp_path / "store")
    store.write("room", UNIX_SECONDS, VALUES, max_error=0.1, unit="s")
    calls = {
        "write": lambda sid: store.write(sid, UNIX_SECONDS, VALUES, max_error=0.1, unit="s"),
        "compress_chunks": lambda sid: taverlin.compress_chunks(sid, UNIX_SECONDS, VALUES, max_error=0.1, unit="s"),
        "read": lambda sid: store.read(sid),
        "reconstruct": lambda sid: store.reconstruct(sid, UNIX_SECONDS, unit="s"),
        "chunks": lambda sid: store.chunks(sid),
    }
    for call in calls.values():
        with pytest.raises(TypeError, match=r"^series_id must be a string, not int"):
            call(5)
        with pytest.raises(ValueError, match=r"^series_id must be a non-empty string"):
            call("")


def test_a_damaged_stream_is_a_runtime_error_in_a_store_as_out_of_it(tmp_path):
    made = taverlin.compress_chunks("room", UNIX_SECONDS, VALUES, max_error=0.1, unit="s")
    damaged = made.chunks[0].stream[:6] + bytes(len(made.chunks[0].stream) - 6)
    with pytest.raises(RuntimeError, match="corrupt"):
        taverlin.decompress(damaged)
    store = taverlin.Store(tmp_path / "store")
    store.append([dataclasses.replace(made, chunks=(dataclasses.replace(made.chunks[0], stream=damaged),))])
    for call in (lambda: store.read("room"), lambda: store.reconstruct("room", UNIX_SECONDS, unit="s")):
        with pytest.raises(RuntimeError, match="does not decode") as caught:
            call()
        assert isinstance(caught.value, taverlin.StoreError)
