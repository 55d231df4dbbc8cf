#!/usr/bin/env bash
# The archive run side by side with a plain pipelined mail pull: the same corpus, the same
# private Dovecot, once through tavolin-engine (write, flush, check, move, record) and once
# through mbsync (Sync Pull into a local Maildir, FSync on, which only copies). Each tool gets
# a freshly seeded server. Storages Maildir (files named with ",S=<size>") and sdbox, on
# loopback and through the delay proxy. Prints one TSV row per figure and the ratio of the
# wall times from the same run (absolute times differ from machine to machine).
#
#   archive_vs_mbsync.sh [--build DIR] [--count 5000] [--delay-ms 10] [--delay-count N]
#                        [--storages "maildir sdbox"] [--seed 42] [--server-fsync] [--keep]
# --delay-count: mails of the delayed cases (default: --count); 0 skips them.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(cd "$HERE/.." && pwd -P)
BUILD="$REPO/build"
COUNT=5000
DELAY_MS=10
DELAY_COUNT=""
STORAGES="maildir sdbox"
SEED=42
KEEP=0
SERVER_FSYNC=--no-fsync
while [ $# -gt 0 ]; do
    case "$1" in
        --build) BUILD="$2"; shift ;;
        --count) COUNT="$2"; shift ;;
        --delay-ms) DELAY_MS="$2"; shift ;;
        --delay-count) DELAY_COUNT="$2"; shift ;;
        --storages) STORAGES="$2"; shift ;;
        --seed) SEED="$2"; shift ;;
        --server-fsync) SERVER_FSYNC="" ;;
        --keep) KEEP=1 ;;
        *) echo "Aufruf: $0 [--build DIR] [--count N] [--delay-ms MS] [--delay-count N] [--storages \"maildir sdbox\"] [--seed S] [--server-fsync] [--keep]" >&2; exit 1 ;;
    esac
    shift
done
[ -n "$DELAY_COUNT" ] || DELAY_COUNT="$COUNT"

ENGINE="$BUILD/engine/tavolin-engine"
CLI="$BUILD/cli/tavolin-cli"
for exe in "$ENGINE" "$CLI"; do
    [ -x "$exe" ] || { echo "archive_vs_mbsync: $exe fehlt (erst bauen)" >&2; exit 1; }
done
command -v mbsync >/dev/null || { echo "archive_vs_mbsync: mbsync fehlt (Paket isync, scripts/bootstrap)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavolin-vs-mbsync.XXXXXX")
chmod 0755 "$WORK"   # Dovecot's unprivileged processes must reach the Maildirs below it
PROXY_PID=""
stop_proxy() {
    if [ -n "$PROXY_PID" ]; then kill "$PROXY_PID" 2>/dev/null || true; wait "$PROXY_PID" 2>/dev/null || true; PROXY_PID=""; fi
}
cleanup() {
    stop_proxy
    for d in "$WORK"/dovecot-*; do
        [ -d "$d" ] && "$HERE/dovecot_instance.sh" stop "$d" >/dev/null 2>&1 || true
    done
    if [ "$KEEP" -eq 1 ]; then echo "archive_vs_mbsync: Arbeitsordner bleibt: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

export XDG_DATA_HOME="$WORK/xdg-data"
export XDG_CONFIG_HOME="$WORK/xdg-config"

# shellcheck source=bench/seed_dovecot.sh
. "$HERE/seed_dovecot.sh"

# seed NAME STORAGE COUNT: a fresh server holding COUNT old mails; sets PORT, PASS, CA, DIR.
seed() {
    local name="$1" storage="$2" count="$3"
    DIR="$WORK/dovecot-$name"
    seed_dovecot "$DIR" "$storage" "$count"
    PASS="$SEED_PASSWORD"
    CA="$DOVECOT_CA"
    PORT="$DOVECOT_PORT"
}

# link DELAY: PORT through the delay proxy when DELAY is not 0.
link() {
    local delay="$1"
    [ "$delay" = 0 ] && return 0
    rm -f "$WORK/proxy.port"
    python3 "$HERE/delay_proxy.py" --target-port "$PORT" --delay-ms "$delay" --port-file "$WORK/proxy.port" \
        >"$WORK/proxy.log" 2>&1 &
    PROXY_PID=$!
    local i
    for i in $(seq 1 100); do [ -s "$WORK/proxy.port" ] && break; sleep 0.05; done
    PORT=$(cat "$WORK/proxy.port")
}

unseed() {
    stop_proxy
    "$HERE/dovecot_instance.sh" stop "$DIR" >/dev/null
    [ "$KEEP" -eq 1 ] || rm -rf "$DIR"
}

now() { date +%s.%N; }

# run_tavolin NAME: wall seconds of one engine run; checks that every mail was archived.
run_tavolin() {
    local name="$1" count="$2" prof="$WORK/$1/Profiles/Bench" archive="$WORK/$1/Archiv"
    python3 "$HERE/corpus.py" write-profile --dir "$prof" --server localhost --port "$PORT" --user bench \
        --target-dir "$archive"
    printf '%s\n' "$PASS" | "$CLI" set-password "$prof" >/dev/null
    local t0 t1
    t0=$(now)
    SSL_CERT_FILE="$CA" "$ENGINE" "$prof" >"$WORK/$name.log" 2>&1 \
        || { echo "archive_vs_mbsync: tavolin-engine scheiterte ($name):" >&2; tail -n 5 "$WORK/$name.log" >&2; return 1; }
    t1=$(now)
    local files
    files=$(find "$archive" -type f -name '*.eml' | wc -l)
    [ "$files" = "$count" ] || echo "archive_vs_mbsync: $files statt $count Dateien ($name)" >&2
    [ "$KEEP" -eq 1 ] || rm -rf "$WORK/$name"
    python3 -c "print(f'{$t1 - $t0:.3f}')"
}

# run_mbsync NAME: wall seconds of one pull into an empty local Maildir.
run_mbsync() {
    local name="$1" count="$2" local_dir="$WORK/$1/Mail"
    mkdir -p "$local_dir"
    printf '%s' "$PASS" >"$WORK/$name.pass"
    cat >"$WORK/$name.mbsyncrc" <<EOF
FSync yes

IMAPAccount bench
Host localhost
Port $PORT
User bench
PassCmd "cat $WORK/$name.pass"
SSLType IMAPS
CertificateFile $CA

IMAPStore far
Account bench

MaildirStore near
Path $local_dir/
Inbox $local_dir/INBOX

Channel pull
Far :far:
Near :near:
Patterns INBOX
Sync Pull
Create Near
SyncState *
EOF
    local t0 t1
    t0=$(now)
    mbsync -q -c "$WORK/$name.mbsyncrc" pull >"$WORK/$name.log" 2>&1 \
        || { echo "archive_vs_mbsync: mbsync scheiterte ($name):" >&2; tail -n 5 "$WORK/$name.log" >&2; return 1; }
    t1=$(now)
    local files
    files=$(find "$local_dir/INBOX" -type f \( -path '*/cur/*' -o -path '*/new/*' \) | wc -l)
    [ "$files" = "$count" ] || echo "archive_vs_mbsync: mbsync holte $files statt $count Mails ($name)" >&2
    [ "$KEEP" -eq 1 ] || rm -rf "$WORK/$name"
    python3 -c "print(f'{$t1 - $t0:.3f}')"
}

row() { printf '%s\t%s\t%s\t%s\n' "$@"; }

for storage in $STORAGES; do
    for delay in 0 "$DELAY_MS"; do
        count="$COUNT"
        if [ "$delay" != 0 ]; then
            [ "$DELAY_COUNT" -gt 0 ] || continue
            count="$DELAY_COUNT"
        fi
        label="$count Mails, $storage"
        [ "$delay" != 0 ] && label="$label, +$delay ms je Richtung"
        echo "archive_vs_mbsync: $label …" >&2
        seed "t-$storage-$delay" "$storage" "$count"; link "$delay"
        t_tav=$(run_tavolin "tav-$storage-$delay" "$count"); unseed
        seed "m-$storage-$delay" "$storage" "$count"; link "$delay"
        t_mb=$(run_mbsync "mb-$storage-$delay" "$count"); unseed
        row archive_vs_mbsync "$label" "tavolin s" "$t_tav"
        row archive_vs_mbsync "$label" "mbsync s" "$t_mb"
        row archive_vs_mbsync "$label" "tavolin Mails/s" "$(python3 -c "print(f'{$count / $t_tav:.0f}')")"
        row archive_vs_mbsync "$label" "mbsync Mails/s" "$(python3 -c "print(f'{$count / $t_mb:.0f}')")"
        row archive_vs_mbsync "$label" "Verhältnis (Zeit)" "$(python3 -c "print(f'{$t_tav / $t_mb:.2f}')")"
    done
done
