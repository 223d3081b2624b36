"""Speed and memory of _taverlin against peer libraries, on the same inputs.

Every input, size and target comes from the tables below, so a label cannot
drift from what runs. Peers get the same work: the same series in the same
stretched time-value plane (time shifted to 0 and stretched to the value
range, exactly as the module does) and the same tolerance; for count-driven
peers the same count. Each peer's output is checked (and its kept count
printed beside ours) before it is timed. Times are medians of repeated runs
in this one process, so the ratios compare like with like even on a busy
machine.

    python bench/bench.py                 # full run, prints markdown
    python bench/bench.py --write         # ... and writes bench/RESULTS.md
    python bench/bench.py --quick         # small smoke run (seconds)
"""

import argparse
import csv
import gc
import importlib.resources
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from functools import partial
from pathlib import Path

import numpy as np

import _taverlin as tv

HERE = Path(__file__).resolve().parent


# ---------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------

EPOCH = 1_700_000_000_000_000_000  # a present-day timestamp in nanoseconds


def random_walk(n):
    rng = np.random.default_rng(1)
    ts = EPOCH + np.arange(n, dtype=np.int64) * 1_000_000_000
    return ts, np.cumsum(rng.standard_normal(n))


def noisy_sine_steps(n):
    """Sensor-like: a slow sine, level steps, flat stretches and noise."""
    rng = np.random.default_rng(2)
    i = np.arange(n, dtype=np.float64)
    period = max(n / 20.0, 50.0)
    v = 10.0 * np.sin(2 * np.pi * i / period)
    v += 5.0 * ((i // (period / 3)) % 4)
    v += rng.normal(0.0, 0.3, n)
    # Flat stretches: a sensor that holds its last reading.
    hold = (i // (period / 7)) % 5 == 0
    idx = np.where(hold, 0, np.arange(n))
    np.maximum.accumulate(idx, out=idx)
    v = v[idx]
    ts = EPOCH + np.arange(n, dtype=np.int64) * 100_000_000 + rng.integers(0, 1000, n)
    return ts, v


def co2_tiled(n):
    """Weekly Mauna Loa CO2 readings shipped with statsmodels (2,225 valid
    rows, 1958-2001), repeated end to end until n points, each copy shifted
    by the whole span so that timestamps keep increasing, and by a random
    level."""
    path = importlib.resources.files("statsmodels.datasets.co2") / "co2.csv"
    dates, values = [], []
    with path.open() as f:
        for row in csv.DictReader(f):
            if row["co2"]:
                d = row["date"]
                dt = datetime(int(d[:4]), int(d[4:6]), int(d[6:8]), tzinfo=timezone.utc)
                dates.append(int(dt.timestamp()) * 1_000_000_000)
                values.append(float(row["co2"]))
    # A week of real time is one second here: 10^7 weekly readings would
    # run past the int64 nanosecond range. Gaps keep their proportions.
    base_t = (np.array(dates, dtype=np.int64) - dates[0]) // (7 * 86_400)
    base_v = np.array(values)
    period = int(base_t[-1]) + 1_000_000_000
    reps = -(-n // len(base_t))
    ts = (base_t[None, :] + (np.arange(reps, dtype=np.int64) * period)[:, None]).ravel()[:n]
    # Each copy is moved up or down by a random step (a random walk of
    # levels). Exact repeats, or repeats on a straight trend, tie every RDP
    # split between identical copies; the first index wins, the splits are
    # one-sided and every RDP library does quadratic work, which says nothing
    # about the data.
    rng = np.random.default_rng(3)
    levels = np.concatenate([[0.0], np.cumsum(rng.normal(0.0, 20.0, reps - 1))])
    vs = (base_v[None, :] + levels[:, None]).ravel()[:n]
    return ts, vs


INPUTS = {
    "random-walk": random_walk,
    "noisy-sine-steps": noisy_sine_steps,
    "co2-weekly": co2_tiled,
}
SIZES = (10_000, 1_000_000, 10_000_000)
N_OUTS = (1_000, 100_000)
QUICK_SIZES = (10_000, 100_000)
QUICK_N_OUTS = (1_000,)

# Peers whose cost explodes with n are run only up to this size.
PEER_MAX_N = {"rdp": 10_000, "rdp-limited-edition": 10_000}
# Matching simplification's VW to our count takes a dozen of its runs; at
# 10^7 points that alone would take most of an hour.
VW_PEER_MAX_N = 1_000_000
# The targets are stated for this size (and above).
TARGET_SIZE = 1_000_000


def stretched_time(ts, vs):
    """The module's plane: float timestamps shifted to 0 and stretched to the
    value range (at least 1), by the same operations in the same order."""
    rng = float(vs.max() - vs.min())
    scale = rng if rng >= 1.0 else 1.0
    c = ts.astype(np.float64)
    span = c[-1] - c[0]
    if span > 0.0:
        return (c - c[0]) * (scale / span)
    return c


# ---------------------------------------------------------------------------
# Timing and checks
# ---------------------------------------------------------------------------


def timed(fn, budget=0.6, max_repeats=15, min_repeats=3):
    """Median wall time of fn() and its last result."""
    return race({"only": fn}, budget, max_repeats, min_repeats)["only"]


def race(fns, budget=0.6, max_repeats=15, min_repeats=3):
    """Median wall time, last result and median processor time of each
    function, their repeats interleaved round-robin: on a shared machine a
    burst of load then slows every contender alike instead of one of them.
    Calls longer than a few seconds are repeated only twice."""
    gc.collect()
    times = {name: [] for name in fns}
    cpu = {name: [] for name in fns}
    results = {}

    def run(name, fn):
        t0, c0 = time.perf_counter(), time.process_time()
        results[name] = fn()
        times[name].append(time.perf_counter() - t0)
        cpu[name].append(time.process_time() - c0)

    for name, fn in fns.items():
        run(name, fn)
    slowest = max(t[0] for t in times.values())
    if slowest > 3.0:
        repeats = 2
    elif slowest > budget / min_repeats:
        repeats = min_repeats
    else:
        repeats = min(max_repeats, max(min_repeats, int(budget / max(slowest, 1e-9))))
    for _ in range(repeats - 1):
        for name, fn in fns.items():
            run(name, fn)
    return {name: (statistics.median(times[name]), results[name], statistics.median(cpu[name])) for name in fns}


def both(fn, first, second):
    """fn applied to two arguments in one call, so that timing it takes both."""
    return fn(first), fn(second)


def check_indices(idx, n, name):
    idx = np.asarray(idx)
    assert idx.ndim == 1 and len(idx) >= 2, f"{name}: too few points"
    assert idx[0] == 0 and idx[-1] == n - 1, f"{name}: ends not kept"
    assert np.all(np.diff(idx) > 0), f"{name}: indices not increasing"
    return idx


def kept_indices(stream, ts):
    kept_ts, _ = tv.decompress(stream)
    idx = np.searchsorted(ts, kept_ts)
    assert np.array_equal(ts[idx], kept_ts), "decoded timestamps are not input timestamps"
    return idx


def overlap(a, b):
    """Share of the points kept by both, over the points kept by either."""
    return len(np.intersect1d(a, b)) / len(np.union1d(a, b))


def rdp_search(ts, vs, n_out):
    """The documented tolerance bisection, every trial a full compress_rdp
    run: the straightforward search that compress_rdpn must beat. Returns the
    tolerance it settles on, the number of runs and the elapsed time."""
    rng = float(vs.max() - vs.min())
    time_scale = rng if rng >= 1.0 else 1.0
    t0 = time.perf_counter()
    hi = time_scale
    tv.compress_rdp_stats(ts, vs, hi)
    runs = 1
    lo, budget = 0.0, 50
    while True:
        mid = (lo + hi) * 0.5
        runs += 1
        if tv.compress_rdp_stats(ts, vs, mid)[1]["n_kept"] <= max(n_out, 2):
            hi = mid
        else:
            lo = mid
        if hi > 0 and (hi - lo) / hi < 1e-9:
            break
        budget -= 1
        if budget == 0:
            break
    return hi, runs, time.perf_counter() - t0


def vw_threshold(simplify_vw_idx, coords, want, n):
    """An area threshold for which simplification's VW keeps about `want`
    points (within 0.5 %): a search on log(threshold), starting from the
    bracket of all areas."""
    lo, hi = -40.0, 40.0  # natural log of the area
    best = None
    for _ in range(60):
        mid = (lo + hi) / 2
        count = len(simplify_vw_idx(coords, float(np.exp(mid))))
        if best is None or abs(count - want) < abs(best[1] - want):
            best = (float(np.exp(mid)), count)
        if abs(count - want) <= max(1, want // 200):
            break
        if count > want:
            lo = mid
        else:
            hi = mid
    return best


# ---------------------------------------------------------------------------
# Peak memory, one fresh process per call
# ---------------------------------------------------------------------------

MEMORY_CHILD = r"""
import ctypes, re, sys
import numpy as np
def status(key):
    with open('/proc/self/status') as f:
        return int(re.search(key + r':\s+(\d+)', f.read()).group(1)) * 1024
kind, ts_path, vs_path, param = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
ts = np.load(ts_path)
vs = np.load(vs_path)
import _taverlin as tv
call = None
if kind == 'compress_rdp':
    call = lambda: tv.compress_rdp(ts, vs, param)
elif kind == 'compress_vw':
    call = lambda: tv.compress_vw(ts, vs, int(param))
elif kind == 'compress_rdpn':
    call = lambda: tv.compress_rdpn(ts, vs, int(param), 0.0)
else:
    rng = float(vs.max() - vs.min()); scale = rng if rng >= 1.0 else 1.0
    c = ts.astype(np.float64); t = (c - c[0]) * (scale / (c[-1] - c[0]))
    if kind == 'simplification-rdp':
        from simplification.cutil import simplify_coords_idx
        xy = np.column_stack([t, vs]); call = lambda: simplify_coords_idx(xy, param)
    elif kind == 'simplification-vw':
        from simplification.cutil import simplify_coords_vw_idx
        xy = np.column_stack([t, vs]); call = lambda: simplify_coords_vw_idx(xy, param)
    elif kind == 'fastrdp':
        import fastrdp; call = lambda: fastrdp.rdp_index(t, vs, param)
    elif kind == 'shapely':
        import shapely; line = shapely.linestrings(t, vs)
        call = lambda: shapely.simplify(line, param, preserve_topology=False)
# Hand freed heap back, then restart the high-water mark from here: what the
# call adds on top of its resident inputs is what is measured.
ctypes.CDLL('libc.so.6').malloc_trim(0)
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
before = status('VmRSS')
result = call()
print(status('VmHWM') - before)
"""


def peak_extra_bytes(kind, ts_path, vs_path, param):
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, kind, ts_path, vs_path, repr(param)],
        capture_output=True,
        text=True,
        check=True,
    )
    return int(out.stdout.strip())


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            model = re.search(r"model name\s*:\s*(.*)", f.read()).group(1)
    except (OSError, AttributeError):
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    import numpy

    return (
        f"{model}, {os.cpu_count()} cores, {mem:.0f} GiB, {platform.system()} {platform.release()}, "
        f"Python {platform.python_version()}, NumPy {numpy.__version__}, load average at start "
        f"{os.getloadavg()[0]:.1f}"
    )


class Report:
    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    def table(self, header, rows):
        self("| " + " | ".join(header) + " |")
        self("|" + "|".join("---" for _ in header) + "|")
        for row in rows:
            self("| " + " | ".join(str(c) for c in row) + " |")
        self()


def ms(seconds):
    return f"{seconds * 1e3:.3g}" if seconds < 10 else f"{seconds * 1e3:.0f}"


def label(n):
    return f"10^{round(np.log10(n))}" if n >= 10 and 10 ** round(np.log10(n)) == n else str(n)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument(
        "--quick", action="store_true", help="small sizes, one target, no pure-Python peers, no memory: a smoke run"
    )
    parser.add_argument("--write", action="store_true", help="write bench/RESULTS.md")
    parser.add_argument("--no-memory", action="store_true", help="skip the per-call memory measurement")
    parser.add_argument("--sizes", help="comma-separated sizes instead of the table's (for trying the script)")
    parser.add_argument("--n-outs", help="comma-separated targets instead of the table's")
    args = parser.parse_args()

    sizes = QUICK_SIZES if args.quick else SIZES
    n_outs = QUICK_N_OUTS if args.quick else N_OUTS
    if args.sizes:
        sizes = tuple(int(x) for x in args.sizes.split(","))
    if args.n_outs:
        n_outs = tuple(int(x) for x in args.n_outs.split(","))
    # Memory is measured at the two largest sizes, one fresh process per call.
    memory_sizes = () if (args.quick or args.no_memory) else sorted(sizes)[-2:]
    # The pure-Python peers alone take a minute; a smoke run leaves them out.
    slow_peer_max_n = {k: (0 if args.quick else v) for k, v in PEER_MAX_N.items()}

    import fastrdp
    import pcodec
    import rdp as rdp_py
    import shapely
    import tsdownsample
    import zfpy
    from pcodec import ChunkConfig, standalone
    from rdp_limited_edition import rdp_limed
    from simplification.cutil import simplify_coords_idx, simplify_coords_vw_idx

    out = Report()
    out("# Benchmark results")
    out()
    out(f"Machine: {machine_line()}.")
    out()
    out("Command: `" + " ".join(["python", "bench/bench.py", *sys.argv[1:]]) + "` (via `make bench`).")
    out()
    out(
        "Peers: "
        + ", ".join(f"{m.__name__} {getattr(m, '__version__', '')}".strip() for m in (shapely, tsdownsample, pcodec))
        + ", simplification, fastrdp, rdp, rdp-limited-edition, zfpy (versions pinned in requirements/bench.txt)."
    )
    out()
    out(
        "Times are medians of repeated calls in one process, in milliseconds. Our figures are whole "
        "module calls (validation, simplification, quantisation, error measure, encoding, the `bytes` "
        "result); peers' figures are their simplification alone on prepared coordinates "
        "(the stretched plane is built outside the timing), so the comparison favours the peers."
    )
    out()

    rdp_rows, vw_rows, count_rows, rdpn_rows, decode_rows = [], [], [], [], []
    growth = {}  # (function, input, n_out) -> {n: seconds}
    memory_rows = []
    summary = {
        "rdp": [],
        "rdp_same": [],
        "vw": [],
        "rdpn_one": [],
        "rdpn_search": [],
        "decode": [],
        "growth": [],
        "memory": [],
    }
    tmp = tempfile.TemporaryDirectory()

    for name, make in INPUTS.items():
        for n in sizes:
            ts, vs = make(n)
            assert len(ts) == n and np.all(np.diff(ts) > 0)
            t = stretched_time(ts, vs)
            coords = np.column_stack([t, vs])
            line = shapely.linestrings(t, vs)
            ts_path = os.path.join(tmp.name, f"{name}-{n}-ts.npy")
            vs_path = os.path.join(tmp.name, f"{name}-{n}-vs.npy")
            np.save(ts_path, ts)
            np.save(vs_path, vs)
            for n_out in n_outs:
                if n_out >= n:
                    continue
                key = f"{name} {label(n)} n_out={n_out:,}"
                print(f"-- {key}", file=sys.stderr, flush=True)

                # RDP at the tolerance that the count search settles on.
                eps, runs, search_time = rdp_search(ts, vs, n_out)
                # Check every contender's output first, then time them together.
                stream = tv.compress_rdp(ts, vs, eps)
                ours = kept_indices(stream, ts)
                contenders = {
                    "compress_rdp": partial(tv.compress_rdp, ts, vs, eps),
                    "compress_rdp_stats": partial(tv.compress_rdp_stats, ts, vs, eps),
                    "simplification": partial(simplify_coords_idx, coords, eps),
                    "fastrdp": partial(fastrdp.rdp_index, t, vs, eps),
                    "shapely": partial(shapely.simplify, line, eps, preserve_topology=False),
                }
                kept = {}
                idx = check_indices(simplify_coords_idx(coords, eps), n, "simplification")
                kept["simplification"] = (len(idx), overlap(idx, ours))
                idx = check_indices(fastrdp.rdp_index(t, vs, eps), n, "fastrdp")
                kept["fastrdp"] = (len(idx), overlap(idx, ours))
                got = shapely.get_coordinates(shapely.simplify(line, eps, preserve_topology=False))
                assert got[0, 0] == t[0] and got[-1, 0] == t[-1], "shapely: ends not kept"
                kept["shapely"] = (len(got), overlap(np.searchsorted(t, got[:, 0]), ours))
                timing = race(contenders)
                t_rdp, t_rdp_stats = timing["compress_rdp"][0], timing["compress_rdp_stats"][0]
                cpu = {"compress_rdp": timing["compress_rdp"][2], "compress_rdp_stats": timing["compress_rdp_stats"][2]}
                peers = {k: (timing[k][0],) + kept[k] for k in kept}
                if n <= slow_peer_max_n["rdp"]:
                    mask = rdp_py.rdp(coords, eps, return_mask=True)
                    idx = check_indices(np.flatnonzero(mask), n, "rdp")
                    peers["rdp"] = (
                        timed(partial(rdp_py.rdp, coords, eps, return_mask=True), max_repeats=3)[0],
                        len(idx),
                        overlap(idx, ours),
                    )
                fastest = min(v[0] for k, v in peers.items() if k != "rdp")
                # simplification and shapely keep exactly our points; fastrdp
                # measures to the infinite line and keeps others.
                same = min(peers[k][0] for k in ("simplification", "shapely"))
                rdp_rows.append(
                    [key, f"{eps:.4g}", f"{len(ours):,}", ms(t_rdp), ms(t_rdp_stats)]
                    + [
                        f"{ms(v[0])} ({v[1]:,}, {v[2]:.0%})" if k in peers else "—"
                        for k in ("simplification", "fastrdp", "shapely", "rdp")
                        for v in [peers.get(k)]
                    ]
                    + [f"{fastest / t_rdp:.1f}×", f"{same / t_rdp:.1f}×"]
                )
                if n == TARGET_SIZE:
                    summary["rdp"].append((key, fastest / t_rdp))
                    summary["rdp_same"].append((key, same / t_rdp))

                # RDP-N against one RDP run and against the straightforward search.
                stream_n = tv.compress_rdpn(ts, vs, n_out, 0.0)
                assert np.array_equal(kept_indices(stream_n, ts), ours), "compress_rdpn kept other points"
                timing = race(
                    {
                        "rdpn": partial(tv.compress_rdpn, ts, vs, n_out, 0.0),
                        "rdpn_stats": partial(tv.compress_rdpn_stats, ts, vs, n_out, 0.0),
                        "rdp": partial(tv.compress_rdp, ts, vs, eps),
                    }
                )
                t_rdpn, t_rdpn_stats = timing["rdpn"][0], timing["rdpn_stats"][0]
                cpu.update(compress_rdpn=timing["rdpn"][2], compress_rdpn_stats=timing["rdpn_stats"][2])
                t_rdp_again = timing["rdp"][0]
                rdpn_rows.append(
                    [
                        key,
                        f"{len(ours):,}",
                        ms(t_rdpn),
                        ms(t_rdpn_stats),
                        ms(t_rdp_again),
                        f"{t_rdpn / t_rdp_again:.2f}×",
                        f"{ms(search_time)} ({runs} runs)",
                        f"{search_time / t_rdpn:.0f}×",
                    ]
                )
                if n >= TARGET_SIZE:
                    summary["rdpn_one"].append((key, t_rdpn / t_rdp_again))
                    summary["rdpn_search"].append((key, search_time / t_rdpn))

                # VW at the same count, and the count-driven peers.
                contenders = {
                    "vw": partial(tv.compress_vw, ts, vs, n_out),
                    "vw_stats": partial(tv.compress_vw_stats, ts, vs, n_out),
                }
                area = None
                if n <= VW_PEER_MAX_N:
                    area, count = vw_threshold(simplify_coords_vw_idx, coords, n_out, n)
                    idx = check_indices(simplify_coords_vw_idx(coords, area), n, "simplification VW")
                    contenders["simplification"] = partial(simplify_coords_vw_idx, coords, area)
                timing = race(contenders)
                t_vw, t_vw_stats = timing["vw"][0], timing["vw_stats"][0]
                cpu.update(compress_vw=timing["vw"][2], compress_vw_stats=timing["vw_stats"][2])
                # Our own output is checked on the last timed call: at 10^7
                # points one more call costs most of a minute.
                kept_vw = kept_indices(timing["vw"][1], ts)
                assert len(kept_vw) == n_out
                assert timing["vw_stats"][1][0] == timing["vw"][1]
                if area is not None:
                    t_svw = timing["simplification"][0]
                    vw_rows.append(
                        [
                            key,
                            f"{n_out:,}",
                            ms(t_vw),
                            ms(t_vw_stats),
                            f"{ms(t_svw)} ({count:,}, {overlap(idx, kept_vw):.0%})",
                            f"{t_svw / t_vw:.1f}×",
                        ]
                    )
                    if n == TARGET_SIZE:
                        summary["vw"].append((key, t_svw / t_vw))
                else:
                    vw_rows.append([key, f"{n_out:,}", ms(t_vw), ms(t_vw_stats), "—", "—"])
                row = [key, ms(t_vw), ms(t_rdpn)]
                for cls in (tsdownsample.LTTBDownsampler, tsdownsample.MinMaxLTTBDownsampler):
                    down = cls()
                    idx = check_indices(down.downsample(t, vs, n_out=n_out), n, cls.__name__)
                    row.append(f"{ms(timed(partial(down.downsample, t, vs, n_out=n_out))[0])} ({len(idx):,})")
                if n <= slow_peer_max_n["rdp-limited-edition"]:
                    # It reads scratch entries it never wrote (np.empty) and
                    # may pick one of them: a failure is reported, not fatal.
                    try:
                        t0 = time.perf_counter()
                        idx = check_indices(rdp_limed(t, vs, n_out, 0.0), n, "rdp-limited-edition")
                        row.append(f"{ms(time.perf_counter() - t0)} ({len(idx):,}, one run)")
                    except (ValueError, AssertionError, IndexError) as error:
                        row.append(f"failed: {type(error).__name__}")
                else:
                    row.append("—")
                count_rows.append(row)

                # Decoding the RDP stream, against codecs holding the same arrays.
                dts, dvs = tv.decompress(stream)

                k = len(dts)
                config = ChunkConfig()
                p_ts = standalone.simple_compress(dts, config)
                p_vs = standalone.simple_compress(dvs, config)
                assert np.array_equal(standalone.simple_decompress(p_ts), dts)
                assert np.array_equal(standalone.simple_decompress(p_vs).view(np.uint64), dvs.view(np.uint64))

                # zfp on the kept input values at our quantisation error: values only.
                err = float(np.max(np.abs(vs[ours] - dvs))) or 1e-12
                z_vs = zfpy.compress_numpy(np.ascontiguousarray(vs[ours]), tolerance=err)
                assert np.max(np.abs(zfpy.decompress_numpy(z_vs) - vs[ours])) <= err
                timing = race(
                    {
                        "ours": partial(tv.decompress, stream),
                        "pcodec": partial(both, standalone.simple_decompress, p_ts, p_vs),
                        "zfpy": partial(zfpy.decompress_numpy, z_vs),
                    }
                )
                t_dec, t_pco, t_zfp = (timing[k][0] for k in ("ours", "pcodec", "zfpy"))
                cpu["decompress"] = timing["ours"][2]
                decode_rows.append(
                    [
                        key,
                        f"{k:,}",
                        f"{len(stream) / k:.2f}",
                        f"{k / t_dec / 1e6:.1f}",
                        f"{(len(p_ts) + len(p_vs)) / k:.2f}",
                        f"{k / t_pco / 1e6:.1f}",
                        f"{len(z_vs) / k:.2f}",
                        f"{k / t_zfp / 1e6:.1f}",
                        f"{t_pco / t_dec:.2f}×",
                    ]
                )
                if n >= TARGET_SIZE:
                    summary["decode"].append((key, t_pco / t_dec))

                # Growth compares calls made minutes apart: processor time is
                # far less disturbed than wall time by other work on the machine.
                for fn, seconds in cpu.items():
                    growth.setdefault((fn, name, n_out), {})[n] = seconds

                if n in memory_sizes:
                    for fn, param in (("compress_rdp", eps), ("compress_vw", n_out), ("compress_rdpn", n_out)):
                        extra = peak_extra_bytes(fn, ts_path, vs_path, param)
                        memory_rows.append([key, fn, f"{extra / 2**20:.1f}", f"{extra / n:.1f}"])
                        summary["memory"].append((key, fn, extra / n))
                    if n == memory_sizes[0] and n_out == n_outs[0]:
                        for fn, param in (
                            ("simplification-rdp", eps),
                            ("fastrdp", eps),
                            ("shapely", eps),
                            ("simplification-vw", area),
                        ):
                            extra = peak_extra_bytes(fn, ts_path, vs_path, param)
                            memory_rows.append([key, fn, f"{extra / 2**20:.1f}", f"{extra / n:.1f}"])

    out("## RDP at one tolerance")
    out()
    out(
        "The tolerance is the one the RDP-N search settles on for the target count. Peer cells: "
        "time (kept points, share of kept points shared with ours). `rdp` is pure Python and runs "
        "at 10^4 only. Ratios: time of the fastest of simplification, fastrdp and shapely over "
        "`compress_rdp`, and of the fastest of the two that keep exactly our points (simplification, "
        "shapely; fastrdp measures distances to the infinite line and keeps other points)."
    )
    out()
    out.table(
        [
            "input",
            "tolerance",
            "kept",
            "compress_rdp",
            "compress_rdp_stats",
            "simplification",
            "fastrdp",
            "shapely",
            "rdp",
            "ratio to fastest",
            "ratio to same-result",
        ],
        rdp_rows,
    )
    out("## Visvalingam–Whyatt at the same kept count")
    out()
    out(
        "simplification's VW is driven by an area threshold; a search finds the threshold whose kept "
        "count is within 0.5 % of ours (up to 10^6 points: the search alone would take most of an hour "
        "at 10^7). Peer cell: time (kept points, share shared with ours)."
    )
    out()
    out.table(["input", "kept", "compress_vw", "compress_vw_stats", "simplification VW", "ratio"], vw_rows)
    out("## Count-driven methods")
    out()
    out(
        "Other algorithms with a point-count target, for scale (LTTB picks by a different rule). "
        "`rdp-limited-edition` rescans every segment per added point and runs at 10^4 only."
    )
    out()
    out.table(
        [
            "input",
            "compress_vw",
            "compress_rdpn",
            "tsdownsample LTTB",
            "tsdownsample MinMaxLTTB",
            "rdp-limited-edition",
        ],
        count_rows,
    )
    out("## RDP-N")
    out()
    out(
        "`compress_rdpn` against one `compress_rdp` at the tolerance it finds (same kept points, checked), "
        "and against the documented bisection run as separate full `compress_rdp` calls."
    )
    out()
    out.table(
        [
            "input",
            "kept",
            "compress_rdpn",
            "compress_rdpn_stats",
            "compress_rdp",
            "rdpn / rdp",
            "51-run search",
            "search / rdpn",
        ],
        rdpn_rows,
    )
    out("## Decompression")
    out()
    out(
        "The stream of `compress_rdp` above, decoded by `decompress`; pcodec holds the decoded timestamps "
        "and values losslessly (both decoded in the timing); zfpy holds the kept values only, at our "
        "largest quantisation error. Bytes per point and millions of points per second; ratio: "
        "our points/s over pcodec's."
    )
    out()
    out.table(
        [
            "input",
            "points",
            "ours B/pt",
            "ours Mpt/s",
            "pcodec B/pt",
            "pcodec Mpt/s",
            "zfpy values B/pt",
            "zfpy Mpt/s",
            "ratio",
        ],
        decode_rows,
    )

    if len(sizes) >= 2 and sizes[-1] == 10 * sizes[-2]:
        small, large = sizes[-2], sizes[-1]
        rows = []
        for (fn, name, n_out), by_n in growth.items():
            if small in by_n and large in by_n:
                g = by_n[large] / by_n[small]
                rows.append([fn, name, f"{n_out:,}", ms(by_n[small]), ms(by_n[large]), f"{g:.1f}×"])
                summary["growth"].append((f"{fn} {name} n_out={n_out:,}", g))
        out(f"## Growth from {label(small)} to {label(large)} points")
        out()
        out(
            "Median processor time of the calls above (not wall time: the two sizes run minutes apart "
            "on a shared machine)."
        )
        out()
        out.table(["function", "input", "n_out", f"{label(small)} ms", f"{label(large)} ms", "growth"], rows)

    if memory_rows:
        out("## Peak extra memory per call")
        out()
        out(
            "Each call runs in a fresh process that loads the input arrays, trims the C heap and resets "
            "the kernel's resident high-water mark (`/proc/self/clear_refs`); the figure is the high-water "
            "mark after the call minus the resident size just before it. It counts every page the call "
            "touches, the C++ heap included, and not pages reserved but never touched."
        )
        out()
        out.table(["input", "function", "MiB", "bytes per input point"], memory_rows)

    def verdict(items, ok):
        if not items:
            return "not measured"
        worst = min(items, key=lambda x: x[-1]) if ok(1e9) else max(items, key=lambda x: x[-1])
        return f"{'met' if all(ok(x[-1]) for x in items) else 'MISSED'} (worst {worst[-1]:.2f}, {worst[0]})"

    out("## Targets")
    out()
    limits = {"compress_rdp": 48, "compress_rdpn": 64, "compress_vw": 96}
    mem = [(f"{k} {fn}", v / limits[fn]) for k, fn, v in summary["memory"]]
    out.table(
        ["target", "result"],
        [
            ["compress_rdp ≥ 3× fastest peer RDP at 10^6", verdict(summary["rdp"], lambda r: r >= 3)],
            ["(same, against the peers that keep our points)", verdict(summary["rdp_same"], lambda r: r >= 3)],
            ["compress_vw ≥ 3× simplification VW at 10^6", verdict(summary["vw"], lambda r: r >= 3)],
            ["compress_rdpn ≤ 2× one compress_rdp (10^6, 10^7)", verdict(summary["rdpn_one"], lambda r: r <= 2)],
            ["compress_rdpn ≥ 20× the 51-run search (10^6, 10^7)", verdict(summary["rdpn_search"], lambda r: r >= 20)],
            ["decompress ≥ pcodec points/s (10^6, 10^7)", verdict(summary["decode"], lambda r: r >= 1)],
            [
                f"growth {label(sorted(sizes)[-2])} → {label(sorted(sizes)[-1])} ≤ 12×",
                verdict(summary["growth"], lambda r: r <= 12),
            ],
            ["peak memory ≤ 48 / 64 / 96 B per point (fraction of limit)", verdict(mem, lambda r: r <= 1)],
        ],
    )
    tmp.cleanup()
    if args.write:
        (HERE / "RESULTS.md").write_text("\n".join(out.lines) + "\n")


if __name__ == "__main__":
    main()
