"""taverlin.Store: chunks on disk, appends, time-range reads, and what it refuses."""

import json
import multiprocessing
import os
import re
import stat

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import taverlin
from budget import examples

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

MINUTE = 60 * 10**9
DAY = 1440 * MINUTE
START = int(np.datetime64("2024-03-04T00:00", "ns").astype(np.int64))


def sensor(days, start=START, step=MINUTE, seed=0):
    """A day-cycle with noise, one point a minute."""
    rng = np.random.default_rng(seed)
    ts = start + np.arange(days * DAY // step, dtype=np.int64) * step
    values = 20 + 2 * np.sin(2 * np.pi * (ts - START) / DAY) + rng.normal(0, 0.05, len(ts))
    return ts, values


def parquet_files(path):
    return sorted(p for p in path.iterdir() if p.suffix == ".parquet" and not p.name.startswith("."))


def direct_chunks(ts, values, window, **options):
    """What the store should hold: one taverlin.compress call per window."""
    cells = ts // window
    out = []
    for cell in np.unique(cells):
        inside = cells == cell
        out.append(taverlin.compress(ts[inside], values[inside], **options))
    return out


# ---- Round trips ---------------------------------------------------------------


def test_chunks_are_direct_compress_calls_and_read_joins_them(tmp_path):
    ts, values = sensor(3)
    store = taverlin.Store(tmp_path / "store")
    written = store.write("room", ts, values, max_error=0.1, chunk="1D")

    expected = direct_chunks(ts, values, DAY, max_error=0.1)
    assert [chunk.stream for chunk in written.chunks] == [stream for stream, _ in expected]
    assert all(chunk.max_error <= 0.1 for chunk in written.chunks)
    chunks = store.chunks("room")
    assert chunks["max_error"].tolist() == [stats["max_error"] for _, stats in expected]
    assert chunks["bound"].tolist() == [0.1] * 3
    assert chunks["codec"].tolist() == [stats["codec"] for _, stats in expected]

    points = store.read("room")
    decoded = [taverlin.decompress(stream) for stream, _ in expected]
    assert points.index.tz is not None and points.name == "room"
    np.testing.assert_array_equal(points.index.as_unit("ns").asi8, np.concatenate([t for t, _ in decoded]))
    np.testing.assert_array_equal(points.to_numpy(), np.concatenate([v for _, v in decoded]))

    # At the input times the reconstruction is each chunk's own, within the bound.
    restored = store.reconstruct("room", ts)
    for (stream, _), cell in zip(expected, np.unique(ts // DAY)):
        inside = ts // DAY == cell
        np.testing.assert_array_equal(restored[inside], taverlin.reconstruct(stream, ts[inside]))
    assert np.abs(restored - values).max() <= 0.1


@settings(max_examples=examples(25), deadline=None)
@given(
    n=st.integers(2, 400),
    step_minutes=st.integers(1, 90),
    window_hours=st.sampled_from([1, 6, 24]),
    bound=st.sampled_from([0.01, 0.2, 1.0]),
    seed=st.integers(0, 2**32 - 1),
)
def test_every_chunk_keeps_the_bound_and_read_returns_its_points(
    tmp_path_factory, n, step_minutes, window_hours, bound, seed
):
    rng = np.random.default_rng(seed)
    ts = START + np.cumsum(rng.integers(1, step_minutes * 60 + 1, n)).astype(np.int64) * 10**9
    values = np.cumsum(rng.normal(0, 0.3, n))
    store = taverlin.Store(tmp_path_factory.mktemp("store"))
    written = store.write("s", ts, values, max_error=bound, chunk=f"{window_hours}h")

    window = window_hours * 60 * MINUTE
    assert len(written.chunks) == len(np.unique(ts // window))
    for chunk in written.chunks:
        inside = (ts >= chunk.first) & (ts <= chunk.last)
        assert chunk.first // window == chunk.last // window
        assert chunk.n_input == inside.sum()
        restored = taverlin.reconstruct(chunk.stream, ts[inside])
        assert np.abs(restored - values[inside]).max() <= bound
    assert np.abs(store.reconstruct("s", ts) - values).max() <= bound

    points = store.read("s")
    kept = np.concatenate([taverlin.decompress(chunk.stream)[0] for chunk in written.chunks])
    np.testing.assert_array_equal(points.index.as_unit("ns").asi8, kept)


@pytest.mark.parametrize(
    ("start", "end", "days"),
    [
        ("2024-03-05", None, [1, 2]),
        (None, "2024-03-04T23:59", [0]),
        ("2024-03-05T06:00", "2024-03-05T18:00", [1]),
        (pd.Timestamp("2024-03-05T00:30", tz="Europe/Berlin"), "2024-03-05T00:00", [0, 1]),
    ],
)
def test_a_range_read_holds_the_points_in_range(tmp_path, start, end, days):
    ts, values = sensor(3)
    store = taverlin.Store(tmp_path)
    store.write("room", ts, values, max_error=0.1, chunk="1D")
    everything = store.read("room")
    part = store.read("room", start, end)
    low = pd.Timestamp(start if start is not None else everything.index[0])
    high = pd.Timestamp(end if end is not None else everything.index[-1])
    low = low if low.tzinfo else low.tz_localize("UTC")
    high = high if high.tzinfo else high.tz_localize("UTC")
    pd.testing.assert_series_equal(part, everything[(everything.index >= low) & (everything.index <= high)])
    assert [first.day - 4 for first in store.chunks("room", start, end)["first"]] == days


def test_frames_gaps_and_duplicates_as_compress_series_settles_them(tmp_path):
    times = pd.date_range("2024-03-04", periods=12, freq="h", tz="Europe/Berlin")
    temps = [20.0, 20.5, 21, np.nan, np.nan, 22, 22.5, 23, 23.5, 24, 23, 22]
    frame = pd.DataFrame({"when": times, "temp": temps})
    # Out of order, with 02:00 read twice.
    frame = pd.concat([frame.iloc[::-1], frame.iloc[[2]].assign(temp=22.0)], ignore_index=True)
    store = taverlin.Store(tmp_path)
    written = store.write("r", frame, time="when", value="temp", max_error=0.01, nan="gap", duplicates="mean")

    packed = taverlin.compress_series(frame, time="when", value="temp", max_error=0.01, nan="gap", duplicates="mean")
    assert [chunk.stream for chunk in written.chunks] == list(packed.streams)
    points = store.read("r")
    expected = packed.to_series().tz_convert("UTC")
    np.testing.assert_array_equal(points.to_numpy(), expected.to_numpy())
    np.testing.assert_array_equal(points.index.as_unit("ns").asi8, expected.index.as_unit("ns").asi8)
    # Inside the gap: nothing; elsewhere, the series' own reconstruction.
    query = pd.date_range("2024-03-04", periods=45, freq="15min", tz="UTC") - pd.Timedelta(hours=1)
    np.testing.assert_array_equal(store.reconstruct("r", query), packed.reconstruct(query.tz_convert("Europe/Berlin")))


def test_between_chunks_the_reconstruction_is_a_straight_line(tmp_path):
    ts = np.array([0, 10, 20, 100, 110], dtype=np.int64) * 10**9 + START
    values = np.array([1.0, 2.0, 3.0, 7.0, 8.0])
    store = taverlin.Store(tmp_path)
    store.write("s", ts[:3], values[:3], max_error=0.001)
    store.write("s", ts[3:], values[3:], max_error=0.001)
    query = START + np.array([-5, 20, 60, 100, 200], dtype=np.int64) * 10**9
    assert store.reconstruct("s", query) == pytest.approx([1.0, 3.0, 5.0, 7.0, 8.0], abs=0.002)


# ---- Appends -------------------------------------------------------------------


def test_an_append_adds_a_file_and_leaves_the_others_byte_for_byte(tmp_path):
    ts, values = sensor(2)
    store = taverlin.Store(tmp_path)
    store.write("room", ts[: len(ts) // 2], values[: len(ts) // 2], max_error=0.1, chunk="1D")
    (first,) = parquet_files(tmp_path)
    before = first.read_bytes()
    store.write("room", ts[len(ts) // 2 :], values[len(ts) // 2 :], max_error=0.1, chunk="1D")
    files = parquet_files(tmp_path)
    assert len(files) == 2 and first.read_bytes() == before
    assert store.series().loc["room", "chunks"] == 2
    np.testing.assert_allclose(store.reconstruct("room", ts), values, atol=0.1, rtol=0)


@pytest.mark.parametrize(
    "days", [(0.5, 1.5), (0.25, 0.5), (-1, 0.0), (-1, 2)], ids=["end", "inside", "touch", "around"]
)
def test_overlapping_data_is_refused_naming_the_stored_range(tmp_path, days):
    stored = re.escape("from 2024-03-04T00:00:00+00:00 to 2024-03-04T23:59:00+00:00")
    ts, values = sensor(1)
    store = taverlin.Store(tmp_path)
    store.write("room", ts, values, max_error=0.1)
    before = {p.name: p.read_bytes() for p in parquet_files(tmp_path)}
    start, end = (START + int(d * DAY) for d in days)
    new_ts = np.arange(start, end + 1, MINUTE, dtype=np.int64)
    with pytest.raises(ValueError, match=f"series 'room'.*overlaps.*{stored}"):
        store.write("room", new_ts, np.zeros(len(new_ts)), max_error=0.1)
    assert {p.name: p.read_bytes() for p in parquet_files(tmp_path)} == before


def test_data_before_after_or_in_a_hole_is_accepted_and_other_ids_are_free(tmp_path):
    ts, values = sensor(4)
    store = taverlin.Store(tmp_path)
    day = len(ts) // 4
    store.write("room", ts[day : 2 * day], values[day : 2 * day], max_error=0.1)
    store.write("room", ts[3 * day :], values[3 * day :], max_error=0.1)
    store.write("room", ts[:day], values[:day], max_error=0.1)
    store.write("room", ts[2 * day : 3 * day], values[2 * day : 3 * day], max_error=0.1)
    store.write("other", ts, values, max_error=0.1)
    assert store.series()["n_input"].to_dict() == {"other": len(ts), "room": len(ts)}
    np.testing.assert_allclose(store.reconstruct("room", ts), values, atol=0.1, rtol=0)


def test_one_append_of_overlapping_batches_is_refused_whole(tmp_path):
    ts, values = sensor(1)
    batches = [
        taverlin.compress_chunks("a", ts, values, max_error=0.1),
        taverlin.compress_chunks("b", ts, values, max_error=0.1),
        taverlin.compress_chunks("a", ts[-5:], values[-5:], max_error=0.1),
    ]
    store = taverlin.Store(tmp_path / "store")
    with pytest.raises(ValueError, match=r"series 'a'.*same write"):
        store.append(batches)
    assert not (tmp_path / "store").exists()


def _write_in_process(path, series_id, barrier, results):
    ts, values = sensor(1)
    barrier.wait()
    try:
        taverlin.Store(path).write(series_id, ts, values, max_error=0.1)
        results.put((series_id, "ok"))
    except ValueError as error:
        results.put((series_id, str(error)))


def test_writers_in_parallel_processes_neither_corrupt_nor_both_add_one_range(tmp_path):
    context = multiprocessing.get_context("spawn")
    ids = ["a", "b", "a", "b", "c", "a"]
    barrier = context.Barrier(len(ids))
    results = context.Queue()
    workers = [context.Process(target=_write_in_process, args=(tmp_path, i, barrier, results)) for i in ids]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(120)
        assert worker.exitcode == 0
    outcomes = [results.get(timeout=10) for _ in ids]
    for series_id in "abc":
        mine = [outcome for i, outcome in outcomes if i == series_id]
        assert mine.count("ok") == 1
        assert all("overlaps" in outcome for outcome in mine if outcome != "ok")
    store = taverlin.Store(tmp_path)
    assert store.series()["chunks"].to_dict() == {"a": 1, "b": 1, "c": 1}
    assert len(parquet_files(tmp_path)) == 3


# ---- What a reader is told -------------------------------------------------------


def test_temporary_files_are_passed_over(tmp_path):
    ts, values = sensor(1)
    store = taverlin.Store(tmp_path)
    store.write("room", ts, values, max_error=0.1)
    # A writer killed half way leaves a part of a file under a temporary name.
    whole = parquet_files(tmp_path)[0].read_bytes()
    (tmp_path / ".tmp-0123-20240304T000000Z-dead.parquet").write_bytes(whole[: len(whole) // 2])
    assert taverlin.Store(tmp_path).series()["chunks"].to_dict() == {"room": 1}


def test_a_stream_that_does_not_decode_is_named_with_its_series_range_and_file(tmp_path):
    ts, values = sensor(2)
    good = taverlin.compress_chunks("room", ts, values, max_error=0.1, chunk="1D")
    broken = taverlin.Chunks("room", (good.chunks[0], _with_stream(good.chunks[1], b"TVL\x00garbage")), 0.1, None)
    store = taverlin.Store(tmp_path)
    path = store.append([broken])
    assert len(store.read("room", end="2024-03-04T12:00")) > 0  # the good chunk alone
    pattern = f"series 'room': the chunk from 2024-03-05T00:00:00\\+00:00 to 2024-03-05T23:59:00\\+00:00 in {path}"
    with pytest.raises(taverlin.StoreError, match=pattern):
        store.read("room")
    with pytest.raises(taverlin.StoreError, match=pattern):
        store.reconstruct("room", ts[-3:])


def _with_stream(chunk, stream):
    fields = {name: getattr(chunk, name) for name in chunk.__dataclass_fields__}
    return taverlin.Chunk(**{**fields, "stream": stream})


def test_a_read_touches_only_the_row_groups_and_files_it_needs(tmp_path):
    ts, values = sensor(2)
    store = taverlin.Store(tmp_path)
    a = taverlin.compress_chunks("a", ts, values, max_error=0.1, chunk="1D")
    store.append(
        [
            a,
            taverlin.compress_chunks("b", ts, values, max_error=0.1, chunk="1D"),
        ]
    )
    later, _ = sensor(1, start=START + 2 * DAY)
    store.write("a", later, np.zeros(len(later)), max_error=0.1)
    first, second = sorted(
        parquet_files(tmp_path), key=lambda path: pq.read_metadata(path).num_row_groups, reverse=True
    )
    # Damage b's stream pages in the first file and the pages of the second:
    # a read of a's first two days must need neither.
    metadata = pq.read_metadata(first)
    ids = [metadata.row_group(g).column(0).statistics.min for g in range(metadata.num_row_groups)]
    stream_column = metadata.schema.names.index("stream")
    b_stream = metadata.row_group(ids.index("b")).column(stream_column)
    _scribble(first, b_stream)
    second_metadata = pq.read_metadata(second)
    chunk = second_metadata.row_group(0).column(stream_column)
    _scribble(second, chunk)

    fresh = taverlin.Store(tmp_path)
    kept = np.concatenate([taverlin.decompress(chunk.stream)[1] for chunk in a.chunks])
    np.testing.assert_array_equal(fresh.read("a", end="2024-03-05T23:59").to_numpy(), kept)
    np.testing.assert_allclose(fresh.reconstruct("a", ts), values, atol=0.1, rtol=0)
    with pytest.raises(taverlin.StoreError, match=str(first)):
        fresh.read("b")
    with pytest.raises(taverlin.StoreError, match=str(second)):
        fresh.read("a", start="2024-03-06")


def _scribble(path, column_chunk):
    """Overwrites a column chunk's pages, dictionary page included."""
    offset = column_chunk.data_page_offset
    if column_chunk.has_dictionary_page:
        offset = column_chunk.dictionary_page_offset
    size = column_chunk.total_compressed_size
    data = bytearray(path.read_bytes())
    data[offset : offset + size] = bytes(range(256)) * (size // 256) + bytes(size % 256)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: p.write_text("not a directory"), "is not a directory"),
        (lambda p: (p.mkdir(), (p / "notes.txt").write_text("mine")), "not a taverlin store"),
        (lambda p: (p.mkdir(), (p / "taverlin-store.json").write_text('{"format": 2}')), "newer taverlin"),
        (lambda p: (p.mkdir(), (p / "taverlin-store.json").write_text("{format")), "damaged"),
    ],
    ids=["a file", "another directory", "newer", "damaged marker"],
)
def test_what_is_not_a_store_of_this_release_is_refused(tmp_path, make, message):
    path = tmp_path / "store"
    make(path)
    with pytest.raises(taverlin.StoreError, match=message):
        taverlin.Store(path)


def test_a_file_of_a_newer_format_or_a_damaged_file_is_named(tmp_path):
    ts, values = sensor(1)
    store = taverlin.Store(tmp_path)
    store.write("room", ts, values, max_error=0.1)
    (file,) = parquet_files(tmp_path)
    table = pq.read_table(file)
    newer = tmp_path / "29990101T000000Z-newer.parquet"
    pq.write_table(table.replace_schema_metadata({b"taverlin.format": b"2"}), newer)
    with pytest.raises(taverlin.StoreError, match=f"{newer}: written by a newer taverlin.*format 2"):
        taverlin.Store(tmp_path).read("room")
    newer.unlink()
    damaged = tmp_path / "29990101T000000Z-damaged.parquet"
    damaged.write_bytes(file.read_bytes()[:-100])
    with pytest.raises(taverlin.StoreError, match=f"{damaged}: damaged Parquet file"):
        taverlin.Store(tmp_path).series()


def test_a_failed_write_leaves_the_store_as_it_was(tmp_path):
    ts, values = sensor(2)
    store = taverlin.Store(tmp_path)
    store.write("room", ts[:100], values[:100], max_error=0.1)
    before = sorted((p.name, p.read_bytes()) for p in tmp_path.iterdir() if p.is_file())
    tmp_path.chmod(stat.S_IRUSR | stat.S_IXUSR)
    try:
        if os.access(tmp_path, os.W_OK):
            pytest.skip("this user (root) writes to read-only directories: test_cli's file-size limit covers it")
        with pytest.raises(PermissionError):
            store.write("room", ts[100:], values[100:], max_error=0.1)
    finally:
        tmp_path.chmod(stat.S_IRWXU)
    assert sorted((p.name, p.read_bytes()) for p in tmp_path.iterdir() if p.is_file()) == before


def test_series_lists_totals_and_an_empty_store_is_empty(tmp_path):
    store = taverlin.Store(tmp_path / "new")
    assert store.series().empty and not (tmp_path / "new").exists()
    with pytest.raises(KeyError, match="'x' is not in the store"):
        store.read("x")
    ts, values = sensor(2)
    store.write("b", ts, values, points=50, chunk="1D", method="vw")
    store.write("a", ts[:10], values[:10], max_error=0.5)
    totals = store.series()
    assert list(totals.index) == ["a", "b"]
    assert totals.loc["b", ["n_input", "n_kept", "chunks"]].tolist() == [len(ts), 100, 2]
    assert totals.loc["b", "bytes_raw"] == 16 * len(ts)
    assert totals.loc["b", "ratio"] == 16 * len(ts) / totals.loc["b", "bytes_compressed"]
    assert totals.loc["b", "first"] == pd.Timestamp(START, tz="UTC")
    assert store.chunks("b")["points"].tolist() == [50, 50]
    assert json.loads((tmp_path / "new" / "taverlin-store.json").read_text()) == {"format": 1}


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"chunk": "1M"}, ValueError, "not a fixed length"),
        ({"chunk": "soon"}, ValueError, "not a pandas offset alias"),
        ({"max_error": None}, ValueError, "exactly one of max_error and points"),
        ({"nan": "skip"}, ValueError, "nan must be one of"),
        ({"time": "t"}, ValueError, "give timestamps and values, or a table"),
    ],
)
def test_bad_arguments_are_refused_before_anything_is_written(tmp_path, arguments, error, message):
    ts, values = sensor(1)
    with pytest.raises(error, match=message):
        taverlin.Store(tmp_path / "s").write("room", ts, values, **{"max_error": 0.1, **arguments})
    assert not (tmp_path / "s").exists()
