"""Build backend of the kestrune Python module (PEP 517), standard library only.

build_wheel configures the source tree (the folder above this one) with CMake in a temporary
build folder, builds the module's targets and packs python/kestrune of that build (the package,
the compiled _kestrune and the work dictionary) into a wheel for this interpreter. build_sdist
packs the source tree."""

import base64
import hashlib
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

NAME = "kestrune"
VERSION = "1.0.0"
HERE = os.path.dirname(os.path.abspath(__file__))
# The source tree: the folder above this one, or this one in a source archive, which holds a
# copy of this file at its top.
SOURCE = HERE if os.path.exists(os.path.join(HERE, "src", "layers.txt")) else os.path.dirname(HERE)


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _tag():
    py = "cp%d%d" % sys.version_info[:2]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s%s-%s" % (py, py, getattr(sys, "abiflags", ""), platform)


def _metadata():
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: Query-language access to Orvandel databases\nRequires-Python: >=3.8\n"
            % (NAME, VERSION))


def _build_module(build_dir, configure=True, build=True):
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    if configure:
        subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                        "-DKESTRUNE_TESTS=OFF", "-DPython3_EXECUTABLE=" + sys.executable],
                       check=True, stdout=sys.stderr)
    if build:
        subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target", "kestrune_python",
                        "kestrune_python_package"], check=True, stdout=sys.stderr)
    package = os.path.join(build_dir, "python", NAME)
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    if not os.path.exists(os.path.join(package, "_kestrune" + suffix)):
        raise RuntimeError("the build made no _kestrune%s in %s" % (suffix, package))
    return package


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    """config_settings "build-dir": an existing CMake build folder of this tree (configured for
    this interpreter's Python) whose module is packed after an incremental build; with
    "pack-only" as well, the module it holds is packed as it is (nothing is built: a test suite
    running in that folder must not have its programs relinked under it)."""
    tag = _tag()
    given = (config_settings or {}).get("build-dir")
    build_dir = os.path.abspath(given) if given else tempfile.mkdtemp(prefix="kestrune-wheel-")
    try:
        pack_only = bool(given) and bool((config_settings or {}).get("pack-only"))
        package = _build_module(build_dir, configure=not given, build=not pack_only)
        wheel_name = "%s-%s-%s.whl" % (NAME, VERSION, tag)
        dist_info = "%s-%s.dist-info" % (NAME, VERSION)
        records = []

        def add(zf, arcname, data):
            zf.writestr(arcname, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            records.append("%s,sha256=%s,%d" % (arcname, digest.decode(), len(data)))

        path = os.path.join(wheel_directory, wheel_name)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            for entry in sorted(os.listdir(package)):
                with open(os.path.join(package, entry), "rb") as f:
                    add(zf, "%s/%s" % (NAME, entry), f.read())
            add(zf, dist_info + "/METADATA", _metadata().encode())
            add(zf, dist_info + "/WHEEL",
                ("Wheel-Version: 1.0\nGenerator: kestrune_build\nRoot-Is-Purelib: false\n"
                 "Tag: %s\n" % tag).encode())
            records.append(dist_info + "/RECORD,,")
            zf.writestr(dist_info + "/RECORD", "\n".join(records) + "\n")
        return wheel_name
    finally:
        if not given:
            shutil.rmtree(build_dir, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    path = os.path.join(sdist_directory, base + ".tar.gz")

    def keep(info):
        top = info.name.split("/")[1] if "/" in info.name else ""
        return None if top.startswith("build") or top == ".git" else info

    with tarfile.open(path, "w:gz") as tf:
        tf.add(SOURCE, arcname=base, filter=keep)
        # The archive builds from its top: the backend and its project file go there too.
        for name in ("pyproject.toml", "kestrune_build.py"):
            tf.add(os.path.join(HERE, name), arcname=base + "/" + name)
        info = tarfile.TarInfo(base + "/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        tf.addfile(info, io.BytesIO(data))
    return base + ".tar.gz"
