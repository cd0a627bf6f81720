#!/usr/bin/env python3
"""Builds the pelmo stand-in's wheel without any index or build tool:

    build_wheel.py OUT_DIR

writes OUT_DIR/pelmo-<version>-py3-none-any.whl with the package, its
metadata, the "pelmo" console script and a RECORD of hashes. The same sources
give the same bytes (fixed times and modes)."""

import base64
import hashlib
import os
import re
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "pelmo")


def version():
    with open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8") as f:
        return re.search(r'__version__ = "([^"]+)"', f.read()).group(1)


def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def main(out_dir):
    v = version()
    dist_info = "pelmo-%s.dist-info" % v
    files = []
    for name in sorted(os.listdir(PACKAGE)):
        if name.endswith(".py"):
            with open(os.path.join(PACKAGE, name), "rb") as f:
                files.append(("pelmo/" + name, f.read()))
    files.append((dist_info + "/METADATA", (
        "Metadata-Version: 2.1\n"
        "Name: pelmo\n"
        "Version: %s\n"
        "Summary: Test stand-in for the pelmo agent\n"
        "Requires-Python: >=3.10\n" % v).encode()))
    files.append((dist_info + "/WHEEL", (
        "Wheel-Version: 1.0\n"
        "Generator: quorvik-build-wheel\n"
        "Root-Is-Purelib: true\n"
        "Tag: py3-none-any\n").encode()))
    files.append((dist_info + "/entry_points.txt", b"[console_scripts]\npelmo = pelmo.cli:main\n"))
    record = "".join("%s,%s,%d\n" % (name, digest(data), len(data)) for name, data in files)
    record += dist_info + "/RECORD,,\n"
    files.append((dist_info + "/RECORD", record.encode()))

    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, "pelmo-%s-py3-none-any.whl" % v)
    fd, tmp = tempfile.mkstemp(dir=out_dir, suffix=".partial")
    with os.fdopen(fd, "wb") as raw, zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    os.replace(tmp, target)
    return target


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: build_wheel.py OUT_DIR")
    print(main(sys.argv[1]))
