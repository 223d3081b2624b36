"""What the installed distribution carries besides the module."""

import importlib.metadata as metadata
from pathlib import PurePosixPath

import _taverlin


def test_version_lives_in_the_package_metadata():
    assert _taverlin.version() == metadata.version("taverlin")
    assert not hasattr(_taverlin, "__version__")


def test_metadata_and_installed_files():
    meta = metadata.metadata("taverlin")
    assert meta["License-Expression"] == "MIT"
    assert meta["Requires-Python"] == ">=3.9"
    files = {PurePosixPath(str(f)) for f in metadata.files("taverlin")}
    assert {
        PurePosixPath("_taverlin.pyi"),
        PurePosixPath("_taverlin-stubs/__init__.pyi"),
        PurePosixPath(f"taverlin-{meta['Version']}.dist-info/licenses/LICENSE"),
    } <= files
    assert any(f.name.startswith("_taverlin.") and f.suffix in (".so", ".pyd") for f in files)
