import operator

import numpy as np
import pytest

import _taverlin
from streams import U64_MAX

TS = [0, 10, 20, 30, 40, 50]
VS = [0.0, 2.0, 5.0, 1.0, 8.0, 3.0]


def compress(ts, vs):
    return _taverlin.compress_rdp(ts, vs, 0.5)


REFERENCE = compress(np.array(TS, np.int64), np.array(VS, np.float64))


@pytest.mark.parametrize(
    "ts, vs",
    [
        (TS, VS),
        (tuple(TS), tuple(VS)),
        (np.array(TS, np.int32), VS),
        (np.array(TS, np.uint16), np.array(VS, np.float32)),
        (np.array(TS, np.float64) + 0.9, VS),  # floats truncate toward zero
        (TS, np.array(VS, np.int64)),
        (np.array(TS, np.int64).reshape(6, 1), VS),  # any shape: the row-major flattening
        (np.array(TS, np.int64).reshape(6, 1).T, np.array(VS).reshape(2, 3)),
        (np.asfortranarray(np.array(TS, np.int64).reshape(2, 3)), VS),
        (np.array(TS, np.int64).astype(">i8"), np.array(VS).astype(">f8")),  # non-native byte order
        (np.ma.masked_array(TS, mask=[1, 0, 0, 0, 0, 1]), VS),  # the mask is ignored
    ],
    ids=[
        "lists",
        "tuples",
        "int32",
        "uint16-float32",
        "float-timestamps",
        "int-values",
        "column",
        "row-and-2d",
        "fortran",
        "big-endian",
        "masked",
    ],
)
def test_array_likes_give_the_same_stream(ts, vs):
    assert compress(ts, vs) == REFERENCE


def test_fortran_order_is_read_row_major():
    # Row-major flattening of [[0, 10, 20], [30, 40, 50]] is TS itself; its
    # memory order would be 0, 30, 10, ... and not increasing.
    fortran = np.asfortranarray(np.array(TS, np.int64).reshape(2, 3))
    assert not fortran.flags.c_contiguous
    assert compress(fortran, VS) == REFERENCE


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[::-1],
        lambda a: a[::2],
        lambda a: a.reshape(4, 5)[:, 1:4].T,
    ],
    ids=["reversed", "strided", "transposed-slice"],
)
def test_value_views_equal_their_contiguous_copies(view):
    values = view(np.sin(np.arange(20.0)) * 10)
    ts = np.arange(values.size, dtype=np.int64) * 7
    assert compress(ts, values) == compress(ts, values.copy())


def test_reversed_timestamp_view_equals_its_contiguous_copy():
    ts = (np.arange(20, dtype=np.int64) * -7)[::-1]
    values = np.cos(np.arange(20.0))
    assert compress(ts, values) == compress(ts.copy(), values)


def test_a_single_number_is_a_one_point_series():
    assert _taverlin.decompress(compress(7, 2.5))[0].tolist() == [7]
    assert compress(np.int64(7), np.array(2.5)) == compress([7], [2.5])


@pytest.mark.parametrize(
    "ts, vs",
    [(None, VS), (TS, "abc"), (TS, [[1.0], [2.0, 3.0]]), ("x", VS)],
    ids=["none-timestamps", "text-values", "ragged", "text-timestamps"],
)
def test_unconvertible_arrays_raise_type_error(ts, vs):
    with pytest.raises(TypeError):
        compress(ts, vs)


def test_empty_arrays_reach_the_core():
    with pytest.raises(ValueError, match=r"^taverlin: empty input$"):
        compress([], [])
    with pytest.raises(ValueError, match=r"^taverlin: empty input$"):
        compress(np.zeros((3, 0), np.int64), np.zeros((0,)))


class Index:
    def __init__(self, value=3):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "n_out, ok",
    [
        (0, True),
        (3, True),
        (np.int64(3), True),
        (Index(), True),
        (2**64 - 1, True),
        # Values other than 3 too, so that no single value read passes them all.
        (np.int64(4), True),
        (np.uint8(5), True),
        (np.uint64(2**64 - 1), True),
        (Index(4), True),
        (Index(5), True),
        (-1, False),
        (2**64, False),
        (5.0, False),
        (None, False),
        ("3", False),
    ],
    ids=[
        "zero",
        "int",
        "numpy-int",
        "index",
        "max",
        "numpy-int-4",
        "numpy-uint8-5",
        "numpy-uint64-max",
        "index-4",
        "index-5",
        "negative",
        "too-big",
        "float",
        "none",
        "text",
    ],
)
def test_n_out_conversion(n_out, ok):
    if ok:
        plain = operator.index(n_out)
        stream, stats = _taverlin.compress_vw_stats(TS, VS, n_out)
        # VW keeps exactly max(n_out, 2) of the six points, at most all six.
        assert stats["n_kept"] == min(len(TS), max(plain, 2))
        assert stream == _taverlin.compress_vw(TS, VS, plain)
        assert _taverlin.compress_rdpn(TS, VS, n_out, 0.0) == _taverlin.compress_rdpn(TS, VS, plain, 0.0)
    else:
        with pytest.raises(TypeError):
            _taverlin.compress_vw(TS, VS, n_out)


class Float:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize(
    "epsilon",
    [0.5, 1, np.float64(0.5), np.float32(0.5), Float(), Index(), float("nan")],
    ids=["float", "int", "numpy-float", "numpy-float32", "dunder-float", "dunder-index", "nan"],
)
def test_epsilon_conversion(epsilon):
    expected = _taverlin.compress_rdp(TS, VS, float(epsilon) if not isinstance(epsilon, Index) else 3.0)
    assert _taverlin.compress_rdp(TS, VS, epsilon) == expected


@pytest.mark.parametrize("epsilon", [None, "0.5", [0.5]], ids=["none", "text", "list"])
def test_epsilon_that_is_not_a_number_raises_type_error(epsilon):
    with pytest.raises(TypeError):
        _taverlin.compress_rdp(TS, VS, epsilon)


def test_arguments_are_not_modified():
    ts = np.array(TS, np.int64)
    vs = np.array(VS)
    before = (ts.copy(), vs.copy())
    _taverlin.compress_vw_stats(ts, vs, 3)
    _taverlin.interpolate(ts, vs, 15)
    assert (ts == before[0]).all() and (vs == before[1]).all()


# Arguments of the wrong kind: refused with TypeError before any work, even
# when converting them raises some other error.


class Raises:
    """Every protocol a conversion might try raises."""

    def __float__(self):
        raise ZeroDivisionError

    def __index__(self):
        raise ZeroDivisionError

    def __int__(self):
        raise ZeroDivisionError

    def __len__(self):
        raise ZeroDivisionError

    def __getitem__(self, index):
        raise ZeroDivisionError

    def __array__(self, *args, **kwargs):
        raise ZeroDivisionError


class FloatNotAFloat:
    def __float__(self):
        return "0.5"


GOOD_ARGUMENTS = {
    "compress_rdp": dict(timestamps=TS, values=VS, epsilon=0.5),
    "compress_rdp_stats": dict(timestamps=TS, values=VS, epsilon=0.5),
    "compress_vw": dict(timestamps=TS, values=VS, n_out=3),
    "compress_vw_stats": dict(timestamps=TS, values=VS, n_out=3),
    "compress_rdpn": dict(timestamps=TS, values=VS, n_out=3, epsilon=0.5),
    "compress_rdpn_stats": dict(timestamps=TS, values=VS, n_out=3, epsilon=0.5),
    "decompress": dict(data=_taverlin.compress_rdp(TS, VS, 0.5)),
    "interpolate": dict(timestamps=TS, values=VS, t=25),
}
BAD_ARGUMENTS = {
    "timestamps": {
        "none": None,
        "text": "abc",
        "ragged": [[0], [1, 2]],
        "raising-element": [0, Raises()],
        "raising": Raises(),
        "beyond-int64": [0, 2**63],
        "object": object(),
    },
    # None is not among the values: NumPy converts it to a float64 NaN.
    "values": {
        "text": "abc",
        "ragged": [[0.0], [1.0, 2.0]],
        "raising-element": [0.0, Raises()],
        "raising": Raises(),
        "beyond-double": [0.0, 10**400],
        "complex": [1j, 2j],
    },
    "epsilon": {
        "none": None,
        "text": "0.5",
        "raising": Raises(),
        "list": [0.5],
        "complex": 1j,
        "float-returns-text": FloatNotAFloat(),
    },
    "n_out": {"none": None, "negative": -1, "2^64": 2**64, "float": 5.0, "raising": Raises(), "text": "3"},
    "t": {"none": None, "float": 1.5, "2^63": 2**63, "below-int64": -(2**63) - 1, "raising": Raises()},
    "data": {
        "none": None,
        "text": "TVLN",
        "bytearray": bytearray(b"TVLN"),
        "memoryview": memoryview(b"TVLN"),
        "raising": Raises(),
    },
}
WRONG_KINDS = [
    (function, parameter, name, bad)
    for function, arguments in GOOD_ARGUMENTS.items()
    for parameter in arguments
    for name, bad in BAD_ARGUMENTS[parameter].items()
]


@pytest.mark.parametrize(
    "function, parameter, bad",
    [case[0:2] + case[3:] for case in WRONG_KINDS],
    ids=["-".join(case[:3]) for case in WRONG_KINDS],
)
def test_arguments_of_the_wrong_kind_raise_type_error(function, parameter, bad):
    arguments = dict(GOOD_ARGUMENTS[function], **{parameter: bad})
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(_taverlin, function)(**arguments)


# Arrays of every shape and layout act as their row-major contiguous copies.

ARRAY_CALLS = {
    "compress_rdp": lambda ts, vs: _taverlin.compress_rdp(ts, vs, 0.5),
    "compress_rdp_stats": lambda ts, vs: _taverlin.compress_rdp_stats(ts, vs, 0.5),
    "compress_vw": lambda ts, vs: _taverlin.compress_vw(ts, vs, 3),
    "compress_vw_stats": lambda ts, vs: _taverlin.compress_vw_stats(ts, vs, 3),
    "compress_rdpn": lambda ts, vs: _taverlin.compress_rdpn(ts, vs, 3, 0.0),
    "compress_rdpn_stats": lambda ts, vs: _taverlin.compress_rdpn_stats(ts, vs, 3, 0.0),
    "interpolate": lambda ts, vs: _taverlin.interpolate(ts, vs, 25),
}


def unaligned(array):
    """A copy of `array` at an odd byte offset into a buffer: NumPy reads it,
    but a pointer to its element type may not."""
    array = np.asarray(array)
    view = np.ndarray(array.shape, array.dtype, buffer=np.zeros(array.nbytes + 1, np.uint8), offset=1)
    view[...] = array
    assert not view.flags.aligned
    return view


def readonly(array):
    array = np.array(array)
    array.flags.writeable = False
    return array


LAYOUTS = {
    "0-d": lambda a: np.array(a[0]),
    "2-d": lambda a: np.asarray(a).reshape(2, 3),
    "2-d-transposed": lambda a: np.asarray(a).reshape(3, 2).T.copy().T,
    "fortran-3-d": lambda a: np.asfortranarray(np.asarray(a).reshape(1, 2, 3)),
    "big-endian": lambda a: np.asarray(a).astype(np.asarray(a).dtype.newbyteorder(">")),
    "negative-strides": lambda a: np.asarray(a)[::-1].reshape(2, 3)[::-1, ::-1],
    "every-third": lambda a: np.repeat(np.asarray(a), 3)[::3],
    "readonly": readonly,
    # Once read in place through misaligned pointers: undefined behaviour,
    # found by UBSan under `make sanitize`.
    "unaligned": unaligned,
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("call", ARRAY_CALLS.values(), ids=ARRAY_CALLS.keys())
def test_any_layout_acts_as_its_row_major_copy(call, layout):
    ts = layout(np.array(TS, np.int64))
    vs = layout(np.array(VS))
    expected = call(np.ascontiguousarray(ts).ravel(), np.ascontiguousarray(vs).ravel())
    assert call(ts, vs) == expected


@pytest.mark.parametrize("call", ARRAY_CALLS.values(), ids=ARRAY_CALLS.keys())
def test_empty_arrays_of_any_shape_are_empty_series(call):
    message = "taverlin: empty ts" if call is ARRAY_CALLS["interpolate"] else "taverlin: empty input"
    for empty in (np.zeros(0, np.int64), np.zeros((0, 4)), np.zeros((3, 0), np.int64)[:, ::-1]):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call(empty, np.zeros((0,)))


# n_out anywhere in its unsigned 64-bit range.


@pytest.mark.parametrize(
    "n_out, kept",
    [(0, 2), (1, 2), (2, 2), (5, 5), (6, 6), (2**32, 6), (2**63, 6), (U64_MAX, 6)],
    ids=["0", "1", "2", "n-1", "n", "2^32", "2^63", "2^64-1"],
)
def test_n_out_across_its_range(n_out, kept):
    assert _taverlin.compress_vw_stats(TS, VS, n_out)[1]["n_kept"] == kept
    rdpn_kept = _taverlin.compress_rdpn_stats(TS, VS, n_out, 0.0)[1]["n_kept"]
    assert rdpn_kept == kept if kept == 6 else rdpn_kept <= kept
