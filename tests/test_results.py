"""What every layer hands back: the statistics, `Compressed`, the store's
tables. One type for the figures under one set of names, readable as
attributes and as the mapping `compress` used to return, and every result
safe to pickle, copy and send to another process."""

import copy
import dataclasses
import datetime
import pickle
import subprocess
import sys
import textwrap
from collections import Counter
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from hypothesis import given, settings, strategies as st

import taverlin

FIGURES = ["n_input", "n_kept", "bytes_raw", "bytes_compressed", "ratio", "max_error", "quant_bits", "method", "codec"]
HOUR = 3_600 * 10**9

TIMES = np.arange("2024-03-04", "2024-03-05", dtype="datetime64[m]")
VALUES = 20 + np.sin(np.arange(len(TIMES)) / 90) + np.random.default_rng(1).normal(0, 0.02, len(TIMES))


# The optional field each kind of stream sets, and the ones it leaves out.
CALLS = {
    "dense-bound": ({"max_error": 0.1}, "step"),
    "dense-points": ({"points": 40}, "step"),
    "tvln-rdp": ({"max_error": 0.1, "codec": "tvln", "method": "rdp"}, "epsilon"),
    "tvln-vw-bound": ({"max_error": 0.1, "codec": "tvln", "method": "vw"}, "n_out"),
    "tvln-points": ({"points": 40, "codec": "tvln"}, "n_out"),
}


@pytest.mark.parametrize(("options", "optional"), CALLS.values(), ids=CALLS.keys())
def test_stats_read_as_attributes_and_as_the_mapping_compress_returned(options, optional):
    stream, stats = taverlin.compress(TIMES, VALUES, **options)
    assert isinstance(stats, taverlin.Stats)
    assert list(stats) == [*FIGURES, optional] == list(dict(stats))
    assert all(stats[name] == getattr(stats, name) for name in stats)
    assert stats.bytes_compressed == len(stream) and stats.ratio == stats.bytes_raw / len(stream)
    # What callers of the dict did: .get, `in`, and equality with a dict.
    absent = {"n_out", "epsilon", "step"} - {optional}
    assert optional in stats and not absent & set(stats)
    assert all(stats.get(name) is None and getattr(stats, name) is None for name in absent)
    assert stats == dict(stats) and dict(stats) == stats
    for name in [*absent, "keys", "_names", "__class__"]:
        with pytest.raises(KeyError):
            stats[name]


def test_stats_are_frozen_and_equal_ones_hash_alike():
    stats = taverlin.compress(TIMES, VALUES, max_error=0.1)[1]
    with pytest.raises(dataclasses.FrozenInstanceError):
        stats.n_kept = 1
    again = taverlin.compress(TIMES, VALUES, max_error=0.1)[1]
    assert again == stats and hash(again) == hash(stats) and len({stats, again}) == 1


def test_repr_is_one_short_line_of_figures():
    big = taverlin.compress_series(
        pd.Series(VALUES, index=pd.DatetimeIndex(TIMES).tz_localize("Europe/Berlin"), name="temp"),
        max_error=0.001,
    )
    assert big.stats.bytes_compressed > 1_000
    for result in (big, big.stats, big.run_stats[0]):
        text = repr(result)
        assert "\n" not in text and len(text) < 250 and "b'" not in text, text
    assert "zone='Europe/Berlin'" in repr(big) and "name='temp'" in repr(big)


# ---- The totals of a series -------------------------------------------


@settings(deadline=None)
@given(
    holes=st.lists(st.integers(1, 398), max_size=6, unique=True),
    points=st.one_of(st.none(), st.integers(2, 30)),
    codec=st.sampled_from(["dense", "tvln"]),
)
def test_series_totals_are_the_sums_of_its_runs(holes, points, codec):
    values = VALUES[:400].copy()
    values[holes] = np.nan
    series = pd.Series(values, index=pd.DatetimeIndex(TIMES[:400]), name="t")
    bound = None if points is not None else 0.05
    packed = taverlin.compress_series(series, max_error=bound, points=points, nan="gap", codec=codec)
    runs, totals = packed.run_stats, packed.stats
    assert isinstance(totals, taverlin.Stats) and all(isinstance(run, taverlin.Stats) for run in runs)
    assert totals.n_runs == len(runs) == len(packed.streams)
    assert totals.n_rows == 400 and totals.n_input == 400 - len(holes) == sum(run.n_input for run in runs)
    assert totals.n_kept == sum(run.n_kept for run in runs)
    assert totals.bytes_compressed == sum(map(len, packed.streams)) == sum(run.bytes_compressed for run in runs)
    assert totals.bytes_raw == 16 * totals.n_input and totals.ratio == totals.bytes_raw / totals.bytes_compressed
    assert totals.max_error == max(run.max_error for run in runs)
    assert totals.codec == codec and totals.quant_bits == max(run.quant_bits for run in runs)
    counts = Counter(run.method for run in runs)
    assert dict(totals.methods) == counts and [n for _, n in totals.methods] == sorted(counts.values(), reverse=True)
    assert totals.method == (runs[0].method if len(counts) == 1 else "mixed")
    shared = {run.n_out for run in runs}
    assert totals.n_out == (shared.pop() if len(shared) == 1 else None)
    if codec == "tvln" and points is not None:
        assert totals.n_out == points


def test_a_week_of_gaps_sums_its_methods_up_instead_of_listing_each_run():
    values = np.tile(VALUES, 7)
    values[::40] = np.nan  # a hole every 40 minutes: 250 runs
    index = pd.date_range("2024-03-04", periods=len(values), freq="min")
    packed = taverlin.compress_series(pd.Series(values, index=index), max_error=0.05, nan="gap")
    assert packed.stats.n_runs == len(packed.streams) > 200
    assert len(packed.stats.methods) <= 4 and sum(n for _, n in packed.stats.methods) == packed.stats.n_runs


# ---- Pickling, copying, other processes -------------------------------


def _gappy_compressed():
    values = VALUES[:300].copy()
    values[[50, 51, 200]] = np.nan
    index = pd.DatetimeIndex(TIMES[:300]).as_unit("s").tz_localize("UTC").tz_convert("America/Chicago")
    return taverlin.compress_series(pd.Series(values, index=index, name=("site", 4)), max_error=0.05, nan="gap")


def _chunks():
    return taverlin.compress_chunks("room", TIMES, VALUES, max_error=0.05, chunk="6h")


RESULTS = {
    "stats-dense": lambda: taverlin.compress(TIMES, VALUES, max_error=0.1)[1],
    "stats-tvln": lambda: taverlin.compress(TIMES, VALUES, points=30, codec="tvln")[1],
    "series-stats": lambda: _gappy_compressed().stats,
    "compressed": _gappy_compressed,
    "compressed-fixed-offset": lambda: taverlin.compress_series(
        pd.Series([1.0, 2.0, 4.0], index=pd.date_range("2024-01-01", periods=3, freq="h", tz="-03:00")),
        max_error=0.1,
    ),
    "chunks": _chunks,
    "chunk": lambda: _chunks().chunks[1],
}


@pytest.mark.parametrize("make", RESULTS.values(), ids=RESULTS.keys())
@pytest.mark.parametrize("way", [pickle.loads, copy.deepcopy], ids=["pickle", "deepcopy"])
def test_every_result_survives_pickle_and_deepcopy(make, way):
    result = make()
    back = way(pickle.dumps(result)) if way is pickle.loads else way(result)
    assert back == result and type(back) is type(result) and repr(back) == repr(result)
    if isinstance(result, taverlin.Compressed):
        pd.testing.assert_series_equal(back.to_series(), result.to_series())
        assert back.zone == result.zone and back.unit == result.unit


def _compress_in_worker(seed):
    # Runs in the pool's process: what comes back must cross a pickle.
    values = 20 + np.random.default_rng(seed).normal(0, 1, 200)
    index = pd.date_range("2024-03-04", periods=200, freq="min", tz="Europe/Berlin", unit="ms")
    return taverlin.compress_series(pd.Series(values, index=index, name=f"s{seed}"), max_error=0.2)


def test_a_compressed_series_comes_back_from_a_process_pool():
    with ProcessPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(_compress_in_worker, range(3)))
    assert results == [_compress_in_worker(seed) for seed in range(3)]
    assert [result.to_series().name for result in results] == ["s0", "s1", "s2"]
    assert str(results[0].to_series().index.tz) == "Europe/Berlin"


# ---- Back to a frame library ------------------------------------------

ZONES = {
    "naive": None,
    "berlin": "Europe/Berlin",
    "utc": "UTC",
    "offset-whole-hours": datetime.timezone(datetime.timedelta(hours=-5)),
}


def _input(library, zone, unit):
    """Hourly readings with a hole, as `library` holds them: a value column
    named "temp" and times in `unit` and `zone`."""
    index = pd.date_range("2024-03-30 20:00", periods=12, freq="h", unit=unit, tz=zone)
    values = [7.5, 7.0, 6.5, 6.1, 6.0, np.nan, np.nan, 5.0, 5.5, 6.0, 6.4, 6.9]
    if library == "pandas":
        return pd.Series(values, index=index, name="temp"), {}
    frame = pd.DataFrame({"when": index, "temp": values})
    if library == "pyarrow":
        return pa.Table.from_pandas(frame, preserve_index=False), {"time": "when", "value": "temp"}
    return pl.from_pandas(frame), {"time": "when", "value": "temp"}


def _instants(times):
    return pd.DatetimeIndex(times).tz_localize(None) if times.tz is None else pd.DatetimeIndex(times).tz_convert("UTC")


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("zone", ZONES.values(), ids=ZONES.keys())
@pytest.mark.parametrize("library", ["pandas", "pyarrow", "polars"])
def test_every_way_back_keeps_the_zone_the_unit_and_the_name(library, zone, unit):
    data, columns = _input(library, zone, unit)
    packed = taverlin.compress_series(data, max_error=0.01, nan="gap", **columns)
    series = packed.to_series()
    arrow = packed.to_arrow()
    polars = packed.to_polars()

    zone_name = None if zone is None else pa.array(series.index).type.tz
    assert arrow.column_names == ["time", "temp"] and polars.columns == ["time", "temp"]
    # Polars holds no seconds: they reach it, and come from it, as milliseconds.
    kept = "ms" if library == "polars" and unit == "s" else unit
    assert packed.unit == kept and packed.name == "temp"
    assert arrow.schema.field("time").type == pa.timestamp(kept, tz=zone_name)
    polars_zone = {None: None, "-05:00": "Etc/GMT+5"}.get(zone_name, zone_name)
    assert polars.schema["time"] == pl.Datetime("ms" if kept == "s" else kept, polars_zone)
    assert series.name == "temp" and series.index.unit == kept

    # The same instants and values everywhere; the gap a NaN in pandas, a null
    # in the others.
    assert series.isna().sum() == 1 and arrow.column("temp").null_count == 1 == polars["temp"].null_count()
    expected = _instants(series.index).as_unit("ns")
    from_arrow = pd.DatetimeIndex(arrow.column("time").to_pandas())
    from_polars = pd.DatetimeIndex(polars["time"].to_pandas())
    assert _instants(from_arrow).as_unit("ns").equals(expected)
    assert _instants(from_polars).as_unit("ns").equals(expected)
    np.testing.assert_array_equal(arrow.column("temp").to_numpy(zero_copy_only=False), series.to_numpy())
    np.testing.assert_array_equal(polars["temp"].to_numpy(), series.to_numpy())

    # And round again: what each way back gives is read with the same zone,
    # unit and name, and its points come back as they went.
    options = {"time": "time", "value": "temp"}
    for again, columns in ((series, {}), (arrow, options), (polars, options)):
        repacked = taverlin.compress_series(again, max_error=0.01, nan="gap", **columns)
        assert (repacked.name, repacked.unit) == (packed.name, "ms" if again is polars and kept == "s" else kept)
        assert repacked.zone is not None if zone is not None else repacked.zone is None
        assert _instants(repacked.to_series().index).as_unit("ns").equals(expected)


def test_a_zone_polars_cannot_name_is_refused_by_to_polars_only():
    series = pd.Series([1.0, 2.0], index=pd.date_range("2024-01-01", periods=2, freq="h", tz="+05:30"))
    packed = taverlin.compress_series(series, max_error=0.1)
    assert packed.to_arrow().schema.field("time").type.tz == "+05:30"
    with pytest.raises(ValueError, match=r"to_polars: Polars has no zone for the fixed offset '\+05:30'.*to_arrow"):
        packed.to_polars()


def _run_without(blocked, code):
    """Runs `code` in a fresh interpreter in which importing any of
    `blocked` fails, as it does where the library is not installed."""
    prelude = textwrap.dedent(
        f"""
        import sys

        class NotInstalled:
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] in {set(blocked)!r}:
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

        sys.meta_path.insert(0, NotInstalled())
        """
    )
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


WAYS_BACK = {
    "to_polars": (["pandas", "pyarrow"], "import polars as pl", "pl.DataFrame({'t': ns, 'v': vs})"),
    "to_arrow": (["pandas", "polars"], "import pyarrow as pa", "pa.table({'t': ns, 'v': vs})"),
}


@pytest.mark.parametrize(("blocked", "importing", "table"), WAYS_BACK.values(), ids=WAYS_BACK.keys())
def test_each_way_back_needs_only_its_own_library(blocked, importing, table):
    method = "to_polars" if "polars" in importing else "to_arrow"
    done = _run_without(
        blocked,
        f"""
        import numpy as np
        {importing}
        import taverlin
        ns, vs = np.arange(0, 50 * 10**9, 10**9), np.sin(np.arange(50.0))
        packed = taverlin.compress_series({table}, time="t", value="v", max_error=0.1)
        print(packed.{method}().shape)
        try:
            packed.to_series()
        except ImportError as error:
            print(error)
        """,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["(50, 2)", "Compressed.to_series needs pandas: pip install 'taverlin[frames]'"]


@pytest.mark.parametrize(
    ("method", "library", "hint"),
    [("to_polars", "polars", "pip install polars"), ("to_arrow", "pyarrow", "pip install 'taverlin[frames]'")],
    ids=["polars", "pyarrow"],
)
def test_a_missing_library_is_named_with_how_to_install_it(method, library, hint):
    done = _run_without(
        [library],
        f"""
        import numpy as np, pandas as pd
        import taverlin
        series = pd.Series([1.0, 2.0, 3.0], index=pd.date_range("2024-01-01", periods=3, freq="h"))
        packed = taverlin.compress_series(series, max_error=0.1)
        try:
            packed.{method}()
        except ImportError as error:
            print(error)
        """,
    )
    assert done.stdout.strip() == f"Compressed.{method} needs {library}: {hint}", done.stderr


# ---- reconstruct on a pandas index ------------------------------------


def test_reconstruct_on_a_datetime_index_is_a_series_on_it_and_an_array_otherwise():
    stream = taverlin.compress(TIMES, VALUES, max_error=0.1)[0]
    index = pd.DatetimeIndex(TIMES[::-7], name="when")
    on_index = taverlin.reconstruct(stream, index)
    as_array = taverlin.reconstruct(stream, TIMES[::-7])
    assert isinstance(on_index, pd.Series) and on_index.index is index
    assert isinstance(as_array, np.ndarray)
    np.testing.assert_array_equal(on_index.to_numpy(), as_array)


# ---- The store's tables -----------------------------------------------


def test_store_tables_use_the_names_of_stats_and_files_keep_theirs(tmp_path):
    store = taverlin.Store(tmp_path / "store")
    written = store.write("room", TIMES, VALUES, max_error=0.05, chunk="6h")
    made = [taverlin.compress(TIMES[a : a + 360], VALUES[a : a + 360], max_error=0.05)[1] for a in range(0, 1440, 360)]

    chunks = store.chunks("room")
    for name in ("n_input", "n_kept", "bytes_compressed", "max_error", "method", "codec"):
        assert chunks[name].tolist() == [stats[name] for stats in made], name

    row = store.series().loc["room"]
    for name in ("n_input", "n_kept", "bytes_raw", "bytes_compressed", "ratio", "max_error"):
        assert row[name] == getattr(written, name), name
    assert row["ratio"] == row["bytes_raw"] / row["bytes_compressed"] and written.bytes == written.bytes_compressed
    assert [chunk.bytes_compressed for chunk in written.chunks] == [stats.bytes_compressed for stats in made]

    # Stores written before the rename hold "bytes": the files keep that name.
    (file,) = (tmp_path / "store").glob("*.parquet")
    assert {"n_input", "n_kept", "bytes", "max_error"} <= set(pq.read_schema(file).names)
