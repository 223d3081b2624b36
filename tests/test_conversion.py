import numpy as np
import pytest

import _taverlin

TS = [0, 10, 20, 30, 40, 50]
VS = [0.0, 2.0, 5.0, 1.0, 8.0, 3.0]


def compress(ts, vs):
    return _taverlin.compress_rdp(ts, vs, 0.5)


REFERENCE = compress(np.array(TS, np.int64), np.array(VS, np.float64))


@pytest.mark.parametrize("ts, vs", [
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
], ids=["lists", "tuples", "int32", "uint16-float32", "float-timestamps", "int-values", "column",
        "row-and-2d", "fortran", "big-endian", "masked"])
def test_array_likes_give_the_same_stream(ts, vs):
    assert compress(ts, vs) == REFERENCE


def test_fortran_order_is_read_row_major():
    # Row-major flattening of [[0, 10, 20], [30, 40, 50]] is TS itself; its
    # memory order would be 0, 30, 10, ... and not increasing.
    fortran = np.asfortranarray(np.array(TS, np.int64).reshape(2, 3))
    assert not fortran.flags.c_contiguous
    assert compress(fortran, VS) == REFERENCE


@pytest.mark.parametrize("view", [
    lambda a: a[::-1], lambda a: a[::2], lambda a: a.reshape(4, 5)[:, 1:4].T,
], ids=["reversed", "strided", "transposed-slice"])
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


@pytest.mark.parametrize("ts, vs", [(None, VS), (TS, "abc"), (TS, [[1.0], [2.0, 3.0]]), ("x", VS)],
                         ids=["none-timestamps", "text-values", "ragged", "text-timestamps"])
def test_unconvertible_arrays_raise_type_error(ts, vs):
    with pytest.raises(TypeError):
        compress(ts, vs)


def test_empty_arrays_reach_the_core():
    with pytest.raises(ValueError, match="^taverlin: empty input$"):
        compress([], [])
    with pytest.raises(ValueError, match="^taverlin: empty input$"):
        compress(np.zeros((3, 0), np.int64), np.zeros((0,)))


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize("n_out, ok", [
    (0, True), (3, True), (np.int64(3), True), (Index(), True), (2**64 - 1, True),
    (-1, False), (2**64, False), (5.0, False), (None, False), ("3", False),
], ids=["zero", "int", "numpy-int", "index", "max", "negative", "too-big", "float", "none", "text"])
def test_n_out_conversion(n_out, ok):
    if ok:
        _taverlin.compress_vw(TS, VS, n_out)
    else:
        with pytest.raises(TypeError):
            _taverlin.compress_vw(TS, VS, n_out)


class Float:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize("epsilon", [0.5, 1, np.float64(0.5), np.float32(0.5), Float(), Index(), float("nan")],
                         ids=["float", "int", "numpy-float", "numpy-float32", "dunder-float", "dunder-index",
                              "nan"])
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
