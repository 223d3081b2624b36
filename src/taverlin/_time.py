"""Timestamps in, as exact int64 nanoseconds since the epoch."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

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


def to_nanoseconds(timestamps: Any, name: str = "timestamps") -> Int64Array:
    """int64 nanoseconds from integers or datetime64 of any unit, exactly.

    Always a new array that nothing else holds: the engine reads it without
    the interpreter lock.
    """
    array = np.asarray(timestamps)
    one_dimensional(array, name)
    if array.size == 0:
        # An empty list arrives as float64; emptiness is for the core to judge.
        return np.empty(0, np.int64)
    kind = array.dtype.kind
    if kind == "M":
        return datetimes_to_nanoseconds(array, name)
    if kind == "u":
        too_large = array > _INT64_MAX
        if too_large.any():
            at = _first(too_large)
            raise ValueError(f"{name}: {array[at]} at position {at} is outside the int64 nanosecond range")
        return array.astype(np.int64)
    if kind == "i":
        return array.astype(np.int64)
    raise TypeError(f"{name} must be integer nanoseconds or datetime64, not {array.dtype}")


def to_values(values: Any, name: str = "values") -> Float64Array:
    """float64 values from any real numeric array, as a new array."""
    array = np.asarray(values)
    one_dimensional(array, name)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be real numbers, not {array.dtype}")
    return array.astype(np.float64)
