"""Compress two weeks of a room-temperature sensor with all three methods.

Run by `make demo`. It prints one table row per method, checks every stream
against its own statistics and draws three pictures under docs/:

- reconstruction.png: the original series against the default codec's
  reconstruction at the bound of 0.3, inside the band of +/- the reported
  maximum error;
- methods.png: the same for each of the module's three methods at one
  budget of points;
- ratio_vs_error.png: compression ratio against maximum error while the
  tolerance (RDP) or the kept-point budget (VW, RDP-N) sweeps.

A stream that disagrees with its statistics ends the demo with exit status 1:
the reported maximum error is a promise that the pictures and users rely on.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

import _taverlin
import taverlin

if TYPE_CHECKING:
    from _taverlin import CompressionStats

Int64Array = npt.NDArray[np.int64]
Float64Array = npt.NDArray[np.float64]

SECOND = 1_000_000_000
MINUTE = 60 * SECOND
HOUR = 60 * MINUTE
DAY = 24 * HOUR
SAMPLE_PERIOD = 10 * SECOND
START = "2024-03-04T00:00:00"  # a Monday, UTC
DOCS = Path(__file__).resolve().parent.parent / "docs"
# What the demo draws under DOCS: the default codec at BOUND, the module's
# methods on one budget, the sweep of each knob.
PICTURES = ("reconstruction.png", "methods.png", "ratio_vs_error.png")

# The demo's operating point: RDP with a tolerance, the two budgeted methods
# with the number of points that RDP kept, so that all three spend the same
# number of points.
RDP_EPSILON = 0.01
# The package's way: ask for the error and let the search find the
# parameter: three tenths of a degree.
BOUND = 0.3
# The window of the close-up: a Friday with the heating coming on, a door
# left open at noon and the heating going off in the evening.
ZOOM = ("2024-03-08T05:00", "2024-03-08T20:00")


class DemoFailure(Exception):
    """A stream disagrees with its own statistics."""


def sensor_series(seed: int = 7) -> tuple[Int64Array, Float64Array]:
    """Two weeks of a room-temperature sensor, sampled every 10 seconds.

    Heating that follows an office timetable with a 25-minute lag, the
    outdoor daily cycle, a slow seasonal trend, a door left open for eight
    minutes, a recalibration step, sensor noise at the sensor's 1/16 degree
    resolution, clock jitter and two outages without data: 106,740 points.
    """
    rng = np.random.default_rng(seed)
    n = 14 * DAY // SAMPLE_PERIOD
    elapsed = np.arange(n, dtype=np.int64) * SAMPLE_PERIOD
    elapsed[1:] += rng.integers(-200, 201, n - 1) * 1_000_000  # +/- 200 ms of clock jitter
    day = elapsed // DAY
    hour = (elapsed % DAY) / HOUR

    occupied = (day % 7 < 5) & (hour >= 6.5) & (hour < 18.0)
    setpoint = np.where(occupied, 21.5, 19.0)
    room = np.empty(n)
    gain = 1.0 - np.exp(-SAMPLE_PERIOD / (25 * MINUTE))
    temperature = 19.0
    for i in range(n):
        temperature += gain * (setpoint[i] - temperature)
        room[i] = temperature

    values = room + 0.06 * (elapsed / DAY) + 0.8 * np.sin(2 * np.pi * (hour - 9.0) / 24.0)

    door_open = 4 * DAY + 12 * HOUR + 10 * MINUTE
    door_shut = door_open + 8 * MINUTE
    drop = np.zeros(n)
    open_now = (elapsed >= door_open) & (elapsed < door_shut)
    drop[open_now] = -3.0 * (1.0 - np.exp(-(elapsed[open_now] - door_open) / (3 * MINUTE)))
    deepest = -3.0 * (1.0 - np.exp(-(door_shut - door_open) / (3 * MINUTE)))
    shut = elapsed >= door_shut
    drop[shut] = deepest * np.exp(-(elapsed[shut] - door_shut) / (15 * MINUTE))
    values += drop

    values += np.where(elapsed >= 8 * DAY + 10 * HOUR, -0.4, 0.0)
    values += rng.normal(0.0, 0.03, n)
    values = np.round(values * 16.0) / 16.0

    outage = ((elapsed >= 2 * DAY + 13 * HOUR) & (elapsed < 2 * DAY + 19 * HOUR)) | (
        (elapsed >= 9 * DAY + 22 * HOUR) & (elapsed < 11 * DAY + 7 * HOUR + 30 * MINUTE)
    )
    start = np.datetime64(START, "ns").astype(np.int64)
    return start + elapsed[~outage], values[~outage]


def reconstruct(kept_ts: Int64Array, kept_vs: Float64Array, ts: Int64Array) -> Float64Array:
    """The decoded series joined by straight lines, evaluated at every `ts`.

    The arithmetic of `_taverlin.interpolate`, vectorised: both time
    differences are taken in integers and each rounded once to a double
    before the division, so the result is identical bit for bit.
    """
    if len(kept_ts) == 1:
        return np.full(len(ts), kept_vs[0])
    left = np.clip(np.searchsorted(kept_ts, ts, side="right") - 1, 0, len(kept_ts) - 2)
    t_left = kept_ts[left]
    t_right = kept_ts[left + 1]
    frac = (ts - t_left).astype(np.float64) / (t_right - t_left).astype(np.float64)
    line = frac * (kept_vs[left + 1] - kept_vs[left]) + kept_vs[left]
    line = np.where(ts <= kept_ts[0], kept_vs[0], line)
    return np.where(ts >= kept_ts[-1], kept_vs[-1], line)


@dataclass
class Result:
    method: str
    parameters: str
    stream: bytes
    stats: CompressionStats | taverlin.Stats
    seconds: float
    kept_ts: Int64Array
    kept_vs: Float64Array


def check(result: Result, ts: Int64Array, vs: Float64Array, *, thorough: bool) -> None:
    """Decode the stream and hold it to its statistics; raise DemoFailure if it breaks one.

    `thorough` adds a second recomputation through `_taverlin.interpolate`,
    one call per input point.
    """
    stats = result.stats
    name = f"{result.method} ({result.parameters})"
    kept_ts, kept_vs = result.kept_ts, result.kept_vs
    if len(kept_ts) != stats["n_kept"] or len(result.stream) != stats["bytes_compressed"]:
        raise DemoFailure(
            f"{name}: decoded {len(kept_ts)} points from {len(result.stream)} bytes, "
            f"statistics say {stats['n_kept']} points in {stats['bytes_compressed']} bytes"
        )
    if stats["n_input"] != len(ts) or not np.isin(kept_ts, ts).all() or kept_ts[0] != ts[0] or kept_ts[-1] != ts[-1]:
        raise DemoFailure(f"{name}: the decoded timestamps are not a subset of the input with both ends")
    recomputed = float(np.max(np.abs(vs - reconstruct(kept_ts, kept_vs, ts))))
    reported = stats["max_error"]
    if recomputed.hex() != reported.hex():
        raise DemoFailure(
            f"{name}: max_error {reported!r} ({reported.hex()}) but the decoded stream is "
            f"{recomputed!r} ({recomputed.hex()}) away from the input"
        )
    if thorough:
        through_module = max(abs(v - _taverlin.interpolate(kept_ts, kept_vs, int(t))) for t, v in zip(ts, vs))
        if through_module.hex() != reported.hex():
            raise DemoFailure(f"{name}: max_error {reported!r} but _taverlin.interpolate gives {through_module!r}")


def run(
    method: str,
    parameters: str,
    compress: Callable[[], tuple[bytes, CompressionStats]] | Callable[[], tuple[bytes, taverlin.Stats]],
    repeats: int,
) -> Result:
    """Compress `repeats` times (the fastest run is the time) and decode once."""
    seconds = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        stream, stats = compress()
        seconds = min(seconds, time.perf_counter() - started)
    # The package's reader takes both codecs.
    kept_ts, kept_vs = taverlin.decompress(stream)
    return Result(method, parameters, stream, stats, seconds, kept_ts, kept_vs)


def compress_all(ts: Int64Array, vs: Float64Array, repeats: int = 3) -> list[Result]:
    rdp = run("RDP", f"epsilon={RDP_EPSILON}", lambda: _taverlin.compress_rdp_stats(ts, vs, RDP_EPSILON), repeats)
    budget = rdp.stats["n_kept"]
    vw = run("VW", f"n_out={budget}", lambda: _taverlin.compress_vw_stats(ts, vs, budget), repeats)
    rdpn = run(
        "RDP-N", f"n_out={budget}, epsilon=0", lambda: _taverlin.compress_rdpn_stats(ts, vs, budget, 0.0), repeats
    )
    return [rdp, vw, rdpn]


def search(ts: Int64Array, vs: Float64Array, codec: taverlin.Codec, repeats: int = 3) -> Result:
    """The bound search over all methods (method "auto"), labelled with what it found."""
    result = run(codec, f"max_error={BOUND}", lambda: taverlin.compress(ts, vs, max_error=BOUND, codec=codec), repeats)
    stats = taverlin.compress(ts, vs, max_error=BOUND, codec=codec)[1]
    if "step" in stats:
        found = f"step {stats['step']:.3g}"
    else:
        found = f"n_out={stats['n_out']}" if "n_out" in stats else f"epsilon={stats['epsilon']:.3g}"
    result.parameters = f"max_error={BOUND} -> {stats['method'].upper()} {found}"
    return result


def table(ts: Int64Array, vs: Float64Array, *, repeats: int = 3) -> list[Result]:
    """The rows of the demo's table: the three methods on one budget, then the search in both codecs."""
    results = compress_all(ts, vs, repeats)
    return [*results, search(ts, vs, "tvln", repeats), search(ts, vs, "dense", repeats)]


def table_lines(results: Sequence[Result]) -> list[str]:
    header = ("method", "parameters", "points in", "kept", "bytes", "ratio", "max error", "bits", "time")
    rows = [header]
    for r in results:
        s = r.stats
        rows.append(
            (
                r.method,
                r.parameters,
                f"{s['n_input']:,}",
                f"{s['n_kept']:,}",
                f"{s['bytes_compressed']:,}",
                f"{s['ratio']:.1f}",
                f"{s['max_error']:.4f}",
                str(s["quant_bits"]),
                f"{r.seconds * 1e3:.1f} ms",
            )
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines: list[str] = []
    for number, row in enumerate(rows):
        cells = [cell.ljust(w) if i < 2 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
        if number == 0:
            lines.append("  ".join("-" * w for w in widths))
    return lines


EPSILONS = [float(e) for e in np.geomspace(1e-4, 0.3, 15)]
BUDGETS = [int(n) for n in np.unique(np.geomspace(20, 50_000, 15).round())]
# The package's dense codec, asked for each bound in turn.
DENSE_BOUNDS = [float(b) for b in np.geomspace(0.02, 2.0, 9)]
KNOBS = {
    "dense": (f"max_error {DENSE_BOUNDS[0]:g}", f"{DENSE_BOUNDS[-1]:g}"),
    "RDP": (f"epsilon {EPSILONS[0]:g}", f"{EPSILONS[-1]:g}"),
    "VW": (f"n_out {BUDGETS[0]}", f"{BUDGETS[-1]:,}"),
    "RDP-N": (f"n_out {BUDGETS[0]}", f"{BUDGETS[-1]:,}"),
}


def sweep(ts: Int64Array, vs: Float64Array) -> dict[str, list[tuple[float, float]]]:
    """(max error, ratio) while each method's one knob turns, every stream checked."""
    curves: dict[str, list[tuple[float, float]]] = {"dense": [], "RDP": [], "VW": [], "RDP-N": []}
    for bound in DENSE_BOUNDS:
        stream, stats = taverlin.compress(ts, vs, max_error=bound)
        kept_ts, kept_vs = taverlin.decompress(stream)
        recomputed = float(np.max(np.abs(vs - reconstruct(kept_ts, kept_vs, ts))))
        if recomputed.hex() != stats["max_error"].hex() or recomputed > bound:
            raise DemoFailure(f"dense at max_error={bound:g}: {stats['max_error']!r}, recomputed {recomputed!r}")
        curves["dense"].append((stats["max_error"], stats["ratio"]))
    for eps in EPSILONS:
        curves["RDP"].append(
            _point(run("RDP", f"epsilon={eps:g}", partial(_taverlin.compress_rdp_stats, ts, vs, eps), 1), ts, vs)
        )
    for n_out in BUDGETS:
        curves["VW"].append(
            _point(run("VW", f"n_out={n_out}", partial(_taverlin.compress_vw_stats, ts, vs, n_out), 1), ts, vs)
        )
        curves["RDP-N"].append(
            _point(
                run("RDP-N", f"n_out={n_out}", partial(_taverlin.compress_rdpn_stats, ts, vs, n_out, 0.0), 1), ts, vs
            )
        )
    return curves


def _point(result: Result, ts: Int64Array, vs: Float64Array) -> tuple[float, float]:
    check(result, ts, vs, thorough=False)
    return result.stats["max_error"], result.stats["ratio"]


COLOURS = {"RDP": "#1f77b4", "VW": "#d62728", "RDP-N": "#2ca02c", "dense": "#9467bd"}


def plot_reconstruction(
    ts: Int64Array, vs: Float64Array, results: Sequence[Result], path: Path, *, overview: bool = True
) -> None:
    """The close-up of each result under the whole series (with `overview`)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    lo, hi = (np.datetime64(z, "ns").astype(np.int64) for z in ZOOM)
    window = (ts >= lo) & (ts <= hi)
    when = ts.astype("datetime64[ns]")

    heights = [1.0] * overview + [1.25] * len(results)
    fig = plt.figure(figsize=(11, 0.5 + 2.6 * sum(heights)), layout="constrained")
    grid = fig.add_gridspec(len(heights), 1, height_ratios=heights)
    if overview:
        whole = fig.add_subplot(grid[0])
        whole.plot(when, vs, color="0.35", lw=0.4)
        whole.axvspan(when[window][0], when[window][-1], color="#ffbf00", alpha=0.3, lw=0)
        whole.set_title(
            f"Room temperature, {len(ts):,} points every 10 s for two weeks, with two outages "
            "(shaded: the close-up below)",
            loc="left",
        )
        whole.set_ylabel("°C")
        whole.xaxis.set_major_formatter(mdates.DateFormatter("%a %d %b"))
    else:
        day, since = ZOOM[0].split("T")
        fig.suptitle(
            f"Room temperature on {day}, {since} to {ZOOM[1].split('T')[1]} UTC, of {len(ts):,} points in two weeks",
            x=0.045,
            ha="left",
        )

    first = None
    for row, r in enumerate(results, start=int(overview)):
        ax = fig.add_subplot(grid[row], sharex=first, sharey=first)
        first = first or ax
        s = r.stats
        colour = COLOURS[r.method]
        line = reconstruct(r.kept_ts, r.kept_vs, ts[window])
        err = s["max_error"]
        ax.fill_between(
            when[window],
            line - err,
            line + err,
            color=colour,
            alpha=0.15,
            lw=0,
            label=f"reconstruction ± max error ({err:.3g} °C)",
        )
        ax.plot(when[window], vs[window], color="0.35", lw=0.6, label="original")
        shown = (r.kept_ts >= lo) & (r.kept_ts <= hi)
        ax.plot(when[window], line, color=colour, lw=1.4, label="reconstruction")
        ax.plot(
            r.kept_ts[shown].astype("datetime64[ns]"),
            r.kept_vs[shown],
            "o",
            color=colour,
            ms=3.5,
            label=f"kept points ({int(shown.sum())} in view)",
        )
        # The searches are asked for a bound with method "auto"; their
        # parameters say what the search found.
        asked = ', method "auto"' if r.method in ("dense", "tvln") else ""
        ax.set_title(
            f"{r.method}{asked} ({r.parameters}): {s['n_kept']:,} of {s['n_input']:,} points, "
            f"{s['bytes_compressed']:,} bytes (ratio {s['ratio']:.0f}), {s['quant_bits']}-bit values",
            loc="left",
        )
        ax.set_ylabel("°C")
        ax.legend(loc="lower right", fontsize="small", ncol=2, frameon=False)
        ax.xaxis.set_major_formatter(mdates.DateFormatter("%a %H:%M"))
        ax.tick_params(labelbottom=row == len(heights) - 1)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_sweep(
    curves: dict[str, list[tuple[float, float]]],
    knobs: dict[str, tuple[str, str]],
    results: Sequence[Result],
    n_input: int,
    path: Path,
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8.5, 5.5), layout="constrained")
    for method, points in curves.items():
        # Joined in the order the knob turns: the error need not fall
        # monotonically as the budget grows, and the line should show it.
        errors = [p[0] for p in points]
        ratios = [p[1] for p in points]
        first, last = knobs[method]
        ax.plot(errors, ratios, "o-", color=COLOURS[method], ms=4, label=f"{method}, {first} to {last}")
    for r in results:
        colour = COLOURS.get(r.method, "0.6")
        ax.plot(r.stats["max_error"], r.stats["ratio"], "*", color=colour, ms=16, mec="black", mew=0.6)
    ax.plot([], [], "*", color="0.6", ms=12, mec="black", mew=0.6, label="the demo's table (same point budget)")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("maximum error over all input points (°C)")
    ax.set_ylabel("compression ratio (16 bytes per point / stream bytes)")
    ax.set_title(f"Room-temperature series, {n_input:,} points: ratio against the error it costs", loc="left")
    ax.grid(True, which="both", color="0.9")
    ax.legend(frameon=False, loc="upper left")
    ax.text(
        0.99,
        0.02,
        "tighter settings (smaller epsilon or bound, larger n_out) lie to the lower left",
        transform=ax.transAxes,
        ha="right",
        va="bottom",
        fontsize="small",
        color="0.4",
    )
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--docs", type=Path, default=DOCS, help="where the pictures go (default: %(default)s)")
    parser.add_argument("--no-pictures", action="store_true", help="print the table only")
    args = parser.parse_args(argv)

    ts, vs = sensor_series()
    print(
        f"taverlin {_taverlin.version()}: {len(ts):,} points, {16 * len(ts):,} bytes raw "
        f"(8 for the timestamp, 8 for the value)\n"
    )
    rows = table(ts, vs)
    results, searched = rows[:3], rows[3:]
    try:
        for r in rows:
            check(r, ts, vs, thorough=True)
        for r in searched:
            if r.stats["max_error"] > BOUND:
                raise DemoFailure(f"the {r.method} search broke its bound: {r.stats['max_error']!r} > {BOUND}")
    except DemoFailure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    print("\n".join(table_lines(rows)))
    print(
        f"\nChecked: every stream decodes to input points, both ends included, and its max_error equals,\n"
        f"bit for bit, the largest |value - reconstruction| over all {len(ts):,} input timestamps."
    )
    if args.no_pictures:
        return 0
    try:
        curves = sweep(ts, vs)
    except DemoFailure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    args.docs.mkdir(parents=True, exist_ok=True)
    # The first picture is what a caller gets without choosing: the default
    # codec, asked for the bound.
    default = next(r for r in searched if r.method == "dense")
    pictures = [args.docs / name for name in PICTURES]
    plot_reconstruction(ts, vs, [default], pictures[0])
    plot_reconstruction(ts, vs, results, pictures[1], overview=False)
    plot_sweep(curves, KNOBS, results, len(ts), pictures[2])
    print("Pictures: " + ", ".join(str(picture) for picture in pictures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
