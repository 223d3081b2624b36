"""taverlin – lossy time-series compression (C++ core, pybind11 bindings)"""

# Type information for the compiled module, installed beside it (read by
# pyright, Pylance, Jedi, PyCharm) and as the stub-only package
# _taverlin-stubs (read by mypy, which ignores a lone .pyi in site-packages).
#
# Parameter names, order and types follow the signatures that each function's
# __doc__ renders at run time, spelled with the same module paths; a test
# holds the two together. Two places say more than the rendered signature:
# - n_out and t take SupportsIndex: the module refuses a float even though a
#   float has __int__, so SupportsInt would let the commonest mistake through;
# - the statistics dictionary is the TypedDict below instead of a bare dict.

import typing

import numpy
import numpy.typing

class CompressionStats(typing.TypedDict):
    """The statistics dictionary of the ``_stats`` functions, keys in this order.

    A name for type checkers only: the module has no such attribute. Import it
    under ``typing.TYPE_CHECKING``.
    """

    n_input: int
    """Input points."""
    n_kept: int
    """Points retained in the stream."""
    bytes_raw: int
    """16 bytes per input point: 8 for the timestamp, 8 for the value."""
    bytes_compressed: int
    """Length of the stream."""
    ratio: float
    """bytes_raw / bytes_compressed."""
    max_error: float
    """Largest |value - reconstruction| over all input points."""
    quant_bits: int
    """Bits per value code, 1 to 32."""

def compress_rdp(
    timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    epsilon: typing.SupportsFloat | typing.SupportsIndex,
) -> bytes:
    """Compress with RDP. Returns compressed bytes."""

def compress_rdp_stats(
    timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    epsilon: typing.SupportsFloat | typing.SupportsIndex,
) -> tuple[bytes, CompressionStats]:
    """Compress with RDP. Returns (bytes, stats_dict)."""

def compress_vw(
    timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    n_out: typing.SupportsIndex,
) -> bytes:
    """Compress with Visvalingam-Whyatt. Returns compressed bytes."""

def compress_vw_stats(
    timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    n_out: typing.SupportsIndex,
) -> tuple[bytes, CompressionStats]:
    """Compress with VW. Returns (bytes, stats_dict)."""

def compress_rdpn(
    timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    n_out: typing.SupportsIndex,
    epsilon: typing.SupportsFloat | typing.SupportsIndex,
) -> bytes:
    """Compress with RDP-N (binary-searched epsilon). Returns compressed bytes."""

def compress_rdpn_stats(
    timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    n_out: typing.SupportsIndex,
    epsilon: typing.SupportsFloat | typing.SupportsIndex,
) -> tuple[bytes, CompressionStats]:
    """Compress with RDP-N. Returns (bytes, stats_dict)."""

def decompress(data: bytes) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64]]:
    """Decompress bytes into (timestamps_ns, values) numpy arrays."""

def interpolate(
    timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    t: typing.SupportsIndex,
) -> float:
    """Linear interpolation at timestamp t. Clamps outside data range."""

def version() -> str:
    """Library version string."""
