"""Compress many series in parallel with Dask; the streams land in Parquet.

Each task is one small function that loads a series and calls the module. The
module holds the interpreter lock for the whole of a call, so threads in one
process take turns; worker processes are what spread the work over cores.

    python examples/parallel.py                     # 2 worker processes
    python examples/parallel.py --compare           # and the speed-up figures

The result is a Parquet file with one row per series: its id, the stream
(binary) and the statistics that came with it. `_taverlin.decompress` turns
any row's stream back into the series.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.parquet as pq
from dask.distributed import Client, LocalCluster, wait

import _taverlin

SECOND = 1_000_000_000
START = np.datetime64("2024-03-04T00:00:00", "ns").astype(np.int64)

Row = dict[str, Any]


def load_series(series_id: int, n_points: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Stand-in for reading one series from storage: a sensor-like series
    (daily cycle, drift, noise) at one point per 10 seconds, made from its id."""
    rng = np.random.default_rng(series_id)
    ts = START + np.arange(n_points, dtype=np.int64) * (10 * SECOND)
    hours = np.arange(n_points) / 360.0
    values = (
        20.0
        + 2.0 * np.sin(2 * np.pi * (hours - 9.0) / 24.0)
        + np.cumsum(rng.normal(0.0, 0.01, n_points))
        + rng.normal(0.0, 0.05, n_points)
    )
    return ts, values


def compress_one(series_id: int, n_points: int, n_out: int) -> Row:
    """One task: load a series, compress it, return its Parquet row."""
    ts, values = load_series(series_id, n_points)
    stream, stats = _taverlin.compress_vw_stats(ts, values, n_out)
    return {
        "series_id": series_id,
        "stream": stream,
        "n_input": stats["n_input"],
        "n_kept": stats["n_kept"],
        "ratio": stats["ratio"],
        "max_error": stats["max_error"],
    }


SCHEMA = pa.schema(
    [
        ("series_id", pa.int64()),
        ("stream", pa.binary()),
        ("n_input", pa.int64()),
        ("n_kept", pa.int64()),
        ("ratio", pa.float64()),
        ("max_error", pa.float64()),
    ]
)


def write_parquet(rows: Sequence[Row], path: Path) -> pa.Table:
    table = pa.Table.from_pylist(list(rows), schema=SCHEMA)
    pq.write_table(table, path)
    return table


def compress_to_parquet(
    client: Client, series_ids: Iterable[int], path: Path, *, n_points: int, n_out: int, timeout: float | None = None
) -> pa.Table:
    """Compress every series on the cluster and write one Parquet file, rows in id order.

    The streams are small, so they come back to this process and one writer
    makes the file; a task per series keeps the scheduling simple. `timeout`
    bounds the wait in seconds (a worker that cannot run a task is restarted
    again and again rather than failing it).
    """
    # Not pure: a series in storage may have changed since the last call, so
    # an id seen before must be compressed again, not answered from the cache.
    futures = client.map(compress_one, list(series_ids), n_points=n_points, n_out=n_out, pure=False)
    wait(futures, timeout=timeout)
    return write_parquet(client.gather(futures), path)


def compress_in_process(series_ids: Iterable[int], path: Path, *, n_points: int, n_out: int) -> pa.Table:
    """The same without Dask: the baseline of the speed-up."""
    return write_parquet([compress_one(i, n_points, n_out) for i in series_ids], path)


def best_of(repeats: int, run: Callable[[], object]) -> float:
    """The fastest of `repeats` runs, in seconds: other load on the machine only ever adds time."""
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best


def time_cluster(
    n_workers: int,
    threads_per_worker: int,
    ids: list[int],
    path: Path,
    n_points: int,
    n_out: int,
    repeats: int,
    scratch: str,
) -> float:
    with (
        LocalCluster(
            n_workers=n_workers,
            threads_per_worker=threads_per_worker,
            processes=True,
            dashboard_address=None,
            # No dashboard, but the scheduler still serves HTTP: on a free port, so
            # that a cluster already on the default one is not disturbed.
            scheduler_kwargs={"dashboard_address": ":0"},
            local_directory=scratch,
        ) as cluster,
        Client(cluster) as client,
    ):
        client.run(_taverlin.version)  # every worker has loaded the module before the clock starts
        return best_of(repeats, lambda: compress_to_parquet(client, ids, path, n_points=n_points, n_out=n_out))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Compress many series in parallel with Dask.")
    parser.add_argument("--series", type=int, default=100, help="number of series (default: %(default)s)")
    parser.add_argument("--points", type=int, default=100_000, help="points per series (default: %(default)s)")
    parser.add_argument("--n-out", type=int, default=2_000, help="points kept per series (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default: %(default)s)")
    parser.add_argument("--out", type=Path, default=Path("streams.parquet"), help="Parquet file to write")
    parser.add_argument(
        "--compare",
        action="store_true",
        help="also time one process without Dask, one worker process and two threads in one process",
    )
    args = parser.parse_args(argv)
    ids = list(range(args.series))

    runs = {f"{args.workers} worker processes, 1 thread each": (args.workers, 1)}
    if args.compare:
        runs = {"1 worker process, 1 thread": (1, 1), "1 worker process, 2 threads": (1, 2), **runs}
    repeats = 3 if args.compare else 1
    seconds: dict[str, float] = {}
    if args.compare:
        seconds["this process, no Dask"] = best_of(
            repeats, lambda: compress_in_process(ids, args.out, n_points=args.points, n_out=args.n_out)
        )
    with tempfile.TemporaryDirectory() as scratch:
        for label, (workers, threads) in runs.items():
            seconds[label] = time_cluster(workers, threads, ids, args.out, args.points, args.n_out, repeats, scratch)

    table = pq.read_table(args.out)
    first = table.slice(0, 1).to_pylist()[0]
    ts, _ = _taverlin.decompress(first["stream"])
    total_in = 16 * sum(table.column("n_input").to_pylist())
    total_out = sum(len(s) for s in table.column("stream").to_pylist())
    print(
        f"{args.out}: {table.num_rows} series of {args.points:,} points, {total_in:,} bytes raw -> "
        f"{total_out:,} bytes of streams; largest max_error {max(table.column('max_error').to_pylist()):.4g}"
    )
    print(f"series {first['series_id']} decodes to {len(ts)} points from {ts[0]} ns to {ts[-1]} ns\n")
    baseline = seconds.get("this process, no Dask")
    print(f"{'run (best of ' + str(repeats) + ')':<36} {'seconds':>8} {'speed-up':>9}   ({os.cpu_count()} cores)")
    for label, value in seconds.items():
        speed_up = f"{baseline / value:.2f}x" if baseline else ""
        print(f"{label:<36} {value:8.2f} {speed_up:>9}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
