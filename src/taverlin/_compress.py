"""Compression to an error bound or a point count, and the way back."""

from __future__ import annotations

import math
import sys
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np

import _taverlin

from . import _core
from ._dense import decompress_any, reconstruct_any
from ._stats import Stats
from ._time import Float64Array, Int64Array, TimeUnit, check_unit, describe_time, to_nanoseconds, to_values

if TYPE_CHECKING:
    import pandas as pd

Method = Literal["auto", "vw", "rdpn", "rdp", "grid"]
Codec = Literal["dense", "tvln"]
CODECS = ("dense", "tvln")


METHODS = ("auto", "vw", "rdpn", "rdp")
DENSE_METHODS = ("auto", "vw", "rdpn", "rdp", "grid")
# The dense stream's method byte.
_DENSE_CODE = {"rdp": 0, "vw": 1, "rdpn": 2, "grid": 3}
# Tried by "auto" with the dense codec: RDP-N keeps RDP's sets there.
_DENSE_AUTO = ("grid", "vw", "rdp")
# The stream's method byte, for the private search.
_METHOD_CODE = {"rdp": 0, "vw": 1, "rdpn": 2}
# Tried in this order by "auto"; the first of equally small streams wins.
_AUTO_ORDER = ("vw", "rdpn", "rdp")


def _check_method(method: object, allowed: tuple[str, ...]) -> str:
    if not isinstance(method, str) or method not in allowed:
        raise ValueError(f"method must be one of {', '.join(map(repr, allowed))}, not {method!r}")
    return method


def _check_points(points: object) -> int:
    if isinstance(points, bool) or not hasattr(points, "__index__"):
        raise TypeError(f"points must be an integer, not {type(points).__name__}")
    count = int(points.__index__())
    if count < 2:
        raise ValueError(f"points must be at least 2, not {count}")
    return count


def _check_bound(max_error: object) -> float:
    if isinstance(max_error, bool) or not isinstance(max_error, (int, float, np.integer, np.floating)):
        raise TypeError(f"max_error must be a real number, not {type(max_error).__name__}")
    bound = float(max_error)
    if not (math.isfinite(bound) and bound > 0.0):
        raise ValueError(f"max_error must be finite and above 0, not {bound!r}")
    return bound


def _stats(module_stats: Mapping[str, Any], method: str, parameter: str, value: float) -> Stats:
    return Stats(
        n_input=int(module_stats["n_input"]),
        n_kept=int(module_stats["n_kept"]),
        bytes_raw=int(module_stats["bytes_raw"]),
        bytes_compressed=int(module_stats["bytes_compressed"]),
        ratio=float(module_stats["ratio"]),
        max_error=float(module_stats["max_error"]),
        quant_bits=int(module_stats["quant_bits"]),
        method=method,
        codec="tvln",
        n_out=int(value) if parameter == "n_out" else None,
        epsilon=float(value) if parameter == "epsilon" else None,
        step=None,
    )


def _by_count(ts: Int64Array, vs: Float64Array, count: int, method: str) -> tuple[bytes, Stats]:
    candidates: list[tuple[bytes, Stats]] = []
    for name in _AUTO_ORDER[:2] if method == "auto" else (method,):
        if name == "vw":
            stream, stats = _taverlin.compress_vw_stats(ts, vs, count)
        else:
            stream, stats = _taverlin.compress_rdpn_stats(ts, vs, count, 0.0)
        candidates.append((stream, _stats(stats, name, "n_out", count)))
    return min(candidates, key=lambda candidate: len(candidate[0]))


def _by_bound(ts: Int64Array, vs: Float64Array, bound: float, method: str) -> tuple[bytes, Stats]:
    names = _AUTO_ORDER if method == "auto" else (method,)
    found: list[tuple[bytes, Stats]] = []
    floors: list[tuple[float, str]] = []
    for name in names:
        stream, stats, parameter, met = _core.search(ts, vs, _METHOD_CODE[name], bound)
        if not met:
            floors.append((float(stats["max_error"]), name))
            continue
        found.append((stream, _stats(stats, name, "epsilon" if name == "rdp" else "n_out", parameter)))
    if not found:
        floor, name = min(floors)
        raise ValueError(
            f"max_error={bound!r} is below what the format reaches on this series: "
            f"its finest stream ({name!r}) errs by {floor!r}"
        )
    return min(found, key=lambda candidate: len(candidate[0]))


def _dense_stats(n_input: int, result: tuple[bytes, int, float, float, float, int], method: str) -> Stats:
    stream, n_kept, max_error, _, step, code_bits = result
    return Stats(
        n_input=n_input,
        n_kept=n_kept,
        bytes_raw=16 * n_input,
        bytes_compressed=len(stream),
        ratio=16 * n_input / len(stream),
        max_error=max_error,
        quant_bits=code_bits,
        method=method,
        codec="dense",
        n_out=None,
        epsilon=None,
        step=step,
    )


def _dense(
    ts: Int64Array, vs: Float64Array, bound: float | None, count: int | None, method: str
) -> tuple[bytes, Stats]:
    found: list[tuple[bytes, Stats]] = []
    if count is not None:
        for name in ("vw", "rdpn") if method == "auto" else (method,):
            result = _core.compress_dense_points(ts, vs, _DENSE_CODE[name], count)
            found.append((result[0], _dense_stats(len(ts), result, name)))
    else:
        assert bound is not None
        refusal: ValueError | None = None
        # "auto" prices the set of every point once, as "grid", first: the
        # other methods then look only for streams smaller than the
        # smallest so far.
        budget: int | None = None
        for name in _DENSE_AUTO if method == "auto" else (method,):
            try:
                if budget is None:
                    reached = _core.compress_dense(ts, vs, _DENSE_CODE[name], bound, method != "auto")
                else:
                    reached = _core.compress_dense(ts, vs, _DENSE_CODE[name], bound, False, budget)
            except ValueError as error:
                # "auto" keeps what the other methods reach; validation
                # errors come from every method alike.
                if not str(error).startswith("taverlin: max_error below"):
                    raise
                refusal = error
                continue
            if reached is None:
                continue
            budget = len(reached[0]) if budget is None else min(budget, len(reached[0]))
            found.append((reached[0], _dense_stats(len(ts), reached, name)))
        if not found:
            assert refusal is not None
            raise refusal
    return min(found, key=lambda candidate: len(candidate[0]))


def compress(
    timestamps: Any,
    values: Any,
    *,
    max_error: float | None = None,
    points: int | None = None,
    method: Method = "auto",
    codec: Codec = "dense",
    unit: TimeUnit | None = None,
) -> tuple[bytes, Stats]:
    """Compress one series to an error bound or to a point count.

    `timestamps` are strictly increasing times: datetime64 of any unit,
    pandas, Polars or pyarrow times, or Python datetimes (zoned ones are
    taken at their instant, those without a zone are UTC), or integers
    since the epoch counting `unit` ("s", "ms", "us" or "ns"; nanoseconds
    when not given, with a warning when they look like a coarser unit).
    `taverlin.compress_series` sorts unordered times and settles repeated
    ones. `values` are finite real numbers. Give exactly one of `max_error`
    (the largest |value - reconstruction| allowed at any input point) or
    `points` (the most points to keep).

    `codec` "dense" (the default) shares the bound between the points kept
    and the grid their values are rounded to, and packs both to their
    entropy; `method` "grid" keeps every point and only rounds it. With
    `codec` "tvln" the stream is byte for byte what the `_taverlin` call
    with the parameter found returns.

    Returns the stream and its statistics (see `Stats`).
    """
    if (max_error is None) == (points is None):
        raise ValueError("give exactly one of max_error and points")
    if not isinstance(codec, str) or codec not in CODECS:
        raise ValueError(f"codec must be one of {', '.join(map(repr, CODECS))}, not {codec!r}")
    ts = to_nanoseconds(timestamps, "timestamps", check_unit(unit))
    vs = to_values(values)
    _check_order(ts, len(vs))
    if codec == "dense":
        if points is not None:
            if method in ("rdp", "grid"):
                raise ValueError(f'method "{method}" takes no point count: use "vw" or "rdpn" for points')
            return _dense(ts, vs, None, _check_points(points), _check_method(method, ("auto", "vw", "rdpn")))
        return _dense(ts, vs, _check_bound(max_error), None, _check_method(method, DENSE_METHODS))
    if points is not None:
        if method == "rdp":
            raise ValueError('method "rdp" takes a tolerance, not a point count: use "rdpn" for points')
        return _by_count(ts, vs, _check_points(points), _check_method(method, ("auto", "vw", "rdpn")))
    return _by_bound(ts, vs, _check_bound(max_error), _check_method(method, METHODS))


def _check_order(ts: Int64Array, n_values: int) -> None:
    """The module checks the order too, but speaks of indices alone and
    cannot point to the functions that settle it."""
    if len(ts) != n_values or len(ts) < 2:
        return
    wrong = ts[1:] <= ts[:-1]
    if not wrong.any():
        return
    at = int(np.flatnonzero(wrong)[0]) + 1
    when = describe_time(int(ts[at]))
    if ts[at] == ts[at - 1]:
        raise ValueError(
            f"timestamps: repeated timestamp {when} at index {at} (the same as at index {at - 1}): "
            "compress needs strictly increasing times; taverlin.compress_series(..., duplicates='first', "
            "'last' or 'mean') keeps one value per timestamp"
        )
    raise ValueError(
        f"timestamps: not in increasing order at index {at} ({when} comes after "
        f"{describe_time(int(ts[at - 1]))}): sort them first, or use taverlin.compress_series, which sorts"
    )


def decompress(stream: bytes) -> tuple[Int64Array, Float64Array]:
    """The kept points of a stream, module ("TVLN") or dense ("TVLD"): int64
    nanosecond timestamps and values."""
    return decompress_any(stream)


# Without pandas-stubs pandas is Any to mypy, and the first form takes every
# call; with them each form is matched as written.
@overload
def reconstruct(stream: bytes, timestamps: pd.DatetimeIndex, *, unit: TimeUnit | None = None) -> pd.Series: ...
@overload
def reconstruct(stream: bytes, timestamps: Any, *, unit: TimeUnit | None = None) -> Float64Array: ...  # type: ignore[overload-cannot-match]
def reconstruct(stream: bytes, timestamps: Any, *, unit: TimeUnit | None = None) -> Float64Array | pd.Series:
    """The reconstruction at many timestamps at once: the decoded points
    joined by straight lines, held flat before the first and after the last.

    `timestamps` are times of any kind `compress` takes, in any order, with
    `unit` for integers. Bit for bit `_taverlin.interpolate` on the decoded
    points, for every timestamp. Given a pandas DatetimeIndex, the values
    come as a pandas Series on that index; given anything else, as an array.
    """
    values = reconstruct_any(stream, timestamps, check_unit(unit))
    # A DatetimeIndex exists only once its caller imported pandas.
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(timestamps, pd.DatetimeIndex):
        return pd.Series(values, index=timestamps)
    return values
