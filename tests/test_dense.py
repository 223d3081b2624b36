"""The dense stream ("TVLD"): round trips, the layout as the README gives
it, refusals of damaged and forged bytes, and the package's readers taking
either format."""

import math
import struct

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _taverlin
import taverlin
from budget import examples
from streams import I64_MAX, I64_MIN, U64_MAX, varint
from taverlin import _dense
from test_resources import run_python, unless_sanitized

CORRUPT = "taverlin: corrupt dense stream"
CODE_LIMIT = 2**53
SECOND = 10**9
START = 1_700_000_000 * SECOND


class Bits:
    """A section body as the format lays it out: least significant bit first."""

    def __init__(self):
        self.value = 0
        self.count = 0

    def put(self, value, width):
        self.value |= (value & ((1 << width) - 1)) << self.count
        self.count += width
        return self

    def code(self, mode, parameter, minimum):
        """A block that brings its own code."""
        width = minimum.bit_length()
        self.put(0, 1).put(mode, 2).put(parameter, 7).put(width, 7)
        return self.put(minimum, width - 1) if width > 1 else self

    def rice(self, value, k):
        q = value >> k
        if q < 16:
            return self.put((1 << q) - 1, q + 1).put(value, k)
        width = value.bit_length()
        return self.put(0xFFFF, 16).put(width - 1, 6).put(value, width - 1)

    def section(self, order=0):
        return bytes([order]) + self.value.to_bytes((self.count + 7) // 8, "little")


def dense(time_section, value_section, n_kept, *, n_input=None, unit=1, method=0, version=2, value_min=0.0,
          step=1.0, first=0, time_bytes=None, value_bytes=None):  # fmt: skip
    """A dense stream from its fields; the section lengths default to the real ones."""
    fixed = b"TVLD" + bytes([version, method]) + struct.pack("<ddq", value_min, step, first)
    lengths = [len(time_section) if time_bytes is None else time_bytes]
    lengths.append(len(value_section) if value_bytes is None else value_bytes)
    counts = [n_kept, n_kept if n_input is None else n_input, unit, *lengths]
    return fixed + b"".join(varint(x) for x in counts) + time_section + value_section


def gaps(section):
    """A time section that holds the gaps as they are (layout byte 0)."""
    return b"\x00" + section


def on_clock(period, ticks, phases):
    """A time section that holds the gaps against a clock (layout byte 1)."""
    return b"\x01" + varint(period) + varint(len(ticks)) + ticks + phases


# Two points one unit apart with code 0: each section one plain block of
# width 0 at minimum 0 (order 0 for the time, its one quotient 1 held as the
# minimum).
ONE_GAP = gaps(Bits().code(0, 0, 1).section())
TWO_ZEROS = Bits().code(0, 0, 0).section()


def encode(timestamps, codes, *, method=1, n_input=None, value_min=0.0, step=1.0):
    ts = np.asarray(timestamps, np.int64)
    n_input = len(ts) if n_input is None else n_input
    return _dense.encode(method, n_input, ts, np.asarray(codes, np.uint64), value_min, step)


@st.composite
def timestamps(draw):
    """Strictly increasing int64 nanoseconds: a regular clock, a few steps,
    a jittery clock, or any gaps, from anywhere in the int64 range."""
    n = draw(st.integers(1, 400))
    kind = draw(st.sampled_from(["regular", "few steps", "jitter", "any"]))
    step = draw(st.integers(1, 10**12))
    # The shaped kinds take their moves from a drawn seed: Hypothesis draws
    # hundreds of single integers slowly, and their edge values are the
    # "any" kind's business.
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if kind == "regular":
        gaps = [step] * (n - 1)
    elif kind == "few steps":
        gaps = [step * int(m) for m in rng.choice([1, 2, 5], n - 1)]
    elif kind == "jitter":
        gaps = [step * 10 + int(j) for j in rng.integers(-step, step, n - 1, endpoint=True)]
    else:
        gaps = draw(st.lists(st.integers(1, U64_MAX), min_size=n - 1, max_size=n - 1))
    out = [draw(st.integers(I64_MIN, I64_MAX))]
    for gap in gaps:
        if out[-1] + gap > I64_MAX:
            break
        out.append(out[-1] + gap)
    return out


@st.composite
def codes(draw, n):
    kind = draw(st.sampled_from(["any", "walk", "sparse"]))
    if kind == "any":
        return draw(st.lists(st.integers(0, CODE_LIMIT - 1), min_size=n, max_size=n))
    out = [draw(st.integers(0, CODE_LIMIT - 1))]
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    spread = 40 if kind == "walk" else 1
    moves = rng.integers(-spread, spread, n - 1, endpoint=True)
    if kind == "sparse":
        moves[rng.integers(0, 21, n - 1) != 0] = 0
    for move in moves.tolist():
        out.append(min(max(out[-1] + move, 0), CODE_LIMIT - 1))
    return out


finite = st.floats(allow_nan=False, allow_infinity=False)


@settings(max_examples=examples(300))
@given(data=st.data(), method=st.integers(0, 3), value_min=finite, step=finite, dropped=st.integers(0, 2**64 - 500))
def test_round_trip_gives_back_every_field(data, method, value_min, step, dropped):
    ts = data.draw(timestamps())
    cs = data.draw(codes(len(ts)))
    n_input = len(ts) if method == 3 else len(ts) + dropped
    stream = encode(ts, cs, method=method, n_input=n_input, value_min=value_min, step=step)
    decoded = _dense.decode(stream)
    assert (decoded.method, decoded.n_input, decoded.timestamps.tolist(), decoded.codes.tolist()) == (
        method,
        n_input,
        ts,
        cs,
    )
    assert struct.pack("<dd", decoded.value_min, decoded.step) == struct.pack("<dd", value_min, step)
    # The values are dense_value's: one multiplication and one addition.
    kept_ts, values = taverlin.decompress(stream)
    assert kept_ts.tolist() == ts
    with np.errstate(over="ignore", invalid="ignore"):
        expected = np.asarray(cs, np.uint64).astype(np.float64) * step + value_min
    assert values.view(np.int64).tolist() == expected.view(np.int64).tolist()


def test_header_fields_sit_where_the_table_says():
    ts = [START + i * 10 * SECOND for i in range(300)]
    stream = encode(ts, [5] * 300, method=2, n_input=1000, value_min=-2.5, step=0.125)
    assert stream[:6] == b"TVLD\x02\x02"
    assert struct.unpack_from("<ddq", stream, 6) == (-2.5, 0.125, START)
    # n_kept, n_input, then the time unit: the gcd of the gaps.
    assert stream[30:] .startswith(varint(300) + varint(1000) + varint(10 * SECOND))  # fmt: skip


def test_a_worked_stream_byte_for_byte():
    # Three points 1 s apart with codes 0, 1, 2.
    stream = encode([0, SECOND, 2 * SECOND], [0, 1, 2], method=0)
    fixed = "54564c44" "02" "00" + "00" * 8 + "000000000000f03f" + "00" * 8  # fmt: skip
    # n_kept 3, n_input 3, unit 10^9, sections of 5 and 4 bytes.
    counts = "03" "03" "8094ebdc03" "05" "04"  # fmt: skip
    # Time: the gaps as they are (layout 0), order 0; one block, a code of
    # its own (bit 0), plain (00), width 0, minimum width 1 (so minimum 1):
    # 17 bits, every quotient 1.
    time_section = "00" "00" "000400"  # fmt: skip
    # Values: order 2, residuals zigzag(0, 1, 0) = 0, 2, 0; one block, rice
    # (01) with k 0 and minimum 0, then "0", "110", "0": 22 bits.
    value_section = "02" "02000c"  # fmt: skip
    assert stream.hex() == fixed + counts + time_section + value_section


@pytest.mark.parametrize(
    ("name", "section", "count", "expected"),
    [
        ("plain, width 3, minimum 9", Bits().code(0, 3, 9).put(0, 3).put(7, 3).put(2, 3).section(), 3, [9, 16, 11]),
        ("plain, width 53", Bits().code(0, 53, 0).put(CODE_LIMIT - 1, 53).section(), 1, [CODE_LIMIT - 1]),
        (
            "rice k=2 with an escape",
            Bits().code(1, 2, 0).rice(5, 2).rice(0, 2).rice(1000, 2).section(),
            3,
            [5, 0, 1000],
        ),
        (
            "runs: zeros, a value, trailing zeros",
            Bits().code(2, (1 << 4) | 0, 4).rice(3, 1).rice(0, 0).rice(2, 1).section(),
            6,
            [4, 4, 4, 5, 4, 4],
        ),
        (
            "a second block repeats the first's code",
            Bits().code(0, 1, 3).put(1, 1).put(0, 127).put(1, 1).put(1, 1).put(0, 1).section(),
            130,
            [4] + [3] * 127 + [4, 3],
        ),
        ("order 1: zigzag deltas", Bits().code(0, 2, 0).put(2, 2).put(1, 2).put(0, 2).section(1), 3, [1, 0, 0]),
        ("order 2: deltas of deltas", Bits().code(0, 2, 0).put(2, 2).put(0, 2).put(0, 2).section(2), 3, [1, 2, 3]),
    ],
)
def test_value_sections_decode_as_documented(name, section, count, expected):
    time_bits = Bits().code(0, 0, 1)
    for _ in range((count - 2) // 128):
        time_bits.put(1, 1)
    stream = dense(gaps(time_bits.section() if count > 1 else b"\x00"), section, count, method=1)
    assert _dense.decode(stream).codes.tolist() == expected, name


def test_gaps_on_a_clock_decode_as_documented():
    # Period 10, ticks 1 and 2 (so ticks 1 and 3), phases -2 and +1
    # (zigzag 3 and 2): offsets 8 and 31 units.
    ticks = Bits().code(0, 2, 0).put(1, 2).put(2, 2).section()
    phases = Bits().code(0, 2, 0).put(3, 2).put(2, 2).section()
    stream = dense(on_clock(10, ticks, phases), TWO_ZEROS, 3, unit=SECOND, first=START)
    assert _dense.decode(stream).timestamps.tolist() == [START, START + 8 * SECOND, START + 31 * SECOND]


def time_section_of(stream):
    """The time section of a stream, found through the header's varints."""
    position, fields = 30, []
    for _ in range(5):
        value, shift = 0, 0
        while True:
            byte = stream[position]
            position += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        fields.append(value)
    return stream[position : position + fields[3]]


@pytest.mark.parametrize(("skip", "bits"), [(0, 9.5), (3, 11.0)])
def test_a_jittery_clock_is_written_on_its_clock(skip, bits):
    # Readings every 10 s, each up to 0.2 s off (401 values of the 1 ms
    # unit), every skip-th dropped: as they are, the gaps spread over 801
    # values (10 bits a point; 14 with gaps of one and two ticks); on the
    # clock each phase takes 9 bits and each tick 0 or 1.
    rng = np.random.default_rng(4)
    ticks = np.arange(3000)
    if skip:
        ticks = ticks[ticks % skip != 0]
    ts = START + ticks * 10 * SECOND + rng.integers(-200, 201, len(ticks)) * 10**6
    stream = encode(ts, [0] * len(ts))
    section = time_section_of(stream)
    assert section[0] == 1
    assert len(section) * 8 / len(ts) < bits
    assert _dense.decode(stream).timestamps.tolist() == ts.tolist()


def test_a_gap_of_64_bits_spans_the_int64_range():
    stream = dense(gaps(Bits().code(0, 64, 0).put(U64_MAX, 64).section()), TWO_ZEROS, 2, first=I64_MIN)
    assert _dense.decode(stream).timestamps.tolist() == [I64_MIN, I64_MAX]


@pytest.mark.parametrize(
    ("timestamps", "most_bytes"),
    [
        # 10,000 points: the header and a bit per block of 128 in each section.
        ([START + i * SECOND for i in range(10_000)], 80),
        # Two steps: one bit a point on top.
        ([START + i * SECOND + (i // 2) * SECOND for i in range(10_000)], 80 + 10_000 // 8),
        # A clock of 10 s with millisecond jitter of +/- 200 ms: about the
        # 9-10 bits of entropy of the gap, not the 5 bytes of a varint.
        (
            START + np.arange(10_000) * 10 * SECOND + np.random.default_rng(2).integers(-200, 201, 10_000) * 10**6,
            80 + 10_000 * 11 // 8,
        ),
    ],
    ids=["regular", "two steps", "jitter"],
)
def test_regular_clocks_cost_little(timestamps, most_bytes):
    assert len(encode(np.asarray(timestamps, np.int64), [7] * len(timestamps))) <= most_bytes


def test_a_code_that_rarely_moves_costs_less_than_a_bit_a_point():
    rng = np.random.default_rng(4)
    cs = 1000 + np.cumsum(rng.random(50_000) < 0.02)
    stream = encode(START + np.arange(50_000) * SECOND, cs, method=3)
    assert len(stream) < 50_000 * 0.3 / 8


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"timestamps": [], "codes": []}, "at least one point"),
        ({"timestamps": [0, 1], "codes": [0]}, "one code per timestamp"),
        ({"method": 4}, "method must be 0 to 3"),
        ({"n_input": 1}, "n_input must be at least the kept count"),
        ({"method": 3, "n_input": 4}, "equal to it for the grid method"),
        ({"timestamps": [0, 5, 5]}, "strictly increasing"),
        ({"timestamps": [0, 5, 4]}, "strictly increasing"),
        ({"codes": [0, CODE_LIMIT, 1]}, "codes must be below 2\\^53"),
        ({"step": math.inf}, "value_min and step must be finite"),
        ({"value_min": math.nan}, "value_min and step must be finite"),
    ],
)
def test_the_encoder_refuses_what_no_reader_takes(kwargs, message):
    args = {"timestamps": [0, 5, 9], "codes": [0, 1, 2], "method": 1, "n_input": None, "value_min": 0.0, "step": 1.0}
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        encode(args.pop("timestamps"), args.pop("codes"), **args)


# A valid stream of two points, for the damage below.
VALID = dense(ONE_GAP, TWO_ZEROS, 2)


@pytest.mark.parametrize(
    ("stream", "check"),
    [
        (b"TVLD" + bytes(25), "too short"),
        (b"TVLD\x01" + VALID[5:], "unsupported version 1"),
        (dense(ONE_GAP, TWO_ZEROS, 2, method=4), "unknown method 4"),
        (dense(ONE_GAP, TWO_ZEROS, 2, step=math.nan), "value_min or step not finite"),
        (dense(ONE_GAP, TWO_ZEROS, 2, value_min=-math.inf), "value_min or step not finite"),
        (VALID[:31], "truncated header"),
        (dense(b"", b"", 0), "no points"),
        (dense(ONE_GAP, TWO_ZEROS, 2, n_input=1), "n_input below the kept count"),
        (dense(ONE_GAP, TWO_ZEROS, 2, n_input=3, method=3), "grid method with points dropped"),
        (dense(ONE_GAP, TWO_ZEROS, 2, unit=0), "time unit 0"),
        (dense(ONE_GAP, TWO_ZEROS, 2, time_bytes=50), "time section truncated"),
        (dense(ONE_GAP, TWO_ZEROS, 2, value_bytes=5), "value section truncated"),
        (VALID + b"\x00", "bytes after the value section"),
        (dense(ONE_GAP, TWO_ZEROS, 2**40), "more points than the sections can hold"),
        (dense(ONE_GAP, TWO_ZEROS, 2**64 - 1), "more points than the sections can hold"),
        (dense(b"\x00\x03" + ONE_GAP[2:], TWO_ZEROS, 2), "time section: unknown order 3"),
        (dense(b"\x00", TWO_ZEROS, 1), "time section: missing order byte"),
        (dense(b"", TWO_ZEROS, 1), "time section: missing layout byte"),
        (dense(b"\x02" + ONE_GAP[1:], TWO_ZEROS, 2), "time section: unknown layout 2"),
        (dense(b"\x01\x80", TWO_ZEROS, 2), "time section: truncated clock"),
        (dense(on_clock(0, ONE_GAP[1:], ONE_GAP[1:]), TWO_ZEROS, 2), "time section: clock period 0"),
        (dense(b"\x01\x0a\x09" + ONE_GAP[1:], TWO_ZEROS, 2), "time section: tick section truncated"),
        (dense(on_clock(10, b"\x03" + ONE_GAP[2:], ONE_GAP[1:]), TWO_ZEROS, 2), "time ticks section: unknown order 3"),
        (dense(on_clock(10, ONE_GAP[1:], b"\x03" + ONE_GAP[2:]), TWO_ZEROS, 2), "time phases section: unknown order 3"),
        (dense(on_clock(10, ONE_GAP[1:], b"\x00"), TWO_ZEROS, 2), "more points than the sections can hold"),
        (dense(ONE_GAP, Bits().put(1, 1).section(), 2), "value section: first block repeats a code"),
        (dense(ONE_GAP, Bits().put(0, 1).put(3, 2).put(0, 14).section(), 2), "value section: unknown block mode"),
        (dense(ONE_GAP, Bits().code(0, 65, 0).section(), 2), "value section: block width above 64"),
        (dense(ONE_GAP, Bits().code(1, 64, 0).section(), 2), "value section: Rice parameter above 63"),
        (dense(ONE_GAP, Bits().put(0, 10).put(65, 7).section(), 2), "value section: block minimum wider than 64 bits"),
        (dense(ONE_GAP, Bits().code(0, 8, 0).put(1, 8).section(), 2), "value section: truncated"),
        (dense(ONE_GAP, TWO_ZEROS + b"\x00", 2), "value section: bytes after the last block"),
        (dense(ONE_GAP, Bits().code(0, 0, 0).put(1, 7).section(), 2), "value section: padding bits not zero"),
        (dense(ONE_GAP, Bits().code(2, 0, 0).rice(3, 0).section(), 2), "value section: zero run past the end of its "
         "block"),
        (dense(gaps(Bits().code(0, 0, 0).section()), TWO_ZEROS, 2), "timestamps not strictly increasing at index 1"),
        # On a clock of 10: ticks 1 then 0, phases 0 and 0 give one offset twice.
        (dense(on_clock(10, Bits().code(0, 1, 0).put(1, 1).put(0, 1).section(), Bits().code(0, 0, 0).section()),
               TWO_ZEROS, 3), "timestamps not strictly increasing at index 2"),
        (dense(ONE_GAP, TWO_ZEROS, 2, first=I64_MAX), "timestamp beyond the int64 range at index 1"),
        (dense(ONE_GAP, TWO_ZEROS, 2, unit=U64_MAX), "timestamp beyond the int64 range at index 1"),
        (dense(ONE_GAP, Bits().code(0, 0, CODE_LIMIT).section(), 2), "code at or above 2\\^53 at index 0"),
    ],
)  # fmt: skip
def test_damaged_streams_name_the_failed_check(stream, check):
    for read in (_dense.decode, taverlin.decompress, lambda data: taverlin.reconstruct(data, [0])):
        with pytest.raises(RuntimeError, match=f"^{CORRUPT} \\({check}\\)$"):
            read(stream)


def test_the_valid_stream_of_the_damage_table_decodes():
    assert taverlin.decompress(VALID)[0].tolist() == [0, 1]


def test_every_cut_and_every_flipped_byte_is_refused_or_valid():
    ts = START + np.cumsum(np.random.default_rng(6).integers(1, 3, 300)) * SECOND
    stream = encode(ts, np.arange(300) % 17, method=3)
    for cut in range(len(stream)):
        with pytest.raises(RuntimeError, match=f"^{CORRUPT} "):
            _dense.decode(stream[:cut])
    for at in range(len(stream)):
        damaged = bytearray(stream)
        damaged[at] ^= 0x5A
        try:
            decoded = _dense.decode(bytes(damaged))
        except RuntimeError as error:
            assert str(error).startswith(CORRUPT)
            continue
        assert np.all(np.diff(decoded.timestamps) > 0) and np.all(decoded.codes < CODE_LIMIT)


@pytest.mark.parametrize(
    ("stream", "shown"),
    [
        (b"", "b''"),
        (b"TV", "b'TV'"),
        (b"PK\x03\x04" + bytes(40), "b'PK\\x03\\x04'"),
        (b"tvld" + bytes(40), "b'tvld'"),
    ],
)
def test_foreign_bytes_name_their_first_four_bytes(stream, shown):
    message = f"taverlin: not a taverlin stream (bad magic {shown}: neither b'TVLN' nor b'TVLD')"
    for read in (taverlin.decompress, lambda data: taverlin.reconstruct(data, [0])):
        with pytest.raises(RuntimeError) as caught:
            read(stream)
        assert str(caught.value) == message


def test_streams_of_both_formats_read_through_the_package():
    ts, vs = np.arange(0, 2000, 10, dtype=np.int64), np.sin(np.arange(200) / 7.0)
    module_stream = _taverlin.compress_vw(ts, vs, 40)
    dense_stream = encode(ts, np.round((vs + 1.0) / 0.01).astype(np.uint64), method=3, value_min=-1.0, step=0.01)
    for stream in (module_stream, dense_stream, bytearray(dense_stream), memoryview(module_stream)):
        got = taverlin.decompress(stream)
        data = bytes(stream)
        expected = _taverlin.decompress(data) if data[:4] == b"TVLN" else _core_values(data)
        assert [a.tolist() for a in got] == [a.tolist() for a in expected]
    with pytest.raises(TypeError, match="stream must be bytes, not int"):
        taverlin.decompress(5)


def _core_values(stream):
    decoded = _dense.decode(stream)
    return decoded.timestamps, decoded.codes.astype(np.float64) * decoded.step + decoded.value_min


@pytest.mark.parametrize("order", ["ascending", "shuffled"])
def test_reconstruct_on_a_dense_stream_is_interpolate_bit_for_bit(order):
    rng = np.random.default_rng(9)
    ts = START + np.cumsum(rng.integers(1, 20, 500)) * SECOND
    stream = encode(ts, rng.integers(0, 10**6, 500), method=0, n_input=5000, value_min=-3.7, step=1e-3)
    kept_ts, kept_vs = taverlin.decompress(stream)
    queries = np.concatenate([kept_ts, rng.integers(ts[0] - 10**12, ts[-1] + 10**12, 1000), [I64_MIN, I64_MAX]])
    if order == "shuffled":
        rng.shuffle(queries)
    got = taverlin.reconstruct(stream, queries)
    expected = [_taverlin.interpolate(kept_ts, kept_vs, int(t)) for t in queries]
    assert got.view(np.int64).tolist() == np.array(expected).view(np.int64).tolist()


FORGED_COUNT = """
    import resource
    from taverlin import _dense

    def vm_size():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    # Two small sections that claim 10^7 points: 160 MB of arrays, ten times
    # what the limit leaves.
    stream = bytes.fromhex("54564c440200") + bytes(24) + bytes.fromhex("8095f520" "8095f520" "01" "05" "04")
    stream += bytes.fromhex("0000000400" "00000000")
    limit = vm_size() + 16 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        _dense.decode(stream)
    except RuntimeError as error:
        print(error)
"""


@unless_sanitized
def test_a_forged_count_is_refused_before_anything_is_allocated():
    assert run_python(FORGED_COUNT).strip() == f"{CORRUPT} (more points than the sections can hold)"
