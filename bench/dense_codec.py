"""The dense stream's two integer sections against pcodec: bytes per point
and speed, on timestamps and grid codes of the kinds the package meets.

    python bench/dense_codec.py [--points N] [--repeats R]

Needs the installed package, pcodec and statsmodels (the bench venv has
them). Not part of CI. Sizes are exact; times are medians of R runs on a
machine that may be shared, so read them as rough.

Each section is timed inside a whole stream whose other section costs next
to nothing: timestamp inputs carry all-zero codes, code inputs a regular
1 s clock. pcodec is given the same integers as int64 (timestamps) or
uint64 (codes), with its default configuration, which finds a common
factor and the delta order itself.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
from pcodec import ChunkConfig, standalone

import _taverlin
from taverlin import _dense

SECOND = 10**9
START = 1_700_000_000 * SECOND


def section_sizes(stream: bytes) -> tuple[int, int]:
    """(time section bytes, value section bytes) from a dense header."""
    position = 30
    fields = []
    for _ in range(5):
        value, shift = 0, 0
        while True:
            byte = stream[position]
            position += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        fields.append(value)
    return fields[3], fields[4]


def median_seconds(call: Callable[[], object], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def sensor() -> tuple[np.ndarray, np.ndarray]:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
    from demo import sensor_series

    return sensor_series()


def co2() -> tuple[np.ndarray, np.ndarray]:
    from statsmodels.datasets import co2 as dataset

    frame = dataset.load_pandas().data.dropna()
    return frame.index.values.astype("datetime64[ns]").astype(np.int64), frame["co2"].to_numpy(np.float64)


def random_walk(n: int, seed: int = 3) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    return START + np.arange(n, dtype=np.int64) * SECOND, np.cumsum(rng.normal(0.0, 1.0, n))


def codes_at(values: np.ndarray, fraction: float) -> tuple[np.ndarray, float, float]:
    """Grid codes for an error bound of `fraction` of the range: a grid of
    twice the bound, every value rounded to its nearest line."""
    low = float(values.min())
    step = 2.0 * fraction * (float(values.max()) - low)
    return np.round((values - low) / step).astype(np.uint64), low, step


def vw_kept(ts: np.ndarray, vs: np.ndarray, share: float) -> np.ndarray:
    """Indices of the points that VW keeps at `share` of the series."""
    kept_ts, _ = _taverlin.decompress(_taverlin.compress_vw(ts, vs, max(2, int(len(ts) * share))))
    return np.searchsorted(ts, kept_ts)


def cases(points: int) -> list[tuple[str, str, np.ndarray]]:
    """(name, section, integers): timestamps as int64, codes as uint64."""
    rng = np.random.default_rng(11)
    out: list[tuple[str, str, np.ndarray]] = []
    out.append(("regular 1 s", "time", START + np.arange(points, dtype=np.int64) * SECOND))
    sensor_ts, sensor_vs = sensor()
    out.append(("sensor 10 s ±200 ms, 2 outages", "time", sensor_ts))
    gaps = np.maximum(1, rng.exponential(SECOND, points - 1).astype(np.int64))
    out.append(("exponential gaps, mean 1 s", "time", START + np.concatenate([[0], np.cumsum(gaps)])))
    co2_ts, co2_vs = co2()
    out.append(("CO2 weekly, NaNs dropped", "time", co2_ts))

    walk_ts, walk_vs = random_walk(points)
    kept = vw_kept(walk_ts, walk_vs, 0.05)
    out.append(("random walk, VW 5 % kept", "time", walk_ts[kept]))
    for fraction in (0.005, 0.01, 0.05):
        codes, _, _ = codes_at(walk_vs, fraction)
        out.append((f"random walk {fraction:.1%}, all", "value", codes))
        out.append((f"random walk {fraction:.1%}, VW 5 % kept", "value", codes[kept]))
    for name, vs in (("sensor", sensor_vs), ("CO2", co2_vs)):
        for fraction in (0.005, 0.01, 0.05):
            codes, _, _ = codes_at(vs, fraction)
            out.append((f"{name} {fraction:.1%}, all", "value", codes))
    return out


def measure(name: str, section: str, integers: np.ndarray, repeats: int) -> dict[str, object]:
    n = len(integers)
    if section == "time":
        ts, codes = integers, np.zeros(n, np.uint64)
    else:
        ts, codes = START + np.arange(n, dtype=np.int64) * SECOND, integers
    stream = _dense.encode(0, n, ts, codes, 0.0, 1.0)
    time_bytes, value_bytes = section_sizes(stream)
    ours = time_bytes if section == "time" else value_bytes
    config = ChunkConfig()
    packed = standalone.simple_compress(integers, config)
    assert np.array_equal(standalone.simple_decompress(packed), integers)
    decoded = _dense.decode(stream)
    assert np.array_equal(decoded.timestamps, ts) and np.array_equal(decoded.codes, codes)
    return {
        "name": name,
        "section": section,
        "n": n,
        "ours": ours * 8 / n,
        "pcodec": len(packed) * 8 / n,
        "ours_encode": median_seconds(lambda: _dense.encode(0, n, ts, codes, 0.0, 1.0), repeats) / n * 1e9,
        "pcodec_encode": median_seconds(lambda: standalone.simple_compress(integers, config), repeats) / n * 1e9,
        "ours_decode": median_seconds(lambda: _dense.decode(stream), repeats) / n * 1e9,
        "pcodec_decode": median_seconds(lambda: standalone.simple_decompress(packed), repeats) / n * 1e9,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    print(f"bits per point; ns per point (medians of {args.repeats} runs, whole dense stream vs pcodec on the array)")
    print(f"{'input':<34} {'n':>7} {'bits':>7} {'pcodec':>7} {'enc':>6} {'pco':>6} {'dec':>6} {'pco':>6}")
    for name, section, integers in cases(args.points):
        row = measure(name, section, integers, args.repeats)
        print(
            f"{name:<34} {row['n']:>7} {row['ours']:>7.3f} {row['pcodec']:>7.3f} "
            f"{row['ours_encode']:>6.1f} {row['pcodec_encode']:>6.1f} "
            f"{row['ours_decode']:>6.1f} {row['pcodec_decode']:>6.1f}"
        )


if __name__ == "__main__":
    main()
