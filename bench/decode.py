"""Decoding alone: `decompress` against pcodec's lossless decode of the same
two arrays, on streams of 10^5 kept points of the benchmark's three series.

Two streams per series: `compress_rdp` at the tolerance the benchmark's RDP
race settles on (grids of 16-18 bits, the race's own streams) and
`compress_rdpn` to the same count (its grid follows its deviation, a few
bits). Processor-time medians of interleaved rounds (bound_search.py's race),
each sample the mean of ten calls;
the ratio is pcodec's median over ours. The full benchmark (bench.py) times
the first kind among every other race; this script is the quick check of a
decoder change.

    python bench/decode.py [--rounds 41]
"""

import argparse
import statistics
import sys
from pathlib import Path

import _taverlin as tv

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bound_search import race

from bench import INPUTS, rdp_search

POINTS = 1_000_000
KEPT = 100_000
CALLS = 10


def median_us(samples):
    return statistics.median(samples) / CALLS * 1e6


def batched(call, calls=CALLS):
    """`calls` calls as one contender: a single decode is too short to time alone."""

    def batch():
        for _ in range(calls):
            call()

    return batch


def main():
    from pcodec import ChunkConfig, standalone

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=41)
    args = parser.parse_args()
    print("| input | stream | points | bits | ours µs | pcodec µs | ratio |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for name, make in INPUTS.items():
        ts, vs = make(POINTS)
        epsilon = rdp_search(ts, vs, KEPT)[0]
        streams = {
            "compress_rdp": tv.compress_rdp(ts, vs, epsilon),
            "compress_rdpn": tv.compress_rdpn(ts, vs, KEPT, 0.0),
        }
        for kind, stream in streams.items():
            kept_ts, kept_vs = tv.decompress(stream)
            packed_ts = standalone.simple_compress(kept_ts, ChunkConfig())
            packed_vs = standalone.simple_compress(kept_vs, ChunkConfig())
            samples = race(
                {
                    "ours": batched(lambda stream=stream: tv.decompress(stream)),
                    "pcodec": batched(
                        lambda a=packed_ts, b=packed_vs: (
                            standalone.simple_decompress(a),
                            standalone.simple_decompress(b),
                        )
                    ),
                },
                args.rounds,
            )
            ours, theirs = median_us(samples["ours"]), median_us(samples["pcodec"])
            print(
                f"| {name} | {kind} | {len(kept_ts):,} | {stream[6]} | {ours:,.0f} | {theirs:,.0f} "
                f"| {theirs / ours:.2f}× |",
                flush=True,
            )


if __name__ == "__main__":
    main()
