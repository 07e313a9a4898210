#!/usr/bin/env python3
"""Stand-in for the patch tool, with the two invocations quorvfetch uses.

usage: butler verify <signature-url> <dir> [--heal=archive,<heal-url>]
       butler apply --staging-dir=<staging> <patch-file> <dir>

<dir> is the modification's own directory (<sourcemods>/quorvane), and
every path in a signature, heal zip or patch is relative to it ("rev.txt",
"data/mod.cfg"); tools/make_patchset.py writes them that way.

verify  fetches the signature (lines "<sha256-hex>  <path>") and checks
        each file: "ok <path>" on stdout, "butler: missing: <path>" /
        "butler: mismatch: <path>" on stderr, then "verified N files, M
        damaged" on stdout. With damage and --heal it fetches the heal zip
        (files at their paths), rewrites each damaged file, prints "healed
        <path>" and "healed M files". Exit 0 when all good or all healed.
apply   reads the local patch zip (manifest.txt with "put <path>" /
        "delete <path>" lines, new content under files/<path>), checks it
        against <dir>, unpacks into <staging> (which must exist) and only
        then moves files into <dir>: "patched <path>" / "deleted <path>" on
        stdout, "applied N changes" on stderr. Exit 0 on success.

Exit status: 0 success, 1 failure (a line on stderr says why), 2 usage.
URLs may be http:// or https://; https trusts $SSL_CERT_FILE (or
$SSL_CERT_DIR) when set, the system store otherwise, and is always checked.
"""

import errno
import hashlib
import io
import os
import re
import shutil
import ssl
import sys
import tempfile
import urllib.error
import urllib.request
import zipfile

USAGE = ("usage: butler verify <signature-url> <dir> [--heal=archive,<heal-url>]\n"
         "       butler apply --staging-dir=<dir> <patch-file> <dir>\n")
USER_AGENT = "butler-standin/1"
TIMEOUT = 30


class Failure(Exception):
    pass


def err(msg):
    sys.stderr.write("butler: %s\n" % msg)


def out(msg):
    sys.stdout.write(msg + "\n")
    sys.stdout.flush()


def ssl_context():
    cafile = os.environ.get("SSL_CERT_FILE") or None
    capath = os.environ.get("SSL_CERT_DIR") or None
    try:
        return ssl.create_default_context(cafile=cafile, capath=capath)
    except (OSError, ssl.SSLError) as e:
        raise Failure("cannot load trust store %s: %s" % (cafile or capath, e))


def fetch(url):
    if not re.match(r"^https?://", url):
        raise Failure("cannot fetch %s: only http:// and https:// are supported" % url)
    req = urllib.request.Request(url, headers={"User-Agent": USER_AGENT})
    ctx = ssl_context() if url.startswith("https://") else None
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT, context=ctx) as r:
            return r.read()
    except urllib.error.HTTPError as e:
        raise Failure("cannot fetch %s: HTTP %d %s" % (url, e.code, e.reason))
    except urllib.error.URLError as e:
        raise Failure("cannot fetch %s: %s" % (url, e.reason))
    except (OSError, ssl.SSLError) as e:
        raise Failure("cannot fetch %s: %s" % (url, e))


def check_rel(path, what):
    parts = path.split("/")
    if not path or path.startswith("/") or any(p in ("", ".", "..") for p in parts):
        raise Failure("%s: unsafe path %r" % (what, path))
    return path


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest()


def write_atomic(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".heal-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def parse_signature(data, url):
    entries = []
    for n, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
        if not line.strip():
            continue
        m = re.match(r"^([0-9a-f]{64})  (.+)$", line)
        if not m:
            raise Failure("%s line %d: not \"<sha256>  <path>\"" % (url, n))
        entries.append((m.group(1), check_rel(m.group(2), url)))
    return entries


def open_zip(data, what):
    try:
        return zipfile.ZipFile(io.BytesIO(data))
    except zipfile.BadZipFile as e:
        raise Failure("%s: not a zip archive: %s" % (what, e))


def verify(sig_url, target, heal_url):
    entries = parse_signature(fetch(sig_url), sig_url)
    damaged = []
    for digest, rel in entries:
        path = os.path.join(target, rel)
        if not os.path.isfile(path):
            err("missing: %s" % rel)
            damaged.append((digest, rel))
        elif sha256_file(path) != digest:
            err("mismatch: %s" % rel)
            damaged.append((digest, rel))
        else:
            out("ok %s" % rel)
    out("verified %d files, %d damaged" % (len(entries), len(damaged)))
    if not damaged:
        return 0
    if heal_url is None:
        raise Failure("%d files damaged and no heal source given" % len(damaged))
    with open_zip(fetch(heal_url), heal_url) as z:
        names = set(z.namelist())
        # Check every replacement first so a bad archive changes nothing.
        fixes = []
        for digest, rel in damaged:
            if rel not in names:
                raise Failure("%s has no %s" % (heal_url, rel))
            data = z.read(rel)
            if hashlib.sha256(data).hexdigest() != digest:
                raise Failure("%s: %s does not match the signature" % (heal_url, rel))
            fixes.append((rel, data))
    for rel, data in fixes:
        try:
            write_atomic(os.path.join(target, rel), data)
        except OSError as e:
            raise Failure("cannot write %s: %s" % (os.path.join(target, rel), e.strerror))
        out("healed %s" % rel)
    out("healed %d files" % len(fixes))
    return 0


def parse_manifest(z, patch):
    try:
        text = z.read("manifest.txt").decode("utf-8")
    except KeyError:
        raise Failure("%s: no manifest.txt" % patch)
    ops = []
    names = set(z.namelist())
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        op, _, rel = line.partition(" ")
        if op not in ("put", "delete"):
            raise Failure("%s: manifest line %d: unknown operation %r" % (patch, n, op))
        check_rel(rel, patch)
        if op == "put" and "files/" + rel not in names:
            raise Failure("%s: manifest puts %s but the patch lacks it" % (patch, rel))
        ops.append((op, rel))
    return ops


def move_into(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    try:
        os.replace(src, dst)
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
        # Staging on another file system: copy beside the target, then rename.
        fd, tmp = tempfile.mkstemp(prefix=".patch-", dir=os.path.dirname(dst))
        os.close(fd)
        shutil.copyfile(src, tmp)
        os.replace(tmp, dst)


def apply(staging, patch, target):
    if not os.path.isdir(target):
        raise Failure("target %s is not a directory" % target)
    try:
        with open(patch, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Failure("cannot read patch %s: %s" % (patch, e.strerror))
    with open_zip(data, patch) as z:
        ops = parse_manifest(z, patch)
        for op, rel in ops:
            path = os.path.join(target, rel)
            if op == "delete" and not os.path.isfile(path):
                raise Failure("patch deletes %s, which is not in %s" % (rel, target))
            if op == "put" and os.path.isdir(path):
                raise Failure("patch writes %s, a directory in %s" % (rel, target))
        # The caller makes the staging directory; not making it here keeps
        # a caller that forgot it from passing.
        if not os.path.isdir(staging):
            raise Failure("staging dir %s is not a directory" % staging)
        try:
            work = tempfile.mkdtemp(prefix="apply-", dir=staging)
        except OSError as e:
            raise Failure("cannot use staging dir %s: %s" % (staging, e.strerror))
        try:
            for op, rel in ops:
                if op == "put":
                    dst = os.path.join(work, rel)
                    os.makedirs(os.path.dirname(dst), exist_ok=True)
                    with open(dst, "wb") as f:
                        f.write(z.read("files/" + rel))
            for op, rel in ops:
                path = os.path.join(target, rel)
                if op == "put":
                    move_into(os.path.join(work, rel), path)
                    out("patched %s" % rel)
                else:
                    os.remove(path)
                    out("deleted %s" % rel)
        except OSError as e:
            raise Failure("cannot apply %s: %s: %s"
                          % (patch, e.filename or "", e.strerror))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    sys.stderr.write("applied %d changes\n" % len(ops))
    return 0


def main(argv):
    if not argv or argv[0] not in ("verify", "apply"):
        sys.stderr.write(USAGE)
        return 2
    cmd, opts, pos = argv[0], {}, []
    for a in argv[1:]:
        if a.startswith("--"):
            name, eq, value = a.partition("=")
            if not eq or name in opts:
                sys.stderr.write(USAGE)
                return 2
            opts[name] = value
        else:
            pos.append(a)
    try:
        if cmd == "verify":
            heal = opts.pop("--heal", None)
            if opts or len(pos) != 2 or (heal is not None and
                                         not heal.startswith("archive,")):
                sys.stderr.write(USAGE)
                return 2
            return verify(pos[0], pos[1], heal[len("archive,"):] if heal else None)
        staging = opts.pop("--staging-dir", None)
        if opts or len(pos) != 2 or not staging:
            sys.stderr.write(USAGE)
            return 2
        return apply(staging, pos[0], pos[1])
    except Failure as e:
        err(str(e))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
