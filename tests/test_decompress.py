import struct

import numpy as np
import pytest
from hypothesis import example, given, settings, strategies as st

import _taverlin
from budget import examples
from reference import validation_error
from streams import CORRUPT, I64_MAX, I64_MIN, bits, header, reference_decode, stream, varint

MESSAGES = {
    CORRUPT,
    CORRUPT + " (too short)",
    CORRUPT + " (bad magic)",
    CORRUPT + " (unsupported version)",
    CORRUPT + " (n_kept=0)",
}


def test_worked_example(worked_stream):
    assert len(worked_stream) == 42
    timestamps, values = _taverlin.decompress(worked_stream)
    assert timestamps.tolist() == [5, 300, 700]
    assert values.tolist() == [20.0, 45.5, 30.0]


def test_results_are_new_owning_writeable_arrays(worked_stream):
    data = bytes(worked_stream)
    timestamps, values = _taverlin.decompress(data)
    for array, dtype in ((timestamps, np.int64), (values, np.float64)):
        assert type(array) is np.ndarray and array.dtype == dtype and array.shape == (3,)
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
    timestamps[:] = -1
    values[:] = -1.0
    assert data == worked_stream
    again = _taverlin.decompress(data)
    assert again[0].tolist() == [5, 300, 700] and again[1].tolist() == [20.0, 45.5, 30.0]


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "too short"),
        (b"TVLN" + bytes(27), "too short"),
        (b"TVLX" + bytes(40), "bad magic"),
        (b"XXXX\x02" + bytes(40), "bad magic"),  # magic is checked before version
        (header(8, 0.0, 1.0, 1, version=2) + b"\x00\x00", "unsupported version"),
        (header(8, 0.0, 1.0, 0) + b"\x00\x00", "n_kept=0"),
        (header(8, 0.0, 1.0, 0, version=0) + b"\x00\x00", "unsupported version"),
        (header(8, 0.0, 1.0, 1), None),  # header alone
        (header(8, 0.0, 1.0, 2) + b"\x00\x00\x05", None),  # declares more than it holds
        (header(8, 0.0, 1.0, 1) + b"\x00\x80", None),  # timestamp cut inside a varint
        (header(8, 0.0, 1.0, 1) + b"\x00" + b"\xff" * 9 + b"\x81", None),  # 10th byte continues
        (header(8, 0.0, 1.0, 1) + b"\x80" * 11 + b"\x00" + b"\x00", None),  # 12-byte varint
        # One byte past the limit, and nothing else wrong: the code is 0 and a timestamp follows.
        (header(8, 0.0, 1.0, 1) + b"\x80" * 10 + b"\x00" + b"\x00", None),
        # A 40-byte stream claiming 2^32 - 1 samples must fail without sizing storage for them.
        (header(8, 0.0, 1.0, 0xFFFFFFFF) + bytes(8), None),
    ],
    ids=[
        "empty",
        "31-bytes",
        "bad-magic",
        "bad-magic-and-version",
        "version-2",
        "n_kept-0",
        "version-0-before-n_kept",
        "header-only",
        "declares-more",
        "cut-varint",
        "10th-byte-continues",
        "overlong-varint",
        "11-byte-varint",
        "huge-n_kept",
    ],
)
def test_corrupt_streams(data, message):
    expected = CORRUPT if message is None else f"{CORRUPT} ({message})"
    with pytest.raises(RuntimeError) as caught:
        _taverlin.decompress(data)
    assert str(caught.value) == expected


def test_every_truncation_of_a_valid_stream_fails_with_a_documented_message(worked_stream):
    for cut in range(len(worked_stream)):
        with pytest.raises(RuntimeError) as caught:
            _taverlin.decompress(worked_stream[:cut])
        assert str(caught.value) == (CORRUPT + " (too short)" if cut < 32 else CORRUPT)


def test_trailing_bytes_and_informational_fields_are_ignored(worked_stream):
    expected = _taverlin.decompress(worked_stream)
    variants = [
        worked_stream + b"\xff\x80 trailing",
        header(8, 20.0, 25.5, 3, method=7, reserved=0xAB, n_input=12345) + worked_stream[32:],
    ]
    for data in variants:
        timestamps, values = _taverlin.decompress(data)
        assert timestamps.tolist() == expected[0].tolist()
        assert bits(values).tolist() == bits(expected[1]).tolist()


class Bytes(bytes):
    pass


def test_accepts_bytes_subclasses_only(worked_stream):
    assert _taverlin.decompress(Bytes(worked_stream))[0].tolist() == [5, 300, 700]
    for other in (
        bytearray(worked_stream),
        memoryview(worked_stream),
        np.frombuffer(worked_stream, np.uint8),
        worked_stream.decode("latin-1"),
        None,
    ):
        with pytest.raises(TypeError):
            _taverlin.decompress(other)
    with pytest.raises(TypeError):
        _taverlin.decompress()
    assert _taverlin.decompress(data=worked_stream)[0].tolist() == [5, 300, 700]


@pytest.mark.parametrize(
    "code_bytes, expected",
    [
        (b"\x80\x80\x00", 0),  # overlong forms are accepted
        (b"\xff" * 4 + b"\x0f", 0xFFFFFFFF),
        (b"\x85\x80\x80\x80\x80\x80\x80\x80\x80\x00", 5),  # 10 bytes is the limit
        # Only the low 32 bits of a code varint count; a 10th byte of 0x7F adds bit 63 alone.
        (b"\x81\x80\x80\x80\x80\x80\x80\x80\x80\x7f", 1),
    ],
    ids=["overlong-zero", "max-code", "ten-byte-overlong", "tenth-byte-bit-63-only"],
)
def test_varint_forms(code_bytes, expected):
    data = header(32, 0.0, float(2**32 - 1), 1) + code_bytes + b"\x00"
    assert _taverlin.decompress(data)[1].tolist() == [float(expected)]


def test_tenth_byte_contributes_only_bit_63():
    data = header(8, 0.0, 1.0, 1) + b"\x00" + b"\x80" * 9 + b"\x7f"
    assert _taverlin.decompress(data)[0].tolist() == [-(2**63)]


def varint_bytes(length):
    """Any varint of exactly `length` bytes: continuation bits on all but the last."""
    body = st.binary(min_size=length - 1, max_size=length - 1).map(lambda b: bytes(x | 0x80 for x in b))
    return st.tuples(body, st.integers(0, 0x7F)).map(lambda parts: parts[0] + bytes([parts[1]]))


# Whole varints of 1 to 12 bytes, as many as the header's points need: random
# bytes seldom hold a run of ten continuation bits, these often do.
@settings(max_examples=examples(200), deadline=None)
@given(st.lists(st.integers(1, 12).flatmap(varint_bytes), min_size=2, max_size=16))
def test_varints_of_every_length_decode_as_the_format_reads(varints):
    data = header(32, 0.0, float(2**32 - 1), len(varints) // 2) + b"".join(varints)
    assert_decodes_as_the_format_reads(data)


@pytest.mark.parametrize(
    "timestamps",
    [
        [-1, 2**63 - 1],  # a delta of 2^63 takes 10 bytes and wraps back exactly
        [-(2**63), 2**63 - 1],
        [2**63 - 1],
        [-1, 0, 1],
    ],
    ids=["delta-2^63", "full-range", "max", "around-zero"],
)
def test_timestamp_deltas_wrap(timestamps):
    data = stream([0] * len(timestamps), timestamps)
    assert _taverlin.decompress(data)[0].tolist() == timestamps


def test_negative_first_timestamp_takes_ten_bytes():
    assert varint(-1) == b"\xff" * 9 + b"\x01"
    data = header(8, 0.0, 1.0, 1) + b"\x00" + varint(-1)
    assert _taverlin.decompress(data)[0].tolist() == [-1]


def test_zero_timestamp_delta_repeats_the_previous_timestamp():
    assert _taverlin.decompress(stream([1, 2], [7, 7]))[0].tolist() == [7, 7]


@pytest.mark.parametrize(
    "quant_bits, value_range",
    [
        (0, 5.0),
        (8, 0.0),
        (8, -0.0),
        (8, -3.0),
        (0, float("nan")),
    ],
    ids=["bits-0", "range-0", "range-neg-0", "range-negative", "bits-0-nan-range"],
)
def test_flat_streams_rebuild_value_min(quant_bits, value_range):
    data = stream([0, 255, 3], [1, 2, 3], quant_bits=quant_bits, value_min=-0.0, value_range=value_range)
    assert bits(_taverlin.decompress(data)[1]).tolist() == bits([-0.0] * 3).tolist()


def test_flat_stream_codes_must_still_be_well_formed():
    data = header(0, 1.0, 0.0, 2) + b"\x00\x80"
    with pytest.raises(RuntimeError, match=f"^{CORRUPT}$"):
        _taverlin.decompress(data)


def test_nan_range_is_not_flat():
    values = _taverlin.decompress(stream([0, 1], [1, 2], quant_bits=1, value_range=float("nan")))[1]
    assert np.isnan(values).all()


@pytest.mark.parametrize("quant_bits", [1, 8, 32, 33, 52, 63, 64, 200, 255])
def test_quant_bits_set_the_grid(quant_bits):
    # 33 to 63 follow (2^bits - 1) / range although codes keep 32 bits; from
    # 64 on the numerator saturates at 2^64 - 1 instead of an undefined shift.
    numerator = float(min(2**quant_bits - 1, 2**64 - 1))
    codes = [0, 1, 2**32 - 1]
    data = stream(codes, [1, 2, 3], quant_bits=quant_bits, value_min=-2.5, value_range=3.0)
    scale = numerator / 3.0
    expected = [np.float64(c) / np.float64(scale) + np.float64(-2.5) for c in codes]
    assert bits(_taverlin.decompress(data)[1]).tolist() == bits(expected).tolist()


def test_code_deltas_wrap_modulo_2_32():
    # Only the low 32 bits of a decoded delta are added to the previous code.
    data = (
        header(32, 0.0, float(2**32 - 1), 2) + varint(2**32 - 1) + varint(2) + b"\x00\x01"
    )  # ZigZag 2 is +1: wraps to code 0
    assert _taverlin.decompress(data)[1].tolist() == [float(2**32 - 1), 0.0]


# 36 bytes under a header of 13 points: an 11-byte code varint, then 12 codes
# and 13 timestamps of one byte each. Random bytes seldom hold so long a varint.
ELEVEN_BYTE_VARINT_TAIL = b"\x80" * 10 + b"\x00" + bytes(25)


@settings(max_examples=examples(300), deadline=None)
@given(st.binary(max_size=80), st.integers(0, 255))
@example(ELEVEN_BYTE_VARINT_TAIL, 8)
def test_arbitrary_bytes_give_a_series_or_a_documented_error(tail, quant_bits):
    for data in (tail, header(quant_bits, 1.0, 2.0, len(tail) // 3 + 1) + tail):
        try:
            timestamps, values = _taverlin.decompress(data)
        except RuntimeError as error:
            assert str(error) in MESSAGES
        else:
            assert len(timestamps) == len(values) == struct.unpack_from("<I", data, 24)[0]
        assert_decodes_as_the_format_reads(data)


# Damaged streams, against a second, plain reading of the format.


def assert_decodes_as_the_format_reads(data):
    expected = reference_decode(data)
    try:
        timestamps, values = _taverlin.decompress(data)
    except RuntimeError as error:
        assert str(error) == expected
    else:
        assert isinstance(expected, tuple), expected
        assert timestamps.tolist() == expected[0]
        assert bits(values).tolist() == bits(expected[1]).tolist()


finite = st.floats(allow_nan=False, allow_infinity=False)
small_series = st.lists(
    st.tuples(st.integers(I64_MIN, I64_MAX), finite), min_size=1, max_size=12, unique_by=lambda point: point[0]
).map(sorted)


def compress_any(method, timestamps, values, parameter):
    """The stream, or None when compression refuses the series with the
    message the rules give for it."""
    expected = validation_error(timestamps, values)
    try:
        if method == "rdp":
            stream = _taverlin.compress_rdp(timestamps, values, parameter)
        elif method == "vw":
            stream = _taverlin.compress_vw(timestamps, values, int(parameter) % 16)
        else:
            stream = _taverlin.compress_rdpn(timestamps, values, int(parameter) % 16, parameter)
    except ValueError as error:
        # Beyond the validation rules, a finite range can still rebuild to
        # infinity, but only within a factor of two of the largest double.
        assert str(error) == (expected or "taverlin: value range too large")
        assert expected or max(abs(v) for v in values) >= 2.0**1022
        return None
    assert expected is None
    return stream


@settings(max_examples=examples(200), deadline=None)
@given(points=small_series, method=st.sampled_from(["rdp", "vw", "rdpn"]), parameter=st.floats(0, 20), damage=st.data())
def test_damaged_streams_decode_exactly_as_the_format_reads(points, method, parameter, damage):
    stream = compress_any(method, [t for t, _ in points], [v for _, v in points], parameter)
    if stream is None:
        return
    assert_decodes_as_the_format_reads(stream)
    data = bytearray(stream)
    for _ in range(damage.draw(st.integers(1, 4), label="edits")):
        kind = damage.draw(st.sampled_from(["flip", "cut", "insert", "delete", "count"]), label="kind")
        at = damage.draw(st.integers(0, max(len(data) - 1, 0)), label="at")
        if kind == "flip" and data:
            data[at] ^= 1 << damage.draw(st.integers(0, 7), label="bit")
        elif kind == "cut":
            del data[at:]
        elif kind == "insert":
            data[at:at] = damage.draw(st.binary(min_size=1, max_size=3), label="bytes")
        elif kind == "delete":
            del data[at : at + 1]
        elif len(data) >= 28:  # another n_kept, often more than the bytes hold
            data[24:28] = struct.pack("<I", damage.draw(st.integers(0, 2**32 - 1), label="n_kept"))
    assert_decodes_as_the_format_reads(bytes(data))


@pytest.mark.parametrize(
    "series",
    [
        ([0, 1000, 2000], [1.0, 2.2, 3.0]),
        ([I64_MIN, -1, 0, I64_MAX], [1.7e308, -1.0, 0.0, 2.0]),
    ],
    ids=["small", "extremes"],
)
def test_every_cut_and_every_bit_flip_of_a_stream(series):
    stream = _taverlin.compress_rdp(*series, 0.25)
    for cut in range(len(stream)):
        assert_decodes_as_the_format_reads(stream[:cut])
    for bit in range(8 * len(stream)):
        flipped = bytearray(stream)
        flipped[bit // 8] ^= 1 << (bit % 8)
        assert_decodes_as_the_format_reads(bytes(flipped))


# Small grids decode from a table of their codes' values, and runs of one-byte
# code deltas sixteen at a time. A damaged stream may step past either edge of
# the grid by a one-byte delta (below 0, which wraps to the top of 32 bits, or
# above the top code): those codes must not be served from the table.
@settings(max_examples=examples(200), deadline=None)
@given(
    quant_bits=st.integers(1, 11),
    extra=st.integers(0, 400),
    steps=st.lists(st.integers(-64, 63), min_size=1, max_size=64),
    stray_at=st.integers(0, 400),
    stray=st.sampled_from([-64, -2, -1, 1, 2, 63]),
    edge=st.sampled_from(["bottom", "top"]),
)
def test_one_byte_codes_that_step_off_a_small_grid(quant_bits, extra, steps, stray_at, stray, edge):
    top = 2**quant_bits - 1
    n = top + 1 + extra  # at least as many points as codes: the table is used
    codes = [0 if edge == "bottom" else top]
    for i in range(1, n):
        step = steps[i % len(steps)]
        code = min(max(codes[-1] + step, 0), top)
        if i == stray_at:
            codes.append(0 if edge == "bottom" else top)
            code = codes[-1] + stray  # a one-byte delta past the edge, or back inside
        codes.append(code)
    data = stream(codes, list(range(len(codes))), quant_bits=quant_bits, value_min=-3.0, value_range=7.0)
    assert_decodes_as_the_format_reads(data)
