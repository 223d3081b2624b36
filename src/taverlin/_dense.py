"""The dense stream ("TVLD") beside the module's own ("TVLN"): writing,
reading, and the readers that take either format, told apart by the magic."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

import _taverlin

from . import _core
from ._time import Float64Array, Int64Array, to_nanoseconds

UInt64Array = npt.NDArray[np.uint64]

DENSE_MAGIC = b"TVLD"
MODULE_MAGIC = b"TVLN"
# The method byte of a dense stream: the module's three, and "grid" for a
# stream that keeps every point and only rounds it.
DENSE_METHODS = ("rdp", "vw", "rdpn", "grid")


class DenseStream(NamedTuple):
    """Everything a dense stream holds. Values are
    ``codes * step + value_min``, rounded as dense_grid.h says."""

    method: int
    n_input: int
    value_min: float
    step: float
    timestamps: Int64Array
    codes: UInt64Array


def encode(
    method: int, n_input: int, timestamps: Int64Array, codes: UInt64Array, value_min: float, step: float
) -> bytes:
    """The dense stream of kept points given as grid codes. Raises ValueError
    for what no reader would accept (see encode_dense in dense_stream.h)."""
    return _core.encode_dense(method, n_input, timestamps, codes, value_min, step)


def decode(stream: bytes) -> DenseStream:
    """The fields of a dense stream; RuntimeError names the failed check."""
    return DenseStream(*_core.decode_dense(_as_bytes(stream)))


def _as_bytes(stream: Any) -> bytes:
    if isinstance(stream, bytes):
        return stream
    # Not bytes(stream) for anything else: bytes(5) is five zero bytes.
    if isinstance(stream, (bytearray, memoryview)):
        return bytes(stream)
    raise TypeError(f"stream must be bytes, not {type(stream).__name__}")


def _magic(stream: bytes) -> bytes:
    magic = stream[:4]
    if magic not in (DENSE_MAGIC, MODULE_MAGIC):
        raise RuntimeError(
            f"taverlin: not a taverlin stream (bad magic {magic!r}: neither {MODULE_MAGIC!r} nor {DENSE_MAGIC!r})"
        )
    return magic


def decompress_any(stream: bytes) -> tuple[Int64Array, Float64Array]:
    """The kept points of a stream of either format: int64 nanosecond
    timestamps and values."""
    data = _as_bytes(stream)
    if _magic(data) == DENSE_MAGIC:
        return _core.dense_values(data)
    return _taverlin.decompress(data)


def reconstruct_any(stream: bytes, timestamps: Any, unit: str | None = None) -> Float64Array:
    """The reconstruction of a stream of either format at many timestamps:
    bit for bit `_taverlin.interpolate` on the decoded points."""
    data = _as_bytes(stream)

    def span() -> tuple[int, int]:
        times = decompress_any(data)[0]
        return int(times[0]), int(times[-1])

    at = to_nanoseconds(timestamps, "timestamps", unit, span)
    reader = _core.reconstruct_dense if _magic(data) == DENSE_MAGIC else _core.reconstruct
    return reader(data, at)
