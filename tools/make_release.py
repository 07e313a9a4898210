#!/usr/bin/env python3
"""Publishes a release of a tree into a mirror root.

usage: make_release.py --tree DIR --version NNN --host HOST:PORT --out ROOT
                       [--set-rev] [--meta4-size BYTES] [--scheme http|https]

  --tree DIR         directory holding quorvane/ (e.g. tools/sample)
  --version NNN      release number, digits only (203 -> 2.0.3)
  --host HOST:PORT   mirror address written into the description's <url>
  --out ROOT         mirror root; files go to ROOT/pub/downloader/
  --set-rev          archive quorvane/rev.txt as "NNN\\n" whatever the tree has
  --meta4-size N     pad the description to exactly N bytes (default 1024;
                     0 = no padding)
  --scheme S         scheme of the description's <url> (default http)

Writes, each by write + rename so a running mirror.py serves whole files:
  ROOT/pub/downloader/quorvane-X.Y.Z.tar.zst   tar of quorvane/, zstd
  ROOT/pub/downloader/quorvane-latest.meta4    Metalink v4: name, size,
                                               sha-256, url
  ROOT/pub/downloader/current                  "NNN\\n"
Older archives in ROOT stay. With the default padding every description is
the same byte size, so a new release over an old one reproduces aria2c's
"same size, stale .meta4" behaviour. Archives are reproducible: fixed
mtimes, owner 0/0, sorted members. Prints the archive path, size and hash.
"""

import argparse
import io
import os
import subprocess
import sys
import tarfile

# Tests run these from the source tree; keep it free of __pycache__.
sys.dont_write_bytecode = True
import releaselib as rl  # noqa: E402

PROG = "make_release"
BASE = "pub/downloader"


def tar_bytes(files):
    names = sorted(n for n in files if n.startswith("quorvane/"))
    if not names:
        raise rl.Error("tree has no files under quorvane/")
    dirs = set()
    for n in names:
        parts = n.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for d in sorted(dirs):
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            info.mtime = rl.FIXED_MTIME
            t.addfile(info)
        for n in names:
            info = tarfile.TarInfo(n)
            info.size = len(files[n])
            info.mode = 0o644
            info.mtime = rl.FIXED_MTIME
            t.addfile(info, io.BytesIO(files[n]))
    return buf.getvalue()


def zstd(data):
    try:
        r = subprocess.run(["zstd", "-q", "-c", "-"], input=data,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           check=False)
    except OSError as e:
        raise rl.Error("cannot run zstd: %s" % e.strerror)
    if r.returncode != 0:
        raise rl.Error("zstd failed (status %d): %s"
                       % (r.returncode, r.stderr.decode(errors="replace").strip()))
    return r.stdout


def meta4(name, size, digest, url, pad_to):
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<metalink xmlns="urn:ietf:params:xml:ns:metalink">\n'
            '  <file name="%s">\n'
            '    <size>%d</size>\n'
            '    <hash type="sha-256">%s</hash>\n'
            '    <url>%s</url>\n'
            '  </file>\n' % (name, size, digest, url))
    tail = "</metalink>\n"
    text = head + tail
    if pad_to:
        # Padding sits in a comment so any XML reader ignores it.
        fixed = len((head + "<!--  -->\n" + tail).encode())
        if fixed > pad_to:
            raise rl.Error("description needs %d bytes, more than --meta4-size %d"
                           % (fixed, pad_to))
        text = head + "<!-- " + " " * (pad_to - fixed) + " -->\n" + tail
    return text.encode()


def main(argv):
    ap = argparse.ArgumentParser(prog="make_release.py")
    ap.add_argument("--tree", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--set-rev", action="store_true")
    ap.add_argument("--meta4-size", type=int, default=1024)
    ap.add_argument("--scheme", choices=("http", "https"), default="http")
    args = ap.parse_args(argv)
    try:
        dotted = rl.dotted(args.version)
        files = rl.read_tree(args.tree, args.version if args.set_rev else None)
        archive = zstd(tar_bytes(files))
        name = "quorvane-%s.tar.zst" % dotted
        base = os.path.join(args.out, *BASE.split("/"))
        digest = rl.sha256(archive)
        url = "%s://%s/%s/%s" % (args.scheme, args.host, BASE, name)
        desc = meta4(name, len(archive), digest, url, args.meta4_size)
        # Archive first: once the description names it, it must be there.
        rl.write_atomic(os.path.join(base, name), archive)
        rl.write_atomic(os.path.join(base, "quorvane-latest.meta4"), desc)
        rl.write_atomic(os.path.join(base, "current"),
                        ("%s\n" % args.version).encode())
    except (rl.Error, OSError) as e:
        return rl.fail(PROG, e)
    print("%s %d sha-256 %s" % (os.path.join(base, name), len(archive), digest))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
