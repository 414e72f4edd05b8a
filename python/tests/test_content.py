"""Content as file objects and bytes: the writer's bytes, seekable, sparse runs as
holes, unreadable bytes as zeros; and every version of a file."""

import hashlib
import io
import os

import pytest

import refsdig


@pytest.fixture(scope="module")
def volume(demo):
    return refsdig.open(demo.image, offset=demo.offset(0)).search().volumes[0]


def largest_fragmented_file(disk, volume):
    written = max(
        (i for i in disk.items(0, "live").values() if i["type"] == "file" and len(i["runs"]) > 1),
        key=lambda i: i["size"],
    )
    return volume.entry(written["path"]), written


def test_reads_and_seeks_give_the_bytes_at_each_position(demo, volume):
    entry, written = largest_fragmented_file(demo, volume)
    whole = entry.read_bytes()
    assert hashlib.sha256(whole).hexdigest() == written["sha256"]
    cluster = volume.cluster_bytes
    size = len(whole)
    # (seek offset, whence, bytes to read, where the read starts)
    cases = [
        (0, os.SEEK_SET, 10, 0),
        (cluster - 3, os.SEEK_SET, 7, cluster - 3),  # across a cluster's end
        (written["runs"][0][1] * cluster - 5, os.SEEK_SET, 11, written["runs"][0][1] * cluster - 5),  # across runs
        (-4, os.SEEK_END, 100, size - 4),  # a read past the end stops there
        (size + 10, os.SEEK_SET, 5, size + 10),  # past the end: nothing
    ]
    with entry.open() as f:
        assert f.seekable() and f.readable() and not f.writable()
        for offset, whence, length, start in cases:
            assert f.seek(offset, whence) == start
            assert f.read(length) == whole[start : start + length], (offset, whence)
            assert f.tell() == start + len(whole[start : start + length])
        f.seek(2, os.SEEK_SET)
        f.seek(3, os.SEEK_CUR)
        assert f.read(4) == whole[5:9]
        with pytest.raises(ValueError):
            f.seek(-1)
    with pytest.raises(ValueError):
        f.read(1)
    buffered = io.BufferedReader(entry.open(), buffer_size=4096)
    assert buffered.read() == whole


def test_sparse_runs_read_as_zeros_and_seek_as_holes(demo, volume):
    entry, _ = largest_fragmented_file(demo, volume)
    cluster = volume.cluster_bytes
    first, second = entry.runs[0].first, entry.runs[1].first
    # One cluster of data, a hole of two, one of data, cut inside the last.
    values = dict(entry._values, size=3 * cluster + 100, runs=[(first, 1), (None, 2), (second, 1)])
    sparse = refsdig.File(volume, values, "sparse")
    image = open(demo.image, "rb")
    image.seek(volume.byte_offset + first * cluster)
    head = image.read(cluster)
    image.seek(volume.byte_offset + second * cluster)
    tail = image.read(100)
    assert sparse.read() == head + bytes(2 * cluster) + tail
    assert [(r.file_offset, r.length, r.image_offset is None) for r in sparse._runs] == [
        (0, cluster, False),
        (cluster, 2 * cluster, True),
        (3 * cluster, 100, False),
    ]
    # (offset, SEEK_DATA or SEEK_HOLE, where it lands; None: ENXIO)
    cases = [
        (0, os.SEEK_DATA, 0),
        (0, os.SEEK_HOLE, cluster),
        (cluster + 5, os.SEEK_DATA, 3 * cluster),
        (cluster + 5, os.SEEK_HOLE, cluster + 5),
        (3 * cluster, os.SEEK_HOLE, 3 * cluster + 100),
        (3 * cluster + 100, os.SEEK_DATA, None),
    ]
    for offset, whence, lands in cases:
        if lands is None:
            with pytest.raises(OSError):
                sparse.seek(offset, whence)
        else:
            assert sparse.seek(offset, whence) == lands, (offset, whence)


def test_bytes_a_split_image_lacks_read_as_zeros_and_are_listed(small, tmp_path):
    data = small.image.read_bytes()
    volume = refsdig.open(small.image, offset=small.offset(0)).search().volumes[0]
    # The file whose data lies last in the volume; the image is split in
    # three segments of one size, the middle one cut short where that file
    # begins, so that it lacks the file's bytes and nothing the search reads.
    files = [volume.entry(p) for p, i in small.items(0, "live").items() if i["type"] == "file"]
    target = max(files, key=lambda e: e.byte_runs[0].image_offset)
    start = target.byte_runs[0].image_offset
    end = max(r.image_offset + r.length for r in target.byte_runs)
    segment = -(-end // 2 // 512) * 512
    assert segment <= start, "the file does not lie far enough into the image"
    (tmp_path / "small.001").write_bytes(data[:segment])
    (tmp_path / "small.002").write_bytes(data[segment:start])
    (tmp_path / "small.003").write_bytes(data[2 * segment :])
    missing = range(start, 2 * segment)

    image = refsdig.open(tmp_path / "small.001", offset=small.offset(0))
    assert image.kind == "split" and image.warnings
    split = image.search().volumes[0]
    struck = 0
    for entry in files:
        with split.entry(entry.path).open() as f:
            content = f.read()
            unreadable = f.unreadable
        expected = bytearray()
        lost = []
        for run in entry.byte_runs:
            piece = bytearray(data[run.image_offset : run.image_offset + run.length])
            for i in range(run.length):
                if run.image_offset + i in missing:
                    piece[i] = 0
                    lost.append(run.file_offset + i)
            expected += piece
        assert content == bytes(expected), entry.path
        assert sum(length for _, length in unreadable) == len(lost), entry.path
        if lost:
            assert unreadable[0][0] == lost[0]
            struck += 1
    assert struck == 1


def test_every_version_the_writer_kept_is_found_with_its_bytes(history):
    volume = refsdig.open(history.image, offset=history.offset(0)).versions_search().volumes[0]
    assert volume.versions_kept
    checked = 0
    for path, written in history.items(0, "live").items():
        if "versions" not in written:
            continue
        found = volume.entry(path).versions()
        assert [v.number for v in found] == list(range(1, len(found) + 1))
        assert [v.listed for v in found].count(True) == 1
        for version in written["versions"]:
            times = version["times"]
            (match,) = [
                v
                for v in found
                if v.name == version["name"]
                and v.size == version["size"]
                and list(v.filetimes.values())
                == [times["creation"], times["modification"], times["change"], times["access"]]
            ]
            assert match.listed == version["current"], (path, version["version"])
            # A version whose data was rewritten is never called intact.
            if not version["intact"]:
                assert not match.intact, (path, version["version"])
            if match.intact:
                assert hashlib.sha256(match.read_bytes()).hexdigest() == version["sha256"]
                checked += 1
    assert checked > 5


def test_results_stay_readable_after_their_image_is_closed(demo):
    with refsdig.open(demo.image, offset=demo.offset(0)) as image:
        found = image.search()
    with pytest.raises(ValueError, match="closed"):
        image.search()
    written = demo.items(0, "live")["/readme.txt"]
    assert hashlib.sha256(found.entry("/readme.txt").read_bytes()).hexdigest() == written["sha256"]
