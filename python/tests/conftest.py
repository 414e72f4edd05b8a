"""Disks made by the project's image writer, with the manifest that says what it wrote.

The writer and the tool come from the build tree: REFSDIG_MKIMAGE and
REFSDIG_TOOL name them, else ../build/tools/refsdig-mkimage and
../build/host/refsdig beside this folder's checkout.
"""

import json
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[2]


def _program(variable: str, default: str) -> Path:
    path = Path(os.environ.get(variable) or CHECKOUT / default)
    if not path.exists():
        pytest.fail(f"{path} is not built (./dev build makes it, or set {variable})")
    return path


@pytest.fixture(scope="session")
def mkimage() -> Path:
    return _program("REFSDIG_MKIMAGE", "build/tools/refsdig-mkimage")


@pytest.fixture(scope="session")
def tool() -> Path:
    return _program("REFSDIG_TOOL", "build/host/refsdig")


@dataclass
class Disk:
    image: Path
    manifest: dict

    def volume(self, number: int) -> dict:
        return self.manifest["volumes"][number]

    def offset(self, number: int) -> int:
        return self.volume(number)["first_sector"]

    def items(self, number: int, existence=None) -> dict:
        """The volume's items by path, of one existence when asked."""
        return {
            i["path"]: i
            for i in self.volume(number)["items"]
            if existence is None or i["existence"] == existence
        }


def _write(mkimage: Path, folder: Path, name: str, *args: str) -> Disk:
    image = folder / f"{name}.img"
    subprocess.run([str(mkimage), *args, str(image)], check=True, stdout=subprocess.DEVNULL)
    manifest = json.loads((folder / f"{name}.manifest.json").read_text())
    return Disk(image, manifest)


@pytest.fixture(scope="session")
def demo(mkimage, tmp_path_factory) -> Disk:
    """Two volumes (sectors 2048 and 266240): live, deleted and stale items."""
    return _write(mkimage, tmp_path_factory.mktemp("demo"), "demo", "--preset", "demo")


@pytest.fixture(scope="session")
def history(mkimage, tmp_path_factory) -> Disk:
    """One volume whose files have older versions of every kind."""
    return _write(mkimage, tmp_path_factory.mktemp("history"), "history", "--preset", "history")


@pytest.fixture(scope="session")
def small(mkimage, tmp_path_factory) -> Disk:
    """Two 20 MiB volumes behind a GPT: small enough to copy into containers."""
    folder = tmp_path_factory.mktemp("small")
    files = [
        {"name": f"file{i}.bin", "size": 30000 * (i + 1) + 7, "fragments": 1 + i % 3}
        | ({"state": "deleted_in_slack"} if i == 4 else {})
        for i in range(6)
    ]
    volumes = [
        {
            "first_sector": first,
            "sector_count": 40960,
            "label": label,
            "root": {"directories": [{"name": "docs", "files": files}]},
        }
        for first, label in ((2048, "One"), (2048 + 40960, "Two"))
    ]
    description = folder / "small.json"
    description.write_text(json.dumps({"seed": 7, "partition_table": "gpt", "volumes": volumes}))
    return _write(mkimage, folder, "small", "--from", str(description))
