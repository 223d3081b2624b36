"""Write the demo's room sensor for several rooms as one long CSV file.

Run by `make demo`, which then compresses it with the command line:

    python examples/rooms.py build/demo/rooms.csv
    taverlin compress build/demo/rooms.csv --time time --value temp --id-column room \\
        --max-error 0.3 --chunk 1D --nan gap --store build/demo/store

One row per reading: the room, the time (ISO 8601, UTC) and the temperature.
Each room is the demo's two weeks of readings every 10 seconds with a seed
of its own; the rows of all rooms are interleaved by time, as a logger
writes them. The cellar's sensor failed to report now and then: those
readings are empty cells.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
import pandas as pd
from demo import sensor_series

ROOMS = ("kitchen", "hall", "office", "bedroom", "attic", "cellar")


def rooms_frame() -> pd.DataFrame:
    frames = []
    for seed, room in enumerate(ROOMS, start=7):
        ts, values = sensor_series(seed)
        if room == "cellar":
            values = values.copy()
            rng = np.random.default_rng(seed)
            for start in rng.choice(len(values) - 60, 12, replace=False):
                values[start : start + int(rng.integers(1, 60))] = np.nan
        frames.append(pd.DataFrame({"room": room, "time": ts, "temp": values}))
    frame = pd.concat(frames, ignore_index=True).sort_values("time", kind="stable", ignore_index=True)
    frame["time"] = pd.to_datetime(frame["time"], unit="ns", utc=True).dt.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return frame


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Write the demo's rooms as one long CSV file.")
    parser.add_argument("out", type=Path, help="the CSV file to write")
    args = parser.parse_args(argv)
    frame = rooms_frame()
    args.out.parent.mkdir(parents=True, exist_ok=True)
    frame.to_csv(args.out, index=False, na_rep="")
    print(f"{args.out}: {len(frame):,} readings of {len(ROOMS)} rooms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
