"""Series as data frames hold them: pandas, Polars and pyarrow in, pandas out.

A frame's series is rarely ready for the engine: rows arrive out of order,
some timestamps repeat, some values are missing, and the times carry a unit
and a zone of their own. `compress_series` settles each of these by an
explicit policy before any point reaches `compress`, and keeps the zone and
the name for the way back.

None of the frame libraries is imported here at module level: the package
needs only NumPy, and an object of a library is only ever met after its
caller imported that library.
"""

from __future__ import annotations

import math
import re
import sys
from collections.abc import Hashable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from ._compress import (
    DENSE_METHODS,
    METHODS,
    Codec,
    Method,
    _check_bound,
    _check_method,
    _check_points,
    compress,
    decompress,
    reconstruct,
)
from ._stats import SeriesStats, Stats, series_totals
from ._time import (
    _NS_PER_UNIT,
    Float64Array,
    Int64Array,
    Times,
    TimeUnit,
    Zone,
    _arrow,
    _datetimes,
    _polars,
    check_unit,
    describe_time,
    read_times,
)

if TYPE_CHECKING:
    from datetime import tzinfo

    import pandas as pd
    import polars as pl
    import pyarrow as pa

NanPolicy = Literal["error", "drop", "gap"]
DuplicatePolicy = Literal["error", "first", "last", "mean"]

_NAN_POLICIES = ("error", "drop", "gap")
_DUPLICATE_POLICIES = ("error", "first", "last", "mean")
_INSTALL_HINT = "pip install 'taverlin[frames]'"
# Polars holds no seconds: its coarsest unit stands in.
_POLARS_UNITS: dict[str, Literal["ns", "us", "ms"]] = {"s": "ms", "ms": "ms", "us": "us", "ns": "ns"}


@dataclass(frozen=True)
class Compressed:
    """A series compressed as one or more gap-free runs.

    `streams` holds one stream per run, in time order; each meets the bound
    (or the point count) on its own. `gaps` holds, for each cut between two
    runs, the time of the first missing value there, in UTC nanoseconds.
    `name`, `zone` and `unit` are those of the input, for the way back: the
    unit is "ns" for integer times, "s" for dates.
    """

    streams: tuple[bytes, ...]
    stats: SeriesStats
    run_stats: tuple[Stats, ...]
    """Each run's own statistics, those `compress` gave for its stream."""
    gaps: tuple[int, ...]
    name: Hashable | None
    zone: Zone
    unit: str

    def __repr__(self) -> str:
        # The streams are bytes no one reads: their totals say what they hold.
        stats = self.stats
        parts = [
            f"name={self.name!r}",
            f"runs={len(self.streams)}",
            f"n_input={stats.n_input}",
            f"n_kept={stats.n_kept}",
            f"bytes_compressed={stats.bytes_compressed}",
            f"max_error={stats.max_error:.6g}",
            f"codec={stats.codec!r}",
            f"zone={None if self.zone is None else _zone_name(self.zone, None)!r}",
            f"unit={self.unit!r}",
        ]
        return f"Compressed({', '.join(parts)})"

    def _points(self) -> tuple[Int64Array, Float64Array, npt.NDArray[np.bool_]]:
        """The decoded points of every run in time order, UTC nanoseconds,
        with one missing point at each cut between two runs, and which
        points those are."""
        times: list[Int64Array] = []
        values: list[Float64Array] = []
        gaps: list[npt.NDArray[np.bool_]] = []
        for run, stream in enumerate(self.streams):
            if run:
                times.append(np.array([self.gaps[run - 1]], dtype=np.int64))
                values.append(np.array([math.nan]))
                gaps.append(np.ones(1, dtype=bool))
            ts, vs = decompress(stream)
            times.append(ts)
            values.append(vs)
            gaps.append(np.zeros(len(ts), dtype=bool))
        return np.concatenate(times), np.concatenate(values), np.concatenate(gaps)

    def _unit_counts(self, ns: Int64Array, unit: str) -> Int64Array:
        # Every time decoded is one of the input's, so a whole number of its unit.
        counts: Int64Array = ns // np.int64(_NS_PER_UNIT[unit])
        return counts

    def _value_name(self) -> str:
        return "value" if self.name is None else str(self.name)

    def to_series(self) -> pd.Series:
        """The decoded points as a pandas Series, in the input's zone and
        unit and under its name, with one NaN at each cut between runs so
        that a plot shows the gap rather than a line across it."""
        pd = _pandas("Compressed.to_series")
        ns, values, _ = self._points()
        # Every time decoded is one of the input's: in its unit, exactly.
        index = pd.DatetimeIndex(ns.view("M8[ns]")).as_unit(self.unit)
        if self.zone is not None:
            index = index.tz_localize("UTC").tz_convert(self.zone)
        return pd.Series(values, index=index, name=self.name)

    def to_polars(self) -> pl.DataFrame:
        """The decoded points as a Polars DataFrame of two columns, "time"
        (in the input's zone and unit; seconds, which Polars cannot hold,
        become milliseconds) and the value column under the input's name
        ("value" if it had none), with a null at each cut between runs.
        Needs only Polars."""
        try:
            import polars as pl
        except ImportError as error:
            raise ImportError("Compressed.to_polars needs polars: pip install polars") from error
        ns, values, gap = self._points()
        unit = _POLARS_UNITS[self.unit]
        times = pl.Series("time", self._unit_counts(ns, unit), dtype=pl.Int64).cast(pl.Datetime(unit))
        if self.zone is not None:
            zone = _polars_zone(_zone_name(self.zone, "Compressed.to_polars"))
            times = times.dt.replace_time_zone("UTC").dt.convert_time_zone(zone)
        column = pl.Series(self._value_name(), values, dtype=pl.Float64)
        if gap.any():
            column = column.scatter(np.flatnonzero(gap), None)
        return pl.DataFrame([times, column])

    def to_arrow(self) -> pa.Table:
        """The decoded points as a pyarrow Table of two columns, "time" (a
        timestamp in the input's zone and unit) and the value column under
        the input's name ("value" if it had none), with a null at each cut
        between runs. Needs only pyarrow."""
        try:
            import pyarrow as pa
        except ImportError as error:
            raise ImportError(f"Compressed.to_arrow needs pyarrow: {_INSTALL_HINT}") from error
        ns, values, gap = self._points()
        zone = None if self.zone is None else _zone_name(self.zone, "Compressed.to_arrow")
        times = pa.array(self._unit_counts(ns, self.unit), type=pa.timestamp(self.unit, tz=zone))
        column = pa.array(values, type=pa.float64(), mask=gap)
        return pa.table({"time": times, self._value_name(): column})

    def reconstruct(self, times: Any, *, unit: TimeUnit | None = None) -> Float64Array:
        """The reconstruction at the given times, in their order.

        `times`: pandas, Polars or pyarrow times, datetime64, Python
        datetimes, or integers since the epoch (UTC) counting `unit`
        (nanoseconds when not given). Zoned times are taken at their
        instant, whatever the series' zone. Datetimes without a zone are
        refused for a zoned series, as pandas refuses to compare them: which
        wall clock they mean is unknown. A missing time (NaT, null) gets NaN.

        Within a run, and before the first or after the last run, the values
        are exactly `taverlin.reconstruct` of that run's stream: straight
        lines between kept points, held flat beyond the ends. Times within a
        gap between two runs get NaN: nothing was measured there.
        """
        spans = [decompress(stream)[0][[0, -1]] for stream in self.streams]
        ns, missing = _query_times(times, self.zone, check_unit(unit), (int(spans[0][0]), int(spans[-1][1])))
        starts = np.array([span[0] for span in spans], dtype=np.int64)
        ends = np.array([span[1] for span in spans], dtype=np.int64)
        run = np.clip(np.searchsorted(starts, ns, side="right") - 1, 0, len(spans) - 1)
        last = len(spans) - 1
        covered = (ns <= ends[run]) | (run == last)
        out = np.full(ns.shape, math.nan)
        for index, stream in enumerate(self.streams):
            chosen = covered & ~missing & (run == index)
            if chosen.any():
                out[chosen] = reconstruct(stream, ns[chosen], unit="ns")
        return out


def compress_series(
    data: Any,
    *,
    time: Hashable | None = None,
    value: Hashable | None = None,
    max_error: float | None = None,
    points: int | None = None,
    method: Method = "auto",
    nan: NanPolicy = "error",
    duplicates: DuplicatePolicy = "error",
    codec: Codec = "dense",
    unit: TimeUnit | None = None,
) -> Compressed:
    """Compress a series held by a data frame.

    `data` is a pandas Series on a DatetimeIndex, or a pandas DataFrame, a
    Polars DataFrame or a pyarrow Table whose columns `time` and `value` hold
    the series. Times may have any unit and any zone: they are read as exact
    UTC nanoseconds, and the zone is kept for `Compressed.to_series`. An
    integer time column counts `unit`s since the epoch, UTC ("s", "ms",
    "us" or "ns"; nanoseconds when not given, with a warning when they look
    like a coarser unit), as in `compress`. The caller's data is never
    changed.

    Rows are put in time order by a stable sort. `duplicates` settles
    timestamps that repeat: "error" refuses them, "first" and "last" keep the
    value of the first or last such row in the data's order, "mean" their
    mean. Only rows with a value count: a missing value beside a present one
    at the same time is no repeat.

    `nan` settles missing values (NaN, None, null): "error" refuses them,
    "drop" leaves their rows out, so that the reconstruction bridges the
    hole, and "gap" cuts the series at each run of them, each part
    compressed on its own into a stream of its own; missing values before the
    first or after the last value cut nothing and are dropped. A row whose
    time is missing (NaT, null) cannot be placed: "error" refuses it, "drop"
    and "gap" leave it out without cutting. Infinite values are refused
    whatever the policy: they are faults, not gaps.

    `max_error`, `points` and `method` are those of `compress`, applied to
    each run: with "gap", `points` is the most points kept in each run.
    """
    nan_policy = _check_word("nan", nan, _NAN_POLICIES)
    duplicate_policy = _check_word("duplicates", duplicates, _DUPLICATE_POLICIES)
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

    frame = _read(data, time, value, check_unit(unit))
    runs, gaps, n_input = _clean(frame, nan_policy, duplicate_policy)
    streams: list[bytes] = []
    run_stats: list[Stats] = []
    for ts, vs in runs:
        stream, stats = compress(ts, vs, max_error=max_error, points=points, method=method, codec=codec, unit="ns")
        streams.append(stream)
        run_stats.append(stats)
    totals = series_totals(run_stats, n_rows=len(frame.values))
    assert totals.n_input == n_input
    return Compressed(tuple(streams), totals, tuple(run_stats), tuple(gaps), frame.name, frame.zone, frame.unit)


def _zone_name(zone: str | tzinfo, user: str | None) -> str:
    """The name Polars and pyarrow give a zone that pandas may hold as a
    tzinfo object; `user` names the caller for the error when there is none
    (None: the repr wants a name, not an error)."""
    if isinstance(zone, str):
        return zone
    for attribute in ("key", "zone"):  # zoneinfo, pytz
        name = getattr(zone, attribute, None)
        if isinstance(name, str):
            return name
    offset = zone.utcoffset(None)
    if offset is not None:  # a fixed offset: datetime.timezone, pytz's FixedOffset
        if not offset:
            return "UTC"
        minutes = int(offset.total_seconds()) // 60
        return f"{'+' if minutes >= 0 else '-'}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"
    if user is None:
        return str(zone)
    raise ValueError(
        f"{user}: the series' zone {zone!r} has no IANA name; compress times in a zone "
        "of the tz database (zoneinfo.ZoneInfo('Europe/Berlin')) or a fixed offset"
    )


def _polars_zone(zone: str) -> str:
    """Polars takes zones of the tz database only: a fixed offset of whole
    hours becomes its Etc/GMT zone (whose sign is POSIX's, the other way
    round), the same instants and wall clock under another name."""
    offset = re.fullmatch(r"([+-])(\d\d):(\d\d)", zone)
    if offset is None:
        return zone
    sign, hours, minutes = offset.groups()
    if minutes != "00":
        raise ValueError(
            f"Compressed.to_polars: Polars has no zone for the fixed offset {zone!r}; "
            "to_arrow() and to_series() keep it, or compress times in a zone of the tz database"
        )
    return "UTC" if hours == "00" else f"Etc/GMT{'-' if sign == '+' else '+'}{int(hours)}"


def _check_word(argument: str, word: object, allowed: tuple[str, ...]) -> str:
    if not isinstance(word, str) or word not in allowed:
        raise ValueError(f"{argument} must be one of {', '.join(map(repr, allowed))}, not {word!r}")
    return word


def _pandas(user: str) -> Any:
    try:
        import pandas
    except ImportError as error:
        raise ImportError(f"{user} needs pandas: {_INSTALL_HINT}") from error
    return pandas


# ---- Reading the input --------------------------------------------------


@dataclass(frozen=True)
class _Frame:
    """The input's series as arrays of its own: nothing shares the caller's
    memory. Missing times hold 0 in `times`. `unit` is the input's, as
    pandas has it."""

    times: Int64Array
    time_missing: npt.NDArray[np.bool_]
    values: Float64Array
    name: Hashable | None
    zone: Zone
    unit: str


def _loaded(module: str) -> Any:
    # A frame of a library exists only once its caller imported the library:
    # no need to import one just to find out that the data is not of it.
    return sys.modules.get(module)


def _read(data: Any, time: Hashable | None, value: Hashable | None, unit: str | None = None) -> _Frame:
    pd = _loaded("pandas")
    if pd is not None and isinstance(data, pd.Series):
        if time is not None or value is not None:
            raise ValueError("time and value name the columns of a table: a Series has its times in its index")
        return _from_pandas_series(data)
    is_table = (
        (pd is not None and isinstance(data, pd.DataFrame))
        or (_loaded("polars") is not None and isinstance(data, _loaded("polars").DataFrame))
        or (_loaded("pyarrow") is not None and isinstance(data, _loaded("pyarrow").Table))
    )
    if not is_table:
        raise TypeError(
            "data must be a pandas Series or DataFrame, a Polars DataFrame or a pyarrow Table, "
            f"not {type(data).__module__}.{type(data).__qualname__}"
        )
    if time is None or value is None:
        missing = " and ".join(name for name, given in (("time", time), ("value", value)) if given is None)
        raise ValueError(f"{missing}: a table needs the names of its time and value columns")
    columns = list(data.columns) if not hasattr(data, "column_names") else list(data.column_names)
    for argument, column in (("time", time), ("value", value)):
        if columns.count(column) != 1:
            problem = "no" if column not in columns else "more than one"
            raise ValueError(f"{argument}: the data has {problem} column {column!r}; its columns: {columns!r}")
    if pd is not None and isinstance(data, pd.DataFrame):
        return _from_pandas_columns(data[time], data[value], time, value, unit)
    if _loaded("pyarrow") is not None and isinstance(data, _loaded("pyarrow").Table):
        return _from_arrow_columns(data.column(time), data.column(value), time, value, unit)
    return _from_polars(data, time, value, unit)


def _time_label(column: Hashable) -> str:
    return f"time column {column!r}"


def _not_numbers(label: str, dtype: object) -> TypeError:
    return TypeError(
        f"{label} holds {dtype}, not real numbers: convert it first, e.g. with pd.to_numeric, "
        "or name the column of numbers"
    )


def _from_pandas_series(series: Any) -> _Frame:
    import pandas as pd

    index = series.index
    if not isinstance(index, pd.DatetimeIndex):
        raise TypeError(f"data: a Series needs a DatetimeIndex, not {type(index).__name__}")
    zone = index.tz
    if zone is not None:
        index = index.tz_convert(None)
    times = _datetimes(index.to_numpy(), "data's index")
    values = _pandas_values(series, "data")
    return _Frame(times.ns, times.missing, values, series.name, zone, times.unit)


def _pandas_values(column: Any, label: str) -> Float64Array:
    if getattr(column.dtype, "kind", "O") not in "biuf":
        raise _not_numbers(label, column.dtype)
    values: Float64Array = column.to_numpy(dtype=np.float64, na_value=np.nan, copy=True)
    return values


def _from_pandas_columns(
    time_column: Any, value_column: Any, time: Hashable, value: Hashable, unit: str | None
) -> _Frame:
    times = read_times(time_column, _time_label(time), unit)
    values = _pandas_values(value_column, f"value column {value!r}")
    return _Frame(times.ns, times.missing, values, value, times.zone, times.unit)


def _arrow_values(column: Any, label: str) -> Float64Array:
    import pyarrow as pa

    kind = column.type
    if not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)):
        raise _not_numbers(label, kind)
    values = column.cast(pa.float64()).to_numpy(zero_copy_only=False)
    return np.array(values, dtype=np.float64)


def _from_arrow_columns(
    time_column: Any, value_column: Any, time: Hashable, value: Hashable, unit: str | None
) -> _Frame:
    times = _arrow(time_column, _time_label(time), unit)
    values = _arrow_values(value_column, f"value column {value!r}")
    return _Frame(times.ns, times.missing, values, value, times.zone, times.unit)


def _from_polars(frame: Any, time: Hashable, value: Hashable, unit: str | None) -> _Frame:
    import polars as pl

    times = _polars(frame.get_column(time), _time_label(time), unit)
    values_column = frame.get_column(value)
    if not (values_column.dtype.is_numeric() or values_column.dtype == pl.Boolean):
        raise _not_numbers(f"value column {value!r}", values_column.dtype)
    values = np.array(values_column.cast(pl.Float64).to_numpy(), dtype=np.float64)
    return _Frame(times.ns, times.missing, values, value, times.zone, times.unit)


# ---- Cleaning -------------------------------------------------------------


def _clean(frame: _Frame, nan: str, duplicates: str) -> tuple[list[tuple[Int64Array, Float64Array]], list[int], int]:
    """The runs to compress, the time at which each cut between two runs was
    made, and the number of points in all runs."""
    times, values = frame.times, frame.values
    positions = np.arange(len(values))
    if not len(values):
        raise ValueError("data: no rows to compress")
    infinite = np.isinf(values)
    if infinite.any():
        at = int(np.flatnonzero(infinite)[0])
        when = "NaT" if frame.time_missing[at] else describe_time(int(times[at]), frame.zone)
        raise ValueError(
            f"value: infinite value {values[at]} at position {at} ({when}); "
            "mark a value as missing with NaN, for the nan policy to settle"
        )
    if frame.time_missing.any():
        if nan == "error":
            at = int(np.flatnonzero(frame.time_missing)[0])
            raise ValueError(f"nan='error': missing time (NaT) at position {at}; nan='drop' or 'gap' leaves it out")
        placed = ~frame.time_missing
        times, values, positions = times[placed], values[placed], positions[placed]

    if len(times) > 1 and not (times[1:] >= times[:-1]).all():
        order = np.argsort(times, kind="stable")
        times, values, positions = times[order], values[order], positions[order]

    missing = np.isnan(values)
    if nan == "error" and missing.any():
        at = int(positions[missing].min())
        when = describe_time(int(times[positions == at][0]), frame.zone)
        raise ValueError(
            f"nan='error': missing value at position {at} ({when}); "
            "nan='drop' drops such rows, nan='gap' cuts the series there"
        )
    present = ~missing
    times_present, values_present = times[present], values[present]
    if not len(times_present):
        raise ValueError(f"nan={nan!r}: every value is missing, nothing is left to compress")

    repeated = times_present[1:] == times_present[:-1]
    if repeated.any():
        if duplicates == "error":
            at = int(np.flatnonzero(repeated)[0])
            first, second = positions[present][at : at + 2]
            raise ValueError(
                f"duplicates='error': timestamp {describe_time(int(times_present[at]), frame.zone)} repeats "
                f"(positions {first} and {second}); duplicates='first', 'last' or 'mean' keeps one value"
            )
        times_present, values_present = _merge(times_present, values_present, repeated, duplicates)

    cuts: list[int] = []
    gaps: list[int] = []
    if nan == "gap" and missing.any():
        # Each missing time, as the index of the first present time after it;
        # one beside a present value at the same time cuts nothing.
        missing_times = np.unique(times[missing])
        after = np.searchsorted(times_present, missing_times)
        inside = (after > 0) & (after < len(times_present))
        beside = np.zeros_like(inside)
        beside[inside] = times_present[after[inside]] == missing_times[inside]
        after, missing_times = after[inside & ~beside], missing_times[inside & ~beside]
        cuts_array, first = np.unique(after, return_index=True)
        cuts, gaps = cuts_array.tolist(), missing_times[first].tolist()
    bounds = [0, *cuts, len(times_present)]
    runs = [(times_present[a:b], values_present[a:b]) for a, b in zip(bounds[:-1], bounds[1:])]
    return runs, gaps, len(times_present)


def _merge(
    times: Int64Array, values: Float64Array, repeated: npt.NDArray[np.bool_], how: str
) -> tuple[Int64Array, Float64Array]:
    """One point per timestamp, for sorted times of which some repeat."""
    starts = np.flatnonzero(np.concatenate(([True], ~repeated)))
    if how == "first":
        return times[starts], values[starts]
    if how == "last":
        ends = np.concatenate((starts[1:], [len(times)])) - 1
        return times[ends], values[ends]
    counts = np.diff(np.concatenate((starts, [len(times)])))
    with np.errstate(over="ignore"):
        means = np.add.reduceat(values, starts) / counts
    for group in np.flatnonzero(~np.isfinite(means)):
        # A sum of huge values overflows where their mean does not.
        members = values[starts[group] : starts[group] + counts[group]]
        scale = np.abs(members).max()
        means[group] = np.mean(members / scale) * scale
    return times[starts], means


def _query_times(
    times: Any, zone: Zone, unit: str | None, span: tuple[int, int]
) -> tuple[Int64Array, npt.NDArray[np.bool_]]:
    """UTC nanoseconds of the times asked of a series spanning `span`, and
    which of them are missing."""
    query: Times = read_times(times, "times", unit, lambda: span)
    if query.naive and zone is not None:
        raise TypeError(
            f"times have no zone but the series is in {zone}: which wall clock they mean is unknown; "
            f"localize them (e.g. times.tz_localize({str(zone)!r})), or give zoned times or UTC integers"
        )
    return query.ns, query.missing
