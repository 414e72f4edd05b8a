"""Builds refsdig._refsdig with the project's CMake build.

The C++ it wraps is the checkout this folder lies in (`..`): the whole
project is configured with REFSDIG_BUILD_PYTHON=ON, without its tests, and
only the extension target is built, with this Python. REFSDIG_CMAKE_BUILD_DIR
names a build folder to keep between runs (./dev test keeps one), and
REFSDIG_JOBS limits the parallel compiles.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (SOURCE / "CMakeLists.txt").exists():
            raise RuntimeError(f"the refsdig sources are not beside {HERE}: build from a checkout")
        build = Path(os.environ.get("REFSDIG_CMAKE_BUILD_DIR") or Path(self.build_temp) / "cmake")
        build = build.resolve()
        jobs = os.environ.get("REFSDIG_JOBS", "3")
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DREFSDIG_BUILD_PYTHON=ON", "-DREFSDIG_BUILD_TESTS=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DREFSDIG_WERROR={'ON' if os.environ.get('REFSDIG_WERROR') == '1' else 'OFF'}",
        ]  # fmt: skip
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "refsdig_python"], check=True)
        built = next((build / "python" / "refsdig").glob("_refsdig*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[CMakeExtension("refsdig._refsdig")], cmdclass={"build_ext": CMakeBuild})
