"""ReFS volumes, their directories and files, deleted ones included, from disk images.

Open an image, search it, walk what the search found and read or recover it::

    import refsdig

    with refsdig.open("disk.img") as image:
        found = image.search()                  # the quick search of the volume
        for entry in found.volumes[0].walk():
            if entry.state is refsdig.State.DELETED:
                print(entry.path, entry.size, entry.modified)
        data = found.volumes[0].entry("/Documents/report.docx").read_bytes()
        found.recover("out", only="deleted")

The quick search (:meth:`Image.search`) reads one volume's live metadata
and the remnants of deleted entries in it; the complete search
(:meth:`Image.complete_search`) reads the whole image and rebuilds every
ReFS partition it finds, with every older version of each item when asked.
Both run as the ``refsdig`` tool runs them and fail with its messages, as
:class:`Error` and its subclasses.
"""

from __future__ import annotations

import enum
import io
import json
import os
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Callable, Iterator, List, Optional, Sequence, Tuple, Union

from . import _refsdig
from ._refsdig import (
    Error,
    ImageError,
    Progress,
    RecoveryError,
    ScanFileError,
    SearchError,
    VolumeError,
)

__all__ = [
    "Attributes",
    "ByteRun",
    "Damage",
    "Entry",
    "Error",
    "File",
    "Image",
    "ImageError",
    "PartitionEntry",
    "PartitionTable",
    "Place",
    "Progress",
    "ProgressCallback",
    "RecoveryError",
    "RecoverySummary",
    "Run",
    "ScanFileError",
    "SearchError",
    "SearchResult",
    "State",
    "Version",
    "Volume",
    "VolumeError",
    "open",
    "filetime_to_datetime",
]

__version__: str = _refsdig.version

#: Called at each step of a search or a recovery with a :class:`Progress`;
#: returning ``False`` stops the run (what was found so far is kept and
#: marked interrupted), raising stops it and the exception propagates.
ProgressCallback = Callable[[Progress], Optional[bool]]

_FILETIME_EPOCH = datetime(1601, 1, 1, tzinfo=timezone.utc)
_ORPHANS = -1
_READ_CHUNK = 16 << 20


def filetime_to_datetime(filetime: int) -> Optional[datetime]:
    """A FILETIME (100 ns units since 1601) as an aware UTC datetime; None for 0 (never set).

    Times past what ``datetime`` holds (year 9999) are None as well: they come
    from disk and mean nothing a calendar can show.
    """
    if filetime == 0:
        return None
    try:
        return _FILETIME_EPOCH + timedelta(microseconds=filetime // 10)
    except OverflowError:
        return None


class State(enum.Enum):
    """What is known of an item's life in its partition."""

    LIVE = "live"  #: in the partition's live metadata
    DELETED = "deleted"  #: a remnant: in free space, a stale copy, a table nothing refers to
    UNKNOWN = "unknown"  #: the partition's live metadata could not be walked


class Attributes(enum.IntFlag):
    """The attribute bits of a directory or file."""

    READ_ONLY = 0x1
    HIDDEN = 0x2
    SYSTEM = 0x4
    DIRECTORY = 0x10
    ARCHIVE = 0x20


@dataclass(frozen=True)
class Run:
    """A run of clusters from the partition start; ``first`` is None for a sparse run."""

    first: Optional[int]
    count: int


@dataclass(frozen=True)
class ByteRun:
    """Where bytes of a file lie in the image; ``image_offset`` is None for a sparse run."""

    file_offset: int
    length: int
    image_offset: Optional[int]


@dataclass(frozen=True)
class Place:
    """A metadata block where a version was seen."""

    block: int
    image_offset: int
    sequence: int
    in_free_space: bool


@dataclass(frozen=True)
class PartitionEntry:
    """One entry of the image's MBR or GPT."""

    number: int
    first_sector: int
    sector_count: int
    byte_offset: int
    type: str
    type_name: str
    name: str
    extended: bool
    past_image_end: bool
    refs: bool  #: a ReFS boot sector at its first sector


@dataclass(frozen=True)
class PartitionTable:
    """The partition table at the image's start, in its own sectors."""

    kind: str  #: "MBR" or "GPT"
    disk_id: str
    sector_size: int
    entries: Tuple[PartitionEntry, ...]
    notes: Tuple[str, ...]


@dataclass(frozen=True)
class Damage:
    """What the search refused of the image: counts by kind, with the first refusals in full."""

    total: int
    summary: str  #: one line, as the tool says it; empty when nothing was refused
    lines: Tuple[str, ...]  #: a line per kind, each followed by its refusals
    kinds: Tuple[dict, ...]  #: the same as the tool's JSON damage line has them


@dataclass(frozen=True)
class RecoverySummary:
    """What a recovery wrote; each file's line is in ``out_dir/recovered.jsonl``."""

    out_dir: str
    selected: int
    files: int
    complete: int
    short: int
    overwritten: int
    partly_overwritten: int
    partly_unreadable: int
    failed: int
    bytes: int
    interrupted: bool
    fatal: str  #: the error that ended all writing, when one did


class _Properties:
    """What an item and each of its versions have alike: the values found on disk."""

    def __init__(self, values: dict):
        self._values = values

    @property
    def id(self) -> int:
        return self._values["id"]

    @property
    def parent_id(self) -> int:
        return self._values["parent_id"]

    @property
    def name(self) -> str:
        """The name as found; bytes that are not UTF-8 are surrogates (``os.fsencode`` restores them)."""
        return self._values["name"]

    @property
    def size(self) -> int:
        return self._values["size"]

    @property
    def attributes(self) -> Attributes:
        return Attributes(self._values["attributes"])

    @property
    def is_directory(self) -> bool:
        return bool(self._values["attributes"] & Attributes.DIRECTORY)

    @property
    def created(self) -> Optional[datetime]:
        return filetime_to_datetime(self._values["created"])

    @property
    def modified(self) -> Optional[datetime]:
        return filetime_to_datetime(self._values["modified"])

    @property
    def changed(self) -> Optional[datetime]:
        return filetime_to_datetime(self._values["changed"])

    @property
    def accessed(self) -> Optional[datetime]:
        return filetime_to_datetime(self._values["accessed"])

    @property
    def filetimes(self) -> dict:
        """The four times as the FILETIMEs on disk: created, modified, changed, accessed."""
        return {k: self._values[k] for k in ("created", "modified", "changed", "accessed")}

    @property
    def runs(self) -> List[Run]:
        """Its data runs, in clusters from the partition start."""
        return [Run(first, count) for first, count in self._values["runs"]]

    @property
    def reallocated_clusters(self) -> int:
        """Clusters of its data that a live file of the partition now uses."""
        return self._values["reallocated_clusters"]


class Entry(_Properties):
    """A directory or file a search found, or the virtual ``$OrphanFiles`` directory."""

    def __init__(self, volume: "Volume", index: int, values: dict):
        super().__init__(values)
        self._volume = volume
        self._index = index

    def __repr__(self) -> str:
        return f"<refsdig.Entry {self.path!r} {self.state.value}>"

    def __eq__(self, other: object) -> bool:
        return (
            isinstance(other, Entry)
            and other._volume is self._volume
            and other._index == self._index
        )

    def __hash__(self) -> int:
        return hash((id(self._volume), self._index))

    @property
    def volume(self) -> "Volume":
        return self._volume

    @property
    def path(self) -> str:
        """The path from the root: ``/a/b.txt``, or ``/$OrphanFiles/...`` for what hangs there."""
        return self._volume._partition.path(self._index)

    @property
    def state(self) -> State:
        return State(self._values["state"])

    @property
    def is_deleted(self) -> bool:
        return self.state is State.DELETED

    @property
    def is_orphan(self) -> bool:
        """True for the virtual ``$OrphanFiles`` directory and what hangs (perhaps deeply) under it."""
        return self._index == _ORPHANS or self._volume._partition.under_orphans(self._index)

    @property
    def overwritten(self) -> Optional[str]:
        """``"overwritten"`` or ``"partly overwritten"`` for a deleted file whose blocks a live file now uses."""
        if self._index == _ORPHANS:
            return None
        return self._volume._partition.overwritten(self._index)

    @property
    def parent(self) -> Optional["Entry"]:
        """The directory it is listed in; None for the root's children and for ``$OrphanFiles``."""
        if self._index == _ORPHANS:
            return None
        parent = self._volume._partition.parent(self._index)
        return None if parent is None else self._volume._entry_at(parent)

    def children(self) -> List["Entry"]:
        """The entries directly below it, sorted by name then identifier."""
        return [self._volume._entry_at(i) for i in self._volume._partition.children(self._index)]

    def iterdir(self) -> Iterator["Entry"]:
        return iter(self.children())

    def walk(self) -> Iterator["Entry"]:
        """Every entry below it, parents before children, depth first."""
        return self._volume._walk_below(self._index)

    @property
    def byte_runs(self) -> List[ByteRun]:
        """Where its bytes lie in the image, cut at its size."""
        return self._volume._byte_runs(self._values)

    def versions(self) -> List["Version"]:
        """Every version old copies of its directory's blocks record, oldest first.

        Empty unless the search kept versions (``complete_search(versions=True)``,
        :meth:`Image.versions_search` or a saved scan).
        """
        if self._index == _ORPHANS:
            return []
        return [Version(self, v) for v in self._volume._partition.versions(self._index)]

    def open(self) -> "File":
        """Its content as a seekable, read-only binary file (see :class:`File`)."""
        if self.is_directory or self._index == _ORPHANS:
            raise IsADirectoryError(self.path)
        return File(self._volume, self._values, self.path)

    def read_bytes(self) -> bytes:
        with self.open() as f:
            return f.readall()


class Version(_Properties):
    """One version of an item, as an old copy of its directory's block records it."""

    def __init__(self, entry: Entry, values: dict):
        super().__init__(values)
        self._entry = entry

    def __repr__(self) -> str:
        return f"<refsdig.Version {self.number} of {self._entry.path!r} {self.state}>"

    @property
    def entry(self) -> Entry:
        return self._entry

    @property
    def number(self) -> int:
        """1 for the oldest."""
        return self._values["number"]

    @property
    def state(self) -> str:
        """``live`` (what the live metadata holds), ``old``, ``deleted`` or ``unknown``."""
        return self._values["version_state"]

    @property
    def listed(self) -> bool:
        """True for the version listed as the item."""
        return self._values["chosen"]

    @property
    def intact(self) -> bool:
        """True when no live file uses any of its clusters: its runs still hold its data."""
        return self._values["intact"]

    @property
    def places(self) -> List[Place]:
        return [Place(*p) for p in self._values["places"]]

    @property
    def places_not_kept(self) -> int:
        return self._values["places_not_kept"]

    @property
    def byte_runs(self) -> List[ByteRun]:
        return self._entry._volume._byte_runs(self._values)

    def open(self) -> "File":
        """This version's content; what a live file now holds where it is not intact."""
        if self.is_directory:
            raise IsADirectoryError(self._entry.path)
        return File(self._entry._volume, self._values, f"{self._entry.path} version {self.number}")

    def read_bytes(self) -> bytes:
        with self.open() as f:
            return f.readall()


class File(io.RawIOBase):
    """A file's content read from the image: seekable, read-only, sparse-aware.

    Sparse runs read as zeros without reading the image, and ``seek`` takes
    ``os.SEEK_DATA`` and ``os.SEEK_HOLE`` to step over them. Bytes the image
    cannot give are read as zeros, as the tool's recovery writes them, and
    their ranges are added to :attr:`unreadable`. Where the runs end before
    the size (a run past the image's end), the file ends there:
    :attr:`short` is then True and reads stop at :attr:`available`.
    Wrap it in ``io.BufferedReader`` for many small reads.
    """

    def __init__(self, volume: "Volume", values: dict, name: str):
        super().__init__()
        self._image = volume._image
        self._size = values["size"]
        self._runs = volume._byte_runs(values)
        end = self._runs[-1].file_offset + self._runs[-1].length if self._runs else 0
        # A run that reaches past the image's end ends the file there.
        self._available = 0
        for run in self._runs:
            if run.image_offset is not None and run.image_offset + run.length > self._image.size:
                self._available = run.file_offset + max(0, self._image.size - run.image_offset)
                break
            self._available = run.file_offset + run.length
        self._available = min(self._available, end, self._size)
        self._sector = volume.bytes_per_sector
        self._position = 0
        self.name = name
        #: (offset, length) ranges of the file read as zeros because the image could not give them.
        self.unreadable: List[Tuple[int, int]] = []

    @property
    def size(self) -> int:
        return self._size

    @property
    def available(self) -> int:
        """How many bytes from the start the runs place in the image."""
        return self._available

    @property
    def short(self) -> bool:
        return self._available < self._size

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        self._check_open()
        return self._position

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        self._check_open()
        if whence == os.SEEK_SET:
            target = offset
        elif whence == os.SEEK_CUR:
            target = self._position + offset
        elif whence == os.SEEK_END:
            target = self._available + offset
        elif whence in (getattr(os, "SEEK_DATA", 3), getattr(os, "SEEK_HOLE", 4)):
            target = self._seek_data_or_hole(offset, whence == getattr(os, "SEEK_DATA", 3))
        else:
            raise ValueError(f"invalid whence ({whence})")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        self._position = target
        return target

    def _seek_data_or_hole(self, offset: int, data: bool) -> int:
        if offset < 0 or offset >= self._available:
            raise OSError(6, "No such device or address")  # ENXIO, as lseek says it
        for run in self._runs:
            if run.file_offset + run.length <= offset:
                continue
            is_data = run.image_offset is not None
            if is_data == data:
                return max(offset, run.file_offset)
        # Past the last hole there is data nowhere; a hole is always at the end.
        if data:
            raise OSError(6, "No such device or address")
        return self._available

    def readinto(self, buffer) -> int:
        self._check_open()
        view = memoryview(buffer).cast("B")
        wanted = min(len(view), max(0, self._available - self._position))
        done = 0
        while done < wanted:
            at = self._position + done
            run = self._run_at(at)
            if run is None:
                break
            # One read of the image at most _READ_CHUNK long, however much
            # the caller asks for at once.
            take = min(wanted - done, run.file_offset + run.length - at, _READ_CHUNK)
            if run.image_offset is None:
                view[done : done + take] = bytes(take)
            else:
                view[done : done + take] = self._read_image(run.image_offset + at - run.file_offset, at, take)
            done += take
        self._position += done
        return done

    def _run_at(self, offset: int) -> Optional[ByteRun]:
        for run in self._runs:
            if run.file_offset <= offset < run.file_offset + run.length:
                return run
        return None

    def _read_image(self, image_offset: int, file_offset: int, length: int) -> bytes:
        got = self._image.read_at(image_offset, length)
        if got is not None and len(got) == length:
            return got
        # A failed read, sector by sector: what still fails is zeros.
        parts = []
        at = 0
        while at < length:
            take = min(length - at, self._sector - (image_offset + at) % self._sector)
            piece = self._image.read_at(image_offset + at, take)
            if piece is None or len(piece) != take:
                self._note_unreadable(file_offset + at, take)
                piece = bytes(take)
            parts.append(piece)
            at += take
        return b"".join(parts)

    def _note_unreadable(self, offset: int, length: int) -> None:
        if self.unreadable and sum(self.unreadable[-1]) == offset:
            self.unreadable[-1] = (self.unreadable[-1][0], self.unreadable[-1][1] + length)
        else:
            self.unreadable.append((offset, length))

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")


class Volume:
    """A ReFS partition a search found, with its tree of entries."""

    def __init__(self, result: "SearchResult", partition: _refsdig.Partition):
        self._result = result
        self._image: _refsdig.Image = result._native
        self._partition: _refsdig.Partition = partition

    def __repr__(self) -> str:
        return f"<refsdig.Volume {self.number} at sector {self.first_sector} label {self.label!r}>"

    number = property(lambda self: self._partition.number, doc="1 upwards, as the search ranked them.")
    first_sector = property(lambda self: self._partition.first_sector, doc="In sectors of bytes_per_sector.")
    size_sectors = property(lambda self: self._partition.size_sectors)
    block_count = property(lambda self: self._partition.block_count)
    bytes_per_sector = property(lambda self: self._partition.bytes_per_sector)
    sectors_per_block = property(lambda self: self._partition.sectors_per_block)
    label = property(lambda self: self._partition.label)
    score = property(lambda self: self._partition.score, doc="The complete search's rating.")
    source_flags = property(lambda self: self._partition.source_flags)
    adopted = property(lambda self: self._partition.adopted)
    files = property(lambda self: self._partition.files)
    directories = property(lambda self: self._partition.directories)
    reallocated_files = property(
        lambda self: self._partition.reallocated_files,
        doc="Deleted files whose blocks a live file now uses.",
    )
    byte_offset = property(lambda self: self._partition.image_offset, doc="Where cluster 0 lies in the image.")
    cluster_bytes = property(lambda self: self._partition.cluster_bytes)
    versions_kept = property(lambda self: self._partition.versions_kept)

    def __len__(self) -> int:
        """How many items the search found in it (the virtual ``$OrphanFiles`` aside)."""
        return self._partition.item_count

    def _entry_at(self, index: int) -> Entry:
        if index == _ORPHANS:
            values = {
                "id": 0, "parent_id": 0, "name": "$OrphanFiles", "size": 0,
                "attributes": int(Attributes.DIRECTORY), "state": "live",
                "reallocated_clusters": 0, "created": 0, "modified": 0,
                "changed": 0, "accessed": 0, "runs": [],
            }  # fmt: skip
            return Entry(self, _ORPHANS, values)
        return Entry(self, index, self._partition.item(index))

    def _byte_runs(self, values: dict) -> List[ByteRun]:
        return [ByteRun(*r) for r in self._partition.layout(values)]

    def _walk_below(self, index: Optional[int]) -> Iterator[Entry]:
        # An explicit stack: the tree is bounded in depth, but a generator
        # nested per level would still cost a frame for each.
        stack = [iter(self._partition.children(index))]
        if index is None and self._partition.has_orphans():
            stack.insert(0, iter([_ORPHANS]))
        while stack:
            child = next(stack[-1], None)
            if child is None:
                stack.pop()
                continue
            entry = self._entry_at(child)
            yield entry
            if entry.is_directory:
                stack.append(iter(self._partition.children(child)))

    def children(self) -> List[Entry]:
        """The root's entries, then ``$OrphanFiles`` when anything hangs there."""
        found = [self._entry_at(i) for i in self._partition.children(None)]
        if self._partition.has_orphans():
            found.append(self._entry_at(_ORPHANS))
        return found

    def iterdir(self) -> Iterator[Entry]:
        return iter(self.children())

    def walk(self) -> Iterator[Entry]:
        """Every entry, parents before children, depth first; ``$OrphanFiles`` after the root's own."""
        return self._walk_below(None)

    @property
    def orphans(self) -> Optional[Entry]:
        """The virtual ``$OrphanFiles`` directory, when anything hangs there."""
        return self._entry_at(_ORPHANS) if self._partition.has_orphans() else None

    def entry(self, which: Union[int, str]) -> Entry:
        """The entry with this identifier, or at this path from the root (``/a/b.txt``).

        Identifier 0 and ``/$OrphanFiles`` name the virtual orphans
        directory. Raises KeyError when there is none.
        """
        if which in (0, "/$OrphanFiles") and self._partition.has_orphans():
            return self._entry_at(_ORPHANS)
        if isinstance(which, int):
            index = self._partition.find_id(which)
        else:
            if not which.startswith("/"):
                raise ValueError(f"a path from the root starts with /: {which!r}")
            index = self._partition.find_path(which)
        if index is None:
            raise KeyError(which)
        return self._entry_at(index)

    def recover(
        self,
        out_dir: Union[str, os.PathLike],
        entry: Optional[Entry] = None,
        only: str = "all",
        all_versions: bool = False,
        version: Optional[int] = None,
        progress: Optional[ProgressCallback] = None,
    ) -> RecoverySummary:
        """This volume's files (or ``entry`` and what lies below it) into ``out_dir``.

        See :meth:`SearchResult.recover`.
        """
        return self._result._recover(out_dir, self, entry, only, all_versions, version, progress)


class SearchResult:
    """What a search found: the volumes, ranked, and what the user should be told."""

    def __init__(self, image: "Image", outcome: _refsdig.Outcome):
        self._image = image
        # The image's bytes, kept for content and recovery after the Image closes.
        self._native: _refsdig.Image = image._opened()
        self._outcome = outcome
        self.volumes: List[Volume] = [Volume(self, p) for p in outcome.partitions]

    def __repr__(self) -> str:
        return f"<refsdig.SearchResult {len(self.volumes)} volumes{' interrupted' if self.interrupted else ''}>"

    interrupted = property(lambda self: self._outcome.interrupted, doc="The search was stopped: this is what it had found.")
    notes = property(lambda self: list(self._outcome.notes), doc="Worth telling the user; not failures.")
    warnings = property(
        lambda self: list(self._native.warnings) + list(self._outcome.warnings),
        doc="Results not to be taken at face value (a cut image, failed reads).",
    )
    error = property(lambda self: self._outcome.error, doc="Why the search failed, when it did and still listed something.")
    failed_reads = property(lambda self: self._outcome.failed_reads)
    incomplete = property(lambda self: self._outcome.incomplete, doc="The image is cut or reads failed: items may be missing.")
    sector_size_note = property(lambda self: self._outcome.sector_size_note)

    @property
    def damage(self) -> Damage:
        damage = self._outcome.damage
        line = json.loads(damage["json"])
        return Damage(
            total=line["total"],
            summary=damage["summary"],
            lines=tuple(damage["lines"]),
            kinds=tuple(line["kinds"]),
        )

    def walk(self) -> Iterator[Entry]:
        """Every entry of every volume."""
        for volume in self.volumes:
            yield from volume.walk()

    def entry(self, which: Union[int, str]) -> Entry:
        """The entry in the first volume that holds it (see :meth:`Volume.entry`)."""
        for volume in self.volumes:
            try:
                return volume.entry(which)
            except KeyError:
                continue
        raise KeyError(which)

    def recover(
        self,
        out_dir: Union[str, os.PathLike],
        entry: Optional[Entry] = None,
        only: str = "all",
        all_versions: bool = False,
        version: Optional[int] = None,
        progress: Optional[ProgressCallback] = None,
    ) -> RecoverySummary:
        """Copies the files into ``out_dir/<volume>/<path>`` as the tool's ``recover`` does.

        With ``entry``, only that file or directory and what lies below it;
        ``only`` is ``"all"``, ``"deleted"`` or ``"live"``; ``all_versions``
        also writes every other version of each file beside it as
        ``name;vK.ext``, and ``version`` (with a file ``entry``) only its
        version K. Nothing is overwritten and nothing is written outside
        ``out_dir``; each file's line is in ``out_dir/recovered.jsonl``.
        """
        volume = entry.volume if entry is not None else None
        return self._recover(out_dir, volume, entry, only, all_versions, version, progress)

    def _recover(self, out_dir, volume, entry, only, all_versions, version, progress) -> RecoverySummary:
        if version is not None and (entry is None or entry.is_directory):
            raise ValueError("a version is recovered for one file: give its entry")
        if (all_versions or version is not None) and not any(v.versions_kept for v in self.volumes):
            raise ValueError("this search kept no versions: search with versions=True")
        out = os.fspath(out_dir)
        if volume is not None and not any(volume is v for v in self.volumes):
            raise ValueError("the entry is not one of this search's")
        partition = None if volume is None else self.volumes.index(volume)
        index = None if entry is None else entry._index
        summary = _refsdig.recover(
            self._native, self._outcome, out, only, partition, index,
            all_versions, version, progress,
        )  # fmt: skip
        return RecoverySummary(out_dir=out, **summary)


class Image:
    """A disk or volume image opened for reading: raw, a block device, split raw
    (``disk.001``), EWF (``.E01``), VHD or VHDX."""

    def __init__(
        self,
        path: Union[str, os.PathLike],
        offset: Optional[int] = None,
        sector_size: Optional[int] = None,
        partition_table_entry: Optional[int] = None,
    ):
        """Opens ``path``. ``offset`` (in sectors), ``partition_table_entry``
        (an entry of the image's MBR or GPT) and ``sector_size`` choose the
        volume the quick search reads, as the tool's ``-o``,
        ``--partition-table-entry`` and ``-b`` do; by default the volume at
        byte 0, or the only ReFS partition of the image's partition table."""
        if offset is not None and partition_table_entry is not None:
            raise ValueError("give offset or partition_table_entry, not both")
        if sector_size is not None and (sector_size < 512 or sector_size > 16384 or sector_size % 512):
            raise ValueError("sector_size is a multiple of 512 from 512 to 16384")
        if offset is not None and offset < 0:
            raise ValueError("offset is a sector number, not negative")
        if partition_table_entry is not None and partition_table_entry < 1:
            raise ValueError("partition table entries are numbered from 1")
        self._native: Optional[_refsdig.Image] = _refsdig.Image.open(os.fspath(path))
        self._offset = offset
        self._sector_size = sector_size or 0
        self._entry = partition_table_entry

    def __enter__(self) -> "Image":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Drops this object's hold on the image. The results of its searches keep
        their own, so their listings and content stay readable; the image is
        closed when the last of them goes."""
        self._native = None

    def _opened(self) -> _refsdig.Image:
        if self._native is None:
            raise ValueError("the image is closed")
        return self._native

    path = property(lambda self: self._opened().path)
    size = property(lambda self: self._opened().size, doc="Bytes.")
    kind = property(lambda self: self._opened().kind, doc='"raw", "split", "ewf", "vhd" or "vhdx".')
    native_sector_size = property(lambda self: self._opened().native_sector_size, doc="What the container records, if anything.")
    warnings = property(lambda self: list(self._opened().warnings), doc="Parts of the image that cannot be read.")

    def partition_table(self) -> Optional[PartitionTable]:
        """The MBR or GPT at the image's start, when it has one."""
        table = self._opened().partition_table(self._sector_size)
        if table is None:
            return None
        return PartitionTable(
            kind=table["kind"],
            disk_id=table["disk_id"],
            sector_size=table["sector_size"],
            entries=tuple(PartitionEntry(**e) for e in table["entries"]),
            notes=tuple(table["notes"]),
        )

    def volume_offset(self) -> Tuple[int, str]:
        """The byte where the volume the quick search reads begins, and how it was
        chosen when the caller did not say. Raises VolumeError when there is none."""
        return self._opened().volume_at(self._offset, self._sector_size, self._entry)

    def search(self, progress: Optional[ProgressCallback] = None) -> SearchResult:
        """The quick search of the volume: its live metadata and the remnants of
        deleted entries in it. One volume, numbered 1."""
        byte, _ = self.volume_offset()
        return SearchResult(self, _refsdig.quick_search(self._opened(), byte, self._sector_size, progress))

    def complete_search(
        self,
        partition: Optional[int] = None,
        versions: bool = False,
        progress: Optional[ProgressCallback] = None,
    ) -> SearchResult:
        """The complete search over the whole image: every ReFS partition found,
        ranked, each item told live or deleted where the partition's live
        metadata can be walked (else its state is unknown). ``partition``
        searches partition N of that ranking again where it lies;
        ``versions`` keeps every version of every item."""
        if self._offset is not None or self._entry is not None:
            raise ValueError("the complete search reads the whole image: open it without offset")
        if partition is not None and partition < 1:
            raise ValueError("partitions are numbered from 1")
        outcome = _refsdig.complete_search(self._opened(), self._sector_size, partition, versions, progress)
        return SearchResult(self, outcome)

    def versions_search(self, progress: Optional[ProgressCallback] = None) -> SearchResult:
        """The complete search of the one volume the quick search reads, keeping
        every version of every item (as the tool's ``versions`` runs it)."""
        byte, _ = self.volume_offset()
        return SearchResult(self, _refsdig.volume_search(self._opened(), byte, self._sector_size, progress))

    def load_scan(self, path: Union[str, os.PathLike]) -> SearchResult:
        """The complete search's results saved by ``refsdig scan --save`` from this
        image, with every version kept. Raises ScanFileError when the file is
        refused or was made from another image."""
        return SearchResult(self, _refsdig.load_scan(self._opened(), os.fspath(path)))


def open(
    path: Union[str, os.PathLike],
    offset: Optional[int] = None,
    sector_size: Optional[int] = None,
    partition_table_entry: Optional[int] = None,
) -> Image:
    """Opens an image; see :class:`Image`."""
    return Image(path, offset=offset, sector_size=sector_size, partition_table_entry=partition_table_entry)
