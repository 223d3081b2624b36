"""One input per mutant on which the mutated module answers differently.

    python mutants/witness.py NAME

prints what the module imported from the path gives for NAME's input: run
against the unpatched build and the mutant's, the two outputs must differ, or
the patch is not a fault at all. run.py does exactly that for every mutant.
Each witness is a plain call of the module's functions; the tests that catch
a mutant are free to find it by other means.
"""

import struct
import sys

import numpy as np

import _taverlin

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def header(quant_bits, value_min, value_range, n_kept):
    return b"TVLN" + bytes([1, 0, quant_bits, 0]) + struct.pack("<ddII", value_min, value_range, n_kept, n_kept)


def kept(ts, stream):
    """The kept timestamps' positions in the input."""
    return [ts.index(t) for t in _taverlin.decompress(stream)[0].tolist()]


def exact(value):
    """Floats by their bits, arrays element by element, errors by message."""
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, np.ndarray):
        return [exact(x) for x in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [exact(x) for x in value]
    if isinstance(value, dict):
        return {key: exact(x) for key, x in sorted(value.items())}
    if isinstance(value, bytes):
        return value.hex()
    return value


def attempt(function, *args):
    try:
        return exact(function(*args))
    except Exception as error:  # the message is the output
        return f"{type(error).__name__}: {error}"


def rdp_epsilon_ge():
    # Collinear: the middle point is at distance 0, which only >= 0 keeps.
    ts = [0, 1, 2]
    return kept(ts, _taverlin.compress_rdp(ts, [0.0, 1.0, 2.0], 0.0))


def rdp_block_tie_last():
    # Points 1 and 3 are equally far from the chord: the first one wins.
    ts = [0, 1, 2, 3, 4]
    return kept(ts, _taverlin.compress_rdp(ts, [0.0, 1.0, 0.0, 1.0, 0.0], 0.99))


def rdpn_stop_width():
    # Point 5 needs a tolerance the bracket reaches only below a width of 1e-8.
    ts = list(range(7))
    return kept(ts, _taverlin.compress_rdpn(ts, [0.0, 0.0, 2.99999998, 0.0, 3.0, 0.0, 0.0], 6, 0.0))


def vw_tie_pop_left():
    # Equal areas everywhere: only the heap's moves order the removals.
    ts = list(range(6))
    return kept(ts, _taverlin.compress_vw(ts, [1.0, 1.0, 2.0, 2.0, 2.0, 1.0], 3))


def vw_areas_not_raised():
    ts = list(range(7))
    return kept(ts, _taverlin.compress_vw(ts, [2.0, 0.0, 0.0, 2.0, 0.0, 1.0, 0.0], 3))


def vw_last_point_removable():
    # Removing point 2 makes the last point a neighbour to update.
    ts = [0, 1, 2, 3]
    return kept(ts, _taverlin.compress_vw(ts, [0.0, 2.0, 0.0, 0.0], 2))


def round_half_even():
    # A value range of 3 on a grid of 3 steps (tolerance 1): 0.5 lies halfway
    # between codes 0 and 1.
    return _taverlin.compress_rdp([0, 1, 2, 3], [0.0, 3.0, 0.5, 3.0], 1.0)


def quant_bits_floor():
    # A range of 100 tolerances needs 101 levels: 7 bits.
    return _taverlin.compress_rdp_stats([0, 1], [0.0, 100.0], 1.0)[1]["quant_bits"]


def varint_length_off_by_one():
    # A timestamp step of 127 fills exactly seven bits: one byte.
    return _taverlin.compress_rdp([0, 127], [0.0, 1.0], 1.0).hex()


def varint_11_bytes():
    # A timestamp of ten continuation bytes and an eleventh, final one.
    return attempt(_taverlin.decompress, header(8, 0.0, 1.0, 1) + b"\x00" + b"\xff" * 9 + b"\x80\x00")


def decoder_fast_path_10th_byte():
    # A code whose 10th byte carries a continuation bit, with more bytes after it.
    return attempt(_taverlin.decompress, header(8, 0.0, 1.0, 1) + b"\xff" * 9 + b"\x81" + b"\x00" * 2)


def time_difference_wraps():
    # The span between the extreme timestamps does not fit in an int64.
    return attempt(_taverlin.interpolate, [I64_MIN, I64_MAX], [0.0, 1.0], 0)


def validate_nan_passes():
    return attempt(_taverlin.compress_rdp, [0, 1, 2], [0.0, float("nan"), 1.0], 0.1)


def error_measure_last_gt():
    # Both points are kept and rebuilt exactly, but through the line the last
    # comes back as (1 - 1e16) + 1e16 = 0.
    return _taverlin.compress_rdp_stats([0, 1], [1e16, 1.0], 1.0)[1]["max_error"]


def interpolate_last_gt():
    # Through the line, the last value comes back as (1 - 1e16) + 1e16 = 0.
    return attempt(_taverlin.interpolate, [0, 1], [1e16, 1.0], 1)


WITNESSES = {
    "decoder-fast-path-10th-byte": decoder_fast_path_10th_byte,
    "error-measure-last-gt": error_measure_last_gt,
    "interpolate-last-gt": interpolate_last_gt,
    "quant-bits-floor": quant_bits_floor,
    "rdp-block-tie-last": rdp_block_tie_last,
    "rdp-epsilon-ge": rdp_epsilon_ge,
    "rdpn-stop-width": rdpn_stop_width,
    "round-half-even": round_half_even,
    "time-difference-wraps": time_difference_wraps,
    "validate-nan-passes": validate_nan_passes,
    "varint-11-bytes": varint_11_bytes,
    "varint-length-off-by-one": varint_length_off_by_one,
    "vw-areas-not-raised": vw_areas_not_raised,
    "vw-last-point-removable": vw_last_point_removable,
    "vw-tie-pop-left": vw_tie_pop_left,
}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in WITNESSES:
        sys.exit(f"usage: witness.py NAME, with NAME one of: {' '.join(sorted(WITNESSES))}")
    print(exact(WITNESSES[sys.argv[1]]()))


if __name__ == "__main__":
    main()
