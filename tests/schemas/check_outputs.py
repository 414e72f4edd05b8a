#!/usr/bin/python3
"""Runs the tool over the writer's disks with every JSON-producing command
and option that changes what a line holds, and validates every line against
its schema in docs/schemas: stdout of ls, scan and versions, the damage
line, the --progress json lines on stderr and recovered.jsonl. Then checks
that the runs met each form the schemas describe (a case that stopped
producing its lines would otherwise pass unseen), that the schemas are
closed (an unknown field is refused), and that every field is described.

usage: check_outputs.py SCHEMA_DIR TOOL DRIVER MKIMAGE
"""

import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile

import jsonschema

SINCE = re.compile(r"Since \d+\.\d+\.\d+\.$")


def load_schemas(folder):
    schemas = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".schema.json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                schemas[name[: -len(".schema.json")]] = json.load(f)
    return schemas


def make_validators(schemas):
    cls = jsonschema.Draft202012Validator
    for schema in schemas.values():
        cls.check_schema(schema)
    try:  # jsonschema 4.18 and later resolve through a registry
        from referencing import Registry, Resource

        registry = Registry().with_resources(
            (s["$id"], Resource.from_contents(s)) for s in schemas.values())
        return {n: cls(s, registry=registry) for n, s in schemas.items()}
    except ImportError:
        store = {s["$id"]: s for s in schemas.values()}
        return {
            n: cls(s, resolver=jsonschema.RefResolver.from_schema(s, store=store))
            for n, s in schemas.items()
        }


def lint(schemas):
    """Every field of a closed form is described, with the version that
    added it; every form that names its fields is closed."""
    problems = []

    def walk(node, where, conditional=False):
        if isinstance(node, dict):
            # A condition's properties narrow fields described elsewhere.
            if "properties" in node and "required" in node and not conditional:
                if node.get("additionalProperties") is not False:
                    problems.append(f"{where}: not closed (additionalProperties: false)")
                for field, spec in node["properties"].items():
                    text = spec.get("description", "") if isinstance(spec, dict) else ""
                    if not SINCE.search(text):
                        problems.append(f"{where}/{field}: no description ending 'Since X.Y.Z.'")
            for key, value in node.items():
                walk(value, f"{where}/{key}", conditional or key in ("if", "then", "else"))
        elif isinstance(node, list):
            for i, value in enumerate(node):
                walk(value, f"{where}/{i}", conditional)

    for name, schema in schemas.items():
        if not SINCE.search(schema.get("description", "")):
            problems.append(f"{name}: no description ending 'Since X.Y.Z.'")
        walk(schema, name)
    return problems


class Runner:
    def __init__(self, tool, driver, mkimage, work):
        self.tool, self.driver, self.mkimage, self.work = tool, driver, mkimage, work
        self.lines = []  # (schema, case, line object)
        self.problems = []

    def path(self, name):
        return os.path.join(self.work, name)

    def make(self, name, *args):
        subprocess.run([self.mkimage, *args, self.path(name)], check=True,
                       stdout=subprocess.DEVNULL)
        with open(self.path(name[: -len(".img")] + ".manifest.json"), encoding="utf-8") as f:
            return json.load(f)

    def run(self, case, args, codes=(0,), seams=(), out="listing", progress=True,
            file_limit=None):
        """Runs one command line; `out` names the schema of its stdout lines
        (None: stdout is not JSON); `file_limit` the largest file, in bytes,
        it may write, as a full disk would. Returns the stdout lines as
        objects."""
        command = [self.driver, *seams, "--"] if seams else [self.tool]
        command += args + (["--progress", "json"] if progress else [])

        def limit():
            # A write past the limit then fails with EFBIG instead of a signal.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

        done = subprocess.run(command, cwd=self.work, capture_output=True, text=True,
                              errors="replace", preexec_fn=limit if file_limit else None)
        if done.returncode not in codes:
            self.problems.append(f"{case}: exit {done.returncode}, not {codes}: {done.stderr}")
        objects = []
        if out:
            for text in done.stdout.splitlines():
                line = self.take(case, "stdout", text)
                if line is not None:
                    objects.append(line)
                    self.lines.append(("damage" if line.get("type") == "damage" else out,
                                       case, line))
        for text in done.stderr.splitlines():
            # Progress lines are JSON objects; stderr's messages are text.
            if text.startswith("{"):
                line = self.take(case, "stderr", text)
                if line is not None:
                    self.lines.append(("progress", case, line))
        return objects

    def take(self, case, stream, text):
        try:
            line = json.loads(text)
        except ValueError:
            self.problems.append(f"{case}: {stream} line is not JSON: {text!r}")
            return None
        if not isinstance(line, dict):
            self.problems.append(f"{case}: {stream} line is not an object: {text!r}")
            return None
        return line

    def read_list(self, case, outdir):
        objects = []
        try:
            with open(self.path(os.path.join(outdir, "recovered.jsonl")), encoding="utf-8") as f:
                texts = f.read().splitlines()
        except OSError as error:
            self.problems.append(f"{case}: {error}")
            return objects
        for text in texts:
            line = self.take(case, "recovered.jsonl", text)
            if line is not None:
                objects.append(line)
                self.lines.append(("recovered", case, line))
        return objects


def write_u32(image, at, value):
    with open(image, "r+b") as f:
        f.seek(at)
        f.write(value.to_bytes(4, "little"))


def table_block(volume, path):
    item = next(i for i in volume["items"] if i["path"] == path)
    return next(t["root_block"] for t in volume["tables"] if t["object_id"] == item["object_id"])


def run_cases(r):
    demo = r.make("demo.img", "--preset", "demo")
    r.make("history.img", "--preset", "history")
    r.make("parted.img", "--preset", "demo", "--partition-table", "gpt")
    # A disk whose metadata is broken where a reader meets it: the table of
    # one folder with a table header of 40 bytes, the node behind another's
    # of kind 7, the first checkpoint naming a table's object.
    damaged = r.make("damaged.img", "--preset", "demo")
    volume = damaged["volumes"][0]
    base = volume["first_sector"] * volume["bytes_per_sector"]
    block = volume["sectors_per_block"] * volume["bytes_per_sector"]
    write_u32(r.path("damaged.img"), base + table_block(volume, "/Documents") * block + 48, 40)
    photos = base + table_block(volume, "/Photos") * block
    with open(r.path("damaged.img"), "rb") as f:
        f.seek(photos + 48)
        header = int.from_bytes(f.read(4), "little")
    write_u32(r.path("damaged.img"), photos + 48 + header + 12, 7)
    write_u32(r.path("damaged.img"), base + volume["checkpoint_blocks"][0] * block + 24, 2)

    quick = ["-o", str(demo["volumes"][0]["first_sector"])]
    for image, where in [("demo.img", quick), ("demo.img", ["--complete"]),
                         ("history.img", ["--complete"]),
                         ("parted.img", ["--partition-table-entry", "2"]),
                         ("parted.img", ["--complete", "--partition", "2"]),
                         ("damaged.img", quick), ("damaged.img", ["--complete"])]:
        case = f"ls {image} {' '.join(where)}"
        r.run(case, ["ls", image, *where, "--format", "json", "--damage"], codes=(0, 3))
        r.run(case + " --versions -d",
              ["ls", image, *where, "--format", "json", "--versions", "-d"], codes=(0, 3))
    r.run("ls of a folder", ["ls", "demo.img", *quick, "/Documents", "--format", "json", "-u"])
    # A search stopped at its 20th step: the summary says it was.
    for where in [quick, ["--complete"]]:
        r.run(f"ls stopped {' '.join(where)}", ["ls", "demo.img", *where, "--format", "json"],
              codes=(130,), seams=["--stop-after-steps", "20"])

    for image in ["demo.img", "parted.img", "damaged.img"]:
        r.run(f"scan {image}", ["scan", image, "--format", "json"], out="scan")
    r.run("scan stopped", ["scan", "demo.img", "--format", "json"], out="scan", codes=(130,),
          seams=["--stop-after-steps", "5"])
    r.run("scan --save", ["scan", "history.img", "--format", "json", "--save", "history.scan"],
          out="scan")
    r.run("ls --scan", ["ls", "history.img", "--scan", "history.scan", "--format", "json",
                        "--versions", "--damage"], codes=(0, 3))

    # Every item of the history disk with more than one version, then one
    # of the demo disk's from the quick search's volume.
    listing = r.run("ls for versions", ["ls", "history.img", "--complete", "--format", "json",
                                        "--versions"], progress=False)
    kept = [l for l in listing if l.get("versions", 0) > 1]
    if not kept:
        r.problems.append("the history disk lists no item with more than one version")
    for line in kept:
        r.run(f"versions {line['path']}", ["versions", "history.img", "--complete",
                                           str(line["id"]), "--format", "json"], out="versions",
              codes=(0, 3))
    r.run("versions, quick", ["versions", "demo.img", *quick, "/Documents/notes.txt", "--format",
                              "json"], out="versions", codes=(0, 3))
    r.run("versions --scan", ["versions", "history.img", "--scan", "history.scan",
                              kept[0]["path"] if kept else "/", "--format", "json"],
          out="versions", codes=(0, 3))

    recoveries = [
        ("recover quick", "out-quick", ["demo.img", "OUT", *quick], (0, 3), ()),
        ("recover complete", "out-complete", ["demo.img", "OUT", "--complete"], (0, 3), ()),
        ("recover --all-versions", "out-versions",
         ["history.img", "OUT", "--complete", "--all-versions"], (0, 3), ()),
        ("recover --version", "out-one-version",
         ["history.img", "OUT", "--complete", kept[0]["path"] if kept else "/", "--version", "1"],
         (0, 3), ()),
        ("recover --subtree -d", "out-subtree",
         ["parted.img", "OUT", "--complete", "--subtree", "/Documents", "-d", "--partition", "1"],
         (0, 3), ()),
        ("recover --scan", "out-scan", ["history.img", "OUT", "--scan", "history.scan"], (0, 3),
         ()),
        ("recover damaged", "out-damaged", ["damaged.img", "OUT", "--complete"], (0, 3), ()),
        ("recover stopped", "out-stopped", ["demo.img", "OUT", "--complete"], (130,),
         ("--stop-after-files", "5")),
    ]
    # Bytes of the largest file of the quick volume that fail to read.
    listing = r.run("ls for a read fault", ["ls", "demo.img", *quick, "--format", "json"],
                    progress=False)
    files = [l for l in listing if l.get("type") == "file" and l["byte_runs"]]
    largest = max(files, key=lambda l: l["size"])
    fault = f"{largest['byte_runs'][0]['img_offset'] + 4096}:4096"
    recoveries.append(("recover with a read fault", "out-fault", ["demo.img", "OUT", *quick], (3,),
                       ("--fail-reads", fault)))
    r.run("ls with a read fault", ["ls", "demo.img", "--complete", "--format", "json", "--damage"],
          codes=(0, 3), seams=["--fail-reads", fault])
    for case, outdir, args, codes, seams in recoveries:
        args = [outdir if a == "OUT" else a for a in args]
        r.run(case, ["recover", *args], codes=codes, seams=list(seams), out=None)
        r.read_list(case, outdir)
    # A write that fails ends the recovery: the file's line says it failed,
    # the summary why writing stopped.
    r.run("recover, a write failing", ["recover", "demo.img", "out-full", *quick], codes=(1,),
          out=None, file_limit=1 << 20)
    r.read_list("recover, a write failing", "out-full")
    # The stopped recovery, resumed to its end.
    r.run("recover --resume", ["recover", "demo.img", "--resume", "out-stopped", "--complete"],
          codes=(0, 3), out=None)
    r.read_list("recover --resume", "out-stopped")


# What the runs must have met, so that every form the schemas describe was
# validated at least once.
EXPECTED = [
    ("listing", "a partition line", lambda l: l["type"] == "partition"),
    ("listing", "a directory line", lambda l: l["type"] == "directory"),
    ("listing", "a deleted file", lambda l: l["type"] == "file" and l["state"] == "deleted"),
    ("listing", "an item of unknown state", lambda l: l.get("state") == "unknown"),
    ("listing", "a sparse or fragmented file", lambda l: len(l.get("runs", [])) > 1),
    ("listing", "a versions count", lambda l: "versions" in l),
    ("listing", "a stopped search", lambda l: l["type"] == "summary" and l["interrupted"]),
    ("scan", "a partition line", lambda l: l["type"] == "partition"),
    ("scan", "a summary line", lambda l: l["type"] == "summary"),
    ("scan", "a saved scan's summary", lambda l: l["type"] == "summary" and l["entries"] == 0),
    ("scan", "a stopped scan", lambda l: l["type"] == "summary" and l["interrupted"]),
    ("damage", "a refusal in full", lambda l: any(k["refusals"] for k in l["kinds"])),
    ("damage", "unreadable ranges", lambda l: "unreadable" in l),
    ("damage", "no damage", lambda l: l["total"] == 0 and "unreadable" not in l),
    ("versions", "an old version", lambda l: l["state"] == "old"),
    ("versions", "the listed version", lambda l: l["listed"]),
    ("versions", "a version no longer intact", lambda l: not l["intact"]),
    ("progress", "a quick search", lambda l: l["step"] == "quick search"),
    ("progress", "a live walk", lambda l: l["step"] == "live walk"),
    ("progress", "a scan", lambda l: l["step"] == "scan"),
    ("progress", "a copy", lambda l: l["step"] == "copy"),
    ("progress", "a step's last line", lambda l: l["final"]),
    ("recovered", "a header", lambda l: l["type"] == "recovery"),
    ("recovered", "a complete file", lambda l: l.get("status") == "complete"),
    ("recovered", "an overwritten file", lambda l: l.get("status") == "overwritten"),
    ("recovered", "a partly unreadable file",
     lambda l: l.get("status") == "partly unreadable" and "unreadable" in l),
    ("recovered", "a version", lambda l: "version" in l),
    ("recovered", "a file that failed", lambda l: l.get("status") == "failed"),
    ("recovered", "a recovery that a write error ended",
     lambda l: l["type"] == "summary" and l["error"] is not None),
    ("recovered", "a stopped recovery", lambda l: l["type"] == "summary" and l["interrupted"]),
    ("recovered", "a resumed recovery",
     lambda l: l["type"] == "summary" and l["resumed"] and l["kept"] > 0),
]


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    folder, tool, driver, mkimage = map(os.path.abspath, sys.argv[1:])
    schemas = load_schemas(folder)
    problems = lint(schemas)
    validators = make_validators(schemas)
    with tempfile.TemporaryDirectory(prefix="refsdig-schemas-") as work:
        r = Runner(tool, driver, mkimage, work)
        run_cases(r)
    problems += r.problems

    for schema, case, line in r.lines:
        error = jsonschema.exceptions.best_match(validators[schema].iter_errors(line))
        if error is not None:
            problems.append(f"{case}: {schema}: {error.message} at "
                            f"{'/'.join(map(str, error.absolute_path))}: {json.dumps(line)}")

    for schema, what, seen in EXPECTED:
        if not any(s == schema and seen(l) for s, _, l in r.lines):
            problems.append(f"no run wrote {what} ({schema})")

    # Closed forms: the first real line of each form with one field more
    # is refused, as is one whose first field after its type is a list.
    forms = {}
    for schema, case, line in r.lines:
        forms.setdefault((schema, line.get("type"), line.get("step")), (case, line))
    for (schema, kind, _), (case, line) in forms.items():
        wider = dict(line, unexpected_field=0)
        if validators[schema].is_valid(wider):
            problems.append(f"{schema}: a {kind} line with an unknown field is accepted")
        field = next(k for k in line if k != "type")
        wrong = dict(line, **{field: []})
        if validators[schema].is_valid(wrong):
            problems.append(f"{schema}: a {kind} line whose {field} is a list is accepted")

    print(f"{len(r.lines)} lines of {len(forms)} forms validated against {len(schemas)} schemas")
    for problem in problems[:50]:
        print("FAIL:", problem if len(problem) < 1000 else problem[:1000] + "...")
    if len(problems) > 50:
        print(f"FAIL: and {len(problems) - 50} more")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
