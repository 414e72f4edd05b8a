"""Both searches over the writer's disks give what its manifest says it wrote."""

import concurrent.futures
import hashlib
import subprocess
from datetime import timezone

import pytest

import refsdig

TIMES = {"created": "creation", "modified": "modification", "changed": "change", "accessed": "access"}


def listed(volume):
    return {e.path: e for e in volume.walk() if not e.is_orphan}


def expect_as_written(entry, written):
    """Every property of an entry as the manifest has it, and a file's bytes."""
    assert entry.size == written["size"], entry.path
    assert int(entry.attributes) == written["attributes"], entry.path
    assert entry.is_directory == (written["type"] == "directory"), entry.path
    for ours, theirs in TIMES.items():
        assert entry.filetimes[ours] == written["times"][theirs], (entry.path, ours)
        when = getattr(entry, ours)
        assert when.tzinfo is timezone.utc
        # FILETIME counts 100 ns from 1601; datetime keeps microseconds.
        assert refsdig.filetime_to_datetime(written["times"][theirs]) == when
    if written["type"] == "file" and not written.get("data_reused"):
        assert hashlib.sha256(entry.read_bytes()).hexdigest() == written["sha256"], entry.path
        assert [tuple(r) for r in written["runs"]] == [(r.first, r.count) for r in entry.runs]


@pytest.mark.parametrize("number", [0, 1])
def test_quick_search_lists_every_live_item_as_written(demo, number):
    found = refsdig.open(demo.image, offset=demo.offset(number)).search()
    assert [v.number for v in found.volumes] == [1]
    volume = found.volumes[0]
    assert volume.label == demo.volume(number)["label"]
    assert volume.first_sector == demo.offset(number)
    entries = listed(volume)
    written = demo.items(number)
    live = {p: i for p, i in written.items() if i["existence"] == "live" and p != "/"}
    for path, item in live.items():
        assert entries[path].state is refsdig.State.LIVE, path
        expect_as_written(entries[path], item)
    # Nothing made up: every other entry is one the writer deleted.
    for path, entry in entries.items():
        if path not in live:
            assert entry.state is refsdig.State.DELETED, path
            assert written[path]["existence"] != "live", path
            expect_as_written(entry, written[path])
    assert found.damage.total == 0 and found.damage.summary == ""


def test_complete_search_finds_both_volumes_and_every_deleted_item_of_the_first(demo):
    found = refsdig.open(demo.image).complete_search()
    assert [(v.number, v.first_sector, v.label) for v in found.volumes] == [
        (1, demo.offset(0), "Data"),
        (2, demo.offset(1), "Backup"),
    ]
    for number, volume in enumerate(found.volumes):
        assert volume.block_count == demo.volume(number)["block_count"]
        entries = listed(volume)
        # What the search could not place under its parent hangs under
        # $OrphanFiles by its own name; every live file is found somewhere,
        # a directory perhaps only as the place of its files, and every
        # deleted item of the first volume too.
        orphans = {e.name: e for e in volume.walk() if e.is_orphan}
        for path, item in demo.items(number).items():
            entry = entries.get(path) or orphans.get(item["name"])
            if entry is None:
                assert path == "/" or item["type"] == "directory" or (
                    item["existence"] != "live" and number == 1
                ), path
                continue
            if item["existence"] == "live":
                assert entry.state is refsdig.State.LIVE, path
                expect_as_written(entry, item)
            elif number == 0:
                assert entry.state is refsdig.State.DELETED, path
    assert not found.interrupted


def test_the_tree_walks_parents_before_children_and_finds_entries_by_id_and_path(demo):
    volume = refsdig.open(demo.image, offset=demo.offset(0)).search().volumes[0]
    seen = set()
    for entry in volume.walk():
        parent = entry.parent
        assert parent is None or parent.path in seen, entry.path
        seen.add(entry.path)
        assert volume.entry(entry.path) == entry
        assert volume.entry(entry.id).id == entry.id
        if parent is not None:
            assert entry in parent.children()
    assert len(seen) == len(volume)
    assert [e.path for e in volume.children()] == [
        e.path for e in volume.walk() if e.parent is None and not e.is_orphan
    ]
    for missing in ("/no such file", 123456789):
        with pytest.raises(KeyError):
            volume.entry(missing)


def test_orphans_hang_under_their_virtual_directory(demo):
    volume = refsdig.open(demo.image).complete_search().volumes[0]
    orphans = volume.orphans
    assert orphans is not None and orphans.path == "/$OrphanFiles" and orphans.is_directory
    assert volume.entry(0) == orphans == volume.entry("/$OrphanFiles")
    below = list(orphans.walk())
    assert below and all(e.is_orphan and e.path.startswith("/$OrphanFiles/") for e in below)


def test_partition_table_and_the_volume_each_entry_names(small):
    image = refsdig.open(small.image)
    table = image.partition_table()
    assert table.kind == "GPT"
    assert [(e.number, e.first_sector, e.refs) for e in table.entries] == [
        (1, small.offset(0), True),
        (2, small.offset(1), True),
    ]
    # Two ReFS partitions: the tool asks which, and so does the package.
    with pytest.raises(refsdig.VolumeError, match="choose one with --partition-table-entry"):
        image.search()
    for entry, label in ((1, "One"), (2, "Two")):
        found = refsdig.open(small.image, partition_table_entry=entry).search()
        assert found.volumes[0].label == label
        assert found.volumes[0].first_sector == table.entries[entry - 1].first_sector


def _split(image, folder):
    data = image.read_bytes()
    third = len(data) // 3
    for number, start in enumerate((0, third, 2 * third), 1):
        (folder / f"disk.00{number}").write_bytes(data[start : start + third if number < 3 else None])
    return folder / "disk.001"


def _ewf(image, folder):
    subprocess.run(
        ["ewfacquire", "-u", "-q", "-c", "fast", "-S", "1MiB", "-t", str(folder / "disk"), str(image)],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return folder / "disk.E01"


def _qemu(kind):
    def convert(image, folder):
        target = folder / f"disk.{kind}"
        subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", kind, str(image), str(target)], check=True)
        return target

    return convert


@pytest.mark.parametrize(
    "make, kind", [(_split, "split"), (_ewf, "ewf"), (_qemu("vpc"), "vhd"), (_qemu("vhdx"), "vhdx")]
)
def test_every_container_lists_and_reads_as_the_raw_image(small, tmp_path, make, kind):
    container = refsdig.open(make(small.image, tmp_path))
    assert container.kind == kind
    raw = refsdig.open(small.image)
    for entry in (1, 2):
        ours = refsdig.open(container.path, partition_table_entry=entry).search().volumes[0]
        theirs = refsdig.open(raw.path, partition_table_entry=entry).search().volumes[0]
        assert [(e.path, e.state, e.size) for e in ours.walk()] == [
            (e.path, e.state, e.size) for e in theirs.walk()
        ]
        files = [item for item in theirs.walk() if not item.is_directory]
        for item in files:
            assert ours.entry(item.path).read_bytes() == item.read_bytes(), item.path
    # Threads that read one container at once each get their own bytes: the
    # container libraries' handles keep one position and cache for all.
    volume = refsdig.open(container.path, partition_table_entry=1).search().volumes[0]
    files = [e for e in volume.walk() if not e.is_directory] * 4
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        contents = list(pool.map(lambda e: e.read_bytes(), files))
    for entry, content in zip(files, contents):
        assert hashlib.sha256(content).hexdigest() == small.items(0)[entry.path]["sha256"], entry.path


def test_one_partition_of_the_complete_search_is_searched_again_where_it_lies(demo):
    found = refsdig.open(demo.image).complete_search(partition=2)
    (volume,) = found.volumes
    assert (volume.number, volume.first_sector, volume.label) == (2, demo.offset(1), "Backup")
    entries = listed(volume)
    for path, item in demo.items(1, "live").items():
        if path != "/":
            assert entries[path].state is refsdig.State.LIVE, path
    assert {e.state for e in entries.values()} <= {refsdig.State.LIVE, refsdig.State.DELETED}
