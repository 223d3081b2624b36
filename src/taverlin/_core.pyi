"""The private engine of the package; its functions may change at any time."""

import numpy as np
import numpy.typing as npt

def search(
    timestamps: npt.NDArray[np.int64], values: npt.NDArray[np.float64], method: int, max_error: float
) -> tuple[bytes, dict[str, int | float], int | float, bool]: ...
def reconstruct(stream: bytes, timestamps: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]: ...
def encode_dense(
    method: int,
    n_input: int,
    timestamps: npt.NDArray[np.int64],
    codes: npt.NDArray[np.uint64],
    value_min: float,
    step: float,
) -> bytes: ...
def decode_dense(
    stream: bytes,
) -> tuple[int, int, float, float, npt.NDArray[np.int64], npt.NDArray[np.uint64]]: ...
def dense_values(stream: bytes) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...
def reconstruct_dense(stream: bytes, timestamps: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]: ...
def compress_dense(
    timestamps: npt.NDArray[np.int64],
    values: npt.NDArray[np.float64],
    method: int,
    max_error: float,
    every_point: bool = True,
    budget: int = ...,
) -> tuple[bytes, int, float, float, float, int] | None: ...
def compress_dense_points(
    timestamps: npt.NDArray[np.int64], values: npt.NDArray[np.float64], method: int, n_out: int
) -> tuple[bytes, int, float, float, float, int]: ...
