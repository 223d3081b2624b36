import struct

import numpy as np
import pytest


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


def header(quant_bits, value_min, value_range, n_kept, *, method=0, version=1, n_input=None,
           reserved=0, magic=b"TVLN"):
    n_input = n_kept if n_input is None else n_input
    return (magic + bytes([version, method, quant_bits, reserved])
            + struct.pack("<ddII", value_min, value_range, n_kept, n_input))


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


@pytest.fixture
def worked_stream():
    """The 42-byte example: three samples at 5, 300, 700 with codes 0, 255, 100."""
    return header(8, 20.0, 25.5, 3) + bytes.fromhex("00fe03b502" "05a70290 03".replace(" ", ""))
