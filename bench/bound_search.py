"""The cost and the quality of taverlin.compress(max_error=...): the bound search.

Four questions, one table each:

1. Cost: the search against one call of the module with the parameter it
   finds, on 10^6 points, at bounds of 0.5 %, 1 % and 5 % of the value range.
   Processor time, medians of interleaved rounds (search and calls alternate
   in a shuffled order), with the interquartile range; each ratio divides two
   medians of one race. Two calls: the plain one, and the _stats one, which
   also measures max_error and so returns what the search returns.
2. Size: the stream "auto" returns against the best of a plain bisection over
   each method's parameter, made of module calls (n_out for VW and RDP-N, the
   tolerance in log steps for RDP), on 10^5 points.
3. Reconstruction: `taverlin.reconstruct` at 10^6 timestamps against a
   Python loop of `_taverlin.interpolate` calls on the decoded points, the
   same bits checked.
4. Misses: the error is not monotone in the parameter, so the search can
   stop short of the smallest stream. On small series every count is tried
   (VW, RDP-N) or a dense grid of tolerances (RDP, 3,000 steps), and the
   table says how often, and by how much, the search's stream is larger.

    python bench/bound_search.py            # prints markdown
    python bench/bound_search.py --write    # ... and writes bench/SEARCH.md
    python bench/bound_search.py --quick    # smaller sizes, fewer rounds
"""

import argparse
import os
import platform
import random
import statistics
import sys
import time
from functools import partial
from pathlib import Path

import numpy as np

import _taverlin as tv
import taverlin

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench import co2_tiled, noisy_sine_steps, random_walk  # noqa: E402

INPUTS = {"random-walk": random_walk, "noisy-sine-steps": noisy_sine_steps, "co2-weekly": co2_tiled}
FRACTIONS = (0.005, 0.01, 0.05)
METHODS = ("vw", "rdpn", "rdp")


def module_call(method, ts, vs, stats, with_stats=False):
    """The module's call with the parameter found; `with_stats`: its _stats
    form, which also measures max_error, as the search reports it."""
    if method == "vw":
        call = tv.compress_vw_stats if with_stats else tv.compress_vw
        return lambda: call(ts, vs, stats["n_out"])
    if method == "rdpn":
        call = tv.compress_rdpn_stats if with_stats else tv.compress_rdpn
        return lambda: call(ts, vs, stats["n_out"], 0.0)
    call = tv.compress_rdp_stats if with_stats else tv.compress_rdp
    return lambda: call(ts, vs, stats["epsilon"])


def race(contenders, rounds):
    """Processor time of each contender over interleaved, shuffled rounds."""
    samples = {name: [] for name in contenders}
    order = list(contenders)
    rng = random.Random(1)
    for _ in range(rounds):
        rng.shuffle(order)
        for name in order:
            start = time.process_time()
            contenders[name]()
            samples[name].append(time.process_time() - start)
    return samples


def spread(values):
    if len(values) < 4:
        return float("nan")
    q1, _, q3 = statistics.quantiles(values, n=4)
    return (q3 - q1) / statistics.median(values)


def cost_table(n, rounds):
    lines = [
        f"### Search cost against one call, {n:,} points",
        "",
        "| input | bound | method | kept | search ms (IQR) | one call ms (IQR) | ratio "
        "| one _stats call ms (IQR) | ratio |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    worst = 0.0
    worst_stats = 0.0
    for name, make in INPUTS.items():
        ts, vs = make(n)
        span = float(np.ptp(vs))
        for fraction in FRACTIONS:
            bound = fraction * span
            for method in METHODS:
                stream, stats = taverlin.compress(ts, vs, max_error=bound, method=method, codec="tvln")
                call = module_call(method, ts, vs, stats)
                assert call() == stream
                search_call = partial(taverlin.compress, ts, vs, max_error=bound, method=method, codec="tvln")
                contenders = {"search": search_call, "call": call, "stats": module_call(method, ts, vs, stats, True)}
                samples = race(contenders, rounds)
                search, one, measured = (statistics.median(samples[key]) for key in ("search", "call", "stats"))
                worst = max(worst, search / one)
                worst_stats = max(worst_stats, search / measured)
                lines.append(
                    f"| {name} | {fraction:.1%} | {method} | {stats['n_kept']:,} "
                    f"| {search * 1e3:,.1f} ({spread(samples['search']):.0%}) "
                    f"| {one * 1e3:,.1f} ({spread(samples['call']):.0%}) | {search / one:.2f}× "
                    f"| {measured * 1e3:,.1f} ({spread(samples['stats']):.0%}) | {search / measured:.2f}× |"
                )
    lines += [
        "",
        f"Largest ratio: {worst:.2f}× against the plain call, {worst_stats:.2f}× against the _stats call, "
        f"which returns what the search returns (the stream and the measured max_error) "
        f"({rounds} rounds per race).",
    ]
    return lines


def max_error(method, ts, vs, parameter):
    if method == "vw":
        return tv.compress_vw_stats(ts, vs, parameter)
    if method == "rdpn":
        return tv.compress_rdpn_stats(ts, vs, parameter, 0.0)
    return tv.compress_rdp_stats(ts, vs, parameter)


def plain_bisection(method, ts, vs, bound):
    """The smallest stream a user finds by bisecting the parameter with module
    calls, assuming the error falls as the parameter allows more detail."""
    best = None

    def meets(parameter):
        nonlocal best
        stream, stats = max_error(method, ts, vs, parameter)
        if stats["max_error"] <= bound:
            if best is None or len(stream) < len(best):
                best = stream
            return True
        return False

    if method in ("vw", "rdpn"):
        lo, hi = 1, len(ts)  # lo fails (or is below the range), hi is tried last
        if not meets(hi):
            return None
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if meets(mid):
                hi = mid
            else:
                lo = mid
        return best
    span = float(np.ptp(vs)) or 1.0
    lo, hi = span * 1e-12, span  # a tolerance this small keeps every point on a 32-bit grid
    if not meets(lo):
        return None
    if meets(hi):
        return best
    for _ in range(50):
        mid = (lo * hi) ** 0.5
        if meets(mid):
            lo = mid
        else:
            hi = mid
    return best


def size_table(n):
    lines = [
        f'### Size of "auto" against plain bisection, {n:,} points',
        "",
        "| input | bound | auto bytes (method) | best plain bisection bytes (method) | auto / best |",
        "|---|---|---:|---:|---:|",
    ]
    worst = 0.0
    for name, make in INPUTS.items():
        ts, vs = make(n)
        span = float(np.ptp(vs))
        for fraction in FRACTIONS:
            bound = fraction * span
            stream, stats = taverlin.compress(ts, vs, max_error=bound, codec="tvln")
            plain = {m: plain_bisection(m, ts, vs, bound) for m in METHODS}
            method, best = min(((m, s) for m, s in plain.items() if s is not None), key=lambda p: len(p[1]))
            worst = max(worst, len(stream) / len(best))
            lines.append(
                f"| {name} | {fraction:.1%} | {len(stream):,} ({stats['method']}) | {len(best):,} ({method}) "
                f"| {len(stream) / len(best):.4f} |"
            )
    lines += ["", f"Largest ratio: {worst:.4f}."]
    return lines


def interpolate_each(kept_ts, kept_vs, timestamps):
    return [tv.interpolate(kept_ts, kept_vs, t) for t in timestamps]


def reconstruct_table(n, rounds):
    """reconstruct at n timestamps against a loop of interpolate calls, on
    the stream RDP-N keeps a hundredth of the points in, at timestamps drawn
    across the series and taken in time order or shuffled."""
    lines = [
        f"### `reconstruct` against a loop of `interpolate`, {n:,} timestamps",
        "",
        "| input | kept | timestamps | reconstruct ms (IQR) | loop ms (IQR) | ratio |",
        "|---|---:|---|---:|---:|---:|",
    ]
    worst = float("inf")
    for name, make in INPUTS.items():
        ts, vs = make(n)
        stream = tv.compress_rdpn(ts, vs, n // 100, 0.0)
        kept_ts, kept_vs = tv.decompress(stream)
        rng = np.random.default_rng(3)
        drawn = np.sort(rng.integers(int(ts[0]), int(ts[-1]), n))
        for order, at in (("in order", drawn), ("shuffled", rng.permutation(drawn))):
            loop = partial(interpolate_each, kept_ts, kept_vs, at.tolist())
            expected = np.array(loop())
            assert np.array_equal(taverlin.reconstruct(stream, at).view(np.uint64), expected.view(np.uint64))
            samples = race(
                {
                    "reconstruct": partial(taverlin.reconstruct, stream, at),
                    "loop": loop,
                },
                rounds,
            )
            ms = {k: statistics.median(v) * 1e3 for k, v in samples.items()}
            ratio = ms["loop"] / ms["reconstruct"]
            worst = min(worst, ratio)
            ours = f"{ms['reconstruct']:,.1f} ({spread(samples['reconstruct']):.0%})"
            theirs = f"{ms['loop']:,.0f} ({spread(samples['loop']):.0%})"
            lines.append(f"| {name} | {len(kept_ts):,} | {order} | {ours} | {theirs} | {ratio:,.0f}× |")
    lines += ["", f"Smallest ratio: {worst:,.0f}× ({rounds} rounds per race)."]
    return lines


def exhaustive_best(method, ts, vs, bound):
    sizes = []
    if method in ("vw", "rdpn"):
        parameters = range(2, len(ts) + 1)
    else:
        span = float(np.ptp(vs)) or 1.0
        parameters = np.geomspace(span * 1e-9, span, 3_000)
    for parameter in parameters:
        stream, stats = max_error(method, ts, vs, parameter)
        if stats["max_error"] <= bound:
            sizes.append(len(stream))
    return min(sizes) if sizes else None


def miss_table(n, seeds):
    lines = [
        f"### The search against an exhaustive scan, {n} points, {seeds} series per input",
        "",
        "| method | cases | search larger | by at most | by on average when larger | search smaller |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for method in METHODS:
        cases = larger = smaller = 0
        excess = []
        for make in (random_walk, noisy_sine_steps, co2_tiled):
            for seed in range(seeds):
                ts, vs = make(n + seed * 7)
                rng = np.random.default_rng(seed)
                vs = vs + rng.normal(0.0, 0.1 * float(np.std(vs)), len(vs)) * (seed % 2)
                for fraction in FRACTIONS:
                    bound = fraction * float(np.ptp(vs))
                    best = exhaustive_best(method, ts, vs, bound)
                    if best is None:
                        continue
                    found = len(taverlin.compress(ts, vs, max_error=bound, method=method, codec="tvln")[0])
                    cases += 1
                    if found > best:
                        larger += 1
                        excess.append(found / best - 1)
                    elif found < best:
                        smaller += 1
        mean = f"{statistics.mean(excess):.1%}" if excess else "–"
        top = f"{max(excess):.1%}" if excess else "–"
        lines.append(f"| {method} | {cases} | {larger} ({larger / cases:.0%}) | {top} | {mean} | {smaller} |")
    lines += [
        "",
        "RDP's scan is a grid of tolerances, not every tolerance, so the search can also beat it (last column).",
    ]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller sizes and fewer rounds: a smoke run")
    parser.add_argument("--write", action="store_true", help="write bench/SEARCH.md")
    args = parser.parse_args()
    started = time.perf_counter()
    load = os.getloadavg()[0]
    lines = [
        "# The bound search",
        "",
        f"`bench/bound_search.py{' --quick' if args.quick else ''}` on {platform.processor() or platform.machine()}, "
        f"Python {platform.python_version()}, taverlin {taverlin.__version__}; load average {load:.1f} at the start.",
        "",
    ]
    lines += cost_table(10_000 if args.quick else 1_000_000, 3 if args.quick else 7)
    lines.append("")
    lines += size_table(10_000 if args.quick else 100_000)
    lines.append("")
    lines += reconstruct_table(10_000 if args.quick else 1_000_000, 3 if args.quick else 5)
    lines.append("")
    lines += miss_table(60 if args.quick else 300, 2 if args.quick else 6)
    lines += ["", f"Run time {time.perf_counter() - started:.0f} s; load average {os.getloadavg()[0]:.1f} at the end."]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.write:
        (HERE / "SEARCH.md").write_text(text)


if __name__ == "__main__":
    main()
