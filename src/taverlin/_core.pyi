"""The private engine of the package; its functions may change at any time."""

import numpy as np
import numpy.typing as npt

def search(
    timestamps: npt.NDArray[np.int64], values: npt.NDArray[np.float64], method: int, max_error: float
) -> tuple[bytes, dict[str, int | float], int | float, bool]: ...
def reconstruct(stream: bytes, timestamps: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]: ...
