"""The stream format as the tests write and read it: builders for varints,
headers and whole streams, and a second, plain reading of the format that
the decoder is held to. Kept apart from reference.py, which models the
compression that leads up to a stream."""

import struct

import numpy as np

CORRUPT = "taverlin: corrupt stream"
I64_MIN, I64_MAX, U64_MAX = -(2**63), 2**63 - 1, 2**64 - 1


def varint(x):
    """Shortest unsigned LEB128 form of a 64-bit integer."""
    x &= (1 << 64) - 1
    out = bytearray()
    while x >= 0x80:
        out.append((x & 0x7F) | 0x80)
        x >>= 7
    out.append(x)
    return bytes(out)


def zigzag(d):
    return ((d << 1) ^ (d >> 63)) & ((1 << 64) - 1)


def header(quant_bits, value_min, value_range, n_kept, *, method=0, version=1, n_input=None, reserved=0, magic=b"TVLN"):
    n_input = n_kept if n_input is None else n_input
    return (
        magic
        + bytes([version, method, quant_bits, reserved])
        + struct.pack("<ddII", value_min, value_range, n_kept, n_input)
    )


def stream(codes, timestamps, *, quant_bits=8, value_min=0.0, value_range=1.0, **fields):
    """A stream with the given codes and timestamps, delta-coded as the writer does."""
    payload = varint(codes[0])
    payload += b"".join(varint(zigzag(b - a)) for a, b in zip(codes, codes[1:]))
    payload += varint(timestamps[0])
    payload += b"".join(varint(b - a) for a, b in zip(timestamps, timestamps[1:]))
    return header(quant_bits, value_min, value_range, len(codes), **fields) + payload


def bits(a):
    """Floats compared by their bit patterns: NaN == NaN and -0.0 != 0.0."""
    return np.asarray(a, dtype=np.float64).view(np.uint64)


class Corrupt(Exception):
    pass


def reference_decode(data):
    """(timestamps, values) as the format defines them, or the error message."""
    if len(data) < 32:
        return CORRUPT + " (too short)"
    if data[:4] != b"TVLN":
        return CORRUPT + " (bad magic)"
    if data[4] != 1:
        return CORRUPT + " (unsupported version)"
    quant_bits = data[6]
    value_min, value_range, n_kept = struct.unpack_from("<ddI", data, 8)
    if n_kept == 0:
        return CORRUPT + " (n_kept=0)"
    position = 32

    def next_varint():
        nonlocal position
        result = 0
        for k in range(10):
            if position >= len(data):
                raise Corrupt
            byte = data[position]
            position += 1
            if k == 9:
                if byte & 0x80:
                    raise Corrupt
                return result | (byte & 1) << 63
            result |= (byte & 0x7F) << (7 * k)
            if not byte & 0x80:
                return result

    try:
        codes = [next_varint() % 2**32]
        for _ in range(n_kept - 1):
            z = next_varint()
            codes.append((codes[-1] + ((z >> 1) ^ -(z & 1))) % 2**32)
        timestamps = [next_varint()]
        for _ in range(n_kept - 1):
            timestamps.append((timestamps[-1] + next_varint()) % 2**64)
    except Corrupt:
        return CORRUPT
    timestamps = [t - 2**64 if t > I64_MAX else t for t in timestamps]
    if value_range <= 0.0 or quant_bits == 0:
        return timestamps, [value_min] * n_kept
    quant_scale = float(min(2**quant_bits - 1, U64_MAX)) / value_range
    return timestamps, [float(code) / quant_scale + value_min for code in codes]
