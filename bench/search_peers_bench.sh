#!/usr/bin/env bash
# Search and index side by side: tavolin-cli against notmuch and mu (maildir-utils) on the
# same corpus.py mails, at 20,000 and 50,000 mails. All figures of one size come from one run
# of this script, one after another, so their ratios can be compared even on a noisy machine
# (absolute times cannot, between runs).
#
#   bench/search_peers_bench.sh [--build DIR] [--sizes 20000,50000] [--work DIR] [--runs N]
#
# Measures, per size: cold index (tavolin-cli rebuild-index without an index; notmuch new and
# mu index without a database), refresh of an unchanged archive (tavolin-cli rebuild-index;
# notmuch new; mu re-reads every file, seconds, so it is left out), full-text search of a common word and a field search (the 1000
# newest hits, as tavolin-cli answers them), and the start-up of a command. The page cache
# is warm throughout: the corpus is read once before the first measurement.
#
# Prints rows "search_peers<TAB>case<TAB>metric<TAB>value" (bench/run makes its table of them),
# then the ratios Tavolin : peer. A --work folder is kept and its corpus reused.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(cd "$HERE/.." && pwd -P)
BUILD="${TAVOLIN_BUILD_DIR:-$REPO/build}"
SIZES="20000,50000"
WORK=""
RUNS=15
while [ $# -gt 0 ]; do
    case "$1" in
        --build) BUILD="$2"; shift ;;
        --sizes) SIZES="$2"; shift ;;
        --work) WORK="$2"; shift ;;
        --runs) RUNS="$2"; shift ;;
        *) echo "Aufruf: bench/search_peers_bench.sh [--build DIR] [--sizes 20000,50000] [--work DIR] [--runs N]" >&2
           exit 1 ;;
    esac
    shift
done

CLI="$BUILD/cli/tavolin-cli"
[ -x "$CLI" ] || { echo "tavolin-cli fehlt in $BUILD (erst bauen)" >&2; exit 1; }
for tool in notmuch mu hyperfine python3; do
    command -v "$tool" >/dev/null || { echo "$tool fehlt (scripts/bootstrap installiert es)" >&2; exit 1; }
done

KEEP=1
if [ -z "$WORK" ]; then
    WORK=$(mktemp -d /tmp/tavolin-search-peers-XXXXXX)
    KEEP=0
fi
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd -P)
cleanup() { [ "$KEEP" -eq 1 ] || rm -rf "$WORK"; }
trap cleanup EXIT

IFS=, read -r -a SIZE_LIST <<<"$SIZES"
MAX=0
for n in "${SIZE_LIST[@]}"; do [ "$n" -gt "$MAX" ] && MAX=$n; done

# The corpus once, for the largest size; smaller sizes take its first mails.
if [ ! -f "$WORK/corpus/$(printf '%06d' $((MAX - 1))).eml" ]; then
    echo "Erzeuge $MAX Mails …" >&2
    rm -rf "$WORK/corpus"
    python3 "$HERE/corpus.py" generate --out "$WORK/corpus" --count "$MAX" >&2
fi

COMMON_WORD="bitte"   # in about 94 % of the corpus's mails
FIELD_ADDR="anna.mueller@mueller-steuer.example"   # the most frequent contact

row() { printf 'search_peers\t%s\t%s\t%s\n' "$1" "$2" "$3"; }

# Median wall time in ms of each command, in one hyperfine run: "$1" names the JSON file.
declare -A MEDIAN
measure() {
    local name="$1"; shift
    hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$WORK/$name.json" "$@" >/dev/null 2>&1 \
        || hyperfine --style none --warmup 3 --runs "$RUNS" --export-json "$WORK/$name.json" "$@" >/dev/null
    local i=0
    while read -r value; do
        MEDIAN["$name.$i"]=$value
        i=$((i + 1))
    done < <(python3 -c 'import json,sys
for r in json.load(open(sys.argv[1]))["results"]: print("%.2f" % (r["median"] * 1000))' "$WORK/$name.json")
}

# Wall time in ms of one run of a command (for the cold index, which is too long to repeat).
once() {
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000000 ))
}

ratio() { python3 -c 'import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print("%.2f" % (a / b) if b else "-")' "$1" "$2"; }

RATIOS=()
for n in "${SIZE_LIST[@]}"; do
    dir="$WORK/n$n"
    if [ ! -d "$dir/Archiv" ]; then
        rm -rf "$dir"
        python3 "$HERE/search_layout.py" --corpus "$WORK/corpus" --count "$n" --archive "$dir/Archiv" \
            --maildir "$dir/Maildir" >&2
    fi
    mkdir -p "$dir/Profil" "$dir/Leer"
    printf '{"target_dir": "%s"}' "$dir/Archiv" >"$dir/Profil/config.json"
    printf '{"target_dir": "%s"}' "$dir/Leer/Archiv" >"$dir/Leer/config.json"
    cat >"$dir/notmuch.conf" <<EOF
[database]
path=$dir/Maildir
[user]
name=Bench
primary_email=bench@example.org
[new]
tags=
ignore=
[search]
exclude_tags=
[maildir]
synchronize_flags=false
EOF
    NM=(notmuch --config="$dir/notmuch.conf")
    MU_HOME="$dir/mu"
    find "$dir/Archiv" -type f -exec cat {} + >/dev/null   # a warm page cache for everyone

    echo "$n Mails: kalter Index …" >&2
    rm -f "$dir/Profil/archive_index.sqlite3"
    t_cold=$(once "$CLI" rebuild-index "$dir/Profil")
    rm -rf "$dir/Maildir/.notmuch"
    n_cold=$(once "${NM[@]}" new --quiet)
    rm -rf "$MU_HOME"
    mu init --muhome="$MU_HOME" --maildir="$dir/Maildir" >/dev/null
    m_cold=$(once mu index --muhome="$MU_HOME" --quiet)
    row "$n Mails kalter Index" "Tavolin ms" "$t_cold"
    row "$n Mails kalter Index" "notmuch ms" "$n_cold"
    row "$n Mails kalter Index" "mu ms" "$m_cold"

    echo "$n Mails: unveränderter Refresh …" >&2
    # find with one stat per file and nothing else: the floor of a refresh that checks every
    # file (notmuch looks at folder times only, which misses a file changed in place).
    measure "refresh$n" "$CLI rebuild-index $dir/Profil" "${NM[*]} new --quiet" \
        "find $dir/Archiv -name *.eml -printf %T@\n"
    row "$n Mails Refresh unverändert" "Tavolin ms" "${MEDIAN[refresh$n.0]}"
    row "$n Mails Refresh unverändert" "notmuch ms" "${MEDIAN[refresh$n.1]}"
    row "$n Mails Refresh unverändert" "find, ein stat je Datei ms" "${MEDIAN[refresh$n.2]}"

    echo "$n Mails: Suchen …" >&2
    measure "fulltext$n" "$CLI search $dir/Profil --fulltext $COMMON_WORD" \
        "${NM[*]} search --sort=newest-first --limit=1000 $COMMON_WORD" \
        "mu find --muhome=$MU_HOME --sortfield=date --reverse --maxnum=1000 $COMMON_WORD"
    measure "field$n" "$CLI search $dir/Profil --email $FIELD_ADDR" \
        "${NM[*]} search --sort=newest-first --limit=1000 from:$FIELD_ADDR" \
        "mu find --muhome=$MU_HOME --sortfield=date --reverse --maxnum=1000 from:$FIELD_ADDR"
    hits_t=$("$CLI" search "$dir/Profil" --fulltext "$COMMON_WORD" --json | python3 -c 'import json,sys; d=json.load(sys.stdin); print(len(d["rows"]), "+" if d["truncated"] else "")' | tr -d ' ')
    hits_n=$("${NM[@]}" count "$COMMON_WORD")
    hits_m=$(mu find --muhome="$MU_HOME" "$COMMON_WORD" 2>/dev/null | wc -l)
    row "$n Mails Volltext '$COMMON_WORD'" "Tavolin ms" "${MEDIAN[fulltext$n.0]}"
    row "$n Mails Volltext '$COMMON_WORD'" "notmuch ms" "${MEDIAN[fulltext$n.1]}"
    row "$n Mails Volltext '$COMMON_WORD'" "mu ms" "${MEDIAN[fulltext$n.2]}"
    row "$n Mails Volltext '$COMMON_WORD'" "Treffer Tavolin/notmuch/mu" "$hits_t/$hits_n/$hits_m"
    row "$n Mails Feld (Absender)" "Tavolin ms" "${MEDIAN[field$n.0]}"
    row "$n Mails Feld (Absender)" "notmuch ms" "${MEDIAN[field$n.1]}"
    row "$n Mails Feld (Absender)" "mu ms" "${MEDIAN[field$n.2]}"

    RATIOS+=("$n Mails Volltext, Zeit Tavolin : notmuch (Ziel ≤ 1,0)|$(ratio "${MEDIAN[fulltext$n.0]}" "${MEDIAN[fulltext$n.1]}")")
    RATIOS+=("$n Mails Volltext, Zeit Tavolin : mu|$(ratio "${MEDIAN[fulltext$n.0]}" "${MEDIAN[fulltext$n.2]}")")
    RATIOS+=("$n Mails Feldsuche, Zeit Tavolin : notmuch|$(ratio "${MEDIAN[field$n.0]}" "${MEDIAN[field$n.1]}")")
    RATIOS+=("$n Mails Feldsuche, Zeit Tavolin : mu|$(ratio "${MEDIAN[field$n.0]}" "${MEDIAN[field$n.2]}")")
    RATIOS+=("$n Mails kalter Index, Zeit Tavolin : mu (Ziel ≤ 0,5)|$(ratio "$t_cold" "$m_cold")")
    RATIOS+=("$n Mails kalter Index, Zeit Tavolin : notmuch|$(ratio "$t_cold" "$n_cold")")
    RATIOS+=("$n Mails Refresh unverändert, Zeit Tavolin : notmuch|$(ratio "${MEDIAN[refresh$n.0]}" "${MEDIAN[refresh$n.1]}")")
    RATIOS+=("$n Mails Refresh unverändert, Zeit Tavolin : find mit stat|$(ratio "${MEDIAN[refresh$n.0]}" "${MEDIAN[refresh$n.2]}")")
done

echo "Start-up …" >&2
measure startup "$CLI --help" "$CLI search $WORK/n${SIZE_LIST[0]}/Leer" "notmuch --version" "mu --version"
row "Start-up" "tavolin-cli --help ms" "${MEDIAN[startup.0]}"
row "Start-up" "tavolin-cli search (ohne Index) ms" "${MEDIAN[startup.1]}"
row "Start-up" "notmuch --version ms" "${MEDIAN[startup.2]}"
row "Start-up" "mu --version ms" "${MEDIAN[startup.3]}"
row "Start-up" "Bibliotheken tavolin-cli / notmuch (ldd)" "$(ldd "$CLI" | wc -l)/$(ldd "$(command -v notmuch)" | wc -l)"
RATIOS+=("Start-up tavolin-cli --help : notmuch --version|$(ratio "${MEDIAN[startup.0]}" "${MEDIAN[startup.2]}")")
RATIOS+=("Start-up tavolin-cli search : notmuch --version|$(ratio "${MEDIAN[startup.1]}" "${MEDIAN[startup.2]}")")

for r in "${RATIOS[@]}"; do row "Verhältnis" "${r%%|*}" "${r##*|}"; done
