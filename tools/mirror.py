#!/usr/bin/env python3
"""Loopback file server standing in for the download mirror and patch server.

usage: mirror.py --root DIR [--port N] [--bind ADDR] [--port-file FILE]
                 [--tls CERT KEY] [--log FILE] [--verbose]

  --root DIR        serve DIR/<path> at URL path /<path> (no listings)
  --port N          port to listen on; 0 (default) picks a free one
  --bind ADDR       address to bind (default 127.0.0.1)
  --port-file FILE  once listening, write "N\\n" to FILE (write + rename, so
                    a reader never sees a partial number)
  --tls CERT KEY    serve HTTPS with this PEM certificate chain and key
  --log FILE        append one line per request: "METHOD PATH USER-AGENT"
  --verbose         access log on stderr

Once listening it prints "port N" on stdout (flushed). GET and HEAD are
answered; a single "Range: bytes=..." gives 206 with Content-Range (aria2c
sends ranged GETs even for fresh downloads), a range past the end gives 416,
a missing file 404. Files are read per request, so a test may publish new
content into DIR while the server runs. SIGTERM and SIGINT stop it, exit 0.
"""

import argparse
import email.utils
import http.server
import mimetypes
import os
import re
import signal
import ssl
import sys
import threading
import urllib.parse

_RANGE_RE = re.compile(r"^bytes=(\d*)-(\d*)$")


def parse_range(header, size):
    """Returns (start, end_inclusive), None for no usable range, or "bad"
    for an unsatisfiable one."""
    if not header:
        return None
    m = _RANGE_RE.match(header.strip())
    if not m:
        # Multiple or malformed ranges: the whole file is a valid answer.
        return None
    first, last = m.group(1), m.group(2)
    if first == "" and last == "":
        return None
    if first == "":
        length = int(last)
        if length == 0:
            return "bad"
        return (max(0, size - length), size - 1)
    start = int(first)
    end = size - 1 if last == "" else min(int(last), size - 1)
    if start >= size or start > end:
        return "bad"
    return (start, end)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "quorvmirror"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("mirror: %s %s\n" % (self.address_string(), fmt % args))

    def _record(self):
        log = self.server.request_log
        if log is None:
            return
        agent = self.headers.get("User-Agent", "-")
        line = "%s %s %s\n" % (self.command, self.path, agent)
        with self.server.log_lock:
            log.write(line)
            log.flush()

    def _local_path(self):
        path = urllib.parse.urlsplit(self.path).path
        parts = [p for p in urllib.parse.unquote(path).split("/") if p]
        if any(p in (".", "..") or "\0" in p for p in parts):
            return None
        return os.path.join(self.server.root, *parts)

    def _send_status(self, code, extra=()):
        body = ("%d %s\n" % (code, self.responses.get(code, ("",))[0])).encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _serve(self):
        self._record()
        path = self._local_path()
        try:
            f = open(path, "rb") if path and os.path.isfile(path) else None
        except OSError:
            f = None
        if f is None:
            self._send_status(404)
            return
        with f:
            st = os.fstat(f.fileno())
            size = st.st_size
            rng = parse_range(self.headers.get("Range"), size)
            if rng == "bad":
                self._send_status(416, [("Content-Range", "bytes */%d" % size)])
                return
            if rng is None:
                start, end, code = 0, size - 1, 200
            else:
                start, end, code = rng[0], rng[1], 206
            length = end - start + 1 if size else 0
            ctype = mimetypes.guess_type(path)[0] or "application/octet-stream"
            if path.endswith(".meta4"):
                ctype = "application/metalink4+xml"
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(length))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Last-Modified",
                             email.utils.formatdate(st.st_mtime, usegmt=True))
            if code == 206:
                self.send_header("Content-Range",
                                 "bytes %d-%d/%d" % (start, end, size))
            self.end_headers()
            if self.command == "HEAD":
                return
            f.seek(start)
            left = length
            while left > 0:
                chunk = f.read(min(left, 1 << 16))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)

    def do_GET(self):
        try:
            self._serve()
        except (BrokenPipeError, ConnectionResetError):
            # Clients drop connections mid-body (aria2c does when it splits).
            self.close_connection = True

    do_HEAD = do_GET


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, root, tls_context, request_log, verbose):
        self.root = root
        self.tls_context = tls_context
        self.request_log = request_log
        self.log_lock = threading.Lock()
        self.verbose = verbose
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # Handshake in the worker thread so a stalled client cannot block accept().
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                if self.verbose:
                    sys.stderr.write("mirror: TLS handshake with %s failed: %s\n"
                                     % (client_address[0], e))
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def write_port_file(path, port):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description="loopback mirror for tests")
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port-file")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--log")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)

    root = os.path.abspath(args.root)
    if not os.path.isdir(root):
        sys.stderr.write("mirror: root %s is not a directory\n" % root)
        return 1
    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        try:
            ctx.load_cert_chain(args.tls[0], args.tls[1])
        except (OSError, ssl.SSLError) as e:
            sys.stderr.write("mirror: cannot load %s / %s: %s\n"
                             % (args.tls[0], args.tls[1], e))
            return 1
    log = open(args.log, "a", buffering=1) if args.log else None
    try:
        server = Server((args.bind, args.port), root, ctx, log, args.verbose)
    except OSError as e:
        sys.stderr.write("mirror: cannot listen on %s:%d: %s\n"
                         % (args.bind, args.port, e.strerror or e))
        return 1

    def stop(signum, frame):
        # shutdown() waits for serve_forever, so it must run off this thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    port = server.server_address[1]
    if args.port_file:
        write_port_file(args.port_file, port)
    sys.stdout.write("port %d\n" % port)
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        if log:
            log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
