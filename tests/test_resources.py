"""Resource behaviour: exhausted memory, repeated calls and threads. Each
check runs in a fresh interpreter, so that its limits and measurements see
nothing of the test session."""

import os
import subprocess
import sys
import textwrap

import pytest

# AddressSanitizer reserves terabytes of address space and holds freed memory
# in quarantine, so address-space limits and RSS measurements mean nothing
# under `make sanitize`.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
unless_sanitized = pytest.mark.skipif(SANITIZED, reason="address-space limits and RSS are meaningless under ASan")


def run_python(source):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


MEMORY_LIMITED = """
    import resource
    import numpy as np
    import _taverlin

    n = 4_000_000
    timestamps = np.arange(2 * n, dtype=np.int64)
    values = np.sin(timestamps / 100.0)
    # Declares 4M samples and holds them: decoding needs 80 MB of lists.
    stream = b"TVLN" + bytes([1, 0, 8, 0]) + bytes(16) + n.to_bytes(4, "little") * 2 + bytes(2 * n)
    small = ([0, 10, 20], [0.0, 1.0, 0.0])
    expected = _taverlin.compress_vw_stats(*small, 2)

    def vm_size():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    # 16 MB more than the interpreter holds now: every call below needs more.
    limit = vm_size() + 16 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    calls = {
        "compress_rdp": lambda: _taverlin.compress_rdp(timestamps, values, 0.1),
        "compress_vw_stats": lambda: _taverlin.compress_vw_stats(timestamps, values, 100),
        "compress_rdpn": lambda: _taverlin.compress_rdpn(timestamps, values, 100, 0.0),
        # Views in another layout are copied into row-major order first.
        "compress_vw strided": lambda: _taverlin.compress_vw(timestamps[::2], values[::2], 100),
        "interpolate strided": lambda: _taverlin.interpolate(timestamps[::2], values[::2], 5),
        "decompress": lambda: _taverlin.decompress(stream),
    }
    for name, call in calls.items():
        try:
            call()
        except MemoryError:
            print(name, "MemoryError")
        else:
            print(name, "returned")
        # The interpreter carries on, and small calls give what they gave before.
        assert _taverlin.compress_vw_stats(*small, 2) == expected
"""


@unless_sanitized
def test_exhausted_memory_raises_memory_error_and_the_interpreter_carries_on():
    lines = run_python(MEMORY_LIMITED).splitlines()
    assert lines == [
        f"{name} MemoryError"
        for name in (
            "compress_rdp",
            "compress_vw_stats",
            "compress_rdpn",
            "compress_vw strided",
            "interpolate strided",
            "decompress",
        )
    ]


REPEATED_CALLS = """
    import os
    import numpy as np
    import _taverlin

    ts = np.array([0, 10, 20, 30, 40], np.int64)
    vs = np.array([0.0, 2.0, -1.0, 4.0, 3.0])
    bad_ts = np.array([0, 10, 10], np.int64)
    bad_vs = np.zeros(3)
    stream = _taverlin.compress_rdp(ts, vs, 0.5)

    # Per function a succeeding and a failing call, alternately, 10^5 calls in
    # all; then two refused conversions, which cost 50 us each (the message
    # renders the arguments) and run 10^4 times.
    FUNCTIONS = [
        ("compress_rdp", lambda: _taverlin.compress_rdp(ts, vs, 0.5),
         lambda: _taverlin.compress_rdp(bad_ts, bad_vs, 0.5)),
        ("compress_rdp_stats", lambda: _taverlin.compress_rdp_stats(ts, vs, 0.5),
         lambda: _taverlin.compress_rdp_stats(bad_ts, bad_vs, 0.5)),
        ("compress_vw", lambda: _taverlin.compress_vw(ts, vs, 3), lambda: _taverlin.compress_vw(bad_ts, bad_vs, 3)),
        ("compress_vw_stats", lambda: _taverlin.compress_vw_stats(ts, vs, 3),
         lambda: _taverlin.compress_vw_stats(ts, bad_vs, 3)),
        ("compress_rdpn", lambda: _taverlin.compress_rdpn(ts, vs, 3, 0.0),
         lambda: _taverlin.compress_rdpn([], [], 3, 0.0)),
        ("compress_rdpn_stats", lambda: _taverlin.compress_rdpn_stats(ts, vs, 3, 0.0),
         lambda: _taverlin.compress_rdpn_stats(ts, -vs / 0.0, 3, 0.0)),
        ("decompress", lambda: _taverlin.decompress(stream), lambda: _taverlin.decompress(stream[:-1])),
        ("interpolate", lambda: _taverlin.interpolate(ts, vs, 15), lambda: _taverlin.interpolate(ts, vs[:2], 15)),
        ("version", _taverlin.version, lambda: _taverlin.version(1)),
    ]
    REFUSED = [
        ("compress_vw refuses n_out", lambda: _taverlin.compress_vw(ts, vs, -1)),
        ("interpolate refuses t", lambda: _taverlin.interpolate(ts, vs, 1.5)),
    ]

    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def repeat(succeed, fail, times):
        for _ in range(times):
            succeed()
            try:
                fail()
            except (ValueError, RuntimeError, TypeError):
                pass

    batches = [(name, succeed, fail, 50_000) for name, succeed, fail in FUNCTIONS]
    batches += [(name, lambda: None, fail, 10_000) for name, fail in REFUSED]
    for name, succeed, fail, times in batches:
        repeat(succeed, fail, 1000)  # warm-up: first-call set-up, free lists, allocator arenas
        before = rss()
        repeat(succeed, fail, times)
        print(name, rss() - before, sep=",")
"""


@unless_sanitized
@pytest.mark.heavy
def test_repeated_calls_leave_the_resident_set_flat():
    # A leak of one small object per call (a bytes header, an exception, a
    # message) would grow the resident set by several MB over 10^5 calls;
    # 1 MB is 10 bytes a call.
    growth = dict(line.split(",") for line in run_python(REPEATED_CALLS).splitlines())
    assert len(growth) == 11
    grown = {name: int(size) for name, size in growth.items() if int(size) > 2**20}
    assert grown == {}


CONCURRENT_CALLS = """
    import threading
    import _taverlin

    # NumPy is not imported yet: the first calls also race for the binding
    # layer's one-time NumPy set-up.
    ts = [0, 10, 20, 30, 40, 50, 60]
    vs = [0.0, 2.0, 5.0, 1.0, 8.0, 3.0, 4.0]
    CALLS = [
        ("compress_rdp", (ts, vs, 0.5)), ("compress_rdp_stats", (ts, vs, 1.5)),
        ("compress_vw", (ts, vs, 4)), ("compress_vw_stats", (ts, vs, 3)),
        ("compress_rdpn", (ts, vs, 5, 0.0)), ("compress_rdpn_stats", (ts, vs, 3, 0.25)),
        ("decompress", (bytes.fromhex("54564c4e01000800000000000000344000000000008039400300000003000000"
                                      "00fe03b50205a7029003"),)),
        ("interpolate", (ts, vs, 25)), ("version", ()),
        ("compress_rdp", (ts, vs[:-1], 0.5)), ("compress_vw_stats", ([1, 1], [0.0, 0.0], 2)),
        ("compress_rdpn", (ts, [float("nan")] * 7, 2, 0.0)), ("decompress", (b"TVLN",)),
        ("interpolate", ([], [], 0)), ("compress_vw", (ts, vs, -1)),
    ]

    def comparable(result):
        # Arrays by dtype and bytes, floats by bits, exceptions by type and message.
        if isinstance(result, tuple):
            return tuple(comparable(item) for item in result)
        if isinstance(result, dict):
            return tuple((key, comparable(value)) for key, value in result.items())
        if isinstance(result, float):
            return result.hex()
        if hasattr(result, "dtype"):
            return result.dtype.str, result.tobytes()
        return result

    def call_each():
        results = []
        for name, args in CALLS:
            try:
                results.append(comparable(getattr(_taverlin, name)(*args)))
            except Exception as error:
                results.append((type(error).__name__, str(error)))
        return results

    start = threading.Barrier(8)
    outcomes = [None] * 8

    def worker(slot):
        start.wait()
        outcomes[slot] = [call_each() for _ in range(200)]

    threads = [threading.Thread(target=worker, args=(slot,)) for slot in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    serial = call_each()
    assert all(outcome == serial for outcomes_of_thread in outcomes for outcome in outcomes_of_thread)
    print([result[0] for result in serial[-6:]])
"""


def test_eight_threads_calling_every_function_get_the_serial_results():
    # The last six calls fail; their error types show that each took its path.
    assert run_python(CONCURRENT_CALLS).strip() == str(
        ["ValueError", "ValueError", "ValueError", "RuntimeError", "ValueError", "TypeError"]
    )
