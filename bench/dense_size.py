"""The dense codec's size against error-bounded peers, and its speed.

For each series and each bound (0.05 %, 0.1 %, 0.5 %, 1 % and 5 % of its
value range):
bits per input point of the dense stream (`taverlin.compress`, method
"auto"), of the module's own format under the same bound search ("tvln"),
of SZ3 through `pysz` with an absolute bound, and of rounding to a grid of
twice the bound then pcodec. Our streams hold the timestamps exactly; the
peers compress values only, so their timestamps are added as pcodec
compresses them losslessly (a regular clock costs almost nothing there).
Every stream's error is checked against the bound before it is reported.

Speed, on 10^6 points of a random walk at 1 %: the dense encoder against
the "tvln" bound search (both with method "auto"), and decoding a dense
stream against pcodec decoding the same points (timestamps and codes).
Processor time, medians of interleaved rounds with the interquartile range.

    python bench/dense_size.py            # prints markdown
    python bench/dense_size.py --write    # ... and writes bench/DENSE.md
"""

import argparse
import csv
import importlib.resources
import os
import platform
import statistics
import sys
import time
from datetime import datetime, timezone
from functools import partial
from pathlib import Path

import numpy as np
import pcodec
import pysz
from pcodec import standalone

import taverlin

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
from bound_search import race  # noqa: E402
from demo import sensor_series  # noqa: E402

from bench import EPOCH, noisy_sine_steps, random_walk  # noqa: E402

FRACTIONS = (0.0005, 0.001, 0.005, 0.01, 0.05)


def co2_weekly():
    """Mauna Loa weekly CO2 as statsmodels ships it, the 59 missing weeks
    dropped: 2,225 readings from 1958 to 2001."""
    path = importlib.resources.files("statsmodels.datasets.co2") / "co2.csv"
    ts, vs = [], []
    with path.open() as f:
        for row in csv.DictReader(f):
            if row["co2"]:
                d = row["date"]
                moment = datetime(int(d[:4]), int(d[4:6]), int(d[6:8]), tzinfo=timezone.utc)
                ts.append(int(moment.timestamp()) * 10**9)
                vs.append(float(row["co2"]))
    return np.array(ts, dtype=np.int64), np.array(vs)


def white_noise(n):
    """Independent normal draws every second: nothing to drop and nothing to
    predict, so only the coding of the grid's codes tells the codecs apart."""
    rng = np.random.default_rng(3)
    return EPOCH + np.arange(n, dtype=np.int64) * 1_000_000_000, rng.standard_normal(n)


SERIES = {
    "co2-weekly (2,225)": co2_weekly,
    "room sensor (106,739)": sensor_series,
    "random walk (100,000)": partial(random_walk, 100_000),
    "noisy sine with steps (100,000)": partial(noisy_sine_steps, 100_000),
    "white noise (100,000)": partial(white_noise, 100_000),
}


def pcodec_bytes(array):
    return len(standalone.simple_compress(np.ascontiguousarray(array), pcodec.ChunkConfig()))


def sz_bytes(values, bound):
    config = pysz.szConfig()
    config.errorBoundMode = pysz.szErrorBoundMode.ABS
    config.absErrorBound = bound
    packed, _ = pysz.sz.compress(values, config)
    rebuilt, _ = pysz.sz.decompress(packed, np.float64, values.shape)
    assert np.abs(rebuilt - values).max() <= bound, "SZ3 broke its bound"
    return len(packed)


def grid_pcodec_bytes(values, bound):
    step = 2.0 * bound
    codes = np.round((values - values.min()) / step).astype(np.int64)
    assert np.abs(codes * step + values.min() - values).max() <= bound * (1 + 1e-9), "the grid broke the bound"
    return pcodec_bytes(codes)


def size_table():
    lines = [
        "### Bits per input point",
        "",
        "Peers: values as they compress them, plus the timestamps through pcodec (lossless).",
        "",
        "| series | bound | dense | tvln | SZ3 (pysz) | grid + pcodec | dense / best peer |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    worst = 0.0
    never_larger = True
    larger = []
    for name, make in SERIES.items():
        ts, vs = make()
        n = len(ts)
        time_bytes = pcodec_bytes(ts)
        for fraction in FRACTIONS:
            bound = fraction * float(np.ptp(vs))
            dense, stats = taverlin.compress(ts, vs, max_error=bound)
            assert stats["max_error"] <= bound
            tvln, tvln_stats = taverlin.compress(ts, vs, max_error=bound, codec="tvln")
            assert tvln_stats["max_error"] <= bound
            never_larger &= len(dense) <= len(tvln)
            sz = sz_bytes(vs, bound) + time_bytes
            grid = grid_pcodec_bytes(vs, bound) + time_bytes
            best = min(sz, grid)
            worst = max(worst, len(dense) / best)
            if len(dense) > best:
                larger.append(f"{name} at {fraction:.2%} ({len(dense) / best:.2f})")
            lines.append(
                f"| {name} | {fraction:.2%} | {len(dense) * 8 / n:.3f} ({stats['method']}, {stats['n_kept']:,} kept) "
                f"| {len(tvln) * 8 / n:.3f} | {sz * 8 / n:.3f} | {grid * 8 / n:.3f} | {len(dense) / best:.2f} |"
            )
    lines += [
        "",
        f"Dense against the best peer: at most {worst:.2f} times its bytes; "
        f"larger than it in {len(larger)} of {len(SERIES) * len(FRACTIONS)} cases"
        + (f": {', '.join(larger)}." if larger else "."),
        f"Dense never larger than tvln: {'yes' if never_larger else 'NO'}.",
    ]
    return lines


def describe(values):
    q1, median, q3 = statistics.quantiles(values, n=4)
    return median, (q3 - q1) / median


def speed_table(rounds):
    ts, vs = random_walk(1_000_000)
    bound = 0.01 * float(np.ptp(vs))
    stream, stats = taverlin.compress(ts, vs, max_error=bound)
    kept_ts, kept_vs = taverlin.decompress(stream)
    codes = np.round((kept_vs - kept_vs.min()) / stats["step"]).astype(np.int64)
    peer_ts = standalone.simple_compress(kept_ts, pcodec.ChunkConfig())
    peer_codes = standalone.simple_compress(codes, pcodec.ChunkConfig())

    def pcodec_decode():
        standalone.simple_decompress(peer_ts)
        standalone.simple_decompress(peer_codes)

    encode = race(
        {
            "dense": partial(taverlin.compress, ts, vs, max_error=bound),
            "tvln": partial(taverlin.compress, ts, vs, max_error=bound, codec="tvln"),
        },
        rounds,
    )
    decode = race({"dense": partial(taverlin.decompress, stream), "pcodec": pcodec_decode}, 3 * rounds)
    (dense_e, dense_e_iqr), (tvln_e, tvln_e_iqr) = describe(encode["dense"]), describe(encode["tvln"])
    (dense_d, dense_d_iqr), (peer_d, peer_d_iqr) = describe(decode["dense"]), describe(decode["pcodec"])
    return [
        f"### Speed, random walk of 10^6 points at 1 % ({stats['n_kept']:,} kept, {stats['method']})",
        "",
        "| work | ms (IQR) | against | ms (IQR) | ratio |",
        "|---|---:|---|---:|---:|",
        f"| dense encode, method auto | {dense_e * 1e3:,.1f} ({dense_e_iqr:.0%}) | tvln bound search, auto "
        f"| {tvln_e * 1e3:,.1f} ({tvln_e_iqr:.0%}) | {dense_e / tvln_e:.2f}× |",
        f"| dense decode | {dense_d * 1e3:,.2f} ({dense_d_iqr:.0%}) | pcodec decode of the same points "
        f"| {peer_d * 1e3:,.2f} ({peer_d_iqr:.0%}) | {peer_d / dense_d:.2f}× as fast |",
        "",
        f"{rounds} rounds for encoding, {3 * rounds} for decoding.",
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", action="store_true", help="write bench/DENSE.md")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds of the speed races")
    args = parser.parse_args()
    started = time.perf_counter()
    lines = [
        "# The dense codec",
        "",
        f"`bench/dense_size.py` on {platform.machine()}, Python {platform.python_version()}, "
        f"taverlin {taverlin.__version__}; load average {os.getloadavg()[0]:.1f} at the start.",
        "",
    ]
    lines += [*size_table(), "", *speed_table(args.rounds)]
    lines += ["", f"Run time {time.perf_counter() - started:.0f} s; load average {os.getloadavg()[0]:.1f} at the end."]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.write:
        (HERE / "DENSE.md").write_text(text)


if __name__ == "__main__":
    main()
