"""The scale-out example on a small cluster of two worker processes."""

import importlib.util
import logging
import os
import sys
from pathlib import Path

import pytest

import _taverlin

distributed = pytest.importorskip("distributed")
pq = pytest.importorskip("pyarrow.parquet")

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "parallel.py"


# Bounds every wait on the cluster: a worker that cannot run a task is
# restarted over and over, and the test would otherwise wait for ever.
TIMEOUT = 120


@pytest.fixture(scope="module")
def example():
    # Imported under its file name, the name under which the workers import
    # the uploaded copy: tasks refer to its functions by module and name.
    module_spec = importlib.util.spec_from_file_location(EXAMPLE.stem, EXAMPLE)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = module
    module_spec.loader.exec_module(module)
    yield module
    del sys.modules[module_spec.name]


@pytest.fixture(scope="module")
def client(example, tmp_path_factory):
    scratch = tmp_path_factory.mktemp("dask")
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            # No dashboard, but the scheduler still serves HTTP: on a free port, so
            # that a cluster already on the default one is not disturbed.
            scheduler_kwargs={"dashboard_address": ":0"},
            local_directory=str(scratch),
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster, timeout=TIMEOUT) as client,
    ):
        client.upload_file(str(EXAMPLE))
        yield client


def test_streams_land_in_parquet_beside_their_ids(example, client, tmp_path):
    ids = [7, 3, 11, 0, 5, 2]
    path = tmp_path / "streams.parquet"
    example.compress_to_parquet(client, ids, path, n_points=3_000, n_out=150, timeout=TIMEOUT)

    rows = pq.read_table(path).to_pylist()
    assert [row["series_id"] for row in rows] == ids
    for row in rows:
        ts, values = example.load_series(row["series_id"], 3_000)
        stream, stats = _taverlin.compress_vw_stats(ts, values, 150)
        assert row["stream"] == stream
        assert {key: row[key] for key in ("n_input", "n_kept", "ratio", "max_error")} == {
            key: stats[key] for key in ("n_input", "n_kept", "ratio", "max_error")
        }
        decoded_ts, _ = _taverlin.decompress(row["stream"])
        assert len(decoded_ts) == 150


def test_tasks_ran_in_two_other_processes(example, client):
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
    futures = client.map(lambda series_id: (os.getpid(), example.compress_one(series_id, 500, 20)["n_kept"]), range(8))
    distributed.wait(futures, timeout=TIMEOUT)
    results = client.gather(futures)
    assert {pid for pid, _ in results} <= set(pids.values())
    assert [n_kept for _, n_kept in results] == [20] * 8
