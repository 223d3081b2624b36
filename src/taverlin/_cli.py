"""The command line: compress long-format CSV or Parquet files into a store,
and read, list and plot what it holds.

Exit status 0 on success, 2 for a usage error (argparse's), 1 for a data
error, told in one line that names the file and the column and line, or
the series, and the option that fixes it. `compress` compresses every series
before it writes anything, then adds them to the store as one file: an error
or an interruption (Ctrl-C: status 130) leaves the store as it was, and every
output file is written under a temporary name and renamed into place.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import math
import os
import re
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ._compress import CODECS, DENSE_METHODS, METHODS
from ._frames import _DUPLICATE_POLICIES, _NAN_POLICIES
from ._store import _DEFAULT_CODEC, Chunks, Store, StoreError, _write_atomically, compress_chunks
from ._time import _NS_PER_UNIT, _UNIT_WORDS, UNITS, Float64Array, _arrow, coarser_unit

# A time of day followed by a zone: "Z", "+01:00", "+0100" or "-05".
_ZONE = re.compile(r"\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?\s*(?:Z|[+-]\d{2}(?::?\d{2})?)$")
_INTEGER = re.compile(r"^[+-]?\d+$")
# Seconds allowed for reaching a cluster and for each wait on it.
_DASK_TIMEOUT = 60
_INT64_MAX = int(np.iinfo(np.int64).max)
# An unknown series id lists the store's ids up to this many.
_IDS_LISTED = 20
# Exit statuses beyond 0, 1 and 2: as a shell reports a command ended by
# SIGINT or SIGPIPE.
_INTERRUPTED = 130
_CLOSED_PIPE = 141


class DataError(Exception):
    """Bad input: reported in one line, with exit status 1."""


@dataclass(frozen=True)
class Table:
    """A long-format input: one row per point. `rows` labels each row for a
    message ("line 7" of a CSV file, "row 6" of a Parquet file)."""

    path: Path
    ids: npt.NDArray[np.object_] | None
    times: npt.NDArray[np.datetime64]
    values: Float64Array
    row_word: str
    row_offset: int

    def where(self, position: int) -> str:
        return f"{self.row_word} {position + self.row_offset}"


@dataclass(frozen=True)
class Options:
    max_error: float | None
    points: int | None
    method: str
    chunk: str | None
    nan: str
    duplicates: str
    codec: str


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as error:
        raise DataError("the command line needs pandas and pyarrow: pip install 'taverlin[cli]'") from error
    return pandas


# ---- Reading the input ------------------------------------------------------


def read_table(path: Path, time: str, value: str, id_column: str | None, unit: str | None = None) -> Table:
    """The input's ids, times (UTC, NaT where missing) and values (NaN where
    missing), checked column by column. Integer times count `unit`s since
    the epoch (None: nanoseconds, with a warning where they look like
    seconds or milliseconds)."""
    if not path.exists():
        raise DataError(f"{path}: no such file")
    if path.is_dir():
        raise DataError(f"{path}: is a directory, not a CSV or Parquet file")
    if path.suffix.lower() in (".parquet", ".pq"):
        columns, row_word, offset = _read_parquet(path), "row", 1
    else:
        columns, row_word, offset = _read_csv(path), "line", 2
    names = list(columns)
    wanted = [("--time", time), ("--value", value)] + ([("--id-column", id_column)] if id_column is not None else [])
    for option, column in wanted:
        if column not in columns:
            raise DataError(
                f"{path}: no column {column!r} ({option} {column}); its columns: {', '.join(map(repr, names))}"
            )
    if not len(columns[time]):
        raise DataError(f"{path}: no rows")
    label = _Label(path, row_word, offset)
    times = _times(columns[time], label, time, unit)
    values = _values(columns[value], label, value)
    ids = None if id_column is None else _ids(columns[id_column], label, id_column)
    return Table(path, ids, times, values, row_word, offset)


@dataclass(frozen=True)
class _Label:
    path: Path
    row_word: str
    offset: int

    def at(self, column: str, position: int) -> str:
        return f"{self.path}: column {column!r}, {self.row_word} {position + self.offset}"


def _bar(**options: Any) -> Any:
    from tqdm import tqdm

    # disable=None: a bar only where stderr is a terminal, none in a log or a pipe.
    return tqdm(file=sys.stderr, disable=None, dynamic_ncols=True, **options)


class _CountedFile(io.FileIO):
    """A file that moves a progress bar by the bytes read from it: the bar
    runs while pandas parses, not only once it is done."""

    def __init__(self, path: Path, bar: Any) -> None:
        super().__init__(path, "rb")
        self._bar = bar

    def readinto(self, buffer: Any) -> int | None:
        count = super().readinto(buffer)
        if count:
            self._bar.update(count)
        return count

    def read(self, size: int | None = -1) -> bytes:
        data = super().read(size)
        if data:
            self._bar.update(len(data))
        return data

    def readall(self) -> bytes:
        data = super().readall()
        self._bar.update(len(data))
        return data


def _read_csv(path: Path) -> dict[str, Any]:
    pd = _pandas()
    size = path.stat().st_size
    try:
        with (
            _bar(total=size, unit="B", unit_scale=True, unit_divisor=1024, desc=f"read {path.name}") as bar,
            _CountedFile(path, bar) as file,
        ):
            # Text first: every column is then converted, and judged, here.
            frame = pd.read_csv(file, dtype=str, skipinitialspace=True)
    except pd.errors.EmptyDataError as error:
        raise DataError(f"{path}: empty file, no header and no rows") from error
    except (pd.errors.ParserError, UnicodeDecodeError) as error:
        raise DataError(f"{path}: not a readable CSV file ({_one_line(error)})") from error
    if len(set(frame.columns)) != len(frame.columns):
        raise DataError(f"{path}: a column name appears twice")
    return {str(name): frame[name].to_numpy(dtype=object) for name in frame.columns}


def _read_parquet(path: Path) -> dict[str, Any]:
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError as error:
        raise DataError("the command line needs pandas and pyarrow: pip install 'taverlin[cli]'") from error
    try:
        file = pq.ParquetFile(path)
        # Row group by row group, so that the bar moves as they are read.
        with _bar(total=file.metadata.num_rows, unit=" rows", unit_scale=True, desc=f"read {path.name}") as bar:
            groups = []
            for group in range(file.num_row_groups):
                groups.append(file.read_row_group(group))
                bar.update(groups[-1].num_rows)
        table = pa.concat_tables(groups) if groups else file.schema_arrow.empty_table()
    except (OSError, ValueError) as error:
        raise DataError(f"{path}: not a readable Parquet file ({_one_line(error)})") from error
    return {str(name): table.column(name) for name in table.column_names}


def _is_arrow(column: Any) -> bool:
    return not isinstance(column, np.ndarray)


def _times(column: Any, label: _Label, name: str, unit: str | None) -> npt.NDArray[np.datetime64]:
    if _is_arrow(column):
        import pyarrow as pa
        import pyarrow.compute as pc

        kind = column.type
        if pa.types.is_integer(kind):
            present = np.asarray(pc.is_valid(column).to_numpy(zero_copy_only=False), dtype=bool)
            try:
                raw = pc.fill_null(column, 0).cast(pa.int64()).to_numpy()
            except pa.ArrowInvalid:
                at = int(np.flatnonzero(pc.greater(column, _INT64_MAX).to_numpy(zero_copy_only=False))[0])
                raise DataError(
                    f"{label.at(name, at)}: {column[at].as_py()} is beyond the range of int64 nanoseconds"
                ) from None
            out = np.full(len(column), np.datetime64("NaT"), dtype="M8[ns]")
            out[present] = _scaled(raw[present], np.flatnonzero(present), label, name, unit)
            return out
        if pa.types.is_timestamp(kind) or pa.types.is_date(kind):
            try:
                times = _arrow(column, f"column {name!r}", None)
            except ValueError as error:
                raise DataError(f"{label.path}: {_one_line(error)}") from error
            return _with_nat(times.ns, times.missing)
        if not pa.types.is_string(kind) and not pa.types.is_large_string(kind):
            raise DataError(
                f"{label.path}: column {name!r} (--time {name}) holds {kind}, not times: give timestamps, "
                "ISO 8601 text or integers since the epoch (in the unit of --time-unit)"
            )
    return _parse_times(column, label, name, unit)


def _scaled(
    raw: npt.NDArray[np.int64], positions: npt.NDArray[np.intp], label: _Label, name: str, unit: str | None
) -> npt.NDArray[np.datetime64]:
    """Integer times in `unit` as nanoseconds, exactly: an integer product,
    with every time checked to fit before it is taken."""
    factor = _NS_PER_UNIT["ns" if unit is None else unit]
    limit = _INT64_MAX // factor
    # -limit, not -limit - 1: the smallest int64 is NaT.
    outside = (raw > limit) | (raw < -limit)
    if outside.any():
        at = int(np.flatnonzero(outside)[0])
        raise DataError(
            f"{label.at(name, int(positions[at]))}: {int(raw[at])} {unit or 'ns'} is beyond the range of int64 "
            "nanoseconds (years 1677 to 2262): check --time-unit"
        )
    ns = raw * np.int64(factor)
    if unit is None:
        _warn_if_early(ns, label, name)
    return ns.view("M8[ns]")


def _warn_if_early(ns: npt.NDArray[np.int64], label: _Label, name: str) -> None:
    """The library's warning of integers that look like a coarser unit, in
    the command line's terms."""
    if not len(ns):
        return
    low, high = int(ns.min()), int(ns.max())
    unit = coarser_unit(low, high)
    if unit is None:
        return
    factor = _NS_PER_UNIT[unit]
    first = np.datetime64(low * factor, "ns").astype("M8[s]")
    last = np.datetime64(high * factor, "ns").astype("M8[s]")
    print(
        f"taverlin: warning: {label.path}: column {name!r} holds integers that, read as nanoseconds, all "
        f"fall before 1970-04-01; read as {_UNIT_WORDS[unit]} they run from "
        f"{first} to {last}: give --time-unit {unit} if they are, or --time-unit ns to keep nanoseconds",
        file=sys.stderr,
    )


def _with_nat(ns: npt.NDArray[np.int64], missing: npt.NDArray[np.bool_]) -> npt.NDArray[np.datetime64]:
    times = ns.view("M8[ns]").copy()
    times[missing] = np.datetime64("NaT")
    return times


def _strings(column: Any) -> Any:
    """A column of text as one pyarrow array, whitespace trimmed."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not _is_arrow(column):
        column = pa.array(column, type=pa.string(), from_pandas=True)
    elif isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    return pc.utf8_trim_whitespace(column)


def _integers(strings: Any, positions: npt.NDArray[np.intp], label: _Label, name: str) -> npt.NDArray[np.int64]:
    """Text of whole numbers as int64, exactly; the first beyond int64 is named."""
    import pyarrow as pa
    import pyarrow.compute as pc

    try:
        return np.asarray(pc.cast(pa.array(strings, type=pa.string()), pa.int64()).to_numpy(), dtype=np.int64)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        pass  # a sign pyarrow does not read ("+5"), or a number beyond int64: Python's int() tells
    numbers = [int(text) for text in strings]
    for at, number in enumerate(numbers):
        if not -_INT64_MAX <= number <= _INT64_MAX:
            raise DataError(
                f"{label.at(name, int(positions[at]))}: {strings[at]!r} is beyond the range of int64: check --time-unit"
            )
    return np.array(numbers, dtype=np.int64)


def _parse_times(column: Any, label: _Label, name: str, unit: str | None) -> npt.NDArray[np.datetime64]:
    """ISO 8601 times, all with a zone or all without (then UTC), or integers
    since the epoch in `unit`; an empty cell is a missing time."""
    import pyarrow as pa
    import pyarrow.compute as pc

    pd = _pandas()
    # pyarrow's string kernels: a Python loop over a million cells takes seconds.
    cells = _strings(column)
    present = np.asarray(pc.fill_null(pc.not_equal(cells, ""), False).to_numpy(zero_copy_only=False), dtype=bool)
    out = np.full(len(column), np.datetime64("NaT"), dtype="M8[ns]")
    if not present.any():
        return out
    positions = np.flatnonzero(present)
    texts = cells.filter(pa.array(present))
    strings = pd.Series(texts.to_numpy(zero_copy_only=False), dtype=object)
    if pc.all(pc.match_substring_regex(texts, _INTEGER.pattern)).as_py():
        raw = _integers(strings.tolist(), positions, label, name)
        out[present] = _scaled(raw, positions, label, name, unit)
        return out
    zoned = np.asarray(
        pc.match_substring_regex(texts, _ZONE.pattern, ignore_case=True).to_numpy(zero_copy_only=False), dtype=bool
    )
    if zoned.any() and not zoned.all():
        first = int(np.flatnonzero(zoned != zoned[0])[0])
        raise DataError(
            f"{label.at(name, int(positions[first]))}: {strings.iloc[first]!r} "
            f"{'has a zone' if zoned[first] else 'has no zone'} where {label.row_word} "
            f"{int(positions[0]) + label.offset} ({strings.iloc[0]!r}) "
            f"{'has one' if zoned[0] else 'has none'}: times must all carry a zone or none"
        )
    try:
        # Arrow's ISO 8601 reader, in C++; pandas' below finds the line at fault.
        fast = pc.cast(texts, pa.timestamp("ns", tz="UTC") if zoned[0] else pa.timestamp("ns"))
        out[present] = fast.cast(pa.int64()).to_numpy().view("M8[ns]")
        return out
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        pass
    parsed = pd.to_datetime(strings, format="ISO8601", utc=True, errors="coerce")
    bad = parsed.isna().to_numpy()
    if bad.any():
        first = int(np.flatnonzero(bad)[0])
        text = strings.iloc[first]
        raise DataError(f"{label.at(name, int(positions[first]))}: {text!r} is not an ISO 8601 time{_why(text)}")
    out[present] = parsed.dt.tz_convert(None).astype("datetime64[ns]").to_numpy()
    return out


def _why(text: str) -> str:
    """The fix for a time that did not parse, where the text hints at one."""
    try:
        float(text)
    except ValueError:
        return " (such as 2024-03-08T05:00:00Z)"
    return ": integer times are whole numbers since the epoch, in the unit --time-unit names (s, ms, us or ns)"


def _values(column: Any, label: _Label, name: str) -> Float64Array:
    if _is_arrow(column):
        import pyarrow as pa

        kind = column.type
        if pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind):
            return np.array(column.cast(pa.float64()).to_numpy(zero_copy_only=False), dtype=np.float64)
        if not pa.types.is_string(kind) and not pa.types.is_large_string(kind):
            raise DataError(f"{label.path}: column {name!r} (--value {name}) holds {kind}, not numbers")
        column = np.array(column.to_pylist(), dtype=object)
    # Python's own conversion, correctly rounded: the value of "20.1" is the
    # double nearest 20.1, as it would be in any other reader.
    pd = _pandas()
    text = pd.Series(column, dtype=object)
    present = text.notna() & (text.astype(str).str.strip() != "")
    numbers = np.full(len(column), math.nan)
    try:
        numbers[present.to_numpy()] = np.array(text[present].astype(str).str.strip().tolist(), dtype=np.float64)
        return numbers
    except ValueError:
        pass  # found below, with its line
    for position, item in enumerate(column):
        if item is None or (isinstance(item, float) and math.isnan(item)):
            continue
        text = str(item).strip()
        if not text:
            continue
        try:
            numbers[position] = float(text)
        except ValueError:
            raise DataError(f"{label.at(name, position)}: {text!r} is not a number") from None
    return numbers


def _ids(column: Any, label: _Label, name: str) -> npt.NDArray[np.object_]:
    import pyarrow as pa
    import pyarrow.compute as pc

    if _is_arrow(column) and not (pa.types.is_string(column.type) or pa.types.is_large_string(column.type)):
        column = column.cast(pa.string())
    cells = _strings(column)
    missing = np.asarray(pc.fill_null(pc.equal(cells, ""), True).to_numpy(zero_copy_only=False), dtype=bool)
    if missing.any():
        raise DataError(f"{label.at(name, int(np.flatnonzero(missing)[0]))}: the series id is missing")
    out: npt.NDArray[np.object_] = cells.to_numpy(zero_copy_only=False)
    return out


def series_of(table: Table, value: str) -> list[tuple[str, npt.NDArray[np.intp]]]:
    """Each series id with its rows, in the order the ids first appear."""
    if table.ids is None:
        return [(value, np.arange(len(table.values)))]
    import pyarrow as pa

    # Dictionary codes count the ids in the order they first appear.
    encoded = pa.array(table.ids, type=pa.string()).dictionary_encode()
    codes = encoded.indices.to_numpy(zero_copy_only=False)
    order = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[order], np.arange(len(encoded.dictionary) + 1))
    names = encoded.dictionary.to_pylist()
    return [(str(names[code]), order[bounds[code] : bounds[code + 1]]) for code in range(len(names))]


# ---- compress -----------------------------------------------------------------


def compress_one(series_id: str, times: Any, values: Any, options: Options) -> Chunks:
    """One series into chunks; the task that Dask workers run."""
    return compress_chunks(
        series_id,
        times,
        values,
        max_error=options.max_error,
        points=options.points,
        method=options.method,  # type: ignore[arg-type]
        chunk=options.chunk,
        nan=options.nan,  # type: ignore[arg-type]
        duplicates=options.duplicates,  # type: ignore[arg-type]
        codec=options.codec,  # type: ignore[arg-type]
    )


def _progress(total: int) -> Any:
    return _bar(total=total, unit="series", desc="compress")


def _serial(work: Sequence[tuple[str, Any, Any]], options: Options, path: Path) -> list[Chunks]:
    results = []
    with _progress(len(work)) as bar:
        for series_id, times, values in work:
            results.append(_series_errors(path, series_id, partial(compress_one, series_id, times, values, options)))
            bar.update(1)
    return results


def _series_errors(path: Path, series_id: str, run: Any) -> Chunks:
    try:
        result: Chunks = run()
    except (ValueError, TypeError, NotImplementedError) as error:
        raise DataError(f"{path}: series {series_id!r}: {_in_option_terms(_one_line(error))}") from error
    return result


@contextlib.contextmanager
def _client(workers: int | None, scheduler: str | None) -> Iterator[Any]:
    try:
        import logging
        import tempfile

        from distributed import Client, LocalCluster
    except ImportError as error:
        raise DataError("--workers and --scheduler need Dask: pip install 'taverlin[dask]'") from error
    if scheduler is not None:
        try:
            client = Client(scheduler, timeout=_DASK_TIMEOUT)
        except (OSError, TimeoutError) as error:
            raise DataError(f"--scheduler {scheduler}: cannot reach it ({_one_line(error)})") from error
        with client:
            yield client
        return
    with (
        tempfile.TemporaryDirectory(prefix="taverlin-dask-") as scratch,
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            # The scheduler serves HTTP even without a dashboard: on a free
            # port, so that another cluster on the default one is left alone.
            scheduler_kwargs={"dashboard_address": ":0"},
            local_directory=scratch,
            # A worker's heartbeat that misses the scheduler as it shuts down
            # is logged as an error: noise, once the results are in.
            silence_logs=logging.CRITICAL,
        ) as cluster,
        Client(cluster, timeout=_DASK_TIMEOUT) as client,
    ):
        yield client


def _on_dask(client: Any, work: Sequence[tuple[str, Any, Any]], options: Options, path: Path) -> list[Chunks]:
    from distributed import as_completed

    # Scattered first: arrays inside the tasks would travel with the graph.
    data = client.scatter([(times, values) for _, times, values in work], hash=False)
    futures = [
        # Not pure: the same id may come with other data in the next run.
        client.submit(_compress_scattered, series_id, pair, options, pure=False)
        for (series_id, _, _), pair in zip(work, data)
    ]
    index = {future.key: position for position, future in enumerate(futures)}
    results: list[Chunks | None] = [None] * len(futures)
    try:
        with _progress(len(futures)) as bar:
            for future in as_completed(futures):
                position = index[future.key]
                series_id = work[position][0]
                results[position] = _series_errors(path, series_id, future.result)
                bar.update(1)
    finally:
        client.cancel(futures)
    return [result for result in results if result is not None]


def _compress_scattered(series_id: str, pair: tuple[Any, Any], options: Options) -> Chunks:
    return compress_one(series_id, pair[0], pair[1], options)


def command_compress(args: argparse.Namespace) -> int:
    store = Store(args.store)
    codec = _DEFAULT_CODEC if args.codec is None else args.codec
    options = Options(args.max_error, args.points, args.method, args.chunk, args.nan, args.duplicates, codec)
    if args.chunk is not None:
        # A bad alias is the caller's mistake, told before the input is read.
        from ._store import _window_nanoseconds

        try:
            _window_nanoseconds(args.chunk)
        except ValueError as error:
            raise DataError(
                f"--chunk {args.chunk}: not a fixed length of time above zero; give one such as 1D, 6h or 15min"
            ) from error
    table = read_table(args.input, args.time, args.value, args.id_column, args.time_unit)
    work = [(series_id, table.times[rows], table.values[rows]) for series_id, rows in series_of(table, args.value)]
    if args.workers is None and args.scheduler is None:
        results = _serial(work, options, args.input)
    else:
        with _client(args.workers, args.scheduler) as client:
            results = _on_dask(client, work, options, args.input)
    try:
        written = store.append(results)
    except ValueError as error:
        raise DataError(f"{args.store}: {_one_line(error)}") from error
    points = sum(result.n_input for result in results)
    kept = sum(result.n_kept for result in results)
    size = sum(result.bytes_compressed for result in results)
    print(
        f"{args.store}: {len(results)} series, {sum(len(r.chunks) for r in results)} chunks, "
        f"{points:,} points -> {kept:,} kept, {size:,} bytes"
        + (f" (ratio {16 * points / size:.1f}); wrote {written.name}" if written is not None else "")
    )
    return 0


# ---- decompress, info, plot --------------------------------------------------


def _existing_store(path: Path) -> Store:
    if not path.exists():
        raise DataError(f"{path}: no such store")
    return Store(path)


def _ids_of(store: Store, wanted: str | None) -> list[str]:
    ids = [str(series_id) for series_id in store.series().index]
    if wanted is None:
        return ids
    if wanted not in ids:
        if not ids:
            held = "it is empty"
        elif len(ids) <= _IDS_LISTED:
            held = f"it holds {', '.join(map(repr, ids))}"
        else:
            held = f"it holds {len(ids):,} series: `taverlin info {store.path}` lists them"
        raise DataError(f"{store.path}: no series {wanted!r} (--series {wanted}); {held}")
    return [wanted]


def _range(args: argparse.Namespace) -> tuple[Any, Any]:
    """--start and --end as UTC times, checked before the store is read."""
    pd = _pandas()
    bounds: list[Any] = []
    for option, text in (("--start", args.start), ("--end", args.end)):
        if text is None:
            bounds.append(None)
            continue
        try:
            stamp = pd.Timestamp(text)
        except (ValueError, TypeError):
            stamp = pd.NaT
        if stamp is pd.NaT or _INTEGER.match(text.strip()):
            raise DataError(
                f"{option} {text}: not a time; give ISO 8601 such as 2024-03-08 or 2024-03-08T05:00 "
                "(UTC without a zone)"
            )
        bounds.append(stamp.tz_localize("UTC") if stamp.tzinfo is None else stamp.tz_convert("UTC"))
    low, high = bounds
    if low is not None and high is not None and low > high:
        raise DataError(f"--start {args.start} is after --end {args.end}: give the earlier time first")
    return low, high


def _iso(ns: npt.NDArray[np.int64]) -> npt.NDArray[np.str_]:
    """ISO 8601 UTC times with their offset, every one to the same precision:
    the coarsest of seconds, milli-, micro- and nanoseconds that holds them all."""
    unit: Any = next(unit for unit in UNITS if not (ns % _NS_PER_UNIT[unit]).any())
    text = np.datetime_as_string(ns.view("M8[ns]"), unit=unit)
    return np.char.add(text, "+00:00")


def _held(store: Store, series_ids: Sequence[str]) -> str:
    totals = store.series()
    spans = [
        f"{series_id!r} from {totals.loc[series_id, 'first'].isoformat()} "
        f"to {totals.loc[series_id, 'last'].isoformat()}"
        for series_id in series_ids[:_IDS_LISTED]
    ]
    more = len(series_ids) - len(spans)
    return "; ".join(spans) + (f" and {more:,} more series" if more > 0 else "")


def _no_data(args: argparse.Namespace, store: Store, series_ids: Sequence[str], what: str) -> DataError:
    asked = " ".join(
        f"{option} {text}" for option, text in (("--start", args.start), ("--end", args.end)) if text is not None
    )
    where = f"no points in {asked}" if asked else "no points"
    held = f"the store holds {_held(store, series_ids)}" if series_ids else "the store is empty"
    return DataError(f"{store.path}: {where}; {held}: give a range that reaches into it, or --allow-empty {what}")


def command_decompress(args: argparse.Namespace) -> int:
    pd = _pandas()
    store = _existing_store(args.store)
    low, high = _range(args)
    series_ids = _ids_of(store, args.series)
    frames = []
    for series_id in series_ids:
        points = store.read(series_id, low, high)
        frames.append(pd.DataFrame({"id": series_id, "time": points.index, "value": points.to_numpy()}))
    frame = (
        pd.concat(frames, ignore_index=True)
        if frames
        else pd.DataFrame({"id": pd.Series([], dtype=object), "time": pd.DatetimeIndex([], tz="UTC"), "value": []})
    )
    if not frame["value"].notna().any() and not args.allow_empty:
        raise _no_data(args, store, series_ids, "to write a file with the header alone")
    out: Path = args.output
    if out.suffix.lower() in (".parquet", ".pq"):
        import pyarrow as pa
        import pyarrow.parquet as pq

        table = pa.Table.from_pandas(frame, preserve_index=False)
        _write_atomically(out, lambda file: pq.write_table(table, file))
    else:
        ns = frame["time"].dt.tz_convert(None).to_numpy(dtype="datetime64[ns]").view(np.int64)
        text = frame.assign(time=_iso(ns)).to_csv(index=False).encode()
        _write_atomically(out, lambda file: file.write(text))
    print(f"{out}: {len(frame):,} rows of {sum(len(part) > 0 for part in frames)} series")
    return 0


def command_info(args: argparse.Namespace) -> int:
    store = _existing_store(args.store)
    totals = store.series()
    header = ("series", "points", "kept", "bytes", "ratio", "max error", "first", "last", "chunks")
    rows = [header]
    for series_id, row in totals.iterrows():
        rows.append(
            (
                str(series_id),
                f"{int(row['n_input']):,}",
                f"{int(row['n_kept']):,}",
                f"{int(row['bytes_compressed']):,}",
                f"{row['ratio']:.1f}",
                f"{row['max_error']:.4g}",
                row["first"].isoformat(),
                row["last"].isoformat(),
                f"{int(row['chunks']):,}",
            )
        )
    widths = [max(len(row[column]) for row in rows) for column in range(len(header))]
    for row in rows:
        cells = [
            cell.ljust(width) if column == 0 else cell.rjust(width)
            for column, (cell, width) in enumerate(zip(row, widths))
        ]
        print("  ".join(cells).rstrip())
    return 0


def command_plot(args: argparse.Namespace) -> int:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise DataError("plot needs matplotlib: pip install 'taverlin[plot]'") from error
    if args.original is not None and (args.time is None or args.value is None):
        raise DataError("--original needs --time and --value, the names of its columns")
    store = _existing_store(args.store)
    low, high = _range(args)
    _ids_of(store, args.series)
    points = store.read(args.series, low, high)
    values = points.to_numpy()
    if not np.isfinite(values).any():
        if not args.allow_empty:
            raise _no_data(args, store, [args.series], "to draw nothing and exit 0")
        print(f"{args.output}: nothing to draw, no points of {args.series!r} in that range; no file written")
        return 0
    chunks = store.chunks(args.series, low, high)
    firsts = chunks["first"].to_numpy(dtype="datetime64[ns]")
    errors = chunks["max_error"].to_numpy(dtype=np.float64)
    times = points.index.tz_convert(None).to_numpy(dtype="datetime64[ns]")
    half_width = errors[np.clip(np.searchsorted(firsts, times, side="right") - 1, 0, max(len(firsts) - 1, 0))]

    figure, axes = plt.subplots(figsize=(11, 4.5), layout="constrained")
    if args.original is not None:
        table = read_table(args.original, args.time, args.value, args.id_column, args.time_unit)
        rows = np.arange(len(table.values))
        if table.ids is not None:
            rows = np.flatnonzero(table.ids == args.series)
            if not len(rows):
                raise DataError(
                    f"{args.original}: no rows of series {args.series!r} in column {args.id_column!r} "
                    f"(--id-column {args.id_column}): check --series and --id-column"
                )
        original_times, original_values = table.times[rows], table.values[rows]
        order = np.argsort(original_times, kind="stable")
        original_times, original_values = original_times[order], original_values[order]
        inside = (original_times >= times[0]) & (original_times <= times[-1])
        # Above the reconstruction and thin: where the two differ, it shows.
        axes.plot(
            original_times[inside], original_values[inside], color="0.2", linewidth=0.5, zorder=3, label="original"
        )
    axes.fill_between(
        times,
        values - half_width,
        values + half_width,
        color="tab:blue",
        alpha=0.2,
        linewidth=0,
        label="± max error (of each chunk)",
    )
    axes.plot(times, values, color="tab:blue", linewidth=1.0, label="reconstruction")
    axes.plot(
        times, values, "o", color="tab:blue", markersize=2.0, label=f"kept points ({int(np.isfinite(values).sum()):,})"
    )
    axes.set_title(
        f"{args.series}: {int(chunks['n_input'].sum()):,} points in {len(chunks)} "
        f"chunk{'s' if len(chunks) != 1 else ''}, largest error {float(errors.max()):.4g}"
    )
    axes.set_xlabel("time (UTC)")
    axes.legend(loc="best", fontsize="small")
    axes.grid(alpha=0.3)
    out: Path = args.output
    _write_atomically(out, lambda file: figure.savefig(file, format="png", dpi=args.dpi))
    plt.close(figure)
    print(f"{out}: {len(values):,} points of {args.series!r}")
    return 0


# ---- Messages ------------------------------------------------------------------

# A keyword argument in a message of the library ("nan='drop'", and the
# choices that may follow it: "'drop' or 'gap'"), to be told as its option.
_KEYWORD = re.compile(
    r"\b(nan|duplicates|method|codec|chunk|max_error|points)=('?)([\w.+-]+)\2((?:(?:, | or )'[\w.+-]+')*)"
)


def _in_option_terms(text: str) -> str:
    """A library message as the command line's caller knows it: options and
    their values ("--duplicates first, last or mean"), not Python's keywords."""

    def option(match: re.Match[str]) -> str:
        name = "--" + match.group(1).replace("_", "-")
        others = re.findall(r"(, | or )'([\w.+-]+)'", match.group(4))
        return f"{name} {match.group(3)}" + "".join(f"{joint}{word}" for joint, word in others)

    return _KEYWORD.sub(option, text)


# ---- Arguments -----------------------------------------------------------------


def _positive_int(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if number < 1:
        raise argparse.ArgumentTypeError(f"{number} is below 1")
    return number


def _points(text: str) -> int:
    number = _positive_int(text)
    if number < 2:
        raise argparse.ArgumentTypeError(f"{number} is below 2: a stream keeps at least two points")
    return number


def _bound(text: str) -> float:
    try:
        number = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (math.isfinite(number) and number > 0):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number above 0")
    return number


class _Deprecated(argparse.Action):
    """An old spelling of an option: it still works for this release, with
    a warning on stderr that names the new one."""

    def __init__(self, option_strings: Sequence[str], dest: str, *, instead: str, **kwargs: Any) -> None:
        self.instead = instead
        super().__init__(option_strings, dest, help=f"old spelling of {instead}: it goes in the next release", **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any, *_: Any) -> None:
        print(
            f"taverlin: warning: {parser.prog} {self.option_strings[0]} is now {self.instead} "
            f"(the old spelling goes in the next release): give {self.instead} {values}",
            file=sys.stderr,
        )
        setattr(namespace, self.dest, values)


def _version() -> str:
    from importlib.metadata import version

    return f"taverlin {version('taverlin')}"


_METHOD_HELP = (
    "how the points kept are chosen: auto (the smallest stream of the others, the default), vw, rdpn, rdp, or "
    "grid (every point kept, its value rounded: --codec dense only); with --points: auto, vw or rdpn"
)


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="taverlin", description="Lossy time-series compression to an error bound, into a store of Parquet files."
    )
    top.add_argument("--version", action="version", version=_version(), help="print the version and exit")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    compress = commands.add_parser(
        "compress", help="compress a long-format CSV or Parquet file into a store", description=_doc_compress()
    )
    compress.add_argument("input", type=Path, metavar="INPUT", help="CSV or Parquet file, one row per point")
    compress.add_argument("--time", required=True, metavar="COL", help="column of times")
    _time_unit(compress)
    compress.add_argument("--value", required=True, metavar="COL", help="column of values")
    compress.add_argument(
        "--id-column", metavar="COL", help="column of series ids (default: one series, named after --value)"
    )
    compress.add_argument("--id", dest="id_column", metavar="COL", action=_Deprecated, instead="--id-column")
    bound = compress.add_mutually_exclusive_group(required=True)
    bound.add_argument("--max-error", type=_bound, metavar="E", help="largest error allowed at any point")
    bound.add_argument("--points", type=_points, metavar="N", help="most points kept per chunk")
    compress.add_argument("--method", choices=DENSE_METHODS, default="auto", help=_METHOD_HELP)
    compress.add_argument(
        "--codec", choices=CODECS, default=None, help=f"stream codec: {' or '.join(CODECS)} (default: {_DEFAULT_CODEC})"
    )
    compress.add_argument(
        "--chunk", metavar="FREQ", help="cut each series into windows of this fixed length, e.g. 1D, 6h or 15min"
    )
    compress.add_argument(
        "--nan",
        choices=_NAN_POLICIES,
        default="error",
        help="missing values: error refuses them, drop leaves them out, gap cuts the series there (default: error)",
    )
    compress.add_argument(
        "--duplicates",
        choices=_DUPLICATE_POLICIES,
        default="error",
        help="repeated times: error refuses them; first, last or mean keeps one value (default: error)",
    )
    compress.add_argument("--store", required=True, type=Path, metavar="DIR", help="the store to add to")
    parallel = compress.add_mutually_exclusive_group()
    parallel.add_argument("--workers", type=_positive_int, metavar="N", help="compress on N local worker processes")
    parallel.add_argument("--scheduler", metavar="ADDRESS", help="compress on the Dask cluster at ADDRESS")
    compress.set_defaults(run=command_compress, check=_check_compress)

    decompress = commands.add_parser("decompress", help="write the decoded points of a store to CSV or Parquet")
    decompress.add_argument("store", type=Path, metavar="DIR", help="the store")
    decompress.add_argument("--series", metavar="ID", help="one series (default: all)")
    decompress.add_argument("--id", dest="series", metavar="ID", action=_Deprecated, instead="--series")
    _range_options(decompress, "write a file with the header alone")
    decompress.add_argument(
        "-o", "--output", required=True, type=_csv_or_parquet, metavar="OUT", help="OUT.csv or OUT.parquet"
    )
    decompress.set_defaults(run=command_decompress)

    info = commands.add_parser("info", help="one line per series: points, kept, bytes, ratio, max error, time range")
    info.add_argument("store", type=Path, metavar="DIR", help="the store")
    info.set_defaults(run=command_info)

    plot = commands.add_parser("plot", help="draw a series' reconstruction, its error band and the original")
    plot.add_argument("store", type=Path, metavar="DIR", help="the store")
    plot.add_argument("--series", metavar="ID", help="the series to draw (required)")
    plot.add_argument("--id", dest="series", metavar="ID", action=_Deprecated, instead="--series")
    plot.add_argument("--original", type=Path, metavar="INPUT", help="the CSV or Parquet file it was compressed from")
    plot.add_argument("--time", metavar="COL", help="the original's column of times")
    _time_unit(plot)
    plot.add_argument("--value", metavar="COL", help="the original's column of values")
    plot.add_argument("--id-column", metavar="COL", help="the original's column of series ids, if it holds many")
    _range_options(plot, "draw nothing and exit 0")
    plot.add_argument("--dpi", type=_positive_int, default=120, metavar="N", help="dots per inch (default: 120)")
    plot.add_argument("-o", "--output", required=True, type=_png, metavar="FIG.png", help="the picture to write")
    plot.set_defaults(run=command_plot, check=_check_plot)
    return top


def _check_compress(command: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Options that argparse accepts one by one but not together."""
    if args.points is not None and args.method in ("rdp", "grid"):
        command.error(f"argument --method: {args.method} takes no point count: give --max-error, or --method vw, rdpn")
    if args.method not in METHODS and args.codec not in (None, "dense"):
        command.error(f"argument --method: {args.method} needs --codec dense, not --codec {args.codec}")


def _check_plot(command: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if args.series is None:
        command.error("the following arguments are required: --series")


def _doc_compress() -> str:
    return (
        "Compress every series of INPUT, then add them to the store as one file: on any error nothing is written. "
        "Times are ISO 8601, all with a zone or all without (then UTC), or integers since the epoch "
        "(nanoseconds, or the unit of --time-unit)."
    )


def _time_unit(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--time-unit",
        choices=UNITS,
        default=None,
        help="what integer times count since the epoch: s, ms, us or ns (default: ns)",
    )


def _range_options(command: argparse.ArgumentParser, empty: str) -> None:
    command.add_argument("--start", metavar="T", help="first time (ISO 8601; UTC without a zone)")
    command.add_argument("--end", metavar="T", help="last time, included")
    command.add_argument(
        "--allow-empty", action="store_true", help=f"when no point falls in the range, {empty} rather than fail"
    )


def _csv_or_parquet(text: str) -> Path:
    path = Path(text)
    if path.suffix.lower() not in (".csv", ".parquet", ".pq"):
        raise argparse.ArgumentTypeError(f"{text!r}: the name must end in .csv or .parquet")
    return path


def _png(text: str) -> Path:
    path = Path(text)
    if path.suffix.lower() != ".png":
        raise argparse.ArgumentTypeError(f"{text!r}: the name must end in .png")
    return path


def _one_line(error: BaseException) -> str:
    text = str(error) or type(error).__name__
    if isinstance(error, KeyError) and error.args:
        text = str(error.args[0])
    return " ".join(text.split())


def _subparser(top: argparse.ArgumentParser, name: str) -> argparse.ArgumentParser:
    for action in top._actions:
        if isinstance(action, argparse._SubParsersAction):
            found: argparse.ArgumentParser = action.choices[name]
            return found
    raise LookupError(name)


def _quiet_stdout() -> None:
    """Points stdout at /dev/null once its reader is gone: the interpreter's
    last flush at exit then has nowhere to fail."""
    with contextlib.suppress(OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def _tell(message: str) -> None:
    with contextlib.suppress(OSError, ValueError):
        print(message, file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    try:
        top = parser()
        args = top.parse_args(argv)
        check = getattr(args, "check", None)
        if check is not None:
            check(_subparser(top, args.command), args)
        status: int = args.run(args)
        # Here, not at exit: a reader that went away is told as such below.
        sys.stdout.flush()
    except KeyboardInterrupt:
        # Every file is renamed into place whole, or not at all: nothing to undo.
        _tell("taverlin: interrupted")
        return _INTERRUPTED
    except BrokenPipeError:
        _quiet_stdout()
        return _CLOSED_PIPE
    except DataError as error:
        _tell(f"taverlin: error: {_one_line(error)}")
        return 1
    except (StoreError, ValueError, TypeError, KeyError, NotImplementedError, ImportError, OSError) as error:
        _tell(f"taverlin: error: {_in_option_terms(_one_line(error))}")
        return 1
    return status
