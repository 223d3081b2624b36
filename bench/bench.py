"""Speed and memory of _taverlin against peer libraries, on the same inputs.

Every input, size and target comes from the tables below, so a label cannot
drift from what runs. Peers get the same work: the same series in the same
stretched time-value plane (time shifted to 0 and stretched to the value
range, exactly as the module does) and the same tolerance; for count-driven
peers the same count. Each output is checked before its time is reported,
and a peer counts as keeping our points on an input only where its kept
indices equal ours exactly.

Times are processor time, taken in races (see Race): the contenders of a
case interleaved round by round in a shuffled order, sampled until their
medians are stable or the race's budget is spent. Every ratio divides two
medians of one race, and every figure is printed with its spread and its
number of samples.

    python bench/bench.py                 # full run, prints markdown
    python bench/bench.py --write         # ... and writes bench/RESULTS.md
    python bench/bench.py --quick         # small smoke run (a minute or two)
"""

import argparse
import contextlib
import csv
import gc
import importlib.resources
import math
import os
import platform
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from functools import partial
from pathlib import Path
from typing import NamedTuple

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
# The largest size each target runs at, when the sizes are the table's: at
# 10^7 points the straightforward search for 100,000 points takes over half a
# minute a call, and with VW, the peers and the memory figures that case
# would add four minutes per input to a run meant to take under 25.
N_OUT_MAX_N = {100_000: 1_000_000}
QUICK_SIZES = (10_000, 100_000)
QUICK_N_OUTS = (1_000,)

# Peers whose cost explodes with n are run only up to this size.
PEER_MAX_N = {"rdp": 10_000, "rdp-limited-edition": 10_000}
# Matching simplification's VW to our count takes a dozen of its runs; at
# 10^7 points that alone would take most of an hour.
VW_PEER_MAX_N = 1_000_000
# compress_vw_stats differs from compress_vw by the statistics alone; at 10^7
# points each of its calls would add a quarter of a minute to every round.
VW_STATS_MAX_N = 1_000_000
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
# Timing
# ---------------------------------------------------------------------------

# A call shorter than this is timed as a batch of calls, one sample being the
# batch's time over its count: the clocks' resolution and the loop then stay
# far below the spread.
BATCH_SECONDS = 0.02
# A call shorter than this gets a first call of its own before its first
# sample: that call pays for cold caches and lazy set-up. A longer one is its
# own first sample: the set-up is lost in it, and one more call would cost
# more than it tells.
WARM_UP_MAX = 1.0
# Samples per contender, at least: MIN_SAMPLES_SHORT for calls under
# SHORT_CALL seconds (at that length eleven cost little, and fewer leave an
# interquartile range that one burst of load moves), MIN_SAMPLES for calls
# under LONG_CALL, MIN_SAMPLES_LONG for longer ones (the searches, VW and the
# slower peers at 10^7 points: five of each would add minutes to a run).
# MAX_SAMPLES at most.
MIN_SAMPLES_SHORT = 11
SHORT_CALL = 0.2
MIN_SAMPLES = 5
MIN_SAMPLES_LONG = 3
LONG_CALL = 2.0
MAX_SAMPLES = 61
# A contender leaves its race once its median is known to within this share:
# the half-width of an estimated 95 % interval (see `halfwidth`).
PRECISION = 0.02
# Wall-clock seconds that a race may spend on samples past the minimums, on
# contenders whose median is not known to PRECISION yet. Wall time, not
# processor time: on a loaded machine a sample takes longer than it computes,
# and the budget bounds how long a run takes. With the minimums they bound
# the length of a full run.
BUDGETS = {"rdp": 15.0, "vw": 15.0, "decode": 5.0}
# A contender whose one sample takes more than this share of its race's
# budget keeps its minimum and no more: a few such samples would spend the
# whole budget, and the cheap calls, whose spread more samples narrow at
# little cost, would get none.
FUNDED_SHARE = 0.1


def spread(values):
    """Interquartile range over the median: how far apart the middle half of
    the samples lie, which one burst of load cannot stretch."""
    if len(values) < 2:
        return 0.0
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return (q3 - q1) / statistics.median(values)


def halfwidth(values):
    """Half-width of an estimated 95 % interval of the median, over the
    median. The median's standard error is about 1.2533 σ/√n; σ is estimated
    as IQR / 1.349, which an outlier moves far less than the standard
    deviation."""
    return 1.96 * 1.2533 / 1.349 * spread(values) / math.sqrt(len(values))


def pct(share):
    return f"{share:.1%}" if share < 0.1 else f"{share:.0%}"


class Ratio(NamedTuple):
    """A ratio of two medians of one race. spread: the interquartile range
    over the median of the per-round ratios of the same two contenders; n:
    the rounds in which both were sampled."""

    value: float
    spread: float
    n: int

    def __str__(self):
        if self.n == 0:  # a fraction measured once, not a ratio of timings
            return f"{self.value:.2f}"
        digits = 0 if self.value >= 10 else 2
        return f"{self.value:.{digits}f}× [{pct(self.spread)}, {self.n}]"


class Race:
    """Contenders timed together, in rounds. Each round samples every
    contender still in the race once, in a freshly shuffled order, so that a
    burst of other work on the machine falls on all of them alike rather
    than on whichever runs in a block, and no contender always follows the
    same other (caches, allocator state).

    Contenders enter in round 0 (`enter`): a first call, whose output is the
    one checked and whose time sets the batch size and the minimum count of
    samples, then their first sample (the first call itself for calls of
    WARM_UP_MAX and more). Contenders entered first run first in round 0:
    the search enters before the calls that need its tolerance. Then `run`
    samples, in rounds 1, 2, ...: every contender below its minimum, and
    those past it whose median is not known to PRECISION yet while the
    budget lasts. The budget is wall time, spent by the samples taken past
    the minimums; a round takes the cheapest of those first, as many as
    the budget has room for. A contender whose sample, when it reached its
    minimum, took more than FUNDED_SHARE of the budget is left out of it
    for good. Ratios pair the rounds in which both contenders ran.

    Time is processor time of the process (time.process_time): every
    contender computes on the calling thread, and processor time is what
    other work on a shared machine disturbs least. Wall time, and the
    processor time of the process's other threads, are kept to check that,
    and to spend the budget by."""

    def __init__(self, rng):
        self.rng = rng
        self.fns = {}
        self.samples = {}  # key -> {round: seconds per call}
        self.wall = {}
        self.other_threads = {}
        self.results = {}
        self.batch = {}
        self.minimum = {}
        self.unfunded = set()  # past their minimum, and too long for the budget
        self.funded = set()  # past their minimum, and within the budget's share
        self.budget = 0.0
        self.spent = 0.0  # wall seconds of the samples taken past the minimums
        self.rounds = 0
        self.seconds = 0.0

    @staticmethod
    def _time(fn, batch):
        w0, p0, h0 = time.perf_counter(), time.process_time(), time.thread_time()
        for _ in range(batch):
            result = fn()
        p1, h1, w1 = time.process_time(), time.thread_time(), time.perf_counter()
        return result, (p1 - p0) / batch, (w1 - w0) / batch, ((p1 - p0) - (h1 - h0)) / batch

    def _record(self, key, round_, sample):
        """Keeps a sample; returns its wall time, the whole batch's."""
        _, cpu, wall, other = sample
        self.samples[key][round_] = cpu
        self.wall[key].append(wall)
        self.other_threads[key].append(other)
        return wall * self.batch[key]

    def enter(self, contenders):
        """Round 0 of these contenders, in a shuffled order; their first results."""
        order = list(contenders)
        self.rng.shuffle(order)
        start = time.perf_counter()
        with paused_gc():
            for key in order:
                fn = self.fns[key] = contenders[key]
                self.samples[key], self.wall[key], self.other_threads[key] = {}, [], []
                first = self._time(fn, 1)
                self.results[key] = first[0]
                cpu = first[1]
                if cpu >= WARM_UP_MAX:
                    self.batch[key] = 1
                    self._record(key, 0, first)
                else:
                    if cpu < BATCH_SECONDS:
                        cpu = self._time(fn, 1)[1]  # the first call was cold
                    self.batch[key] = max(1, math.ceil(BATCH_SECONDS / max(cpu, 1e-7)))
                    self._record(key, 0, self._time(fn, self.batch[key]))
                if cpu < SHORT_CALL:
                    self.minimum[key] = MIN_SAMPLES_SHORT
                elif cpu < LONG_CALL:
                    self.minimum[key] = MIN_SAMPLES
                else:
                    self.minimum[key] = MIN_SAMPLES_LONG
        self.seconds += time.perf_counter() - start
        return {key: self.results[key] for key in contenders}

    def run(self, budget):
        """Rounds until every contender has its minimum, and no contender
        past it is unsettled, funded and cheap enough for what is left of
        the budget."""
        self.budget = budget
        start = time.perf_counter()
        with paused_gc():
            while True:
                short = [key for key in self.fns if len(self.samples[key]) < self.minimum[key]]
                for key in self.fns:
                    if key not in short and key not in self.funded and key not in self.unfunded:
                        long_ = self.sample_wall(key) > FUNDED_SHARE * budget
                        (self.unfunded if long_ else self.funded).add(key)
                left = budget - self.spent
                extra = []
                for key in sorted(
                    (key for key in self.funded if not self.settled(key)),
                    key=lambda key: (self.sample_wall(key), repr(key)),
                ):
                    if self.sample_wall(key) > left:
                        break
                    extra.append(key)
                    left -= self.sample_wall(key)
                active = short + extra
                if not active:
                    break
                self.rounds += 1
                self.rng.shuffle(active)
                for key in active:
                    wall = self._record(key, self.rounds, self._time(self.fns[key], self.batch[key]))
                    if key in self.funded:
                        self.spent += wall
        self.seconds += time.perf_counter() - start

    def sample_wall(self, key):
        """Wall time one more sample of this contender is expected to take."""
        return statistics.median(self.wall[key]) * self.batch[key]

    def precise(self, key):
        values = list(self.samples[key].values())
        return len(values) >= self.minimum[key] and halfwidth(values) <= PRECISION

    def settled(self, key):
        return len(self.samples[key]) >= MAX_SAMPLES or self.precise(key)

    def outcome(self, key):
        """Why sampling of a contender stopped, once the race has run."""
        if self.precise(key):
            return "settled"
        if len(self.samples[key]) >= MAX_SAMPLES:
            return "max"
        if key in self.unfunded:
            return "long"
        return "budget"

    def sample_counts(self):
        """Lines that say how many samples each contender got, and why no more."""
        heads = {
            "settled": f"median to ±{PRECISION:.0%}",
            "max": f"{MAX_SAMPLES} samples",
            "budget": "budget spent",
            "long": f"over {FUNDED_SHARE:.0%} of the budget a sample, minimum only",
        }
        lines = [f"{self.rounds} rounds, {self.seconds:.0f} s; {self.spent:.1f} of {self.budget:.1f} s of budget spent"]
        for outcome, head in heads.items():
            keys = [key for key in self.samples if self.outcome(key) == outcome]
            with contextlib.suppress(TypeError):
                keys.sort()
            if keys:
                lines.append(f"{head}: " + ", ".join(f"{key_label(key)} ({len(self.samples[key])})" for key in keys))
        return lines

    def median(self, key):
        return statistics.median(self.samples[key].values())

    def spread(self, key):
        return spread(list(self.samples[key].values()))

    def cell(self, key):
        """Median in milliseconds, then [spread, samples]."""
        return f"{ms(self.median(key))} [{pct(self.spread(key))}, {len(self.samples[key])}]"

    def ratio(self, over, under):
        """Median of `over` divided by the median of `under`."""
        a, b = self.samples[over], self.samples[under]
        paired = [a[r] / b[r] for r in a.keys() & b.keys()]
        return Ratio(self.median(over) / self.median(under), spread(paired), len(paired))

    def threaded(self, share=0.05):
        """Contenders that spent more than `share` of their processor time on
        other threads of the process: for them processor time is not the
        time they take."""
        return [
            key
            for key in self.samples
            if statistics.median(self.other_threads[key]) > share * max(self.median(key), 1e-12)
        ]


def key_label(key):
    """A contender's key for people: (size, name, ...) as "name ... at 10^k"."""
    if isinstance(key, tuple) and key and isinstance(key[0], int):
        return " ".join(str(p) for p in key[1:]) + f" at {label(key[0])}"
    return " ".join(str(p) for p in key) if isinstance(key, tuple) else str(key)


@contextlib.contextmanager
def paused_gc():
    """No collection inside a timed call: a cycle collection would bill one
    contender for garbage that others left."""
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


# ---------------------------------------------------------------------------
# Checks and searches
# ---------------------------------------------------------------------------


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


def vertex_indices(coords, t, vs, name):
    """Indices of the input points a peer returned as coordinates, checked to
    be input points exactly (a peer that moved one would match none)."""
    idx = np.searchsorted(t, coords[:, 0])
    assert np.all(idx < len(t)), f"{name}: a point past the end"
    assert np.array_equal(t[idx], coords[:, 0]) and np.array_equal(vs[idx], coords[:, 1]), f"{name}: not input points"
    return check_indices(idx, len(t), name)


def overlap(a, b):
    """Share of the points kept by both, over the points kept by either."""
    return len(np.intersect1d(a, b)) / len(np.union1d(a, b))


def n_kept(stream):
    """The header's count of kept points (uint32 at offset 24)."""
    return int.from_bytes(stream[24:28], "little")


def rdp_search(ts, vs, n_out):
    """The documented tolerance bisection, every trial a full compress_rdp
    run, its count read from the stream's header: the straightforward search
    that compress_rdpn must beat. Returns the tolerance it settles on and the
    number of compress_rdp runs."""
    rng = float(vs.max() - vs.min())
    time_scale = rng if rng >= 1.0 else 1.0
    hi = time_scale
    tv.compress_rdp(ts, vs, hi)
    runs = 1
    lo, budget = 0.0, 50
    while True:
        mid = (lo + hi) * 0.5
        runs += 1
        if n_kept(tv.compress_rdp(ts, vs, mid)) <= max(n_out, 2):
            hi = mid
        else:
            lo = mid
        if hi > 0 and (hi - lo) / hi < 1e-9:
            break
        budget -= 1
        if budget == 0:
            break
    return hi, runs


def vw_threshold(simplify_vw_idx, coords, want):
    """An area threshold for which simplification's VW keeps about `want`
    points (within 0.5 %): the kept count falls as the threshold grows, so a
    false-position search on log(threshold) against log(count), from the
    bracket of all areas, settles in a few of its runs. Where the count
    jumps past `want` within a bracket of 0.01 % of area, the nearest count
    found so far."""
    tolerance = max(1, want // 200)

    def count(log_area):
        return len(simplify_vw_idx(coords, float(np.exp(log_area))))

    lo, hi = -40.0, 40.0  # natural log of the area
    c_lo, c_hi = count(lo), count(hi)
    best = None
    side = 0
    for _ in range(60):
        # Illinois variant of false position: a side kept twice is halved.
        f_lo, f_hi = np.log(c_lo) - np.log(want), np.log(c_hi) - np.log(want)
        mid = (lo * f_hi - hi * f_lo) / (f_hi - f_lo) if f_hi != f_lo else (lo + hi) / 2
        if not lo < mid < hi:
            mid = (lo + hi) / 2
        c = count(mid)
        if best is None or abs(c - want) < abs(best[1] - want):
            best = (float(np.exp(mid)), c)
        if abs(c - want) <= tolerance:
            break
        if c > want:
            lo, c_lo = mid, c
            if side == -1:
                c_hi = want * (c_hi / want) ** 0.5
            side = -1
        else:
            hi, c_hi = mid, c
            if side == 1:
                c_lo = want * (c_lo / want) ** 0.5
            side = 1
        if hi - lo < 1e-4:
            # Many triangles share that area up to rounding (the co2 copies:
            # 45 runs, of seconds each, once hunted through such a jump for a
            # count that the timing hardly depends on).
            break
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
    return (
        f"{model}, {os.cpu_count()} cores, {mem:.0f} GiB, {platform.system()} {platform.release()}, "
        f"Python {platform.python_version()}, NumPy {np.__version__}"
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
    value = seconds * 1e3
    return f"{value:,.0f}" if value >= 100 else f"{value:.3g}"


def label(n):
    return f"10^{round(np.log10(n))}" if n >= 10 and 10 ** round(np.log10(n)) == n else str(n)


class Series(NamedTuple):
    ts: np.ndarray
    vs: np.ndarray
    t: np.ndarray  # the stretched time axis
    coords: np.ndarray
    line: object
    ts_path: str
    vs_path: str


class Failures:
    """A peer that may raise on some calls, timed all the same: its failures
    are counted instead of ending the run."""

    def __init__(self, fn):
        self.fn = fn
        self.count = 0

    def __call__(self):
        try:
            return self.fn()
        except (ValueError, AssertionError, IndexError) as error:
            self.count += 1
            return error


def verdict(items, target, at_least):
    """Whether every item meets the target, the worst one, and how many lie
    closer to the target than half their spread: those the noise could
    still tip."""
    if not items:
        return "not measured"
    values = [r.value for _, r in items]
    worst = items[values.index(min(values) if at_least else max(values))]
    met = all((v >= target) if at_least else (v <= target) for v in values)
    text = f"{'met' if met else 'MISSED'} (worst {worst[1]}, {worst[0]})"
    close = [key for key, r in items if abs(r.value / target - 1) <= r.spread / 2]
    if close:
        text += f"; {len(close)} of {len(items)} within half their spread of the target"
    return text


RDP_PEERS = ("simplification", "fastrdp", "shapely")


class Case(NamedTuple):
    """One input and one target count; its races take all its sizes together."""

    name: str
    order: int  # the input's place in INPUTS, by which rows are sorted
    n_out: int
    ns: list
    data: dict  # size -> Series

    def key(self, n):
        return f"{self.name} {label(n)} n_out={self.n_out:,}"

    def place(self, n):
        return (self.order, n, self.n_out)


class Results:
    """Rows of the report's tables, collected by (input, size, n_out) and
    sorted at the end: the races run by input and n_out, all sizes together.
    Then the ratios the targets are judged on, and where each peer kept
    exactly our points."""

    def __init__(self):
        self.tables = {k: [] for k in ("rdp", "kept", "vw", "count", "rdpn", "decode", "growth", "memory")}
        kinds = ("rdp", "rdp_same", "vw", "rdpn_one", "rdpn_search", "decode", "growth", "memory")
        self.summary = {k: [] for k in kinds}
        self.same_result = {}  # peer -> list of keys where it kept exactly our points


class Harness:
    """The race machinery a run shares: the generator that shuffles every
    round, the budgets, and the races run so far, which the report sums up.
    A race is opened with `race`, entered by its caller (more than once
    when some contenders need others' results) and sampled with `run`.
    Each race of a case is a function that takes the harness and the case
    (see `rdp_race`); another race goes beside them in `main`, or in a
    script of its own that imports this one."""

    def __init__(self, budgets, seed):
        self.rng = random.Random(seed)
        self.budgets = budgets
        self.races = []
        self.start = time.perf_counter()

    def race(self, title):
        minutes = (time.perf_counter() - self.start) / 60
        print(f"-- {title} (at {minutes:.1f} min)", file=sys.stderr, flush=True)
        return Race(self.rng)

    def run(self, race, budget):
        """Samples an entered race within the budget named `budget`, and
        prints how many samples each contender got."""
        race.run(self.budgets[budget])
        self.races.append(race)
        for line in race.sample_counts():
            print("   " + line, file=sys.stderr, flush=True)
        return race


def rdp_race(harness, case, results, slow_peer_max_n):
    """RDP, RDP-N, the straightforward search and the count-driven peers in
    one race: every ratio among them, and every figure the README puts side
    by side, then comes from the same rounds. The searches enter first: the
    others need their tolerance. Returns the race, the tolerances and our
    streams."""
    import fastrdp
    import rdp as rdp_py
    import shapely
    import tsdownsample
    from rdp_limited_edition import rdp_limed
    from simplification.cutil import simplify_coords_idx

    lttb = tsdownsample.LTTBDownsampler()
    minmax_lttb = tsdownsample.MinMaxLTTBDownsampler()
    ns, data, n_out, key, place = case.ns, case.data, case.n_out, case.key, case.place
    tables, summary = results.tables, results.summary

    race = harness.race(f"{case.name} n_out={n_out:,}: rdp race")
    searched = race.enter({(n, "search"): partial(rdp_search, data[n].ts, data[n].vs, n_out) for n in ns})
    eps = {n: searched[(n, "search")][0] for n in ns}
    contenders = {}
    limed_failed, limed_kept = {}, {}
    for n in ns:
        d, e = data[n], eps[n]
        contenders.update(
            {
                (n, "compress_rdp"): partial(tv.compress_rdp, d.ts, d.vs, e),
                (n, "compress_rdp_stats"): partial(tv.compress_rdp_stats, d.ts, d.vs, e),
                (n, "compress_rdpn"): partial(tv.compress_rdpn, d.ts, d.vs, n_out, 0.0),
                (n, "compress_rdpn_stats"): partial(tv.compress_rdpn_stats, d.ts, d.vs, n_out, 0.0),
                (n, "simplification"): partial(simplify_coords_idx, d.coords, e),
                (n, "fastrdp"): partial(fastrdp.rdp_index, d.t, d.vs, e),
                (n, "shapely"): partial(shapely.simplify, d.line, e, preserve_topology=False),
                (n, "LTTB"): partial(lttb.downsample, d.t, d.vs, n_out=n_out),
                (n, "MinMaxLTTB"): partial(minmax_lttb.downsample, d.t, d.vs, n_out=n_out),
            }
        )
        if n <= slow_peer_max_n["rdp"]:
            contenders[(n, "rdp")] = partial(rdp_py.rdp, d.coords, e, return_mask=True)
        if n <= slow_peer_max_n["rdp-limited-edition"]:
            # It reads scratch entries it never wrote (np.empty) and may pick
            # one of them: a first call that fails is reported, not timed.
            limed = Failures(partial(rdp_limed, d.t, d.vs, n_out, 0.0))
            first = limed()
            if isinstance(first, Exception):
                limed_failed[n] = type(first).__name__
            else:
                limed_kept[n] = len(check_indices(first, n, "rdp-limited-edition"))
                contenders[(n, "rdp-limited-edition")] = limed
    race.enter(contenders)
    harness.run(race, "rdp")
    res = race.results
    streams = {}
    for n in ns:
        d = data[n]
        stream = streams[n] = res[(n, "compress_rdp")]
        ours = kept_indices(stream, d.ts)
        assert res[(n, "compress_rdp_stats")][0] == stream
        assert np.array_equal(kept_indices(res[(n, "compress_rdpn")], d.ts), ours), "compress_rdpn kept other points"
        assert res[(n, "compress_rdpn_stats")][0] == res[(n, "compress_rdpn")]
        runs = res[(n, "search")][1]
        kept = {
            "simplification": check_indices(res[(n, "simplification")], n, "simplification"),
            "fastrdp": check_indices(res[(n, "fastrdp")], n, "fastrdp"),
            "shapely": vertex_indices(shapely.get_coordinates(res[(n, "shapely")]), d.t, d.vs, "shapely"),
        }
        if (n, "rdp") in res:
            kept["rdp"] = check_indices(np.flatnonzero(res[(n, "rdp")]), n, "rdp")
        same = [p for p in kept if np.array_equal(kept[p], ours)]
        for p in same:
            results.same_result.setdefault(p, []).append(key(n))
        fastest = min(RDP_PEERS, key=lambda p, n=n: race.median((n, p)))
        to_fastest = race.ratio((n, fastest), (n, "compress_rdp"))
        same_timed = [p for p in same if p in RDP_PEERS]
        if same_timed:
            nearest = min(same_timed, key=lambda p, n=n: race.median((n, p)))
            to_same = race.ratio((n, nearest), (n, "compress_rdp"))
            same_cell = f"{to_same} {nearest}"
        else:
            same_cell = "— (no peer kept our points)"
        tables["rdp"].append(
            (
                place(n),
                [key(n), f"{eps[n]:.4g}", f"{len(ours):,}"]
                + [race.cell((n, f)) for f in ("compress_rdp", "compress_rdp_stats", *RDP_PEERS)]
                + [race.cell((n, "rdp")) if (n, "rdp") in res else "—", f"{to_fastest} {fastest}", same_cell],
            )
        )
        tables["kept"].append(
            (
                place(n),
                [key(n), f"{len(ours):,}"]
                + [
                    "—"
                    if p not in kept
                    else f"{len(kept[p]):,}, same points"
                    if p in same
                    else f"{len(kept[p]):,}, {overlap(kept[p], ours):.1%} shared"
                    for p in (*RDP_PEERS, "rdp")
                ],
            )
        )
        if n == TARGET_SIZE:
            summary["rdp"].append((key(n), to_fastest))
            if same_timed:
                summary["rdp_same"].append((key(n), to_same))

        one = race.ratio((n, "compress_rdpn"), (n, "compress_rdp"))
        to_search = race.ratio((n, "search"), (n, "compress_rdpn"))
        tables["rdpn"].append(
            (
                place(n),
                [
                    key(n),
                    f"{len(ours):,}",
                    race.cell((n, "compress_rdpn")),
                    race.cell((n, "compress_rdpn_stats")),
                    race.cell((n, "compress_rdp")),
                    str(one),
                    f"{race.cell((n, 'search'))}, {runs} runs",
                    str(to_search),
                ],
            )
        )
        if n >= TARGET_SIZE:
            summary["rdpn_one"].append((key(n), one))
            summary["rdpn_search"].append((key(n), to_search))

        row = [key(n), race.cell((n, "compress_rdpn"))]
        for peer in ("LTTB", "MinMaxLTTB"):
            idx = check_indices(res[(n, peer)], n, peer)
            row.append(f"{race.cell((n, peer))} ({len(idx):,})")
        if n in limed_failed:
            row.append(f"failed: {limed_failed[n]}")
        elif n in limed_kept:
            failures = contenders[(n, "rdp-limited-edition")].count
            calls = f"; failed {failures} times" if failures else ""
            row.append(f"{race.cell((n, 'rdp-limited-edition'))} ({limed_kept[n]:,}{calls})")
        else:
            row.append("—")
        tables["count"].append((place(n), row))
    return race, eps, streams


def vw_race(harness, case, results):
    """VW at the same count, and simplification's VW near it. Returns the
    race and the peer's area thresholds with their kept counts."""
    from simplification.cutil import simplify_coords_vw_idx

    ns, data, n_out, key, place = case.ns, case.data, case.n_out, case.key, case.place
    race = harness.race(f"{case.name} n_out={n_out:,}: vw race")
    contenders = {}
    areas = {}
    for n in ns:
        d = data[n]
        contenders[(n, "compress_vw")] = partial(tv.compress_vw, d.ts, d.vs, n_out)
        if n <= VW_STATS_MAX_N:
            contenders[(n, "compress_vw_stats")] = partial(tv.compress_vw_stats, d.ts, d.vs, n_out)
        if n <= VW_PEER_MAX_N:
            areas[n] = vw_threshold(simplify_coords_vw_idx, d.coords, n_out)
            contenders[(n, "simplification VW")] = partial(simplify_coords_vw_idx, d.coords, areas[n][0])
    race.enter(contenders)
    harness.run(race, "vw")
    res = race.results
    for n in ns:
        kept_vw = kept_indices(res[(n, "compress_vw")], data[n].ts)
        assert len(kept_vw) == n_out
        if (n, "compress_vw_stats") in res:
            assert res[(n, "compress_vw_stats")][0] == res[(n, "compress_vw")]
        stats_cell = race.cell((n, "compress_vw_stats")) if (n, "compress_vw_stats") in res else "—"
        if n in areas:
            idx = check_indices(res[(n, "simplification VW")], n, "simplification VW")
            assert len(idx) == areas[n][1]
            ratio = race.ratio((n, "simplification VW"), (n, "compress_vw"))
            peer = [f"{race.cell((n, 'simplification VW'))} ({len(idx):,}, {overlap(idx, kept_vw):.1%} shared)"]
            peer.append(str(ratio))
            if n == TARGET_SIZE:
                results.summary["vw"].append((key(n), ratio))
        else:
            peer = ["—", "—"]
        results.tables["vw"].append(
            (place(n), [key(n), f"{n_out:,}", race.cell((n, "compress_vw")), stats_cell, *peer])
        )
    return race, areas


def decode_race(harness, case, results, streams):
    """Decoding the RDP stream, against codecs holding the same arrays."""
    import zfpy
    from pcodec import ChunkConfig, standalone

    ns, data, n_out, key, place = case.ns, case.data, case.n_out, case.key, case.place
    race = harness.race(f"{case.name} n_out={n_out:,}: decode race")
    contenders = {}
    sizes_of = {}
    for n in ns:
        stream = streams[n]
        dts, dvs = tv.decompress(stream)
        config = ChunkConfig()
        p_ts = standalone.simple_compress(dts, config)
        p_vs = standalone.simple_compress(dvs, config)
        assert np.array_equal(standalone.simple_decompress(p_ts), dts)
        assert np.array_equal(standalone.simple_decompress(p_vs).view(np.uint64), dvs.view(np.uint64))
        # zfp on the kept input values at our quantisation error: values only.
        ours = kept_indices(stream, data[n].ts)
        kept_vs = np.ascontiguousarray(data[n].vs[ours])
        err = float(np.max(np.abs(kept_vs - dvs))) or 1e-12
        z_vs = zfpy.compress_numpy(kept_vs, tolerance=err)
        assert np.max(np.abs(zfpy.decompress_numpy(z_vs) - kept_vs)) <= err
        contenders[(n, "decompress")] = partial(tv.decompress, stream)
        contenders[(n, "pcodec")] = partial(both, standalone.simple_decompress, p_ts, p_vs)
        contenders[(n, "zfpy")] = partial(zfpy.decompress_numpy, z_vs)
        sizes_of[n] = (len(dts), len(stream), len(p_ts) + len(p_vs), len(z_vs))
    race.enter(contenders)
    harness.run(race, "decode")
    for n in ns:
        k, b_ours, b_pco, b_zfp = sizes_of[n]
        ratio = race.ratio((n, "pcodec"), (n, "decompress"))

        def rate(who, n=n, k=k):
            med = race.median((n, who))
            return f"{k / med / 1e6:.1f} [{pct(race.spread((n, who)))}, {len(race.samples[(n, who)])}]"

        results.tables["decode"].append(
            (
                place(n),
                [
                    key(n),
                    f"{k:,}",
                    f"{b_ours / k:.2f}",
                    rate("decompress"),
                    f"{b_pco / k:.2f}",
                    rate("pcodec"),
                    f"{b_zfp / k:.2f}",
                    rate("zfpy"),
                    str(ratio),
                ],
            )
        )
        if n >= TARGET_SIZE:
            results.summary["decode"].append((key(n), ratio))
    return race


def growth_rows(case, races, results):
    """Growth of our calls between the two largest sizes of the case, which
    ran in the same races."""
    ns = case.ns
    if len(ns) < 2 or ns[-1] != 10 * ns[-2]:
        return
    small, large = ns[-2], ns[-1]
    for race in races:
        for n, fn in race.samples:
            if n == small and fn.startswith(("compress_", "decompress")) and (large, fn) in race.samples:
                g = race.ratio((large, fn), (small, fn))
                results.tables["growth"].append(
                    (
                        (case.order, case.n_out, fn),
                        [fn, case.name, f"{case.n_out:,}", race.cell((small, fn)), race.cell((large, fn)), str(g)],
                    )
                )
                results.summary["growth"].append((f"{fn} {case.name} n_out={case.n_out:,}", g))


def memory_rows(case, results, eps, areas, memory_sizes, peers_too):
    """Peak extra memory of our calls at the memory sizes, and of the peers
    at the smaller of them when `peers_too`."""
    for n in case.ns:
        if n not in memory_sizes:
            continue
        d, key, place = case.data[n], case.key, case.place
        print(f"-- {key(n)}: memory", file=sys.stderr, flush=True)
        for fn, param in (("compress_rdp", eps[n]), ("compress_vw", case.n_out), ("compress_rdpn", case.n_out)):
            extra = peak_extra_bytes(fn, d.ts_path, d.vs_path, param)
            results.tables["memory"].append((place(n), [key(n), fn, f"{extra / 2**20:.1f}", f"{extra / n:.1f}"]))
            results.summary["memory"].append((key(n), fn, extra / n))
        if n == memory_sizes[0] and peers_too:
            for fn, param in (
                ("simplification-rdp", eps[n]),
                ("fastrdp", eps[n]),
                ("shapely", eps[n]),
                ("simplification-vw", areas[n][0] if n in areas else None),
            ):
                if param is None:
                    continue
                extra = peak_extra_bytes(fn, d.ts_path, d.vs_path, param)
                results.tables["memory"].append((place(n), [key(n), fn, f"{extra / 2**20:.1f}", f"{extra / n:.1f}"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument(
        "--quick",
        action="store_true",
        help="small sizes, one target, no pure-Python peers, no memory, a fifth of the budgets: a smoke run",
    )
    parser.add_argument("--write", action="store_true", help="write bench/RESULTS.md")
    parser.add_argument("--no-memory", action="store_true", help="skip the per-call memory measurement")
    parser.add_argument(
        "--sizes",
        help="comma-separated sizes instead of the table's (for trying the script); every target above its count",
    )
    parser.add_argument("--n-outs", help="comma-separated targets instead of the table's")
    parser.add_argument("--inputs", help="comma-separated input names instead of all of them: " + ", ".join(INPUTS))
    parser.add_argument("--budget-scale", type=float, help="multiply every race's budget (default 1, 0.2 with --quick)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the shuffled order of each round")
    args = parser.parse_args()
    load_start = os.getloadavg()[0]

    sizes = QUICK_SIZES if args.quick else SIZES
    n_outs = QUICK_N_OUTS if args.quick else N_OUTS
    max_n = {} if args.sizes else N_OUT_MAX_N
    if args.sizes:
        sizes = tuple(int(x) for x in args.sizes.split(","))
    if args.n_outs:
        n_outs = tuple(int(x) for x in args.n_outs.split(","))
    sizes = tuple(sorted(sizes))
    scale = args.budget_scale if args.budget_scale is not None else (0.2 if args.quick else 1.0)
    harness = Harness({k: v * scale for k, v in BUDGETS.items()}, args.seed)
    # Memory is measured at the two largest sizes, one fresh process per call.
    memory_sizes = () if (args.quick or args.no_memory) else sizes[-2:]
    # The pure-Python peers alone take minutes; a smoke run leaves them out.
    slow_peer_max_n = {k: (0 if args.quick else v) for k, v in PEER_MAX_N.items()}

    import shapely

    results = Results()
    tmp = tempfile.TemporaryDirectory()
    inputs = args.inputs.split(",") if args.inputs else list(INPUTS)
    for order, (name, make) in enumerate(INPUTS.items()):
        if name not in inputs:
            continue
        data = {}
        for n in sizes:
            ts, vs = make(n)
            assert len(ts) == n and np.all(np.diff(ts) > 0)
            t = stretched_time(ts, vs)
            ts_path = os.path.join(tmp.name, f"{name}-{n}-ts.npy")
            vs_path = os.path.join(tmp.name, f"{name}-{n}-vs.npy")
            np.save(ts_path, ts)
            np.save(vs_path, vs)
            data[n] = Series(ts, vs, t, np.column_stack([t, vs]), shapely.linestrings(t, vs), ts_path, vs_path)

        for n_out in n_outs:
            ns = [n for n in sizes if n_out < n <= max_n.get(n_out, n)]
            if not ns:
                continue
            case = Case(name, order, n_out, ns, data)
            # The races of a case, each a function of the harness and the case.
            rdp, eps, streams = rdp_race(harness, case, results, slow_peer_max_n)
            vw, areas = vw_race(harness, case, results)
            decode = decode_race(harness, case, results, streams)
            growth_rows(case, (rdp, vw, decode), results)
            memory_rows(case, results, eps, areas, memory_sizes, peers_too=n_out == n_outs[0])
    tmp.cleanup()
    report(args, sizes, n_outs, max_n, harness, results, load_start)
    minutes, seconds = divmod(time.perf_counter() - harness.start, 60)
    print(f"total: {minutes:.0f} min {seconds:.0f} s", file=sys.stderr, flush=True)


def sampling_rules(budgets):
    """How contenders are sampled, for a report."""
    return (
        "A round samples every contender still in the race once, in a freshly shuffled order. Calls under "
        f"{BATCH_SECONDS * 1e3:.0f} ms are timed in batches (one sample: the batch's time over its count). "
        "Each contender enters its race with a first call, whose output is the one checked, and then its "
        f"first sample; a call of {WARM_UP_MAX:.0f} s or more is its own first sample. The first call's "
        f"length sets a contender's minimum of samples: {MIN_SAMPLES_SHORT} under {SHORT_CALL} s, "
        f"{MIN_SAMPLES} under {LONG_CALL:.0f} s, {MIN_SAMPLES_LONG} for longer calls. Past its minimum a "
        f"contender is sampled until its median is known to ±{PRECISION:.0%} (an estimated 95 % interval: "
        f"1.96 × 1.2533 × IQR / 1.349 / √n) or it has {MAX_SAMPLES} samples, while its race's budget lasts: "
        + ", ".join(f"{v:.0f} s ({k})" for k, v in budgets.items())
        + " of wall-clock time, spent by the samples taken past the minimums, the cheapest first when a "
        "round cannot have them all. A contender whose sample took over "
        f"{FUNDED_SHARE:.0%} of its race's budget when it reached its minimum gets no samples past it: a "
        "few such samples would spend the budget that the cheap calls' spread needs."
    )


def sampling_outcomes(races):
    """How sampling of the contenders of these races ended, for a report."""
    outcomes = [race.outcome(key) for race in races for key in race.samples]
    long_ = sorted({key_label(key) for race in races for key in race.samples if race.outcome(key) == "long"})
    text = (
        f"In this run, of {len(outcomes)} contenders, {outcomes.count('settled')} had their median known to "
        f"±{PRECISION:.0%}, {outcomes.count('max')} reached {MAX_SAMPLES} samples, "
        f"{outcomes.count('budget')} were sampled until their race's budget was spent, and "
    )
    if not long_:
        return text + "none had a sample too long for the budget."
    return (
        text
        + f"{outcomes.count('long')} kept their minimum, a sample being too long for the budget: {', '.join(long_)}."
    )


def report(args, sizes, n_outs, max_n, harness, results, load_start):
    import pcodec
    import shapely
    import tsdownsample

    budgets, races = harness.budgets, harness.races
    tables, summary, same_result = results.tables, results.summary, results.same_result

    def rows(kind):
        return [row for _, row in sorted(tables[kind], key=lambda item: item[0])]

    wall_over_cpu = statistics.median(
        w / c
        for race in races
        for key in race.samples
        for w, c in zip(race.wall[key], race.samples[key].values())
        if c > 0
    )
    cpu_spread = statistics.median(race.spread(key) for race in races for key in race.samples)
    wall_spread = statistics.median(spread(race.wall[key]) for race in races for key in race.samples)
    threaded = sorted({f"{fn} at {label(n)}" for race in races for n, fn in race.threaded()})
    minutes = (time.perf_counter() - harness.start) / 60

    out = Report()
    out("# Benchmark results")
    out()
    out(f"Machine: {machine_line()}.")
    out()
    out(
        "Command: `" + " ".join(["python", "bench/bench.py", *sys.argv[1:]]) + f"` (via `make bench`), "
        f"{minutes:.0f} minutes; load average {load_start:.1f} at the start, {os.getloadavg()[0]:.1f} at the end."
    )
    out()
    out(
        "Peers: "
        + ", ".join(f"{m.__name__} {getattr(m, '__version__', '')}".strip() for m in (shapely, tsdownsample, pcodec))
        + ", simplification, fastrdp, rdp, rdp-limited-edition, zfpy (versions pinned in requirements/bench.txt)."
    )
    out()
    out(
        "Our figures are whole module calls (validation, simplification, quantisation, error measure, "
        "encoding, the `bytes` result); peers' figures are their simplification alone on prepared "
        "coordinates (the stretched plane is built outside the timing), so the comparison favours the peers."
    )
    out()
    capped = [f"n_out={k:,} up to {label(v)} points only" for k, v in max_n.items() if k in n_outs and v < sizes[-1]]
    out(
        "Sizes: "
        + ", ".join(label(n) for n in sizes)
        + " points; target counts: "
        + ", ".join(f"{k:,}" for k in n_outs)
        + (
            " ("
            + "; ".join(capped)
            + ": a run is meant to take under 25 minutes, and at 10^7 points the straightforward search for "
            "100,000 alone takes over half a minute a call)"
            if capped
            else ""
        )
        + "."
    )
    out()
    out("### How the figures are taken")
    out()
    out(
        "Times are processor time of the benchmark process (`time.process_time`), in milliseconds. "
        "The machine is shared with other work: wall-clock time ran a median "
        f"{wall_over_cpu:.2f} times processor time per sample, and the median contender's spread "
        f"(below) was {pct(wall_spread)} in wall-clock time against {pct(cpu_spread)} in processor time. "
        "Every contender computes on the calling thread; "
        + (
            "processor time spent on other threads during a call stayed under 5 % of the call's for all of them."
            if not threaded
            else "these spent over 5 % of a call's processor time on other threads, so their figure "
            "overstates their wall time on an idle machine: " + ", ".join(threaded) + "."
        )
    )
    out()
    out(
        "Contenders are timed in races: one per input and target count, each for RDP (with RDP-N, the "
        "search and the count-driven peers), VW and decoding, all sizes together. "
        + sampling_rules(budgets)
        + " "
        + sampling_outcomes(races)
    )
    out()
    out(
        "Each time is the median of its samples, followed by `[spread, samples]`: the interquartile "
        "range as a share of the median, and the number of samples. A ratio is the median of one "
        "contender over the median of another in the same race, followed by `[spread, rounds]`: the "
        "interquartile range of the two contenders' per-round ratios as a share of their median, and "
        "the rounds in which both were sampled."
    )
    out()

    out("## RDP at one tolerance")
    out()
    out(
        "The tolerance is the one the search below settles on for the target count. `rdp` is pure Python "
        "and runs at 10^4 only. Ratios: time of the fastest of simplification, fastrdp and shapely over "
        "`compress_rdp`, and time of the fastest of those that kept exactly our points on that input "
        "(checked on every input, listed in the next table) over `compress_rdp`."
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
        rows("rdp"),
    )
    out(
        "Points each peer kept: their count, and whether they are exactly ours (same indices) or else the "
        "share of points kept by both over the points kept by either."
    )
    out()
    out.table(["input", "ours", "simplification", "fastrdp", "shapely", "rdp"], rows("kept"))
    verified = [f"{peer} on {len(keys)} of {len(tables['kept'])}" for peer, keys in sorted(same_result.items()) if keys]
    out(
        "Same-result peers, by inputs where they kept exactly our points: "
        + ("; ".join(verified) if verified else "none")
        + "."
    )
    out()

    out("## RDP-N")
    out()
    out(
        "`compress_rdpn` against one `compress_rdp` at the tolerance it finds (same kept points, checked), "
        "and against the documented bisection with a full `compress_rdp` call per trial, the count read "
        "from each stream's header: the straightforward search, timed in the same race, with the number "
        "of `compress_rdp` calls it makes."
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
            "search",
            "search / rdpn",
        ],
        rows("rdpn"),
    )

    out("## Visvalingam–Whyatt at the same kept count")
    out()
    out(
        "simplification's VW is driven by an area threshold; a search finds the threshold whose kept "
        f"count is within 0.5 % of ours, or the nearest it finds where the count jumps past ours within "
        f"0.01 % of area (up to {label(VW_PEER_MAX_N)} points: the search alone would take "
        f"most of an hour at 10^7). `compress_vw_stats` is timed up to {label(VW_STATS_MAX_N)} points: at "
        "10^7 a call takes a quarter of a minute, and it differs from `compress_vw` by the statistics "
        "alone. Peer cell: time (kept points, share shared with ours); ratio: simplification VW over "
        "`compress_vw`."
    )
    out()
    out.table(["input", "kept", "compress_vw", "compress_vw_stats", "simplification VW", "ratio"], rows("vw"))

    out("## Count-driven methods")
    out()
    out(
        "Other algorithms with a point-count target, for scale, timed in the RDP race (LTTB picks by a "
        "different rule). `rdp-limited-edition` rescans every segment per added point and runs at 10^4 "
        "only. Cells: time (kept points)."
    )
    out()
    out.table(
        ["input", "compress_rdpn", "tsdownsample LTTB", "tsdownsample MinMaxLTTB", "rdp-limited-edition"],
        rows("count"),
    )

    out("## Decompression")
    out()
    out(
        "The stream of `compress_rdp` above, decoded by `decompress`; pcodec holds the decoded timestamps "
        "and values losslessly (both decoded in the timing); zfpy holds the kept values only, at our "
        "largest quantisation error. Bytes per point and millions of points per second (spread and "
        "samples of the time); ratio: pcodec's time over ours."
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
        rows("decode"),
    )

    if len(sizes) >= 2 and sizes[-1] == 10 * sizes[-2]:
        small, large = sizes[-2], sizes[-1]
        out(f"## Growth from {label(small)} to {label(large)} points")
        out()
        out("Both sizes ran in the same race; growth is the ratio of their medians.")
        out()
        out.table(["function", "input", "n_out", f"{label(small)} ms", f"{label(large)} ms", "growth"], rows("growth"))

    if tables["memory"]:
        out("## Peak extra memory per call")
        out()
        out(
            "Each call runs in a fresh process that loads the input arrays, trims the C heap and resets "
            "the kernel's resident high-water mark (`/proc/self/clear_refs`); the figure is the high-water "
            "mark after the call minus the resident size just before it. It counts every page the call "
            "touches, the C++ heap included, and not pages reserved but never touched. One call each: "
            "the count of touched pages does not depend on load."
        )
        out()
        out.table(["input", "function", "MiB", "bytes per input point"], rows("memory"))

    out("## Targets")
    out()
    out(
        "Worst case with its `[spread, rounds]`; a case counts as within its spread of the target when "
        "the target lies within half the spread of its ratio."
    )
    out()
    limits = {"compress_rdp": 48, "compress_rdpn": 64, "compress_vw": 96}
    mem = [(f"{k} {fn}", Ratio(v / limits[fn], 0.0, 0)) for k, fn, v in summary["memory"]]
    grow_label = f"growth {label(sizes[-2])} → {label(sizes[-1])} ≤ 12×" if len(sizes) >= 2 else "growth"
    out.table(
        ["target", "result"],
        [
            ["compress_rdp ≥ 3× fastest peer RDP at 10^6", verdict(summary["rdp"], 3, True)],
            ["(same, against the peers that kept exactly our points)", verdict(summary["rdp_same"], 3, True)],
            ["compress_vw ≥ 3× simplification VW at 10^6", verdict(summary["vw"], 3, True)],
            ["compress_rdpn ≤ 2× one compress_rdp (10^6, 10^7)", verdict(summary["rdpn_one"], 2, False)],
            ["compress_rdpn ≥ 20× the straightforward search (10^6, 10^7)", verdict(summary["rdpn_search"], 20, True)],
            ["decompress ≥ pcodec points/s (10^6, 10^7)", verdict(summary["decode"], 1, True)],
            [grow_label, verdict(summary["growth"], 12, False)],
            ["peak memory ≤ 48 / 64 / 96 B per point (fraction of limit)", verdict(mem, 1, False)],
        ],
    )
    if args.write:
        (HERE / "RESULTS.md").write_text("\n".join(out.lines) + "\n")


if __name__ == "__main__":
    main()
