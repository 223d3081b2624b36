"""Writes the seed corpora of the fuzz targets into a directory, one
subdirectory per target, from small series of the kind the tests use.

    python fuzz/make_seeds.py build/fuzz/seeds

The compression seeds are series in the input layout that fuzz_compress.cpp
reads; the decoder seeds are the streams that the module writes for those
series, plus hand-made streams with the format's rarer forms. The dense
seeds are streams that the package writes, damaged copies of them, and
series in the layout that fuzz_dense.cpp reads when the magic is absent.
Needs the _taverlin module and the taverlin package.
"""

import importlib.machinery
import math
import pathlib
import struct
import sys
import types

import numpy as np

import _taverlin
from taverlin import _dense


def load_stream_helpers():
    """The tests' stream builders: seeds and tests share one writing of the format."""
    path = pathlib.Path(__file__).resolve().parent.parent / "tests" / "streams.py"
    loader = importlib.machinery.SourceFileLoader("streams", str(path))
    module = types.ModuleType(loader.name)
    loader.exec_module(module)
    return module


streams = load_stream_helpers()
varint, header = streams.varint, streams.header

RDP, VW, RDPN = 0, 1, 2
U64 = (1 << 64) - 1

# (name, method, n_out, epsilon, timestamps, values)
SERIES = [
    ("rdp-37-bytes", RDP, 0, 0.5, [0, 1000, 2000], [1.0, 2.0, 3.0]),
    ("rdp-dropped-2.2", RDP, 0, 0.5, [0, 1000, 2000], [1.0, 2.2, 3.0]),
    ("rdp-tie", RDP, 0, 0.5, [0, 1, 2, 3], [0.0, 1.0, 1.0, 0.0]),
    ("rdp-shared-float", RDP, 0, 2.9, [2**62, 2**62 + 1, 2**62 + 2], [0.0, 3.0, 0.0]),
    ("rdp-negative-epsilon", RDP, 0, -1.0, [0, 5, 9, 20], [1.0, -1.0, 4.0, 0.5]),
    ("rdp-nan-epsilon", RDP, 0, math.nan, [0, 5, 9, 20], [1.0, -1.0, 4.0, 0.5]),
    ("rdp-subnormal-span", RDP, 0, 1.0, [0, 1], [0.0, 1e-310]),
    ("rdp-half-max", RDP, 0, 1.0, [0, 1], [-0.5 * sys.float_info.max, 0.5 * sys.float_info.max]),
    ("rdp-one-point", RDP, 0, 1.0, [7], [3.5]),
    ("rdpn-zigzag-2", RDPN, 2, 0.0, [0, 1, 2, 3, 4], [0.0, 1.0, 0.0, 1.0, 0.0]),
    ("rdpn-zigzag-3", RDPN, 3, 0.25, [0, 1, 2, 3, 4], [0.0, 1.0, 0.0, 1.0, 0.0]),
    ("rdpn-seven-5", RDPN, 5, 0.0, [0, 10, 20, 30, 40, 50, 60], [0.0, 2.0, 5.0, 1.0, 8.0, 3.0, 4.0]),
    ("vw-areas", VW, 4, 0.0, [0, 10, 20, 30, 40], [0.0, 5.0, 0.0, 2.0, 0.0]),
    ("vw-collinear", VW, 3, 0.0, [0, 1, 2, 3, 4], [0.0, 1.0, 2.0, 3.0, 4.0]),
    ("vw-zeros", VW, 4, 0.0, list(range(7)), [0.0] * 7),
    ("vw-raised-areas", VW, 3, 0.0, list(range(6)), [3.0, 1.0, 3.0, 3.0, 3.0, 1.0]),
    ("vw-wide-span", VW, 2, 0.0, [-5 * 10**18, 0, 5 * 10**18], [0.0, 1.0, 2.0]),
    ("vw-int64-limits", VW, 2, 0.0, [-(2**63), 0, 2**63 - 1], [1.7e308, 0.0, 1.0]),
    # Findings, kept so that every run replays them.
    ("rdpn-overflowing-distance", RDPN, 2, 0.0, [2**62 + i for i in range(4)], [0.0, 1e300, 0.0, 0.0]),
]


def sensor(n, method, n_out, epsilon):
    """A daily cycle with a step and a little deterministic noise."""
    timestamps = [1_700_000_000_000_000_000 + i * 60_000_000_000 for i in range(n)]
    values = [
        20.0 + 5.0 * math.sin(i / 9.0) + (3.0 if i > n // 2 else 0.0) + ((i * 7919) % 13) / 100.0 for i in range(n)
    ]
    return (f"sensor-{n}-{method}", method, n_out, epsilon, timestamps, values)


SERIES += [sensor(64, RDP, 0, 0.1), sensor(64, VW, 12, 0.0), sensor(64, RDPN, 12, 0.0), sensor(300, RDPN, 40, 0.05)]


def u64(x):
    return struct.pack("<Q", x & U64)


def double_bits(x):
    return struct.pack("<d", x)


def compress_input(method, n_out, epsilon, timestamps, values):
    """The fuzz_compress input: head byte, n_out and epsilon as raw 64-bit
    fields, then per point a kind byte (wrapping timestamp delta, raw value
    bits), the delta and the value."""
    out = bytearray([method, 2]) + u64(n_out) + bytes([1]) + double_bits(epsilon)
    previous = 0
    for t, v in zip(timestamps, values):
        out += bytes([2 | (3 << 2)]) + u64(t - previous) + double_bits(v)
        previous = t
    return bytes(out)


def compress(method, n_out, epsilon, timestamps, values):
    if method == RDP:
        return _taverlin.compress_rdp(timestamps, values, epsilon)
    if method == VW:
        return _taverlin.compress_vw(timestamps, values, n_out)
    return _taverlin.compress_rdpn(timestamps, values, n_out, epsilon)


# Streams no writer produces but every reader must take or refuse exactly.
HAND_MADE_STREAMS = {
    "worked-42-bytes": header(8, 20.0, 25.5, 3) + bytes.fromhex("00fe03b502 05a7029003"),
    "overlong-zero-code": header(8, 0.0, 1.0, 1) + b"\x80\x80\x00" + b"\x00",
    "tenth-byte-7f": header(8, 0.0, 1.0, 1) + b"\x00" + b"\x80" * 9 + b"\x7f",
    "negative-first-timestamp": header(8, 0.0, 1.0, 1) + b"\x00" + varint(-1),
    "nan-range": header(1, 0.0, math.nan, 2) + b"\x00\x02\x01\x01",
    "bits-255": header(255, -2.5, 3.0, 2) + varint(2**32 - 1) + b"\x01" + b"\x05\x01",
    "code-wraps": header(32, 0.0, float(2**32 - 1), 2) + varint(2**32 - 1) + b"\x02" + b"\x00\x01",
    "n_kept-0": header(8, 0.0, 1.0, 0) + b"\x00\x00",
    "huge-n_kept": header(8, 0.0, 1.0, 0xFFFFFFFF) + bytes(8),
}

EDGE_U64 = sorted({v & U64 for k in range(64) for v in ((1 << k) - 1, 1 << k, -(1 << k))} | {0, U64})


def dense_streams():
    """(name, stream) written by the package: the section codes each meets."""
    rng = np.random.default_rng(5)
    second = 10**9
    start = 1_700_000_000 * second
    walk = np.cumsum(rng.integers(-3, 4, 600)) + 1000
    jitter = start + np.arange(300, dtype=np.int64) * 10 * second + rng.integers(-200, 201, 300) * 10**6
    sparse = np.cumsum(rng.random(900) < 0.03) + 7
    gaps = start + np.cumsum(rng.exponential(second, 200).astype(np.int64) + 1)
    cases = [
        ("grid-regular-walk", 3, 600, start + np.arange(600, dtype=np.int64) * second, walk),
        ("vw-jitter", 1, 3000, jitter, walk[:300]),
        ("vw-jitter-skipped", 1, 3000, jitter[np.arange(300) % 3 != 0], walk[:200]),
        ("rdp-exponential-gaps", 0, 900, gaps, rng.integers(0, 2**53, 200)),
        ("rdpn-sparse-codes", 2, 900, start + np.arange(900, dtype=np.int64) * 60 * second, sparse),
        ("int64-extremes", 1, 5, np.array([-(2**63), 0, 2**63 - 1]), [0, 2**53 - 1, 1]),
        ("one-point", 0, 1, np.array([-5]), [3]),
    ]
    for name, method, n_input, timestamps, codes in cases:
        yield (
            name,
            _dense.encode(method, n_input, np.asarray(timestamps, np.int64), np.asarray(codes, np.uint64), -2.5, 0.125),
        )


def dense_series_input(method, base, first, code, flags):
    """A series in fuzz_dense.cpp's layout: method byte, base gap, first
    timestamp, first code, then one flag byte (and its extra bytes) a point."""
    return bytes([method]) + u64(base) + u64(first) + u64(code) + bytes(flags)


def main(directory):
    root = pathlib.Path(directory)
    targets = {name: root / name for name in ("fuzz_compress", "fuzz_decode", "fuzz_varint", "fuzz_dense")}
    for path in targets.values():
        path.mkdir(parents=True, exist_ok=True)

    for name, method, n_out, epsilon, timestamps, values in SERIES:
        (targets["fuzz_compress"] / name).write_bytes(compress_input(method, n_out, epsilon, timestamps, values))
        (targets["fuzz_decode"] / name).write_bytes(compress(method, n_out, epsilon, timestamps, values))
    for name, data in HAND_MADE_STREAMS.items():
        (targets["fuzz_decode"] / name).write_bytes(data)

    (targets["fuzz_varint"] / "edge-values").write_bytes(b"".join(u64(x) for x in EDGE_U64))
    (targets["fuzz_varint"] / "edge-varints").write_bytes(b"".join(varint(x) for x in EDGE_U64))
    (targets["fuzz_varint"] / "overlong-and-tenth-byte").write_bytes(
        b"\x80\x80\x00" + b"\xff" * 9 + b"\x01" + b"\x80" * 9 + b"\x7f" + b"\xff" * 9 + b"\x81"
    )

    for name, data in dense_streams():
        (targets["fuzz_dense"] / name).write_bytes(data)
        (targets["fuzz_dense"] / f"{name}-cut").write_bytes(data[: len(data) * 2 // 3])
        flipped = bytearray(data)
        flipped[-1] ^= 0x10
        (targets["fuzz_dense"] / f"{name}-flipped").write_bytes(bytes(flipped))
    # Findings, kept so that every run replays them: residuals whose mean
    # passes 2^64 once converted to an integer (written again in version 2's
    # layout: the time section gained its layout byte).
    (targets["fuzz_dense"] / "huge-residual-mean").write_bytes(
        bytes.fromhex(
            "54564c44020100000000000004c0000000000000c03f00000000000000800305010d17000008fcfeffffffffffffff0000a801000000000000c0ffffffffffff0f000000000010"
        )
    )
    (targets["fuzz_dense"] / "series-regular").write_bytes(dense_series_input(3, 10**9, 0, 5, [0] * 400))
    (targets["fuzz_dense"] / "series-mixed").write_bytes(
        dense_series_input(1, 10**10, U64 - 2**40, 2**52, [1, 7, 0, 5, 0x34, 2, 0, 0, 0, 9, 8] * 40)
    )


if __name__ == "__main__":
    main(sys.argv[1])
