"""The README's quick start runs and prints what the README says it prints."""

import re
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def test_quick_start():
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## Quick start") :]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    namespace = {}
    exec(compile(code, "README quick start", "exec"), namespace)
    stats = namespace["stats"]
    # The figures quoted in the comment beside them.
    quoted = (stats["bytes_compressed"], f"{stats['ratio']:.1f}", f"{stats['max_error']:.4f}")
    assert quoted == (3527, "391.9", "0.4087")
    assert len(namespace["kept_ts"]) == 500
