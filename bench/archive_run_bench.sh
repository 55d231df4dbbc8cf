#!/usr/bin/env bash
# Archive-run benchmark: a private Dovecot seeded with N realistic mails, one real
# tavolin-engine run on a profile, wall time -> mails/s and MB/s, peak RSS of the engine.
# Prints one TSV row per figure: benchmark, case, metric, value.
#
#   archive_run_bench.sh [--build DIR] [--sizes "1000 10000"] [--delay-count 1000]
#                        [--delay-ms 10] [--seed 42] [--storage sdbox|maildir] [--server-fsync] [--keep]
# --delay-count 0 skips the run through the delay proxy. The server and the engine share this
# machine's disk, so by default the server skips its own flushes (a real server flushes on its
# own disk); --server-fsync keeps them. The server stores mail as sdbox by default: Dovecot's
# Maildir rewrites its UID list on every expunge, so each MOVE costs tens of milliseconds in a
# folder of thousands and the figure would measure that instead of the engine.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(cd "$HERE/.." && pwd -P)
BUILD="$REPO/build"
SIZES="1000 10000"
DELAY_COUNT=1000
DELAY_MS=10
SEED=42
KEEP=0
SERVER_FSYNC=--no-fsync
STORAGE=sdbox
while [ $# -gt 0 ]; do
    case "$1" in
        --build) BUILD="$2"; shift ;;
        --sizes) SIZES="$2"; shift ;;
        --delay-count) DELAY_COUNT="$2"; shift ;;
        --delay-ms) DELAY_MS="$2"; shift ;;
        --seed) SEED="$2"; shift ;;
        --keep) KEEP=1 ;;
        --server-fsync) SERVER_FSYNC="" ;;
        --storage) STORAGE="$2"; shift ;;
        *) echo "Aufruf: $0 [--build DIR] [--sizes \"1000 10000\"] [--delay-count N] [--delay-ms MS] [--seed S] [--storage sdbox|maildir] [--server-fsync] [--keep]" >&2; exit 1 ;;
    esac
    shift
done

ENGINE="$BUILD/engine/tavolin-engine"
CLI="$BUILD/cli/tavolin-cli"
for exe in "$ENGINE" "$CLI"; do
    [ -x "$exe" ] || { echo "archive_run_bench: $exe fehlt (erst bauen)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "archive_run_bench: /usr/bin/time fehlt (Paket time)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavolin-bench.XXXXXX")
chmod 0755 "$WORK"   # Dovecot's unprivileged processes must reach the Maildirs below it
PROXY_PID=""
cleanup() {
    [ -n "$PROXY_PID" ] && kill "$PROXY_PID" 2>/dev/null && wait "$PROXY_PID" 2>/dev/null || true
    for d in "$WORK"/dovecot-*; do
        [ -d "$d" ] && "$HERE/dovecot_instance.sh" stop "$d" || true
    done
    if [ "$KEEP" -eq 1 ]; then echo "archive_run_bench: Arbeitsordner bleibt: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# The engine's key file for protected passwords stays inside the work folder.
export XDG_DATA_HOME="$WORK/xdg-data"
export XDG_CONFIG_HOME="$WORK/xdg-config"

row() { printf '%s\t%s\t%s\t%s\n' "$@"; }

# shellcheck source=bench/seed_dovecot.sh
. "$HERE/seed_dovecot.sh"

# run_case NAME COUNT DELAY_MS
run_case() {
    local name="$1" count="$2" delay="$3"
    local dir="$WORK/dovecot-$name" prof="$WORK/$name/Profiles/Bench" archive="$WORK/$name/Archiv"
    seed_dovecot "$dir" "$STORAGE" "$count"
    local pass="$SEED_PASSWORD"

    local port="$DOVECOT_PORT"
    if [ "$delay" != "0" ]; then
        rm -f "$WORK/proxy.port"
        python3 "$HERE/delay_proxy.py" --target-port "$DOVECOT_PORT" --delay-ms "$delay" \
            --port-file "$WORK/proxy.port" >"$WORK/proxy.log" 2>&1 &
        PROXY_PID=$!
        local i
        for i in $(seq 1 100); do [ -s "$WORK/proxy.port" ] && break; sleep 0.05; done
        port=$(cat "$WORK/proxy.port")
    fi

    python3 "$HERE/corpus.py" write-profile --dir "$prof" --server localhost --port "$port" --user bench \
        --target-dir "$archive"
    printf '%s\n' "$pass" | "$CLI" set-password "$prof" >/dev/null

    local t0 t1 rc=0
    t0=$(date +%s.%N)
    SSL_CERT_FILE="$DOVECOT_CA" /usr/bin/time -v -o "$WORK/$name.time" "$ENGINE" "$prof" >"$WORK/$name.log" 2>&1 || rc=$?
    t1=$(date +%s.%N)
    if [ "$rc" -ne 0 ]; then
        echo "archive_run_bench: tavolin-engine endete mit $rc ($name):" >&2
        tail -n 5 "$WORK/$name.log" >&2
        return 1
    fi

    local files bytes rss
    files=$(find "$archive" -type f -name '*.eml' | wc -l)
    bytes=$(find "$archive" -type f -name '*.eml' -printf '%s\n' | awk '{s+=$1} END {printf "%d", s}')
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/$name.time")
    [ "$files" = "$count" ] || echo "archive_run_bench: $files statt $count Dateien archiviert ($name)" >&2

    local label="$count Mails, $STORAGE"
    [ "$delay" != "0" ] && label="$label, +${delay} ms je Richtung"
    python3 - "$t0" "$t1" "$files" "$bytes" "$rss" "$label" <<'EOF'
import sys
t0, t1, files, size, rss, label = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
wall = t1 - t0
for metric, value in (("Wandzeit s", f"{wall:.2f}"), ("Mails/s", f"{files / wall:.1f}"),
                      ("MB/s", f"{size / 1e6 / wall:.1f}"), ("Daten MB", f"{size / 1e6:.1f}"),
                      ("Spitzen-RSS MB", f"{rss / 1024:.1f}")):
    print(f"archive_run\t{label}\t{metric}\t{value}")
EOF
    if [ -n "$PROXY_PID" ]; then kill "$PROXY_PID" 2>/dev/null; wait "$PROXY_PID" 2>/dev/null || true; PROXY_PID=""; fi
    "$HERE/dovecot_instance.sh" stop "$dir"
    [ "$KEEP" -eq 1 ] || rm -rf "$dir" "$WORK/$name"
}

for n in $SIZES; do
    run_case "n$n" "$n" 0
done
if [ "$DELAY_COUNT" -gt 0 ]; then
    run_case "delay$DELAY_COUNT" "$DELAY_COUNT" "$DELAY_MS"
fi
