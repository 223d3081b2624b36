"""The statistics of a compression, one type for every layer.

`compress` used to return a plain dict, and callers index it
(`stats["n_kept"]`, `stats.get("step")`, `"n_out" in stats`): the type is a
read-only mapping as well as a frozen dataclass, so that those callers keep
working while new code reads attributes. The mapping holds only the fields
that are set, as the dict held only the keys that applied.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, fields
from typing import Literal, TypeVar, overload

_IntKey = Literal["n_input", "n_kept", "bytes_raw", "bytes_compressed", "quant_bits", "n_out", "n_rows", "n_runs"]
_FloatKey = Literal["ratio", "max_error", "epsilon", "step"]
_StrKey = Literal["method", "codec"]
_T = TypeVar("_T")


@dataclass(frozen=True, eq=False, repr=False)
class Stats(Mapping[str, object]):
    """The statistics of one stream: the module's seven figures in its
    order, then the method and the codec, then the parameter that applies.

    Read as attributes (`stats.n_kept`) or as a mapping (`stats["n_kept"]`,
    `dict(stats)`); the mapping leaves out the optional fields that are
    None. A "tvln" stream sets `n_out` (for "vw" and "rdpn") or `epsilon`
    (for "rdp"), the parameter of the equivalent `_taverlin` call; a "dense"
    stream sets `step`, its value grid's, and its `quant_bits` is the width
    of its largest value code.
    """

    n_input: int
    n_kept: int
    bytes_raw: int
    """16 bytes a point: an int64 time and a float64 value."""
    bytes_compressed: int
    ratio: float
    """bytes_raw / bytes_compressed."""
    max_error: float
    """The largest |value - reconstruction| at the input points."""
    quant_bits: int
    method: str
    codec: str
    n_out: int | None
    epsilon: float | None
    step: float | None

    def _names(self) -> Iterator[str]:
        for item in fields(self):
            if getattr(self, item.name) is not None:
                yield item.name

    @overload
    def __getitem__(self, key: _IntKey) -> int: ...
    @overload
    def __getitem__(self, key: _FloatKey) -> float: ...
    @overload
    def __getitem__(self, key: _StrKey) -> str: ...
    @overload
    def __getitem__(self, key: str) -> object: ...
    def __getitem__(self, key: str) -> object:
        # Only the fields that are set: the methods and helpers of the class
        # are no keys.
        if isinstance(key, str) and key in self.__dataclass_fields__:
            found = getattr(self, key)
            if found is not None:
                return found
        raise KeyError(key)

    def __iter__(self) -> Iterator[str]:
        return self._names()

    def __len__(self) -> int:
        return sum(1 for _ in self._names())

    def __hash__(self) -> int:
        # Equal to each other when their items are: the hash follows them.
        return hash(tuple(self.items()))

    def _summary(self) -> list[str]:
        return [
            f"n_input={self.n_input}",
            f"n_kept={self.n_kept}",
            f"bytes_compressed={self.bytes_compressed}",
            f"ratio={self.ratio:.1f}",
            f"max_error={self.max_error:.6g}",
            f"method={self.method!r}",
            f"codec={self.codec!r}",
        ]

    def __repr__(self) -> str:
        return f"{type(self).__name__}({', '.join(self._summary())})"


@dataclass(frozen=True, eq=False, repr=False)
class SeriesStats(Stats):
    """The totals over the runs of a `Compressed`, under the names of
    `Stats`, plus what only a series has.

    `method` is the method of every run when they share one, else "mixed";
    `quant_bits` is the largest of any run; `n_out`, `epsilon` and `step`
    are set when every run has the same.
    """

    n_rows: int
    """Rows of the data as given, missing and repeated ones included; the
    inherited `n_input` counts the points compressed, once missing values
    are dropped and repeated timestamps merged."""
    n_runs: int
    """Gap-free runs, each its own stream."""
    methods: tuple[tuple[str, int], ...]
    """Each method used and the number of runs made with it, most used
    first: `dict(stats.methods)`."""

    def _summary(self) -> list[str]:
        return [f"n_rows={self.n_rows}", f"n_runs={self.n_runs}", *super()._summary()]


def _common(values: Iterable[_T]) -> _T | None:
    distinct = set(values)
    return distinct.pop() if len(distinct) == 1 else None


def series_totals(runs: Iterable[Stats], n_rows: int) -> SeriesStats:
    """The totals of the runs of one series; there is at least one."""
    runs = list(runs)
    counts: dict[str, int] = {}
    for run in runs:
        counts[run.method] = counts.get(run.method, 0) + 1
    bytes_raw = sum(run.bytes_raw for run in runs)
    bytes_compressed = sum(run.bytes_compressed for run in runs)
    return SeriesStats(
        n_input=sum(run.n_input for run in runs),
        n_kept=sum(run.n_kept for run in runs),
        bytes_raw=bytes_raw,
        bytes_compressed=bytes_compressed,
        ratio=bytes_raw / bytes_compressed,
        max_error=max(run.max_error for run in runs),
        quant_bits=max(run.quant_bits for run in runs),
        method=next(iter(counts)) if len(counts) == 1 else "mixed",
        codec=_common(run.codec for run in runs) or "mixed",
        n_out=_common(run.n_out for run in runs),
        epsilon=_common(run.epsilon for run in runs),
        step=_common(run.step for run in runs),
        n_rows=n_rows,
        n_runs=len(runs),
        # Ties in the order of first use, which is time order.
        methods=tuple(sorted(counts.items(), key=lambda item: -item[1])),
    )
