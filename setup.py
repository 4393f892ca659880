"""Lets pip build and install the extension module with the project's own
CMake build:

    pip install --no-build-isolation --no-index .

The installed package is the one module `vornakel`: no Python sources, no
test module, no console script."""
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuildExt(build_ext):
    """Builds the target `vornakel` alone (Release, without the core tests) in
    setuptools' temporary build directory, so a developer's build/ is never
    touched, and copies the module to where setuptools packs it."""

    def build_extension(self, ext):
        work = Path(self.build_temp).resolve()
        self.spawn(["cmake", "-S", str(ROOT), "-B", str(work), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython3_EXECUTABLE={sys.executable}", "-DVORNAKEL_TESTS=OFF"])
        command = ["cmake", "--build", str(work), "--target", ext.name]
        if self.parallel:
            command += ["-j", str(self.parallel)]
        self.spawn(command)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(work / "python" / target.name), str(target))


setup(
    ext_modules=[Extension("vornakel", sources=[])],
    cmdclass={"build_ext": CMakeBuildExt},
    packages=[],
    py_modules=[],
    # Not build/: that is the developers' CMake build directory.
    options={"build": {"build_base": str(ROOT / "build-setuptools")}},
)
