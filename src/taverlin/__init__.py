"""taverlin: lossy time-series compression to an error bound.

`compress` keeps a series within an absolute error bound (or to a point
count) and returns the smallest stream it finds; `decompress` and
`reconstruct` read it back. `compress_series` does the same for pandas,
Polars and pyarrow data, cleaning missing values and repeated timestamps on
the way. The streams are those of the `_taverlin` module.
"""

from importlib.metadata import version as _version

from ._compress import Method, Stats, compress, decompress, reconstruct

__all__ = ["Method", "Stats", "__version__", "compress", "decompress", "reconstruct"]
__version__ = _version("taverlin")
