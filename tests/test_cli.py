"""The `taverlin` command line, run as a user runs it: a real process, real
files, a real terminal for the progress bar and real Dask worker processes."""

import fcntl
import importlib.util
import logging
import os
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, strategies as st

import taverlin

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("tqdm")

MINUTE = 60 * 10**9
DAY = 1440 * MINUTE
START = int(np.datetime64("2024-03-04T00:00", "ns").astype(np.int64))
SCRIPT = Path(sys.executable).with_name("taverlin")
# `plot` asks for matplotlib before it reads the store, so its cases need it
# installed (the plot extra) to reach what they check.
NEEDS_MATPLOTLIB = pytest.mark.skipif(
    importlib.util.find_spec("matplotlib") is None, reason="plot needs matplotlib (the plot extra)"
)


def taverlin_cli(*args, check=None, **kwargs):
    """The console script in a process of its own; `check` is the exit status expected."""
    done = subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=300, **kwargs)
    if check is not None:
        assert done.returncode == check, done.stderr
    return done


def rooms(day=0):
    """Two rooms for one day, one point a minute: the kitchen has two runs of
    missing readings; the hall's rows are shuffled and some minutes were
    read twice."""
    rng = np.random.default_rng(day)
    ts = START + day * DAY + np.arange(1440, dtype=np.int64) * MINUTE
    phase = 2 * np.pi * (ts - START) / DAY
    kitchen = 21 + 1.5 * np.sin(phase) + rng.normal(0, 0.05, len(ts))
    kitchen[300:330] = np.nan
    kitchen[900:905] = np.nan
    hall = 18 + np.cos(phase) + rng.normal(0, 0.05, len(ts))
    hall_rows = np.concatenate([np.arange(len(ts)), rng.choice(len(ts), 40, replace=False)])
    hall_values = hall[hall_rows] + np.where(np.arange(len(hall_rows)) >= len(ts), 0.02, 0.0)
    order = rng.permutation(len(hall_rows))
    frame = pd.concat(
        [
            pd.DataFrame({"room": "kitchen", "time": ts, "temp": kitchen}),
            pd.DataFrame({"room": "hall", "time": ts[hall_rows][order], "temp": hall_values[order]}),
        ],
        ignore_index=True,
    )
    frame["time"] = pd.to_datetime(frame["time"], unit="ns", utc=True).dt.strftime("%Y-%m-%dT%H:%M:%SZ")
    return frame


def write_csv(frame, path):
    frame.to_csv(path, index=False, na_rep="")
    return path


def read_csv_exactly(path):
    """The values as the file holds them: pandas 3 reads them so by default
    and deprecates the option that pandas 2 needs for it."""
    if int(pd.__version__.split(".")[0]) >= 3:
        return pd.read_csv(path)
    return pd.read_csv(path, float_precision="round_trip")


def files_of(store):
    return {p.name: p.read_bytes() for p in Path(store).iterdir() if p.is_file() and p.suffix == ".parquet"}


COMPRESS = ("--time", "time", "--value", "temp", "--id-column", "room", "--max-error", "0.1", "--chunk", "6h")
COMPRESS += ("--nan", "gap", "--duplicates", "mean")


def expected_streams(frame):
    """Each room's chunks as direct calls: compress_series on the rows of
    each six-hour window, which settles gaps and repeats as the store does."""
    out = {}
    for room, rows in frame.groupby("room"):
        table = rows.assign(time=pd.to_datetime(rows["time"], utc=True))
        window = table["time"].dt.as_unit("ns").astype("int64") // (DAY // 4)
        streams = []
        for cell in np.unique(window):
            packed = taverlin.compress_series(
                table[window == cell], time="time", value="temp", max_error=0.1, nan="gap", duplicates="mean"
            )
            streams.extend(zip(packed.streams, packed.run_stats))
        out[room] = streams
    return out


def test_round_trip_info_decompress_and_read_agree_with_direct_calls(tmp_path):
    frame = rooms(0)
    source = write_csv(frame, tmp_path / "rooms.csv")
    store = tmp_path / "store"
    done = taverlin_cli("compress", source, *COMPRESS, "--store", store, check=0)
    assert "2 series" in done.stdout and done.stderr == ""  # no bar without a terminal

    # The values as the file holds them, read exactly.
    expected = expected_streams(read_csv_exactly(source))
    opened = taverlin.Store(store)
    for room, streams in expected.items():
        chunks = opened.chunks(room)
        assert (chunks["max_error"] <= 0.1).all()
        assert chunks["max_error"].tolist() == [stats["max_error"] for _, stats in streams]
        decoded = [taverlin.decompress(stream) for stream, _ in streams]
        kept = np.concatenate([values for _, values in decoded])
        read = opened.read(room)
        np.testing.assert_array_equal(read.dropna().to_numpy(), kept)
        assert read.isna().sum() == (2 if room == "kitchen" else 0)

    info = taverlin_cli("info", store, check=0).stdout.splitlines()
    assert info[0].split()[:4] == ["series", "points", "kept", "bytes"]
    hall = info[1].split()
    n_hall = sum(stats["n_input"] for _, stats in expected["hall"])
    assert hall[0] == "hall" and hall[1] == f"{n_hall:,}" == "1,440"
    assert hall[3] == f"{sum(len(stream) for stream, _ in expected['hall']):,}"
    assert float(hall[5]) == pytest.approx(max(stats["max_error"] for _, stats in expected["hall"]), rel=1e-3)
    assert hall[6:8] == ["2024-03-04T00:00:00+00:00", "2024-03-04T23:59:00+00:00"]

    for name in ("out.csv", "out.parquet"):
        taverlin_cli(
            "decompress", store, "--series", "kitchen", "--start", "2024-03-04T03:00", "-o", tmp_path / name, check=0
        )
        out = read_csv_exactly(tmp_path / name) if name.endswith("csv") else pd.read_parquet(tmp_path / name)
        part = opened.read("kitchen", start="2024-03-04T03:00")
        if name.endswith("csv"):
            assert out["time"].str.fullmatch(r"2024-03-04T\d\d:\d\d:\d\d\+00:00").all()
        assert set(out["id"]) == {"kitchen"}
        np.testing.assert_array_equal(pd.to_datetime(out["time"], utc=True), part.index)
        np.testing.assert_array_equal(out["value"].to_numpy(), part.to_numpy())


def test_a_second_day_adds_chunks_and_leaves_the_first_files_alone(tmp_path):
    store = tmp_path / "store"
    taverlin_cli("compress", write_csv(rooms(0), tmp_path / "day0.csv"), *COMPRESS, "--store", store, check=0)
    before = files_of(store)
    taverlin_cli("compress", write_csv(rooms(1), tmp_path / "day1.csv"), *COMPRESS, "--store", store, check=0)
    after = files_of(store)
    assert len(after) == len(before) + 1 and all(after[name] == content for name, content in before.items())
    totals = taverlin.Store(store).series()
    assert totals["chunks"].to_dict() == {"hall": 8, "kitchen": 8 + 4}  # the kitchen's gaps cut two windows

    again = taverlin_cli("compress", tmp_path / "day1.csv", *COMPRESS, "--store", store, check=1)
    assert re.fullmatch(r"taverlin: error: \S+store: series '(hall|kitchen)': .* overlaps .*\n", again.stderr)
    assert files_of(store) == after


@pytest.mark.heavy
def test_workers_and_a_scheduler_give_the_serial_bytes(tmp_path):
    distributed = pytest.importorskip("distributed")
    source = write_csv(pd.concat([rooms(0), rooms(0).assign(room=lambda f: f["room"] + "-2")]), tmp_path / "in.csv")
    options = ("compress", source, *COMPRESS)
    taverlin_cli(*options, "--store", tmp_path / "serial", check=0)
    taverlin_cli(*options, "--store", tmp_path / "workers", "--workers", "2", check=0)
    with (
        distributed.LocalCluster(
            n_workers=1,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            scheduler_kwargs={"dashboard_address": ":0"},
            local_directory=str(tmp_path / "dask"),
            silence_logs=logging.ERROR,
        ) as cluster,
    ):
        taverlin_cli(*options, "--store", tmp_path / "scheduler", "--scheduler", cluster.scheduler_address, check=0)

    def table(name):
        (file,) = files_of(tmp_path / name)
        return pq.read_table(tmp_path / name / file)

    serial = table("serial")
    assert serial.num_rows > 4
    assert table("workers").equals(serial) and table("scheduler").equals(serial)


def test_the_progress_bar_shows_on_a_terminal(tmp_path):
    source = write_csv(rooms(0), tmp_path / "rooms.csv")
    status, shown = _run_on_a_terminal(["compress", source, *COMPRESS, "--store", tmp_path / "store"])
    assert status == 0
    # The reading has a bar of its own, shown from its first byte.
    assert re.search(rb"read rooms\.csv:   0%.*read rooms\.csv: 100%.*compress: 100%.*2/2 \[", shown, re.DOTALL), shown


def _limit_file_size():
    # Writes past the limit fail with EFBIG, as on a full disk, rather than
    # killing the process; root is bound by it too.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


def test_a_write_that_fails_for_want_of_space_leaves_the_store_as_it_was(tmp_path):
    store = tmp_path / "store"
    taverlin_cli("compress", write_csv(rooms(0), tmp_path / "day0.csv"), *COMPRESS, "--store", store, check=0)
    before = {p.name: p.read_bytes() for p in store.iterdir() if p.is_file()}
    day1 = write_csv(rooms(1), tmp_path / "day1.csv")
    failed = taverlin_cli(
        "compress", day1, *COMPRESS, "--points", "1440", "--store", store, preexec_fn=_limit_file_size
    )
    assert failed.returncode == 2  # --points and --max-error together: usage
    options = [o if o != "0.1" else "0.0001" for o in COMPRESS]
    failed = taverlin_cli("compress", day1, *options, "--store", store, preexec_fn=_limit_file_size)
    assert failed.returncode == 1
    assert re.fullmatch(r"taverlin: error: \S+/store: writing \.tmp-\S+ failed: .*File too large\n", failed.stderr)
    assert {p.name: p.read_bytes() for p in store.iterdir() if p.is_file()} == before


@pytest.mark.heavy
def test_killing_a_large_write_leaves_the_store_readable_and_as_it_was(tmp_path):
    store = tmp_path / "store"
    taverlin_cli("compress", write_csv(rooms(0), tmp_path / "day0.csv"), *COMPRESS, "--store", store, check=0)
    before = taverlin.Store(store).series()
    # Forty noisy series kept whole: megabytes of streams to write.
    rng = np.random.default_rng(1)
    n = 100_000
    big = pd.DataFrame(
        {
            "room": np.repeat([f"r{i}" for i in range(40)], n),
            "time": np.tile(START + 2 * DAY + np.arange(n, dtype=np.int64) * 10**9, 40),
            "temp": rng.normal(20, 3, 40 * n),
        }
    )
    source = tmp_path / "big.parquet"
    pq.write_table(pa.Table.from_pandas(big, preserve_index=False), source)
    options = ("--time", "time", "--value", "temp", "--id-column", "room", "--points", str(n), "--method", "vw")
    kills_during_the_write = 0
    for attempt in range(4):
        process = subprocess.Popen(
            [str(SCRIPT), "compress", source, *options, "--store", store],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 240
        # Kill it as soon as its temporary file appears (or, once, at a random moment).
        while process.poll() is None and time.monotonic() < deadline:
            if attempt < 3 and any(p.name.startswith(".tmp-") for p in store.iterdir()):
                time.sleep(0.005 * attempt)
                kills_during_the_write += 1
                break
            if attempt == 3 and time.monotonic() > deadline - 235:
                break
            time.sleep(0.001)
        process.send_signal(signal.SIGKILL)
        process.wait(30)
        opened = taverlin.Store(store)
        totals = opened.series()
        if len(totals) != len(before):
            # The rename happened before the kill: then all of it is there.
            assert len(totals) == 42 and totals.loc["r39", "n_input"] == n
            break
        pd.testing.assert_frame_equal(totals, before)
        assert len(opened.read("kitchen")) > 0
    assert kills_during_the_write > 0


HEADER = "time,room,temp\n"
FIRST = "2024-03-04T00:00Z,a,1\n"


@pytest.mark.parametrize(
    ("content", "arguments", "message"),
    [
        (FIRST, ("--value", "tmp"), r"in\.csv: no column 'tmp' \(--value tmp\); its columns: 'time', 'room', 'temp'"),
        (FIRST, ("--id-column", "rooms"), r"in\.csv: no column 'rooms' \(--id-column rooms\)"),
        (None, (), r"in\.csv: empty file"),
        ("", (), r"in\.csv: no rows"),
        (FIRST + "2024-03-04T00:01Z,a,warm\n", (), r"in\.csv: column 'temp', line 3: 'warm' is not a number"),
        (FIRST + "2024-13-04T00:01Z,a,2\n", (), r"column 'time', line 3: '2024-13-04T00:01Z' is not an ISO 8601 time"),
        (
            "2024-03-04T00:00+01:00,a,1\n2024-03-04T00:01,a,2\n",
            (),
            r"column 'time', line 3: '2024-03-04T00:01' has no zone where line 2 .* has one",
        ),
        (FIRST + "2024-03-04T00:01Z,,2\n", (), r"column 'room', line 3: the series id is missing"),
        (
            FIRST + "2024-03-04T00:01Z,a,\n2024-03-04T00:02Z,a,3\n",
            ("--nan", "error"),
            r"in\.csv: series 'a': --nan error: missing value .*; --nan drop .*--nan gap ",
        ),
        (
            FIRST + "2024-03-04T00:00Z,a,2\n",
            ("--duplicates", "error"),
            r"series 'a': --duplicates error: timestamp .*; --duplicates first, last or mean ",
        ),
        ("2024-03-04T00:00Z,a,inf\n2024-03-04T00:01Z,a,2\n", (), r"series 'a': value: infinite value"),
        (FIRST + "2024-03-04T00:01Z,a,2\n", ("--chunk", "soon"), r"--chunk soon: not a fixed length of time"),
    ],
    ids=["misspelt value", "missing id", "empty", "header only", "not a number", "bad time", "mixed zones",
         "no id", "nan", "duplicates", "infinite", "bad chunk"],
)  # fmt: skip
def test_bad_input_is_one_line_with_status_1_and_writes_nothing(tmp_path, content, arguments, message):
    source = tmp_path / "in.csv"
    source.write_text("" if content is None else HEADER + content)
    options = {"--time": "time", "--value": "temp", "--id-column": "room", "--max-error": "0.1"}
    options.update(dict(zip(arguments[::2], arguments[1::2])))
    done = taverlin_cli("compress", source, *[x for pair in options.items() for x in pair], "--store", tmp_path / "s")
    assert done.returncode == 1
    assert re.fullmatch(rf"taverlin: error: [^\n]*{message}[^\n]*\n", done.stderr), done.stderr
    assert done.stdout == "" and not (tmp_path / "s").exists()


def test_bad_stores_and_damaged_files_are_named(tmp_path):
    source = write_csv(rooms(0), tmp_path / "rooms.csv")
    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("x")
    done = taverlin_cli("compress", source, *COMPRESS, "--store", not_a_directory, check=1)
    assert done.stderr == f"taverlin: error: {not_a_directory}: is not a directory, so it cannot be a store\n"

    store = tmp_path / "store"
    taverlin_cli("compress", source, *COMPRESS, "--store", store, check=0)
    (store / "taverlin-store.json").write_text('{"format": 7}')
    done = taverlin_cli("info", store, check=1)
    assert "written by a newer taverlin (store format 7; this release reads up to 1)" in done.stderr
    (store / "taverlin-store.json").write_text('{"format": 1}')

    (file,) = files_of(store)
    damaged = store / file
    damaged.write_bytes(damaged.read_bytes()[:-200])
    for command in (("info", store), ("decompress", store, "-o", tmp_path / "out.csv")):
        done = taverlin_cli(*command, check=1)
        assert done.stderr.startswith(f"taverlin: error: {damaged}: damaged Parquet file (")
    assert not (tmp_path / "out.csv").exists()

    bad_parquet = tmp_path / "input.parquet"
    bad_parquet.write_bytes(b"PAR1 not really")
    done = taverlin_cli("compress", bad_parquet, *COMPRESS, "--store", tmp_path / "other", check=1)
    assert done.stderr.startswith(f"taverlin: error: {bad_parquet}: not a readable Parquet file (")
    done = taverlin_cli("decompress", tmp_path / "nowhere", "-o", tmp_path / "out.csv", check=1)
    assert done.stderr == f"taverlin: error: {tmp_path / 'nowhere'}: no such store\n"


def test_a_stream_that_does_not_decode_fails_the_command(tmp_path):
    ts = START + np.arange(100, dtype=np.int64) * MINUTE
    good = taverlin.compress_chunks("a", ts, np.sin(ts / 1e12), max_error=0.01)
    chunk = good.chunks[0]
    fields = {name: getattr(chunk, name) for name in chunk.__dataclass_fields__}
    broken = taverlin.Chunks("a", (taverlin.Chunk(**{**fields, "stream": chunk.stream[:10]}),), 0.01, None)
    path = taverlin.Store(tmp_path).append([broken])
    done = taverlin_cli("decompress", tmp_path, "--series", "a", "-o", tmp_path / "out.parquet", check=1)
    assert done.stderr.startswith(
        f"taverlin: error: series 'a': the chunk from 2024-03-04T00:00:00+00:00 to 2024-03-04T01:39:00+00:00 "
        f"in {path} does not decode: "
    )


@pytest.mark.parametrize(
    "arguments",
    [
        ("compress", "in.csv", "--time", "t", "--value", "v", "--store", "s"),
        ("compress", "in.csv", "--time", "t", "--value", "v", "--store", "s", "--max-error", "1", "--points", "9"),
        ("compress", "in.csv", "--time", "t", "--value", "v", "--store", "s", "--max-error", "-1"),
        ("compress", "in.csv", "--time", "t", "--value", "v", "--store", "s", "--points", "5", "--method", "fast"),
        ("compress", "in.csv", "--time", "t", "--value", "v", "--store", "s", "--points", "5", "--workers", "0"),
        ("decompress", "s", "-o", "out.txt"),
        ("plot", "s", "-o", "fig.png"),
        (),
    ],
)
def test_usage_errors_exit_2(tmp_path, arguments):
    done = taverlin_cli(*arguments, cwd=tmp_path)
    assert done.returncode == 2 and "usage: taverlin" in done.stderr
    assert sorted(os.listdir(tmp_path)) == []


def test_python_m_taverlin_is_the_same_command(tmp_path):
    done = subprocess.run([sys.executable, "-m", "taverlin", "info", tmp_path / "none"], capture_output=True, text=True)
    assert done.returncode == 1 and "no such store" in done.stderr


def test_plot_draws_the_reconstruction_the_band_and_the_original(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    frame = rooms(0)
    source = write_csv(frame, tmp_path / "rooms.csv")
    store = tmp_path / "store"
    taverlin_cli("compress", source, *COMPRESS, "--store", store, check=0)
    figure = tmp_path / "kitchen.png"
    arguments = ("--original", source, "--time", "time", "--value", "temp", "--id-column", "room")
    window = ("--start", "2024-03-04T03:00", "--end", "2024-03-04T17:00")
    taverlin_cli("plot", store, "--series", "kitchen", *arguments, *window, "-o", figure, check=0)
    pixels = image.imread(figure)
    assert pixels.shape[:2] == (540, 1320)
    # Keep a copy to look at.
    if os.environ.get("TAVERLIN_KEEP_PLOT"):
        shutil.copy(figure, os.environ["TAVERLIN_KEEP_PLOT"])
    done = taverlin_cli("plot", store, "--series", "attic", "-o", tmp_path / "attic.png", check=1)
    assert "no series 'attic'" in done.stderr and not (tmp_path / "attic.png").exists()


# ---- Options, help and spellings -------------------------------------------------


def test_version_is_the_package_metadata():
    done = taverlin_cli("--version", check=0)
    assert done.stdout == f"taverlin {taverlin.__version__}\n"


def test_every_option_has_help_and_method_lists_every_method():
    from taverlin._cli import parser

    top = parser()
    (commands,) = [action for action in top._actions if action.choices and "compress" in action.choices]
    for name, command in commands.choices.items():
        for action in command._actions:
            assert action.help and action.help != "==SUPPRESS==", (name, action.option_strings or action.dest)
    shown = " ".join(taverlin_cli("compress", "--help", check=0).stdout.split())
    assert "{auto,vw,rdpn,rdp,grid}" in shown and "grid (every point kept" in shown


def test_method_grid_goes_into_the_store_and_is_refused_with_the_module_codec(tmp_path):
    source = write_csv(rooms(0), tmp_path / "rooms.csv")
    store = tmp_path / "store"
    taverlin_cli("compress", source, *COMPRESS, "--method", "grid", "--store", store, check=0)
    assert set(taverlin.Store(store).chunks("hall")["method"]) == {"grid"}
    done = taverlin_cli("compress", source, *COMPRESS, "--method", "grid", "--codec", "tvln", "--store", tmp_path / "t")
    assert done.returncode == 2 and "--method: grid needs --codec dense, not --codec tvln" in done.stderr
    assert not (tmp_path / "t").exists()


@pytest.fixture
def two_room_store(tmp_path):
    store = tmp_path / "store"
    taverlin_cli("compress", write_csv(rooms(0), tmp_path / "rooms.csv"), *COMPRESS, "--store", store, check=0)
    return store


@pytest.mark.parametrize(
    ("old", "new"),
    [
        (("compress", "{csv}", "--id", "room"), "--id-column room"),
        (("decompress", "{store}", "--id", "hall", "-o", "{out}.csv"), "--series hall"),
        pytest.param(("plot", "{store}", "--id", "hall", "-o", "{out}.png"), "--series hall", marks=NEEDS_MATPLOTLIB),
    ],
    ids=["compress --id", "decompress --id", "plot --id"],
)
def test_old_spellings_still_work_with_a_warning_naming_the_new_one(tmp_path, two_room_store, old, new):
    fill = {"csv": tmp_path / "rooms.csv", "store": two_room_store, "out": tmp_path / "out"}
    arguments = [str(part).format(**fill) for part in old]
    if arguments[0] == "compress":
        day1 = write_csv(rooms(1), tmp_path / "day1.csv")
        arguments = ["compress", day1, "--id", "room", *COMPRESS[6:], "--time", "time", "--value", "temp"]
        arguments += ["--store", two_room_store]
    done = taverlin_cli(*arguments, check=0)
    assert re.fullmatch(rf"taverlin: warning: taverlin \w+ --id is now {new.split()[0]} .*: give {new}\n", done.stderr)
    if arguments[0] == "compress":
        assert taverlin.Store(two_room_store).series()["chunks"].to_dict() == {"hall": 8, "kitchen": 12}
    else:
        # One series only, the one named: decompress says how many, plot which.
        assert Path(arguments[-1]).exists()
        assert done.stdout.endswith("rows of 1 series\n" if arguments[0] == "decompress" else "of 'hall'\n")


# ---- Pipes and interruptions -------------------------------------------------------


def test_a_reader_that_goes_away_ends_the_output_quietly(tmp_path):
    store = taverlin.Store(tmp_path / "store")
    ts = START + np.arange(3, dtype=np.int64) * MINUTE
    # More lines than a pipe holds: the writer meets the closed end mid-way.
    store.append([taverlin.compress_chunks(f"sensor-{i:05}", ts, np.arange(3.0), max_error=0.1) for i in range(1500)])
    process = subprocess.Popen(
        [str(SCRIPT), "info", tmp_path / "store"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    assert process.stdout.readline().split()[0] == b"series"
    process.stdout.close()
    stderr = process.stderr.read()
    process.stderr.close()
    assert process.wait(60) == 141
    assert stderr == b""


def _run_on_a_terminal(arguments, until=None, then=None):
    """The command with its stderr on a pseudo-terminal; `then(process)` runs
    once the terminal has shown `until`. Returns the exit status and all it showed."""
    controller, terminal = pty.openpty()
    # A terminal has a size; a fresh pseudo-terminal's is 0 by 0.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen(
        [str(SCRIPT), *map(str, arguments)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal
    )
    os.close(terminal)
    shown = b""
    while True:
        ready, _, _ = select.select([controller], [], [], 120)
        try:
            chunk = os.read(controller, 4096) if ready else b""
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        shown += chunk
        if until is not None and until in shown:
            then(process)
            until = None
    os.close(controller)
    return process.wait(60), shown


@pytest.mark.heavy
def test_ctrl_c_while_reading_exits_130_in_one_line_and_leaves_the_store_as_it_was(tmp_path, two_room_store):
    before = {p.name: p.read_bytes() for p in two_room_store.iterdir()}
    n = 3_000_000
    times = pd.Series(START + 2 * DAY + np.arange(n, dtype=np.int64) * 10**9)
    big = pd.DataFrame({"room": "attic", "time": times, "temp": np.round(np.sin(np.arange(n) / 1e3), 3)})
    source = write_csv(big, tmp_path / "big.csv")
    status, shown = _run_on_a_terminal(
        ["compress", source, *COMPRESS, "--store", two_room_store],
        until=b"read big.csv:",
        then=lambda process: process.send_signal(signal.SIGINT),
    )
    assert status == 130, shown
    assert b"Traceback" not in shown and shown.rstrip().endswith(b"\ntaverlin: interrupted"), shown
    assert {p.name: p.read_bytes() for p in two_room_store.iterdir()} == before


# ---- Reading and writing times -----------------------------------------------------


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_integer_times_in_the_unit_named_land_on_their_dates(tmp_path, unit, kind):
    per = {"s": 10**9, "ms": 10**6, "us": 10**3}[unit]
    ts = START + np.arange(0, 1440, dtype=np.int64) * MINUTE
    frame = pd.DataFrame({"time": ts // per, "temp": np.sin(np.arange(1440) / 100)})
    source = tmp_path / f"in.{kind}"
    if kind == "csv":
        write_csv(frame, source)
    else:
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), source)
    store = tmp_path / "store"
    options = ("--time", "time", "--value", "temp", "--max-error", "0.01", "--store", store)
    done = taverlin_cli("compress", source, *options, "--time-unit", unit, check=0)
    assert done.stderr == ""
    (row,) = taverlin_cli("info", store, check=0).stdout.splitlines()[1:]
    assert row.split()[6:8] == ["2024-03-04T00:00:00+00:00", "2024-03-04T23:59:00+00:00"]

    # The same file without the unit: nanoseconds, told that they look like
    # another unit (microseconds since 2024 too: as nanoseconds they fall in
    # 1970's first three weeks).
    done = taverlin_cli("compress", source, *options[:-1], tmp_path / "ns", check=0)
    assert re.fullmatch(rf"taverlin: warning: .* give --time-unit {unit} if they are, .*\n", done.stderr)


@pytest.mark.parametrize(
    ("cells", "unit", "message"),
    [
        (["1709510400", "99999999999"], "s", r"line 3: 99999999999 s is beyond the range of int64 nanoseconds"),
        (["1709510400", "9223372036854775808"], "ns", r"line 3: '9223372036854775808' is beyond the range of int64"),
        (["1709510400.5", "1709510401"], "s", r"line 2: '1709510400.5' is not an ISO 8601 time: integer .*--time-unit"),
    ],
    ids=["seconds past 2262", "beyond int64", "fractional seconds"],
)  # fmt: skip
def test_integer_times_that_do_not_fit_are_named_with_the_fix(tmp_path, cells, unit, message):
    source = tmp_path / "in.csv"
    source.write_text("time,temp\n" + "".join(f"{cell},1\n" for cell in cells))
    done = taverlin_cli(
        "compress", source, "--time", "time", "--value", "temp", "--max-error", "1", "--time-unit", unit,
        "--store", tmp_path / "s", check=1,
    )  # fmt: skip
    assert re.fullmatch(rf"taverlin: error: \S+in\.csv: column 'time', {message}[^\n]*\n", done.stderr), done.stderr
    assert not (tmp_path / "s").exists()


def test_decompress_writes_iso_8601_times_with_their_offset(tmp_path):
    store = taverlin.Store(tmp_path / "store")
    whole = START + np.arange(5, dtype=np.int64) * MINUTE
    zigzag = np.array([0.0, 3.0, 1.0, 4.0, 1.0])  # every point kept
    store.write("whole", whole, zigzag, max_error=0.01, codec="tvln")
    store.write("fine", whole + np.array([0, 1, 0, 0, 0]) * 1000, zigzag, max_error=0.01, codec="tvln")
    times = {}
    for series_id in ("whole", "fine"):
        taverlin_cli("decompress", tmp_path / "store", "--series", series_id, "-o", tmp_path / "out.csv", check=0)
        lines = (tmp_path / "out.csv").read_text().splitlines()
        assert lines[0] == "id,time,value"
        times[series_id] = [line.split(",")[1] for line in lines[1:]]
    # One precision for the whole column: the finest any time needs.
    assert times["whole"][:2] == ["2024-03-04T00:00:00+00:00", "2024-03-04T00:01:00+00:00"]
    assert times["fine"][:2] == ["2024-03-04T00:00:00.000000+00:00", "2024-03-04T00:01:00.000001+00:00"]


# ---- Ids and ranges that hold nothing ------------------------------------------------


@pytest.mark.parametrize("command", ["decompress", pytest.param("plot", marks=NEEDS_MATPLOTLIB)])
def test_an_unknown_series_fails_listing_the_ids(tmp_path, two_room_store, command):
    out = tmp_path / ("out.csv" if command == "decompress" else "out.png")
    out.write_bytes(b"what was there")
    done = taverlin_cli(command, two_room_store, "--series", "attic", "-o", out, check=1)
    assert done.stderr == (
        f"taverlin: error: {two_room_store}: no series 'attic' (--series attic); it holds 'hall', 'kitchen'\n"
    )
    assert out.read_bytes() == b"what was there"


def test_an_unknown_series_among_many_points_to_info(tmp_path):
    store = taverlin.Store(tmp_path / "store")
    ts = START + np.arange(3, dtype=np.int64) * MINUTE
    store.append([taverlin.compress_chunks(f"s{i}", ts, np.arange(3.0), max_error=0.1) for i in range(21)])
    done = taverlin_cli("decompress", store.path, "--series", "attic", "-o", tmp_path / "o.csv", check=1)
    assert done.stderr.endswith(f"it holds 21 series: `taverlin info {store.path}` lists them\n")


EMPTY_RANGE = ("--start", "2030-01-01", "--end", "2030-01-02")


@pytest.mark.parametrize(
    ("command", "out", "allowed"),
    [
        ("decompress", "out.csv", "--allow-empty to write a file with the header alone"),
        ("decompress", "out.parquet", "--allow-empty to write a file with the header alone"),
        pytest.param("plot", "out.png", "--allow-empty to draw nothing and exit 0", marks=NEEDS_MATPLOTLIB),
    ],
    ids=["csv", "parquet", "plot"],
)
def test_a_range_with_no_points_fails_unless_allowed(tmp_path, two_room_store, command, out, allowed):
    out = tmp_path / out
    done = taverlin_cli(command, two_room_store, "--series", "hall", *EMPTY_RANGE, "-o", out, check=1)
    assert done.stderr == (
        f"taverlin: error: {two_room_store}: no points in --start 2030-01-01 --end 2030-01-02; the store holds "
        f"'hall' from 2024-03-04T00:00:00+00:00 to 2024-03-04T23:59:00+00:00: give a range that reaches into it, "
        f"or {allowed}\n"
    )
    assert not out.exists()
    done = taverlin_cli(command, two_room_store, "--series", "hall", *EMPTY_RANGE, "--allow-empty", "-o", out, check=0)
    if command == "plot":
        assert "nothing to draw" in done.stdout and not out.exists()
    elif out.suffix == ".csv":
        assert out.read_text() == "id,time,value\n"
    else:
        assert pq.read_table(out).num_rows == 0 and pq.read_table(out).column_names == ["id", "time", "value"]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (("--start", "soon"), "--start soon: not a time; give ISO 8601 such as 2024-03-08"),
        (("--end", "1709510400"), "--end 1709510400: not a time; give ISO 8601"),
        (("--start", "2024-03-05", "--end", "2024-03-04"), "--start 2024-03-05 is after --end 2024-03-04: give the"),
    ],
    ids=["words", "a number", "reversed"],
)
def test_a_bad_range_is_told_in_option_terms(tmp_path, two_room_store, arguments, message):
    done = taverlin_cli("decompress", two_room_store, *arguments, "-o", tmp_path / "o.csv", check=1)
    assert done.stderr.startswith(f"taverlin: error: {message}")
    assert not (tmp_path / "o.csv").exists()


# ---- Messages and times, in process -------------------------------------------------


@pytest.mark.parametrize(
    ("library", "command_line"),
    [
        ("nan='error': missing value at position 4; nan='drop' or 'gap' leaves it out",
         "--nan error: missing value at position 4; --nan drop or gap leaves it out"),
        ("duplicates='first', 'last' or 'mean' keeps one value", "--duplicates first, last or mean keeps one value"),
        ("max_error=0.5 is too small", "--max-error 0.5 is too small"),
        ("a value: nothing to translate", "a value: nothing to translate"),
    ],
    ids=["nan", "duplicates", "max_error", "plain"],
)  # fmt: skip
def test_library_messages_are_told_as_options(library, command_line):
    from taverlin._cli import _in_option_terms

    assert _in_option_terms(library) == command_line


@given(
    st.lists(st.integers(-(2**63) + 1, 2**63 - 1), max_size=20),
    st.sampled_from([1, 10**3, 10**6, 10**9]),
)
def test_iso_times_read_back_to_the_nanosecond(raw, step):
    from taverlin._cli import _iso

    # Whole steps, rounded towards zero so as to stay within int64 (and off NaT).
    ns = np.array([(abs(value) // step * step) * (-1 if value < 0 else 1) for value in raw], dtype=np.int64)
    text = _iso(ns)
    assert len({len(cell) for cell in text}) <= 1  # one precision for the column
    assert all(cell.endswith("+00:00") and "T" in cell for cell in text)
    back = pd.to_datetime(pd.Series(text, dtype=object), format="ISO8601", utc=True)
    np.testing.assert_array_equal(back.dt.as_unit("ns").astype("int64").to_numpy(), ns)
