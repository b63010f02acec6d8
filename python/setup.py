"""Builds the extension against libyalo.a, which it builds first from the
clone this directory is in (or from YALO_SOURCE_DIR) with CMake."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pybind11
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


def source_dir():
    root = Path(os.environ.get("YALO_SOURCE_DIR", HERE.parent)).resolve()
    if not (root / "CMakeLists.txt").is_file() or not (root / "include" / "yalo" / "yalo.h").is_file():
        sys.exit(f"yalo: no libyalo sources at {root}; set YALO_SOURCE_DIR to the clone")
    return root


class BuildWithLibrary(build_ext):
    """Builds the static library in a build tree of its own, then links it."""

    def run(self):
        root = source_dir()
        cmake = shutil.which("cmake")
        if not cmake:
            sys.exit("yalo: cmake is needed to build libyalo")
        build = Path(self.build_temp).resolve() / "libyalo"
        configure = [cmake, "-S", str(root), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DYALO_BUILD_TESTS=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"] if not (build / "CMakeCache.txt").exists() else []
        subprocess.check_call(configure)
        jobs = str(os.cpu_count() or 2)
        subprocess.check_call([cmake, "--build", str(build), "--target", "yalo_static",
                               "--parallel", jobs])
        for ext in self.extensions:
            ext.include_dirs.append(str(root / "include"))
            # The archive whole, its own symbols kept out of the module's
            # exports so that another copy of the library in the process
            # cannot be confused with this one.
            ext.extra_objects.append(str(build / "libyalo.a"))
            ext.extra_link_args += ["-Wl,--exclude-libs,ALL"]
        super().run()


setup(
    package_dir={"": "src"},
    packages=["yalo"],
    ext_modules=[
        Extension(
            "yalo._yalo",
            sources=["src/_yalo.cpp"],
            include_dirs=[pybind11.get_include()],
            language="c++",
            extra_compile_args=["-std=c++17", "-O2", "-fvisibility=hidden", "-Wall", "-Wextra"],
            libraries=["stdc++", "m"],
            extra_link_args=["-pthread"],
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary},
)
