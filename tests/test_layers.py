"""The core's folders are layers: a file includes its own layer's headers and
those of the layers below, never one above or a sibling's, and nothing
outside the five folders. Read from the source tree, so that a change which
reaches up fails here before anyone has to untangle it."""

import re
from pathlib import Path

import pytest

CORE = Path(__file__).resolve().parent.parent / "src" / "core"

# What each layer may include besides itself. dense/ and search/ both stand
# on tvln/ and know nothing of each other.
MAY_USE = {
    "base": set(),
    "simplify": {"base"},
    "tvln": {"base", "simplify"},
    "dense": {"base", "simplify", "tvln"},
    "search": {"base", "simplify", "tvln"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def core_files():
    return sorted(p for p in CORE.rglob("*") if p.suffix in {".h", ".cpp"})


def test_core_holds_only_the_layer_folders():
    if not CORE.is_dir():
        pytest.skip("no source tree beside the tests")
    entries = {p.name for p in CORE.iterdir() if p.name != "CMakeLists.txt"}
    assert entries == set(MAY_USE)
    strays = [p for p in core_files() if p.parent.parent != CORE]
    assert strays == []


@pytest.mark.parametrize("path", core_files(), ids=lambda p: str(p.relative_to(CORE)))
def test_includes_reach_only_down(path):
    layer = path.parent.name
    allowed = MAY_USE[layer] | {layer}
    wrong = []
    for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
        folder, _, rest = name.partition("/")
        if not rest or folder not in allowed or not (CORE / name).is_file():
            wrong.append(name)
    assert wrong == [], f"{path.relative_to(CORE)} may include {sorted(allowed)} only"
