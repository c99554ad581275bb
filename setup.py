"""The build step of the orv wheel (see pyproject.toml): the extension and
its stubs come from the project's CMake build, never from setuptools'
compiler.

The CMake tree is ORV_BUILD_DIR when set (scripts/build's tree is build/),
else a directory of its own below the system's temporary directory, one per
checkout, so `pip wheel .` and `pip install .` write nothing into the
checkout. A tree not yet configured is configured there with Ninja. Only the
targets the package needs are built: the _orv module and its stubs.
setuptools' own scratch files go below that tree too. The compile's
parallelism: CMAKE_BUILD_PARALLEL_LEVEL (read by cmake --build), or
ORV_NINJA_ARGS (for example "-j4"), handed to Ninja as scripts/build does."""

import os
import pathlib
import hashlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build import build
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info

ROOT = pathlib.Path(__file__).resolve().parent


def cmake_tree():
    given = os.environ.get("ORV_BUILD_DIR")
    if given:
        return pathlib.Path(given).resolve()
    # The same directory for every step pip runs, and for the next build of
    # this checkout, which then only compiles what changed.
    key = hashlib.sha256(str(ROOT).encode()).hexdigest()[:16]
    return pathlib.Path(tempfile.gettempdir(), f"orv-wheel-build-{key}").resolve()


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(orv VERSION (\d+\.\d+\.\d+)", text).group(1)


class CMakeTreeBuild(build):
    def initialize_options(self):
        super().initialize_options()
        self.build_base = str(cmake_tree() / "wheel")


class CMakeTreeEggInfo(egg_info):
    def initialize_options(self):
        super().initialize_options()
        base = cmake_tree() / "wheel"
        base.mkdir(parents=True, exist_ok=True)
        self.egg_base = str(base)


class CMakeExtension(build_ext):
    def run(self):
        tree = cmake_tree()
        if not (tree / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DPython3_EXECUTABLE={sys.executable}"],
                           check=True)
        command = ["cmake", "--build", str(tree), "--target", "_orv", "orv_python_stubs"]
        ninja_args = shlex.split(os.environ.get("ORV_NINJA_ARGS", ""))
        if ninja_args:
            command += ["--", *ninja_args]
        subprocess.run(command, check=True)
        built = tree / "python" / "orv"
        for ext in self.extensions:
            target = pathlib.Path(self.get_ext_fullpath(ext.name))
            target.parent.mkdir(parents=True, exist_ok=True)
            module = built / target.name
            if not module.exists():
                raise SystemExit(f"setup.py: {module} was not built (is {tree} a tree of this Python?)")
            shutil.copy2(module, target)
            for extra in ("_orv.pyi", "py.typed"):
                shutil.copy2(built / extra, target.parent / extra)


setup(
    version=project_version(),
    packages=["orv"],
    package_dir={"": "python"},
    include_package_data=False,
    ext_modules=[Extension("orv._orv", sources=[])],
    cmdclass={"build": CMakeTreeBuild, "build_ext": CMakeExtension, "egg_info": CMakeTreeEggInfo},
)
