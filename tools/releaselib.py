"""Helpers shared by make_release.py and make_patchset.py."""

import hashlib
import io
import os
import sys
import zipfile

# Fixed so that the same tree always gives byte-identical archives.
FIXED_MTIME = 1700000000
FIXED_ZIP_DATE = (2023, 11, 14, 22, 13, 20)
REV_PATH = "quorvane/rev.txt"


class Error(Exception):
    pass


def dotted(version):
    """203 -> 2.0.3"""
    if not version.isdigit() or not version.isascii():
        raise Error("version %r is not a plain number" % version)
    return ".".join(version)


def read_tree(tree, set_rev=None):
    """Returns {relative posix path: bytes} for the regular files under tree.

    set_rev replaces the content of quorvane/rev.txt with "<set_rev>\\n"."""
    if not os.path.isdir(tree):
        raise Error("tree %s is not a directory" % tree)
    files = {}
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            if not os.path.isfile(full) or os.path.islink(full):
                continue
            rel = os.path.relpath(full, tree).replace(os.sep, "/")
            with open(full, "rb") as f:
                files[rel] = f.read()
    if set_rev is not None:
        files[REV_PATH] = ("%s\n" % set_rev).encode()
    return files


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def write_atomic(path, data):
    # A running mirror must never serve a half-written file.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def zip_bytes(entries):
    """entries: list of (name, bytes). Deterministic zip."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, FIXED_ZIP_DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    return buf.getvalue()


def fail(prog, err):
    sys.stderr.write("%s: %s\n" % (prog, err))
    return 1
