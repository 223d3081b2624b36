"""The README's quick starts run and show what the README says they show."""

import re
import sys
from pathlib import Path

import numpy as np
import pytest

README = Path(__file__).resolve().parent.parent / "README.md"

# A number as the README quotes it: "3527" in full, "391.9..." by its leading digits.
FIGURE = re.compile(r"-?\d+(?:\.\d+)?(?:\.\.\.)?")


def quick_start(heading):
    text = README.read_text(encoding="utf-8")
    section = text[text.index(heading + "\n") :]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def shows(value, figure):
    if figure.endswith("..."):
        leading = figure[: -len("...")]
        return repr(value).startswith(leading) and len(repr(value)) > len(leading)
    return repr(value) == figure


def run_and_check_figures(code):
    """Runs the code; every expression whose comment is a list of figures
    must show them, in order. Returns the code's namespace."""
    namespace = {}
    exec(compile(code, "README quick start", "exec"), namespace)

    # An expression whose comment is a list of figures: its values, in order.
    quoted = []
    for line in code.splitlines():
        expression, _, comment = line.partition("#")
        figures = [figure.strip() for figure in comment.split(",")]
        if expression.strip() and all(FIGURE.fullmatch(figure) for figure in figures):
            quoted.append((expression.strip(), figures))
    assert quoted, "no figures quoted in the quick start"
    for expression, figures in quoted:
        values = eval(expression, namespace)
        values = values if isinstance(values, tuple) else (values,)
        assert len(values) == len(figures), expression
        for value, figure in zip(values, figures):
            assert shows(value, figure), (expression, figure, value)
    return namespace


def check_decoded_arrays(code, namespace):
    """ "# 500 int64 and 500 float64" beside a decoding: the arrays it assigns."""
    arrays = re.search(r"^(.*)=.*# (\d+) (\w+) and (\d+) (\w+)$", code, re.M)
    names = [name.strip() for name in arrays.group(1).split(",")]
    for name, count, dtype in zip(names, arrays.group(2, 4), arrays.group(3, 5)):
        assert namespace[name].shape == (int(count),) and namespace[name].dtype == np.dtype(dtype), name


def test_package_quick_start():
    code = quick_start("## Quick start")
    namespace = run_and_check_figures(code)
    stats = namespace["stats"]
    assert stats["max_error"] <= 0.25
    assert stats["method"] in code.split('stats["method"]', 1)[1].splitlines()[0]
    restored = namespace["restored"]
    assert np.abs(restored - namespace["values"]).max() == stats["max_error"]
    check_decoded_arrays(code, namespace)


@pytest.mark.parametrize("unit", ["us", "ns"])
def test_the_pandas_example_gives_the_module_nanoseconds_whatever_unit_pandas_reads(tmp_path, monkeypatch, unit):
    """pandas 3 reads and parses times as microseconds, which the module
    would take for nanoseconds: the example must land on the times it read."""
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    import _taverlin

    code = quick_start("## Input from pandas, datetime64 and friends")
    times = pd.date_range("2024-03-08", periods=3_000, freq="10s").as_unit(unit)
    frame = pd.DataFrame({"temperature": np.sin(np.arange(3_000) / 100)}, index=times)
    frame.to_parquet(tmp_path / "room.parquet")
    monkeypatch.chdir(tmp_path)
    namespace = {"_taverlin": _taverlin}
    exec(compile(code, "README pandas example", "exec"), namespace)
    restored = namespace["restored"]
    assert len(restored) == 2_000
    assert restored.index.isin(times.as_unit("ns")).all()


def test_module_quick_start():
    code = quick_start("### Quick start with the module")
    namespace = run_and_check_figures(code)

    # "# keep 500 points" beside the call: VW keeps exactly that many.
    assert namespace["stats"]["n_kept"] == int(re.search(r"# keep (\d+) points$", code, re.M).group(1))

    check_decoded_arrays(code, namespace)


# The demo's own code, so that the README's table and pictures are what
# `make demo` prints and draws today.
sys.path.insert(0, str(README.parent / "examples"))
import demo  # noqa: E402


def demo_table_block():
    text = README.read_text(encoding="utf-8")
    section = text[text.index("`make demo` compresses a generated") :]
    return re.search(r"```\n(.*?)```", section, re.S).group(1).splitlines()


def cells(line):
    # Columns stand two spaces apart or more; a parameter holds single spaces.
    return re.split(r" {2,}", line.strip())


@pytest.fixture(scope="module")
def demo_rows():
    ts, vs = demo.sensor_series()
    return demo.table(ts, vs, repeats=1)


def test_demo_table_is_what_the_demo_prints(demo_rows):
    quoted = demo_table_block()
    printed = demo.table_lines(demo_rows)
    assert len(quoted) == len(printed)
    # Every column but the time, which no two runs share.
    assert [cells(line)[:-1] for line in quoted] == [cells(line)[:-1] for line in printed]
    assert all(re.fullmatch(r"[\d,]+\.\d ms", cells(line)[-1]) for line in quoted[2:])


def test_opening_figures_are_the_default_codec_at_the_demos_bound(demo_rows):
    opening = README.read_text(encoding="utf-8").split("\n## ", 1)[0]
    figures = re.search(
        r"\(([\d,]+) points, ([\d.]+) MB as int64/float64\)\s+asked to stay within ([\d.]+) °C\s+"
        r"become ([\d.]+) kB, off by at most ([\d.]+) °C",
        opening,
    )
    points, raw_megabytes, bound, kilobytes, error = figures.groups()
    (stats,) = [row.stats for row in demo_rows if row.method == "dense"]
    assert stats["codec"] == "dense" and float(bound) == demo.BOUND
    assert f"max_error={demo.BOUND}" in opening
    assert points == f"{stats['n_input']:,}"
    assert raw_megabytes == f"{stats['bytes_raw'] / 1e6:.1f}"
    assert kilobytes == f"{stats['bytes_compressed'] / 1e3:.1f}"
    # Quoted to two places, cut rather than rounded: "at most" must hold.
    assert float(error) <= stats["max_error"] < float(error) + 0.01


def test_readme_shows_the_pictures_the_demo_draws():
    shown = re.findall(r"!\[[^\]]*\]\(docs/([^)]+)\)", README.read_text(encoding="utf-8"))
    assert sorted(shown) == sorted(demo.PICTURES)
    assert all((README.parent / "docs" / name).is_file() for name in shown)
