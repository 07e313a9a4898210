#!/usr/bin/env python3
"""Publishes patch-server content for butler_standin.py into a mirror root.

usage: make_patchset.py --tree-old DIR --from NNN [--to MMM [--tree-new DIR]]
                        --out ROOT

  --tree-old DIR   tree of version NNN (the directory holding quorvane/)
  --from NNN       its version
  --to MMM         also publish version MMM and the patch NNN -> MMM
  --tree-new DIR   tree of version MMM; default: the old tree with
                   quorvane/rev.txt set to "MMM\\n"
  --out ROOT       mirror root; files go to ROOT/tessmark/

Writes, for each published version V (dotted D: 203 -> 2.0.3):
  ROOT/tessmark/quorvaneV.sig            lines "<sha256-hex>  <path>"
  ROOT/tessmark/quorvane-D-heal.zip      every file at its path
and with --to:
  ROOT/tessmark/quorvane-patch-NNN-MMM.pwr
      zip: manifest.txt ("put <path>" / "delete <path>", one a line) and
      the new content of each put file under files/<path>
Paths are relative to the tree's quorvane/ directory, e.g. "rev.txt" or
"data/mod.cfg": quorvfetch hands butler <sourcemods>/quorvane as the
directory to verify and patch.
"""

import argparse
import os
import sys

# Tests run these from the source tree; keep it free of __pycache__.
sys.dont_write_bytecode = True
import releaselib as rl  # noqa: E402

PROG = "make_patchset"
BASE = "tessmark"
MOD_DIR = "quorvane/"


def mod_files(tree, set_rev=None):
    """The files of tree/quorvane/, keyed by their path below it."""
    files = rl.read_tree(tree, set_rev)
    mod = {n[len(MOD_DIR):]: data for n, data in files.items()
           if n.startswith(MOD_DIR)}
    if not mod:
        raise rl.Error("tree %s has no files under %s" % (tree, MOD_DIR))
    return mod


def signature(files):
    return "".join("%s  %s\n" % (rl.sha256(files[n]), n)
                   for n in sorted(files)).encode()


def publish_version(base, version, files):
    dotted = rl.dotted(version)
    rl.write_atomic(os.path.join(base, "quorvane%s.sig" % version),
                    signature(files))
    rl.write_atomic(os.path.join(base, "quorvane-%s-heal.zip" % dotted),
                    rl.zip_bytes([(n, files[n]) for n in sorted(files)]))


def patch(old, new):
    puts = [n for n in sorted(new) if old.get(n) != new[n]]
    deletes = [n for n in sorted(old) if n not in new]
    manifest = "".join(["put %s\n" % n for n in puts] +
                       ["delete %s\n" % n for n in deletes])
    entries = [("manifest.txt", manifest.encode())]
    entries += [("files/" + n, new[n]) for n in puts]
    return rl.zip_bytes(entries), len(puts), len(deletes)


def main(argv):
    ap = argparse.ArgumentParser(prog="make_patchset.py")
    ap.add_argument("--tree-old", required=True)
    ap.add_argument("--from", dest="from_version", required=True)
    ap.add_argument("--to", dest="to_version")
    ap.add_argument("--tree-new")
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    if args.tree_new and not args.to_version:
        ap.error("--tree-new needs --to")
    base = os.path.join(args.out, BASE)
    try:
        rl.dotted(args.from_version)
        old = mod_files(args.tree_old)
        publish_version(base, args.from_version, old)
        print("published %s (%d files)" % (args.from_version, len(old)))
        if args.to_version:
            rl.dotted(args.to_version)
            if args.tree_new:
                new = mod_files(args.tree_new)
            else:
                new = mod_files(args.tree_old, set_rev=args.to_version)
            publish_version(base, args.to_version, new)
            data, puts, deletes = patch(old, new)
            name = "quorvane-patch-%s-%s.pwr" % (args.from_version, args.to_version)
            rl.write_atomic(os.path.join(base, name), data)
            print("published %s (%d files), %s: %d put, %d delete"
                  % (args.to_version, len(new), name, puts, deletes))
    except (rl.Error, OSError) as e:
        return rl.fail(PROG, e)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
