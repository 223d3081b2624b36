"""Many series on disk: a directory of Parquet files, one row per chunk.

Each write adds one file, written under a temporary name that readers pass
over and renamed into place once it is complete and synced, so that a write
killed at any moment leaves the store as it was. Files are never changed
after the rename, which is what lets readers work without a lock: a file
they list is whole and stays so.

Writers take an advisory lock (`flock` on `.lock`) only for the short step
that checks the new chunks against what is stored and renames the file;
compressing and writing the file happen before, outside it.

pyarrow and pandas are imported where they are needed: the package itself
needs only NumPy.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import inspect
import json
import math
import os
import re
import time
import uuid
import warnings
from collections.abc import Callable, Hashable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from ._compress import Codec, Method, compress, decompress, reconstruct
from ._frames import DuplicatePolicy, NanPolicy, _clean, _Frame, _read, compress_series
from ._time import Float64Array, Int64Array, TimeUnit, check_unit, read_times, to_nanoseconds, to_values

if TYPE_CHECKING:
    import pandas as pd

FORMAT_VERSION = 1
"""The newest store layout this release writes and reads."""

_MARKER = "taverlin-store.json"
_LOCK = ".lock"
_TEMP_PREFIX = ".tmp-"
_SUFFIX = ".parquet"
_FORMAT_KEY = b"taverlin.format"
# A leftover temporary file is removed only once it is this old and no
# writer holds it: a younger one may belong to a writer that has not locked
# it yet.
_STALE_SECONDS = 600.0
# Chunks of one series per row group, so that a time-range read can skip
# the row groups outside it by their statistics.
_CHUNKS_PER_ROW_GROUP = 64
_INSTALL_HINT = "pip install 'taverlin[frames]'"

TimeLike = Union[str, int, np.datetime64, "pd.Timestamp", None]

# The default codec is compress_series's, so that the store follows it when
# it changes rather than pinning today's.
_DEFAULT_CODEC: Codec = inspect.signature(compress_series).parameters["codec"].default


class StoreError(RuntimeError):
    """The store on disk cannot be used as asked: not a store, written by a
    newer release, a damaged file or a stream that does not decode. A
    RuntimeError, as a damaged stream is to `decompress`."""


def _pyarrow() -> Any:
    try:
        import pyarrow
        import pyarrow.dataset
        import pyarrow.parquet
    except ImportError as error:
        raise ImportError(f"Store needs pyarrow: {_INSTALL_HINT}") from error
    return pyarrow


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as error:
        raise ImportError(f"Store needs pandas: {_INSTALL_HINT}") from error
    return pandas


def _schema() -> Any:
    pa = _pyarrow()
    utc = pa.timestamp("ns", tz="UTC")
    return pa.schema(
        [
            ("series_id", pa.string()),
            ("first", utc),
            ("last", utc),
            # The time of the first missing value before this chunk when the
            # series was cut there (nan="gap"): nothing is known in between.
            ("gap_before", utc),
            ("n_input", pa.int64()),
            ("n_kept", pa.int64()),
            ("bytes", pa.int64()),
            ("max_error", pa.float64()),
            ("bound", pa.float64()),
            ("points", pa.int64()),
            ("method", pa.string()),
            ("codec", pa.string()),
            ("stream", pa.binary()),
        ],
        metadata={_FORMAT_KEY: str(FORMAT_VERSION).encode()},
    )


_META_COLUMNS = ("series_id", "first", "last", "gap_before", "n_input", "n_kept", "bytes", "max_error")
# Files keep the names they were written with, so that every store reads;
# tables and objects handed out name the figures as `Stats` does.
_PUBLIC_NAMES = {"bytes": "bytes_compressed"}


@dataclass(frozen=True)
class Chunk:
    """One stream of a series: the points of one time window (or of one run
    between gaps within it), compressed on their own."""

    first: int
    """The first and last input time of the chunk, UTC nanoseconds."""
    last: int
    gap_before: int | None
    n_input: int
    n_kept: int
    max_error: float
    method: str
    codec: str
    stream: bytes

    @property
    def bytes_compressed(self) -> int:
        return len(self.stream)


@dataclass(frozen=True)
class Chunks:
    """A series compressed into chunks, ready for `Store.append`: what
    `compress_chunks` makes, and what `Store.write` returns."""

    series_id: str
    chunks: tuple[Chunk, ...]
    bound: float | None
    points: int | None

    @property
    def first(self) -> int:
        return self.chunks[0].first

    @property
    def last(self) -> int:
        return self.chunks[-1].last

    @property
    def n_input(self) -> int:
        return sum(chunk.n_input for chunk in self.chunks)

    @property
    def n_kept(self) -> int:
        return sum(chunk.n_kept for chunk in self.chunks)

    @property
    def bytes_raw(self) -> int:
        """16 bytes a point, as `Stats.bytes_raw`."""
        return 16 * self.n_input

    @property
    def bytes_compressed(self) -> int:
        return sum(len(chunk.stream) for chunk in self.chunks)

    @property
    def bytes(self) -> int:
        """The former name of `bytes_compressed`, kept for older callers."""
        return self.bytes_compressed

    @property
    def ratio(self) -> float:
        return self.bytes_raw / self.bytes_compressed

    @property
    def max_error(self) -> float:
        return max(chunk.max_error for chunk in self.chunks)


# Aliases of lengths that vary (months, quarters, years, business days and
# hours, semi-months), which pandas 3 no longer parses in their old
# spellings ("M", "Y", "Q"): named as such rather than as unreadable.
_CALENDAR_ALIASES = re.compile(r"^\s*[+-]?\d*\s*(C?B[A-Z]*|SM[SE]?|[MQYA][A-Z]*)(-[A-Z]+)?\s*$", re.IGNORECASE)
_FIXED_EXAMPLES = "'1D', '24h', '7D' or '15min'"


def _window_nanoseconds(chunk: str | None) -> int | None:
    """The length of a chunk window: any fixed length of time pandas reads,
    as an offset alias ("1D", "6h", "1W", "90min") or as a duration
    ("1 day", "PT6H")."""
    if chunk is None:
        return None
    if not isinstance(chunk, str):
        raise TypeError(
            f"chunk must be a string naming a fixed length of time such as {_FIXED_EXAMPLES}, "
            f"not {type(chunk).__name__}"
        )
    pd = _pandas()
    calendar = ValueError(
        f"chunk: {chunk!r} is not a fixed length of time (months, quarters, years and business days vary "
        f"in length): give one such as {_FIXED_EXAMPLES}"
    )
    try:
        with warnings.catch_warnings():
            # pandas warns of aliases it will drop ("M"); the answer below is
            # the same either way.
            warnings.simplefilter("ignore", FutureWarning)
            offset = pd.tseries.frequencies.to_offset(chunk)
    except ValueError:
        offset = None
    if offset is None:
        try:
            nanos = int(pd.Timedelta(chunk).as_unit("ns").value)
        except ValueError as error:
            if _CALENDAR_ALIASES.match(chunk):
                raise calendar from None
            raise ValueError(
                f"chunk: {chunk!r} is not a pandas offset alias or duration: give a fixed length of time "
                f"such as {_FIXED_EXAMPLES}"
            ) from error
    elif isinstance(offset, pd.offsets.Tick):
        nanos = int(offset.nanos)
    elif isinstance(offset, pd.offsets.Day):
        # pandas 3 makes a day a calendar day, no longer a Tick; windows
        # counted in UTC have no daylight saving time to vary their length.
        nanos = int(offset.n) * 86_400 * 10**9
    elif isinstance(offset, pd.offsets.Week) and offset.weekday in (None, 6):
        # "W" is Sunday's anchor to pandas, but windows are counted from the
        # epoch: a week is its length alone.
        nanos = int(offset.n) * 7 * 86_400 * 10**9
    elif isinstance(offset, pd.offsets.Week):
        raise ValueError(
            f"chunk: {chunk!r} is anchored to a weekday, but windows are counted from the epoch "
            "(a Thursday): give '7D' or '1W' for weeks"
        )
    else:
        raise calendar
    if nanos <= 0:
        raise ValueError(f"chunk: {chunk!r} must be longer than zero: give a length such as {_FIXED_EXAMPLES}")
    return nanos


def _frame_of_arrays(timestamps: Any, values: Any, unit: str | None) -> _Frame:
    times = read_times(timestamps, "timestamps", unit)
    vs = to_values(values)
    if len(vs) != len(times.ns):
        raise ValueError(f"timestamps and values differ in length: {len(times.ns)} and {len(vs)}")
    return _Frame(times.ns, times.missing, vs, None, times.zone, times.unit)


def _check_series_id(series_id: object) -> str:
    if not isinstance(series_id, str):
        raise TypeError(f"series_id must be a string, not {type(series_id).__name__}: give str(series_id)")
    if not series_id:
        raise ValueError("series_id must be a non-empty string, not ''")
    return series_id


def compress_chunks(
    series_id: str,
    data_or_timestamps: Any,
    values: Any = None,
    *,
    time: Hashable | None = None,
    value: Hashable | None = None,
    max_error: float | None = None,
    points: int | None = None,
    method: Method = "auto",
    chunk: str | None = None,
    nan: NanPolicy = "error",
    duplicates: DuplicatePolicy = "error",
    codec: Codec = _DEFAULT_CODEC,
    unit: TimeUnit | None = None,
) -> Chunks:
    """Compress one series into chunks for a store, without touching one.

    The arguments are those of `Store.write`. Each run between gaps is cut
    at the boundaries of `chunk` windows (fixed lengths counted from the
    epoch, UTC) and each piece is compressed on its own, so every chunk
    meets `max_error` (or keeps at most `points`) by itself.
    """
    _check_series_id(series_id)
    window = _window_nanoseconds(chunk)
    time_unit = check_unit(unit)
    if values is None:
        # Checks the policies and the parameters before any data is read, as
        # compress_series does; the runs are then cut and compressed here.
        frame = _read(data_or_timestamps, time, value, time_unit)
    else:
        if time is not None or value is not None:
            raise ValueError("time and value name the columns of a table: give timestamps and values, or a table")
        frame = _frame_of_arrays(data_or_timestamps, values, time_unit)
    _check_arguments(max_error, points, method, nan, duplicates, codec)
    runs, gaps, _ = _clean(frame, nan, duplicates)
    pieces: list[tuple[Int64Array, Float64Array, int | None]] = []
    for index, (ts, vs) in enumerate(runs):
        gap = gaps[index - 1] if index else None
        if window is None:
            pieces.append((ts, vs, gap))
            continue
        # Floor division rounds towards minus infinity: windows before the
        # epoch line up with those after it.
        cells = ts // np.int64(window)
        cuts = np.flatnonzero(cells[1:] != cells[:-1]) + 1
        for number, (a, b) in enumerate(zip([0, *cuts.tolist()], [*cuts.tolist(), len(ts)])):
            pieces.append((ts[a:b], vs[a:b], gap if number == 0 else None))
    made = []
    for ts, vs, gap in pieces:
        stream, stats = compress(ts, vs, max_error=max_error, points=points, method=method, codec=codec, unit="ns")
        made.append(
            Chunk(
                first=int(ts[0]),
                last=int(ts[-1]),
                gap_before=gap,
                n_input=int(stats["n_input"]),
                n_kept=int(stats["n_kept"]),
                max_error=float(stats["max_error"]),
                method=str(stats["method"]),
                codec=str(stats["codec"]),
                stream=stream,
            )
        )
    return Chunks(series_id, tuple(made), None if max_error is None else float(max_error), points)


def _check_arguments(
    max_error: object, points: object, method: object, nan: object, duplicates: object, codec: object
) -> None:
    from ._compress import DENSE_METHODS, METHODS, _check_bound, _check_method, _check_points
    from ._frames import _DUPLICATE_POLICIES, _NAN_POLICIES, _check_word

    _check_word("nan", nan, _NAN_POLICIES)
    _check_word("duplicates", duplicates, _DUPLICATE_POLICIES)
    if (max_error is None) == (points is None):
        raise ValueError("give exactly one of max_error and points")
    if points is not None:
        if method == "rdp":
            raise ValueError('method "rdp" takes a tolerance, not a point count: use "rdpn" for points')
        _check_method(method, ("auto", "vw", "rdpn"))
        _check_points(points)
    else:
        # "grid" is a method of the dense codec alone.
        _check_method(method, DENSE_METHODS if codec == "dense" else METHODS)
        _check_bound(max_error)


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split())


def _utc(ns: int) -> str:
    """A time for a message: ISO 8601 in UTC, to the nanosecond only where needed."""
    return str(_pandas().Timestamp(ns, unit="ns", tz="UTC").isoformat())


def _to_ns(moment: TimeLike, name: str) -> int | None:
    """UTC nanoseconds of a bound of a time range; times without a zone are UTC."""
    if moment is None:
        return None
    if isinstance(moment, (int, np.integer)) and not isinstance(moment, bool):
        return int(moment)
    pd = _pandas()
    try:
        stamp = pd.Timestamp(moment)
    except (ValueError, TypeError) as error:
        raise ValueError(f"{name}: {moment!r} is not a time") from error
    if stamp is pd.NaT:
        raise ValueError(f"{name}: {moment!r} is not a time")
    stamp = stamp.tz_localize("UTC") if stamp.tzinfo is None else stamp.tz_convert("UTC")
    return int(stamp.as_unit("ns").value)


def _fsync_directory(path: Path) -> None:
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _write_atomically(
    path: Path, write: Any, guard: Callable[[], contextlib.AbstractContextManager[object]] = contextlib.nullcontext
) -> None:
    """Calls `write(file)` on a temporary file beside `path`, then renames it
    to `path` once synced, inside `guard()`: `path` holds either what it held
    or all of the new content. The temporary file is locked while it is
    written, so that a writer cleaning up leftovers can tell a live one from
    a dead one."""
    temporary = path.with_name(f"{_TEMP_PREFIX}{uuid.uuid4().hex}-{path.name}")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        try:
            with os.fdopen(os.dup(descriptor), "wb") as file:
                write(file)
                file.flush()
                os.fsync(file.fileno())
        except OSError as error:
            # pyarrow's errors name no file: this one names where it failed.
            failure = OSError(f"{path.parent}: writing {temporary.name} failed: {_one_line(error)}")
            failure.errno = error.errno
            raise failure from error
        with guard():
            os.replace(temporary, path)
            _fsync_directory(path.parent)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    finally:
        os.close(descriptor)


class Store:
    """A directory of Parquet files holding many compressed series, one row
    per chunk.

    `Store(path)` reads nothing and creates nothing: the directory is made by
    the first write. A path that is a file, a directory that holds other
    things than a store, and a store written by a newer release are refused.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        self._checked: dict[str, None] = {}
        self._check_directory()

    def __repr__(self) -> str:
        return f"Store({str(self.path)!r})"

    # ---- The directory -------------------------------------------------

    def _check_directory(self) -> None:
        if not self.path.exists():
            return
        if not self.path.is_dir():
            raise StoreError(f"{self.path}: is not a directory, so it cannot be a store")
        marker = self.path / _MARKER
        if not marker.exists():
            if any(not entry.name.startswith(".") for entry in self.path.iterdir()):
                raise StoreError(f"{self.path}: is not empty and has no {_MARKER}: not a taverlin store")
            return
        try:
            version = json.loads(marker.read_text(encoding="utf-8"))["format"]
        except (ValueError, KeyError, TypeError) as error:
            raise StoreError(f"{marker}: damaged ({error})") from error
        self._check_version(version, marker)

    @staticmethod
    def _check_version(version: object, where: Path) -> None:
        if not isinstance(version, int) or isinstance(version, bool) or version < 1:
            raise StoreError(f"{where}: format version {version!r} is not one this release knows")
        if version > FORMAT_VERSION:
            raise StoreError(
                f"{where}: written by a newer taverlin (store format {version}; this release reads "
                f"up to {FORMAT_VERSION}): upgrade taverlin to read it"
            )

    def _files(self) -> list[Path]:
        """The store's complete files, oldest name first; temporary files are
        passed over."""
        self._check_directory()
        if not self.path.exists():
            return []
        files = sorted(
            entry
            for entry in self.path.iterdir()
            if entry.name.endswith(_SUFFIX) and not entry.name.startswith(".") and entry.is_file()
        )
        for file in files:
            if file.name not in self._checked:
                self._check_file(file)
                # Files never change once in place: one check is enough.
                self._checked[file.name] = None
        return files

    def _check_file(self, file: Path) -> None:
        pq = _pyarrow().parquet
        try:
            metadata = pq.read_metadata(file).metadata or {}
        except (OSError, ValueError) as error:
            raise StoreError(f"{file}: damaged Parquet file ({_one_line(error)})") from error
        raw = metadata.get(_FORMAT_KEY)
        if raw is None:
            raise StoreError(f"{file}: not a file of a taverlin store (no {_FORMAT_KEY.decode()} in its metadata)")
        try:
            version = int(raw)
        except ValueError as error:
            raise StoreError(f"{file}: format version {raw!r} is not one this release knows") from error
        self._check_version(version, file)

    @contextlib.contextmanager
    def _locked(self) -> Iterator[None]:
        descriptor = os.open(self.path / _LOCK, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            yield
        finally:
            os.close(descriptor)

    def _create(self) -> None:
        self.path.mkdir(parents=True, exist_ok=True)
        marker = self.path / _MARKER
        if not marker.exists():
            content = json.dumps({"format": FORMAT_VERSION}).encode()
            _write_atomically(marker, lambda file: file.write(content))

    def _remove_leftovers(self) -> None:
        """Temporary files of writers that died: old, and locked by no one."""
        now = time.time()
        for entry in self.path.iterdir():
            if not entry.name.startswith(_TEMP_PREFIX):
                continue
            try:
                if now - entry.stat().st_mtime < _STALE_SECONDS:
                    continue
                descriptor = os.open(entry, os.O_RDONLY)
            except OSError:
                continue
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                entry.unlink()
            except OSError as error:
                if error.errno not in (errno.EAGAIN, errno.EACCES, errno.ENOENT, errno.EWOULDBLOCK):
                    raise
            finally:
                os.close(descriptor)

    # ---- Reading rows ----------------------------------------------------

    def _rows(
        self, series_ids: Sequence[str] | None, start: int | None, end: int | None, columns: Sequence[str]
    ) -> Any:
        """The rows of the given series (all if None) whose chunks reach into
        [start, end], as a pyarrow Table with a "file" column, in file order.
        Filters go to pyarrow, which skips the files and row groups whose
        statistics rule them out."""
        pa = _pyarrow()
        ds = pa.dataset
        files = self._files()
        schema = _schema()
        wanted = [*columns, "file"]
        if not files:
            return self._empty(columns)
        condition = None
        if series_ids is not None:
            condition = ds.field("series_id").isin(list(series_ids))
        utc = pa.timestamp("ns", tz="UTC")
        for field, operator, moment in (("last", "ge", start), ("first", "le", end)):
            if moment is None:
                continue
            scalar = pa.scalar(moment, type=pa.int64()).cast(utc)
            term = ds.field(field) >= scalar if operator == "ge" else ds.field(field) <= scalar
            condition = term if condition is None else condition & term
        dataset = ds.dataset([str(file) for file in files], schema=schema, format="parquet")
        tables = []
        for fragment in dataset.get_fragments(filter=condition):
            try:
                table = fragment.to_table(schema=schema, columns=list(columns), filter=condition)
            except (OSError, ValueError) as error:
                raise StoreError(f"{fragment.path}: damaged Parquet file ({_one_line(error)})") from error
            tables.append(table.append_column("file", pa.array([fragment.path] * table.num_rows, pa.string())))
        if not tables:
            return self._empty(columns)
        return _as_nanoseconds(pa.concat_tables(tables).select(wanted))

    @staticmethod
    def _empty(columns: Sequence[str]) -> Any:
        pa = _pyarrow()
        schema = _schema()
        empty = pa.table({name: pa.array([], schema.field(name).type) for name in columns})
        return _as_nanoseconds(empty.append_column("file", pa.array([], pa.string())))

    @staticmethod
    def _sorted_chunks(table: Any, series_id: str) -> list[dict[str, Any]]:
        rows: list[dict[str, Any]] = table.to_pylist()
        rows.sort(key=lambda row: row["first"])
        for before, after in zip(rows, rows[1:]):
            if after["first"] <= before["last"]:
                raise StoreError(
                    f"series {series_id!r}: chunks overlap, {_utc(before['first'])} to {_utc(before['last'])} "
                    f"in {before['file']} and {_utc(after['first'])} to {_utc(after['last'])} in {after['file']} "
                    "(two writers raced without the lock)"
                )
        return rows

    @staticmethod
    def _decoded(row: dict[str, Any], series_id: str) -> tuple[Int64Array, Float64Array]:
        try:
            ts, vs = decompress(row["stream"])
        except (RuntimeError, ValueError, TypeError) as error:
            raise StoreError(
                f"series {series_id!r}: the chunk from {_utc(row['first'])} to {_utc(row['last'])} "
                f"in {row['file']} does not decode: {_one_line(error)}"
            ) from error
        if len(ts) and (ts[0] != row["first"] or ts[-1] != row["last"]):
            raise StoreError(
                f"series {series_id!r}: the chunk from {_utc(row['first'])} to {_utc(row['last'])} "
                f"in {row['file']} decodes to {_utc(int(ts[0]))} to {_utc(int(ts[-1]))}"
            )
        return ts, vs

    def _chunks_of(
        self, series_id: str, start: int | None, end: int | None, *, with_stream: bool = True
    ) -> list[dict[str, Any]]:
        _check_series_id(series_id)
        extra = ["stream"] if with_stream else ["bound", "points", "method", "codec"]
        table = self._rows([series_id], start, end, [*_META_COLUMNS, *extra])
        if table.num_rows == 0 and not self._has(series_id):
            raise KeyError(f"series {series_id!r} is not in the store {self.path}")
        return self._sorted_chunks(table, series_id)

    def _has(self, series_id: str) -> bool:
        return bool(self._rows([series_id], None, None, ["series_id"]).num_rows)

    # ---- Public reading --------------------------------------------------

    def read(self, series_id: str, start: TimeLike = None, end: TimeLike = None) -> pd.Series:
        """The decoded points of a series from `start` to `end` (both
        included; open where None), as a pandas Series on a UTC
        DatetimeIndex named after the series. Where the series was cut at
        missing values (nan="gap"), a NaN marks the gap, as in
        `Compressed.to_series`. Times without a zone are UTC."""
        pd = _pandas()
        low, high = _to_ns(start, "start"), _to_ns(end, "end")
        times: list[Int64Array] = []
        values: list[Float64Array] = []
        for row in self._chunks_of(series_id, low, high):
            gap = row["gap_before"]
            if gap is not None and (low is None or gap >= low) and (high is None or gap <= high):
                times.append(np.array([gap], dtype=np.int64))
                values.append(np.array([math.nan]))
            ts, vs = self._decoded(row, series_id)
            inside = np.ones(len(ts), dtype=bool)
            if low is not None:
                inside &= ts >= low
            if high is not None:
                inside &= ts <= high
            times.append(ts[inside])
            values.append(vs[inside])
        ns = np.concatenate(times) if times else np.empty(0, np.int64)
        index = pd.DatetimeIndex(ns.view("M8[ns]")).tz_localize("UTC")
        return pd.Series(np.concatenate(values) if values else np.empty(0), index=index, name=series_id)

    def reconstruct(self, series_id: str, timestamps: Any, *, unit: TimeUnit | None = None) -> Float64Array:
        """The reconstruction of a series at the given times, in their order:
        within a chunk exactly `taverlin.reconstruct` of its stream, between
        two chunks the straight line from the last point of one to the first
        of the next, NaN inside a gap (nan="gap"), held flat before the first
        chunk and after the last. `timestamps` are times of any kind
        `compress` takes, with `unit` for integers; datetimes without a zone
        are UTC."""
        rows = self._chunks_of(series_id, None, None, with_stream=False)
        ns = to_nanoseconds(timestamps, "timestamps", check_unit(unit), lambda: (rows[0]["first"], rows[-1]["last"]))
        out = np.full(ns.shape, math.nan)
        if not len(ns):
            return out
        firsts = np.array([row["first"] for row in rows], dtype=np.int64)
        lasts = np.array([row["last"] for row in rows], dtype=np.int64)
        at = np.searchsorted(firsts, ns, side="right") - 1
        # Streams only of the chunks that hold the times, and of the next
        # chunk where a time falls after one.
        needed = set(np.unique(np.clip(at, 0, None)).tolist())
        needed |= {index + 1 for index in np.unique(at[(at >= 0) & (ns > lasts[at])]).tolist() if index + 1 < len(rows)}
        low, high = min(firsts[list(needed)].tolist()), max(lasts[list(needed)].tolist())
        streams = self._rows([series_id], low, high, ["first", "stream"])
        by_first = dict(zip(streams.column("first").to_pylist(), streams.column("stream").to_pylist()))
        for index in needed:
            rows[index]["stream"] = by_first[rows[index]["first"]]
        decoded: dict[int, tuple[Int64Array, Float64Array]] = {}

        def points(index: int) -> tuple[Int64Array, Float64Array]:
            if index not in decoded:
                decoded[index] = self._decoded(rows[index], series_id)
            return decoded[index]

        before = at < 0
        if before.any():
            out[before] = points(0)[1][0]
        for index in np.unique(at[~before]).tolist():
            chosen = at == index
            within = chosen & (ns <= lasts[index])
            if within.any():
                points(index)  # a stream that does not decode is named here
                out[within] = reconstruct(rows[index]["stream"], ns[within], unit="ns")
            between = chosen & (ns > lasts[index])
            if not between.any():
                continue
            if index == len(rows) - 1:
                out[between] = points(index)[1][-1]
            elif rows[index + 1]["gap_before"] is None:
                left_ts, left_vs = points(index)
                right_ts, right_vs = points(index + 1)
                out[between] = _line(int(left_ts[-1]), left_vs[-1], int(right_ts[0]), right_vs[0], ns[between])
        return out

    def chunks(self, series_id: str, start: TimeLike = None, end: TimeLike = None) -> pd.DataFrame:
        """The chunks of a series that reach into [start, end], in time
        order, one row each: "first" and "last" (UTC), "n_input",
        "n_kept", "bytes_compressed", "max_error" as in `Stats`, "bound"
        and "points" (the `max_error` or `points` asked for), "method",
        "codec" and "file"."""
        pd = _pandas()
        low, high = _to_ns(start, "start"), _to_ns(end, "end")
        rows = self._chunks_of(series_id, low, high, with_stream=False)
        columns = ["first", "last", "n_input", "n_kept", "bytes", "max_error", "bound", "points", "method", "codec"]
        named = {_PUBLIC_NAMES.get(name, name): [row[name] for row in rows] for name in [*columns, "file"]}
        frame = pd.DataFrame(named)
        for name in ("first", "last"):
            frame[name] = pd.to_datetime(frame[name].astype("int64"), unit="ns", utc=True)
        return frame

    def series(self) -> pd.DataFrame:
        """One row per series, indexed by id, with the names of `Stats`:
        "n_input", "n_kept", "bytes_raw" (16 bytes a point),
        "bytes_compressed", "ratio", "max_error" (the largest of any chunk),
        then "first" and "last" (UTC) and "chunks", their number."""
        pd = _pandas()
        table = self._rows(None, None, None, list(_META_COLUMNS))
        frame = table.to_pandas()
        for name in ("first", "last"):
            frame[name] = pd.to_datetime(frame[name], unit="ns", utc=True)
        figures = ["n_input", "n_kept", "bytes_raw", "bytes_compressed", "ratio", "max_error"]
        columns = [*figures, "first", "last", "chunks"]
        if frame.empty:
            empty = pd.DataFrame({name: [] for name in columns})
            empty.index.name = "series_id"
            return empty
        grouped = frame.groupby("series_id", sort=True)
        totals = pd.DataFrame(
            {
                "n_input": grouped["n_input"].sum(),
                "n_kept": grouped["n_kept"].sum(),
                "bytes_compressed": grouped["bytes"].sum(),
                "max_error": grouped["max_error"].max(),
                "first": grouped["first"].min(),
                "last": grouped["last"].max(),
                "chunks": grouped.size(),
            }
        )
        totals["bytes_raw"] = 16 * totals["n_input"]
        totals["ratio"] = totals["bytes_raw"] / totals["bytes_compressed"]
        return totals[columns]

    # ---- Writing -----------------------------------------------------------

    def write(
        self,
        series_id: str,
        data_or_timestamps: Any,
        values: Any = None,
        *,
        time: Hashable | None = None,
        value: Hashable | None = None,
        max_error: float | None = None,
        points: int | None = None,
        method: Method = "auto",
        chunk: str | None = None,
        nan: NanPolicy = "error",
        duplicates: DuplicatePolicy = "error",
        codec: Codec = _DEFAULT_CODEC,
        unit: TimeUnit | None = None,
    ) -> Chunks:
        """Compress a series and append it to the store as one new file.

        `data_or_timestamps` is what `compress_series` takes (with `time=`
        and `value=` for a table), or timestamps with `values`. `chunk`, a
        fixed length of time such as "1D" or "6h", cuts the series into
        windows counted from the epoch (UTC), each its own stream meeting
        the bound, so that later reads of a time range decode only the
        chunks they need. Data that overlaps what is stored for the series
        is refused, naming the stored range. Integer times count `unit`s
        ("s", "ms", "us" or "ns"), as in `compress`.
        """
        made = compress_chunks(
            series_id,
            data_or_timestamps,
            values,
            time=time,
            value=value,
            max_error=max_error,
            points=points,
            method=method,
            chunk=chunk,
            nan=nan,
            duplicates=duplicates,
            codec=codec,
            unit=unit,
        )
        self.append([made])
        return made

    def append(self, batches: Iterable[Chunks]) -> Path | None:
        """Adds the chunks of many series as one file, all or nothing; returns
        its path (None when there was nothing to add).

        The new ranges are checked against each other and, under the store's
        lock, against what is stored, right before the file is renamed into
        place: two writers on one machine cannot both add the same range.
        """
        pa = _pyarrow()
        batches = list(batches)
        _check_no_overlap_among(batches)
        if not any(batch.chunks for batch in batches):
            return None
        table = _table_of(batches)
        self._create()
        # Named by the time of the write, for people listing the directory,
        # and made unique by a random part: ids never reach a path.
        now = time.time_ns()
        stamp = time.strftime("%Y%m%dT%H%M%S", time.gmtime(now // 10**9)) + f".{now % 10**9:09d}Z"
        name = f"{stamp}-{uuid.uuid4().hex}{_SUFFIX}"
        final = self.path / name

        def write_file(file: Any) -> None:
            with pa.parquet.ParquetWriter(file, table.schema, compression="zstd") as writer:
                for series_id in sorted({batch.series_id for batch in batches}):
                    rows = table.filter(pa.compute.equal(table.column("series_id"), series_id))
                    # Row groups hold one series each, in time order.
                    for offset in range(0, rows.num_rows, _CHUNKS_PER_ROW_GROUP):
                        writer.write_table(rows.slice(offset, _CHUNKS_PER_ROW_GROUP))

        @contextlib.contextmanager
        def checked() -> Iterator[None]:
            with self._locked():
                self._check_no_overlap_with_store(batches)
                yield
                self._remove_leftovers()

        # Written outside the lock (it may take a while), under a temporary
        # name that readers pass over; checked and renamed under the lock.
        _write_atomically(final, write_file, checked)
        return final

    def _check_no_overlap_with_store(self, batches: Sequence[Chunks]) -> None:
        by_id = {batch.series_id: batch for batch in batches if batch.chunks}
        stored = self._rows(sorted(by_id), None, None, ["series_id", "first", "last"]).to_pylist()
        ranges: dict[str, list[tuple[int, int]]] = {}
        for row in stored:
            ranges.setdefault(row["series_id"], []).append((row["first"], row["last"]))
        for series_id, batch in by_id.items():
            spans = ranges.get(series_id)
            if not spans:
                continue
            if any(first <= batch.last and batch.first <= last for first, last in spans):
                low = min(first for first, _ in spans)
                high = max(last for _, last in spans)
                raise ValueError(
                    f"series {series_id!r}: the data from {_utc(batch.first)} to {_utc(batch.last)} overlaps what "
                    f"the store holds for it, from {_utc(low)} to {_utc(high)}"
                )


def _check_no_overlap_among(batches: Sequence[Chunks]) -> None:
    seen: dict[str, Chunks] = {}
    for batch in batches:
        if not isinstance(batch, Chunks):
            raise TypeError(f"append takes Chunks (from compress_chunks), not {type(batch).__name__}")
        if not batch.chunks:
            continue
        other = seen.get(batch.series_id)
        if other is not None and other.first <= batch.last and batch.first <= other.last:
            raise ValueError(
                f"series {batch.series_id!r}: the data from {_utc(batch.first)} to {_utc(batch.last)} overlaps "
                f"other data for it in the same write, from {_utc(other.first)} to {_utc(other.last)}"
            )
        seen[batch.series_id] = batch


def _table_of(batches: Sequence[Chunks]) -> Any:
    pa = _pyarrow()
    rows = sorted(
        (
            {
                "series_id": batch.series_id,
                "first": chunk.first,
                "last": chunk.last,
                "gap_before": chunk.gap_before,
                "n_input": chunk.n_input,
                "n_kept": chunk.n_kept,
                "bytes": len(chunk.stream),
                "max_error": chunk.max_error,
                "bound": batch.bound,
                "points": batch.points,
                "method": chunk.method,
                "codec": chunk.codec,
                "stream": chunk.stream,
            }
            for batch in batches
            for chunk in batch.chunks
        ),
        key=lambda row: (row["series_id"], row["first"]),
    )
    schema = _schema()
    columns = {}
    for field in schema:
        values = [row[field.name] for row in rows]
        if pa.types.is_timestamp(field.type):
            columns[field.name] = pa.array(values, pa.int64()).cast(field.type)
        else:
            columns[field.name] = pa.array(values, field.type)
    return pa.table(columns, schema=schema)


def _as_nanoseconds(table: Any) -> Any:
    """The table with its times as int64 UTC nanoseconds: Python's datetime
    has no nanoseconds."""
    pa = _pyarrow()
    for index, field in enumerate(table.schema):
        if pa.types.is_timestamp(field.type):
            table = table.set_column(index, field.name, table.column(index).cast(pa.int64()))
    return table


def _line(t0: int, v0: float, t1: int, v1: float, ts: Int64Array) -> Float64Array:
    """The straight line through two points at many times: both time
    differences taken in integers and each rounded once to a double, as the
    module's interpolation does."""
    fraction = (ts - np.int64(t0)).astype(np.float64) / float(t1 - t0)
    result: Float64Array = fraction * (v1 - v0) + v0
    return result
