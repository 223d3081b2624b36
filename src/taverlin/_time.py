"""Timestamps in, as exact int64 nanoseconds since the epoch."""

from __future__ import annotations

import sys
import warnings
from datetime import date, datetime
from typing import TYPE_CHECKING, Any, Callable, Literal, NamedTuple, Union

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from datetime import tzinfo

Int64Array = npt.NDArray[np.int64]
Float64Array = npt.NDArray[np.float64]

_INT64_MAX = int(np.iinfo(np.int64).max)
# The smallest int64 is NaT in datetime64[ns], so no datetime reaches it.
_NS_MIN = -_INT64_MAX

# Nanoseconds per unit for the units of fixed length. Months and years vary
# in length and go through whole days.
_NS_PER_UNIT = {
    "W": 7 * 86_400 * 10**9,
    "D": 86_400 * 10**9,
    "h": 3_600 * 10**9,
    "m": 60 * 10**9,
    "s": 10**9,
    "ms": 10**6,
    "us": 10**3,
    "ns": 1,
}
_FINER_THAN_NS = {"ps", "fs", "as"}


def one_dimensional(array: npt.NDArray[Any], name: str) -> None:
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}")


def _first(mask: npt.NDArray[np.bool_]) -> int:
    return int(np.flatnonzero(mask)[0])


def datetimes_to_nanoseconds(array: npt.NDArray[np.datetime64], name: str) -> Int64Array:
    """Exact nanoseconds of a datetime64 array of any unit; NaT and values
    beyond the int64 nanosecond range are ValueErrors."""
    nat = np.isnat(array)
    if nat.any():
        at = _first(nat)
        raise ValueError(f"{name}: missing time (NaT) at position {at}")
    unit, count = np.datetime_data(array.dtype)
    raw = array.view(np.int64)
    if unit in ("Y", "M"):
        # Calendar units: whole days first. Beyond a million years either way
        # nothing fits in nanoseconds, and the day count cannot overflow.
        limit = 10**6 * (12 if unit == "M" else 1) // count
        outside = np.abs(raw) > limit
        if outside.any():
            at = _first(outside)
            raise ValueError(f"{name}: {array[at]} at position {at} is outside the int64 nanosecond range")
        raw = array.astype(f"M8[{count}D]").view(np.int64)
        unit = "D"
    if unit in _FINER_THAN_NS:
        nanoseconds = array.astype("M8[ns]")
        inexact = nanoseconds.astype(array.dtype) != array
        if inexact.any():
            at = _first(inexact)
            raise ValueError(f"{name}: {array[at]} at position {at} is not a whole number of nanoseconds")
        return nanoseconds.view(np.int64)
    if unit not in _NS_PER_UNIT:
        raise TypeError(f"{name} must be datetime64 with a unit, not {array.dtype}")
    factor = _NS_PER_UNIT[unit] * count
    if factor == 1:
        return raw.copy()
    low, high = -(-_NS_MIN // factor), _INT64_MAX // factor
    outside = (raw < low) | (raw > high)
    if outside.any():
        at = _first(outside)
        raise ValueError(f"{name}: {array[at]} at position {at} is outside the int64 nanosecond range")
    return raw * np.int64(factor)


def to_values(values: Any, name: str = "values") -> Float64Array:
    """float64 values from any real numeric array, as a new array."""
    array = np.asarray(values)
    one_dimensional(array, name)
    if array.dtype.kind not in "biuf":
        raise TypeError(
            f"{name} must be real numbers, not {array.dtype}: convert text first, e.g. np.asarray({name}, dtype=float)"
        )
    return array.astype(np.float64)


# ---- Times of any library, with a unit for integers ------------------------

TimeUnit = Literal["s", "ms", "us", "ns"]
UNITS = ("s", "ms", "us", "ns")
# A zone as the input named it: a pandas tzinfo, a datetime's tzinfo, or the
# string of a Polars or pyarrow type ("Europe/Berlin", "+01:00"). None for
# times without one.
Zone = Union[str, "tzinfo", None]

_NINETY_DAYS = 90 * 86_400 * 10**9
# Dates a count of seconds, milliseconds or microseconds plausibly names:
# 1990 to 2100, in seconds since the epoch.
_PLAUSIBLE_SECONDS = (631_152_000, 4_102_444_800)
_UNIT_WORDS = {"s": "seconds", "ms": "milliseconds", "us": "microseconds"}
_EPOCH = datetime(1970, 1, 1)


def check_unit(unit: object) -> str | None:
    """The unit integer times count, or None when left to its default:
    nanoseconds, with a warning for counts that look like coarser units."""
    if unit is None:
        return None
    if not isinstance(unit, str) or unit not in UNITS:
        raise ValueError(f"unit must be one of {', '.join(map(repr, UNITS))} (what integer times count), not {unit!r}")
    return unit


def storage_unit(unit: str | None) -> str:
    """The unit pandas would hold such times in: it holds seconds at the
    coarsest, and its own four units as they are."""
    return "ns" if unit is None else unit if unit in UNITS else "s"


def _caller_level() -> int:
    """The stack level of the first frame outside the package, for a
    warning to point at the caller's line whatever the depth of the call."""
    frame = sys._getframe(1)
    level = 1
    while frame.f_back is not None and frame.f_globals.get("__name__", "").split(".")[0] == "taverlin":
        frame = frame.f_back
        level += 1
    return level


def _iso(ns: int) -> str:
    return f"{np.datetime64(ns, 'ns').astype('M8[s]')}"


# The first and last time of the series that times are asked of, read only
# when a warning is in question.
Span = Callable[[], "tuple[int, int]"]


def _early(low: int, high: int) -> bool:
    return low >= 0 and high < _NINETY_DAYS


def coarser_unit(low: int, high: int) -> str | None:
    """The unit ("s", "ms" or "us") in which integers from `low` to `high`
    name plausible dates (1990 to 2100), when as nanoseconds they all fall
    between 1970-01-01 and 1970-04-01; None otherwise. The library's warning
    and the command line's share it."""
    if not _early(low, high):
        return None
    for unit in _UNIT_WORDS:
        factor = _NS_PER_UNIT[unit]
        start, end = (bound * 10**9 // factor for bound in _PLAUSIBLE_SECONDS)
        if start <= low and high < end:
            return unit
    return None


def _warn_if_coarser(ints: Int64Array, name: str, span: Span | None) -> None:
    if not ints.size:
        return
    low, high = int(ints.min()), int(ints.max())
    unit = coarser_unit(low, high)
    # Times asked of a series that itself lies in early 1970 are in its
    # unit, whatever they look like.
    if unit is None or (span is not None and _early(*span())):
        return
    word, factor = _UNIT_WORDS[unit], _NS_PER_UNIT[unit]
    warnings.warn(
        f"{name}: as nanoseconds these integers all fall between 1970-01-01 and 1970-04-01, "
        f"but as {word} they run from {_iso(low * factor)} to {_iso(high * factor)}: "
        f"give unit={unit!r} if they count {word}, or unit='ns' to keep nanoseconds without this warning",
        UserWarning,
        stacklevel=_caller_level(),
    )


def integers_to_nanoseconds(
    array: npt.NDArray[Any],
    name: str,
    unit: str | None,
    missing: npt.NDArray[np.bool_] | None = None,
    span: Span | None = None,
) -> Int64Array:
    """int64 nanoseconds from integers counting `unit`s (nanoseconds if
    None), refusing any that leave the int64 nanosecond range; `missing`
    marks entries to pass over. With `span`, the times are asked of a
    series: see `_warn_if_coarser`."""
    factor = _NS_PER_UNIT[unit or "ns"]
    high = _INT64_MAX // factor
    if array.dtype.kind == "u":
        outside = array > np.uint64(high)
    elif factor > 1:
        outside = (array < -high) | (array > high)
    else:
        # Every int64 is a nanosecond count, the smallest too.
        outside = np.zeros(array.shape, bool)
    if missing is not None:
        outside &= ~missing
    if outside.any():
        at = _first(outside)
        given = "" if unit is None else f" as unit={unit!r}"
        raise ValueError(
            f"{name}: {array[at]} at position {at} is outside the int64 nanosecond range{given} "
            "(1677-09-21 to 2262-04-11)"
        )
    ints = array.astype(np.int64)
    if unit is None:
        _warn_if_coarser(ints if missing is None else ints[~missing], name, span)
    return ints if factor == 1 else ints * np.int64(factor)


class Times(NamedTuple):
    """Times read from any library: UTC nanoseconds (0 where missing), which
    are missing, the zone, the unit pandas would hold them in, and whether
    they are datetimes without a zone (as against zoned ones or integers)."""

    ns: Int64Array
    missing: npt.NDArray[np.bool_]
    zone: Zone
    unit: str
    naive: bool


def _datetimes(array: npt.NDArray[Any], name: str, zone: Zone = None) -> Times:
    """datetime64 of any unit, NaT as missing."""
    missing = np.isnat(array)
    unit, count = np.datetime_data(array.dtype)
    filled = np.where(missing, np.zeros(1, array.dtype), array)
    ns = datetimes_to_nanoseconds(filled, name)
    return Times(ns, missing, zone, storage_unit(unit if count == 1 else None), zone is None)


def _integers(
    raw: npt.NDArray[Any], missing: npt.NDArray[np.bool_], name: str, unit: str | None, span: Span | None = None
) -> Times:
    ns = integers_to_nanoseconds(np.where(missing, 0, raw), name, unit, missing, span)
    return Times(ns, missing, None, storage_unit(unit), False)


_FIXES = {
    "float": "round them to integers and give unit= ('s', 'ms', 'us' or 'ns'), "
    "e.g. np.round(t).astype('int64') with unit='s', or convert them to datetime64",
    "text": "parse the text first, e.g. with pd.to_datetime(t) or np.array(t, dtype='datetime64[ns]')",
    "other": "give datetimes (any unit, any zone), or integers with unit= ('s', 'ms', 'us' or 'ns')",
}


def _not_times(name: str, dtype: object, kind: str = "other") -> TypeError:
    return TypeError(f"{name} holds {dtype}, not times: {_FIXES[kind]}")


def _kind_of(dtype: Any) -> str:
    if isinstance(dtype, np.dtype):
        return "float" if dtype.kind == "f" else "text" if dtype.kind in "US" else "other"
    spelled = str(dtype).lower()
    return "float" if spelled.startswith(("float", "double", "halffloat")) else "text" if "str" in spelled else "other"


def _moment(item: object, name: str, at: int) -> tuple[int, bool] | None:
    """Nanoseconds of one Python object, and whether it had no zone; None
    for a missing one."""
    if item is None or (isinstance(item, float) and item != item):
        return None
    if isinstance(item, np.datetime64):
        if np.isnat(item):
            return None
        return int(datetimes_to_nanoseconds(np.array([item]), name)[0]), True
    if isinstance(item, datetime):
        if str(item) == "NaT":
            return None
        plain = datetime(item.year, item.month, item.day, item.hour, item.minute, item.second, item.microsecond)
        delta = plain - _EPOCH
        offset = item.utcoffset()
        if offset is not None:
            delta -= offset
        nanosecond = int(getattr(item, "nanosecond", 0))
        ns = (delta.days * 86_400 + delta.seconds) * 10**9 + delta.microseconds * 1_000 + nanosecond
        if not -_INT64_MAX <= ns <= _INT64_MAX:
            raise ValueError(f"{name}: {item} at position {at} is outside the int64 nanosecond range")
        return ns, offset is None
    if isinstance(item, date):
        # A date is its midnight, UTC.
        return (item - _EPOCH.date()).days * 86_400 * 10**9, True
    kind = "text" if isinstance(item, (str, bytes)) else "float" if isinstance(item, float) else "other"
    raise TypeError(f"{name} holds object, not times: {item!r} at position {at}; {_FIXES[kind]}")


def _objects(array: npt.NDArray[Any], name: str) -> Times:
    """Python datetimes, pandas Timestamps, dates and datetime64 scalars,
    each at its instant; missing ones (None, NaT) marked."""
    ns = np.zeros(array.shape, np.int64)
    missing = np.zeros(array.shape, bool)
    naive = False
    zone: Zone = None
    for at, item in enumerate(array):
        moment = _moment(item, name, at)
        if moment is None:
            missing[at] = True
            continue
        ns[at], without = moment
        naive |= without
        if zone is None and not without:
            zone = getattr(item, "tzinfo", None)
    return Times(ns, missing, None if naive else zone, "ns", naive)


def _arrow(column: Any, name: str, unit: str | None, span: Span | None = None) -> Times:
    import pyarrow as pa
    import pyarrow.compute as pc

    kind = column.type
    if pa.types.is_timestamp(kind):
        own, zone = kind.unit, kind.tz
    elif pa.types.is_date32(kind):
        own, zone = "D", None
    elif pa.types.is_date64(kind):
        own, zone = "ms", None
    elif pa.types.is_integer(kind):
        own, zone = None, None
    else:
        raise _not_times(name, kind, _kind_of(kind))
    missing = np.asarray(pc.is_null(column).to_numpy(zero_copy_only=False), dtype=bool)
    physical = column if own is None else column.cast(pa.int32() if own == "D" else pa.int64())
    raw = np.asarray(pc.fill_null(physical, 0).to_numpy(zero_copy_only=False))
    if own is None:
        return _integers(raw, missing, name, unit, span)
    times = _datetimes(raw.astype(np.int64).view(f"M8[{own}]"), name, zone)
    return times._replace(missing=missing)


def _polars(column: Any, name: str, unit: str | None, span: Span | None = None) -> Times:
    import polars as pl

    dtype = column.dtype
    missing = np.asarray(column.is_null().to_numpy(), dtype=bool)
    if isinstance(dtype, pl.Datetime) or dtype == pl.Date:
        own = dtype.time_unit if isinstance(dtype, pl.Datetime) else "D"
        zone = dtype.time_zone if isinstance(dtype, pl.Datetime) else None
        raw = np.asarray(column.to_physical().fill_null(0).to_numpy()).astype(np.int64)
        return _datetimes(raw.view(f"M8[{own}]"), name, zone)._replace(missing=missing)
    if dtype.is_integer():
        return _integers(np.asarray(column.fill_null(0).to_numpy()), missing, name, unit, span)
    raise _not_times(name, dtype, _kind_of(dtype))


def _pandas(times: Any, name: str, unit: str | None, pd: Any, span: Span | None = None) -> Times:
    dtype = times.dtype
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa

        return _arrow(pa.chunked_array([pa.array(times)]), name, unit, span)
    if isinstance(dtype, pd.DatetimeTZDtype):
        plain = times.dt.tz_convert(None) if isinstance(times, pd.Series) else times.tz_convert(None)
        return _datetimes(plain.to_numpy(), name, dtype.tz)
    if dtype.kind == "M":
        return _datetimes(times.to_numpy(), name)
    if dtype.kind in "iu":
        missing = np.asarray(times.isna(), dtype=bool)
        raw = times.to_numpy(dtype=np.uint64 if dtype.kind == "u" else np.int64, na_value=0)
        return _integers(raw, missing, name, unit, span)
    if dtype.kind == "O":
        # Objects, and text (pandas 3's str): each element is judged.
        return _objects(times.to_numpy(), name)
    raise _not_times(name, dtype, _kind_of(dtype))


def read_times(timestamps: Any, name: str, unit: str | None = None, span: Span | None = None) -> Times:
    """Times from NumPy, pandas, Polars, pyarrow or Python objects, exactly.
    Zoned times are taken at their instant; integers count `unit`s. `span`
    gives the range of the series the times are asked of, if they are. The
    result shares no memory with the input."""
    # A library's objects exist only once its caller imported it.
    pd, pl, pa = (sys.modules.get(module) for module in ("pandas", "polars", "pyarrow"))
    if pd is not None and isinstance(timestamps, (pd.Series, pd.Index)):
        return _pandas(timestamps, name, unit, pd, span)
    if pl is not None and isinstance(timestamps, pl.Series):
        return _polars(timestamps, name, unit, span)
    if pa is not None and isinstance(timestamps, (pa.Array, pa.ChunkedArray)):
        return _arrow(timestamps, name, unit, span)
    array = np.asarray(timestamps)
    one_dimensional(array, name)
    if array.size == 0:
        # An empty list arrives as float64; emptiness is for the caller to judge.
        return Times(np.empty(0, np.int64), np.zeros(0, bool), None, storage_unit(unit), False)
    kind = array.dtype.kind
    if kind == "M":
        return _datetimes(array, name)
    if kind in "iu":
        return _integers(array, np.zeros(array.shape, bool), name, unit, span)
    if kind == "O":
        return _objects(array, name)
    raise _not_times(name, array.dtype, _kind_of(array.dtype))


def to_nanoseconds(
    timestamps: Any, name: str = "timestamps", unit: str | None = None, span: Span | None = None
) -> Int64Array:
    """int64 UTC nanoseconds from times of any library (see `read_times`),
    refusing missing ones.

    Always a new array that nothing else holds: the engine reads it without
    the interpreter lock.
    """
    times = read_times(timestamps, name, unit, span)
    if times.missing.any():
        at = _first(times.missing)
        raise ValueError(f"{name}: missing time (NaT) at position {at}")
    return times.ns


def describe_time(ns: int, zone: Zone = None) -> str:
    """A time for a message, with its zone: in the caller's zone where the
    input had one, else in UTC, which is what times without a zone are read
    as."""
    pd = sys.modules.get("pandas")
    if pd is None:
        return f"{np.datetime64(ns, 'ns')} UTC"
    stamp = pd.Timestamp(ns, unit="ns")
    return str(stamp.tz_localize("UTC") if zone is None else stamp.tz_localize("UTC").tz_convert(zone))
