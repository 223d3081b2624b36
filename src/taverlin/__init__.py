"""taverlin: lossy time-series compression to an error bound.

`compress` keeps a series within an absolute error bound (or to a point
count) and returns the smallest stream it finds; `decompress` and
`reconstruct` read it back. `compress_series` does the same for pandas,
Polars and pyarrow data, cleaning missing values and repeated timestamps on
the way. `Store` keeps many series on disk, in chunks that can be appended
to and read back by time range. The streams are those of the `_taverlin`
module.
"""

from importlib.metadata import version as _version

from ._compress import Codec, Method, compress, decompress, reconstruct
from ._frames import Compressed, compress_series
from ._stats import SeriesStats, Stats
from ._store import Chunk, Chunks, Store, StoreError, compress_chunks

__all__ = [
    "Chunk",
    "Chunks",
    "Codec",
    "Compressed",
    "Method",
    "SeriesStats",
    "Stats",
    "Store",
    "StoreError",
    "__version__",
    "compress",
    "compress_chunks",
    "compress_series",
    "decompress",
    "reconstruct",
]
__version__ = _version("taverlin")
