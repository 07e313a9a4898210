#!/bin/sh
# usage: serve_sample.sh DIR
# Publishes tools/sample as release 203 into DIR and serves it on
# http://127.0.0.1:8471/ in the background.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
tools=$(cd "$(dirname "$0")" && pwd)
port=8471
mkdir -p "$1"
root=$(cd "$1" && pwd)
python3 "$tools/make_release.py" --tree "$tools/sample" --version 203 \
    --host "127.0.0.1:$port" --out "$root" >/dev/null
if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; then
    echo "port $port is busy: assuming a mirror already runs there"
    exit 0
fi
rm -f "$root/.port" "$root/.pid"
nohup python3 "$tools/mirror.py" --port $port --root "$root" \
    --port-file "$root/.port" >/dev/null 2>"$root/.mirror.log" &
pid=$!
echo $pid > "$root/.pid"
# Bounded wait for the listener, so the caller can fetch right away.
i=0
while [ ! -e "$root/.port" ] && [ $i -lt 50 ] && kill -0 $pid 2>/dev/null; do
    sleep 0.1; i=$((i + 1))
done
[ -e "$root/.port" ] || { echo "mirror failed to start, see $root/.mirror.log" >&2; exit 1; }
echo "mirror on http://127.0.0.1:$port/pub/downloader/ (pid $pid); stop it with: kill $pid"
