"""Recovery, progress and stops, saved scans, and the tool's failures as exceptions."""

import hashlib
import json
import os
import signal
import subprocess

import pytest

import refsdig


def jsonl(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def test_recovery_writes_the_manifests_bytes_and_lists_each_file(demo, tmp_path):
    found = refsdig.open(demo.image).complete_search()
    out = tmp_path / "out"
    summary = found.recover(out)
    lines = jsonl(out / "recovered.jsonl")
    files = [line for line in lines if line["type"] == "file"]
    assert lines[-1]["type"] == "summary"
    assert (summary.files, summary.complete, summary.partly_overwritten, summary.bytes) == (
        lines[-1]["files"],
        lines[-1]["complete"],
        lines[-1]["partly_overwritten"],
        lines[-1]["bytes"],
    )
    assert summary.selected == len(files) and summary.failed == 0 and not summary.interrupted
    written = {
        (number + 1, item["path"]): item
        for number in (0, 1)
        for item in demo.volume(number)["items"]
        if item["type"] == "file"
    }
    for line in files:
        on_disk = (out / line["output"]).read_bytes()
        assert hashlib.sha256(on_disk).hexdigest() == line["sha256"]
        item = written.get((line["partition"], line["path"]))
        if line["status"] == "complete" and item is not None:
            assert line["sha256"] == item["sha256"], line["path"]
    # Every live file came back whole.
    complete = {(line["partition"], line["path"]) for line in files if line["status"] == "complete"}
    for key, item in written.items():
        if item["existence"] == "live" and not key[1].startswith("/$RECYCLE.BIN"):
            assert key in complete, key


@pytest.mark.parametrize(
    "only, which, expect",
    [
        ("deleted", None, lambda e: e.state is refsdig.State.DELETED),
        ("live", "/Documents", lambda e: e.state is refsdig.State.LIVE and e.path.startswith("/Documents/")),
        ("all", "/readme.txt", lambda e: e.path == "/readme.txt"),
    ],
)
def test_recovery_takes_what_it_is_asked_for(demo, tmp_path, only, which, expect):
    volume = refsdig.open(demo.image, offset=demo.offset(0)).search().volumes[0]
    entry = volume.entry(which) if which else None
    volume.recover(tmp_path, entry=entry, only=only)
    got = {line["path"] for line in jsonl(tmp_path / "recovered.jsonl") if line["type"] == "file"}
    wanted = {e.path for e in volume.walk() if not e.is_directory and expect(e)}
    assert got == wanted and got


def test_a_version_is_recovered_under_the_items_name(history, tmp_path):
    found = refsdig.open(history.image, offset=history.offset(0)).versions_search()
    entry = found.entry("/Documents/report.docx")
    first = entry.versions()[0]
    found.recover(tmp_path, entry=entry, version=first.number)
    (line,) = [line for line in jsonl(tmp_path / "recovered.jsonl") if line["type"] == "file"]
    assert line["output"].endswith(f"/Documents/report;v{first.number}.docx")
    assert (tmp_path / line["output"]).read_bytes() == first.read_bytes()
    plain = refsdig.open(history.image, offset=history.offset(0)).search()
    with pytest.raises(ValueError, match="kept no versions"):
        plain.recover(tmp_path / "again", entry=plain.entry("/Documents/report.docx"), version=1)


@pytest.mark.parametrize("search", ["quick", "complete", "recovery"])
def test_progress_counts_up_and_a_false_answer_stops_the_run(demo, tmp_path, search):
    image = refsdig.open(demo.image, offset=None if search == "complete" else demo.offset(0))

    def run(progress):
        if search == "quick":
            return image.search(progress=progress)
        if search == "complete":
            return image.complete_search(progress=progress)
        found = image.search()
        return found.recover(tmp_path / f"out{len(os.listdir(tmp_path))}", progress=progress)

    seen = []
    whole = run(seen.append)
    assert [p.steps for p in seen] == list(range(1, len(seen) + 1)) and len(seen) > 3
    assert {p.stage for p in seen} == {{"quick": "quick search", "complete": "complete search"}.get(search, "recovery")}
    if search == "complete":
        assert seen[-1].steps == seen[-1].total
    stopped = run(lambda p: False if p.steps == 2 else None)
    assert stopped.interrupted
    if search == "recovery":
        assert stopped.files < whole.files
    else:
        assert sum(len(v) for v in stopped.volumes) < sum(len(v) for v in whole.volumes)
    # The stop is forgotten once acted on.
    assert not run(None).interrupted


def test_a_raising_callback_or_ctrl_c_stops_the_run_and_propagates(demo):
    image = refsdig.open(demo.image)

    class Refused(Exception):
        pass

    def refuse(progress):
        raise Refused(progress.steps)

    with pytest.raises(Refused, match="1"):
        image.complete_search(progress=refuse)

    def interrupt(progress):
        if progress.steps == 2:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        image.complete_search(progress=interrupt)

    # A search from inside another's callback would wait for itself.
    def nested(progress):
        image.complete_search()

    with pytest.raises(RuntimeError, match="inside another's progress callback"):
        image.complete_search(progress=nested)
    assert not image.complete_search().interrupted


def test_a_saved_scan_lists_what_the_complete_search_lists(demo, tool, tmp_path, small):
    scan = tmp_path / "demo.scan"
    subprocess.run([str(tool), "scan", str(demo.image), "--save", str(scan), "-q"], check=True, stdout=subprocess.DEVNULL)
    image = refsdig.open(demo.image)

    def listing(found):
        return [[(e.path, e.state, e.size, e.filetimes["modified"]) for e in v.walk()] for v in found.volumes]

    saved = image.load_scan(scan)
    assert listing(saved) == listing(image.complete_search())
    assert saved.volumes[0].versions_kept
    with pytest.raises(refsdig.ScanFileError, match="is not the image the saved scan"):
        refsdig.open(small.image).load_scan(scan)
    scan.write_bytes(scan.read_bytes()[:-1])
    with pytest.raises(refsdig.ScanFileError, match="run scan --save again"):
        image.load_scan(scan)


def test_failures_raise_with_the_tools_words(demo, tmp_path):
    zeros = tmp_path / "zeros.img"
    zeros.write_bytes(bytes(1 << 20))
    cases = [
        (lambda: refsdig.open(tmp_path / "absent.img"), refsdig.ImageError, "No such file"),
        (lambda: refsdig.open(zeros).search(), refsdig.SearchError, "holds only zeros"),
        (lambda: refsdig.open(zeros).complete_search(), refsdig.SearchError, "found no ReFS partition"),
        (lambda: refsdig.open(demo.image, offset=1 << 40).search(), refsdig.Error, "past the end"),
        (lambda: refsdig.open(demo.image, partition_table_entry=1).search(), refsdig.VolumeError, "no partition table"),
        (lambda: refsdig.open(demo.image, offset=1, partition_table_entry=1), ValueError, "not both"),
        (lambda: refsdig.open(demo.image, sector_size=1000), ValueError, "multiple of 512"),
        (lambda: refsdig.open(demo.image, offset=2048).complete_search(), ValueError, "whole image"),
    ]
    for call, kind, words in cases:
        with pytest.raises(kind, match=words):
            call()
    assert issubclass(refsdig.SearchError, refsdig.Error) and issubclass(refsdig.Error, Exception)


def test_the_stubs_name_what_the_extension_module_has():
    import ast
    from pathlib import Path

    stub = ast.parse((Path(refsdig.__file__).parent / "_refsdig.pyi").read_text())
    declared = {
        node.name: {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        | {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        for node in stub.body
        if isinstance(node, ast.ClassDef)
    }
    functions = {node.name for node in stub.body if isinstance(node, ast.FunctionDef)}
    module = refsdig._refsdig
    public = {name for name in dir(module) if not name.startswith("_")}
    assert public == set(declared) | functions | {"version"}
    for name, members in declared.items():
        if not issubclass(getattr(module, name), Exception):
            assert members == {m for m in dir(getattr(module, name)) if not m.startswith("_")}, name


@pytest.mark.parametrize("complete", [False, True])
def test_a_broken_table_header_is_reported_with_its_field_value_and_place(small, tmp_path, complete):
    volume = small.volume(0)
    docs = small.items(0)["/docs"]
    (block,) = [t["root_block"] for t in volume["tables"] if t["object_id"] == docs["object_id"]]
    broken = tmp_path / "broken.img"
    data = bytearray(small.image.read_bytes())
    field = small.offset(0) * 512 + block * 16384 + 48  # the table header's length
    data[field : field + 4] = (40).to_bytes(4, "little")
    broken.write_bytes(data)
    if complete:
        found = refsdig.open(broken).complete_search()
    else:
        found = refsdig.open(broken, offset=small.offset(0)).search()
    damage = found.damage
    assert damage.total == 1
    assert damage.summary == f"1 structure refused: 1 bad table header (block {block})"
    (kind,) = damage.kinds
    assert (kind["kind"], kind["count"], kind["blocks"]) == ("table_header", 1, [block])
    (refusal,) = kind["refusals"]
    assert (refusal["structure"], refusal["field"], refusal["found"], refusal["block"], refusal["byte"]) == (
        "table header",
        "length",
        40,
        block,
        48,
    )
    assert damage.lines[0] == f"1 bad table header (block {block})"
