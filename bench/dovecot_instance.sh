#!/usr/bin/env bash
# A private Dovecot (IMAP over implicit TLS on a free 127.0.0.1 port) living entirely in one folder:
# config, test CA, localhost certificate, users, Maildirs, sockets, pid file and log.
# Works as root (CI) and as a normal user. The packaged Dovecot service is never touched.
#
#   dovecot_instance.sh start DIR [--no-move] [--rawlog] [--no-fsync] [--storage maildir|sdbox] [--port N] USER[:PASSWORD]...
#       (a USER without ":PASSWORD" takes the password from the environment variable DOVECOT_PASSWORD;
#       --rawlog records every session's bytes under DIR/rawlog/USER/; --no-fsync lets the server skip
#       its disk flushes, so on a shared disk a benchmark measures the client's own)
#       creates what is missing in DIR, starts the server, prints DIR/instance.env
#       (DOVECOT_PORT, DOVECOT_CA, DOVECOT_DIR, MAIL_UID, MAIL_GID, ...); Maildirs already in DIR stay.
#   dovecot_instance.sh stop DIR       stops the server of DIR (waits until the master has gone)
#   dovecot_instance.sh status DIR     exit 0 while the server of DIR runs
#   dovecot_instance.sh maildir DIR USER   prints the Maildir path of USER
#   dovecot_instance.sh own DIR        gives the mail files to the mail user (after writing Maildirs as root)
#   dovecot_instance.sh import DIR USER MAILDIR   copies a Maildir into USER's mailbox (any storage),
#       keeping internal dates; with --storage sdbox this seeds a server whose MOVE is cheap
#
# Clients trust the server with SSL_CERT_FILE=$DOVECOT_CA and connect to "localhost".
set -euo pipefail

die() { echo "dovecot_instance: $*" >&2; exit 1; }

abs_dir() { mkdir -p "$1" && (cd "$1" && pwd -P); }

master_pid() {
    local f="$1/run/master.pid"
    [ -s "$f" ] || return 1
    local pid
    pid=$({ tr -dc '0-9' <"$f"; } 2>/dev/null) || return 1
    [ -n "$pid" ] || return 1
    # The master is re-parented to init, so kill -0 says little: ask ps for a live (non-zombie) state.
    local st
    st=$(ps -o stat= -p "$pid" 2>/dev/null | tr -d ' ') || return 1
    [ -n "$st" ] && [ "${st:0:1}" != "Z" ] || return 1
    # The pid file could be stale and the number reused by another program.
    ps -o comm= -p "$pid" 2>/dev/null | grep -q dovecot || return 1
    echo "$pid"
}

free_port() {
    python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

make_certs() {
    local d="$1/tls"
    [ -s "$d/server.crt" ] && [ -s "$d/ca.crt" ] && return 0
    mkdir -p "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Tavolin Test CA" \
        -keyout "$d/ca.key" -out "$d/ca.crt" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        >/dev/null 2>&1 || die "CA konnte nicht erzeugt werden"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
        -keyout "$d/server.key" -out "$d/server.csr" >/dev/null 2>&1 || die "Schlüssel konnte nicht erzeugt werden"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/server.ext"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
        -days 3650 -extfile "$d/server.ext" -out "$d/server.crt" >/dev/null 2>&1 \
        || die "Zertifikat konnte nicht signiert werden"
    chmod 0644 "$d/ca.crt" "$d/server.crt"
    chmod 0600 "$d/ca.key" "$d/server.key"
}

# Dovecot's unprivileged processes must reach DIR: every parent must be searchable by others.
check_parents_searchable() {
    local p="$1"
    while [ "$p" != "/" ]; do
        p=$(dirname "$p")
        local perm
        perm=$(stat -c '%A' "$p")
        [ "${perm:9:1}" = "x" ] || [ "${perm:9:1}" = "t" ] \
            || die "Ordner $p ist für andere nicht durchsuchbar (chmod o+x nötig), Dovecot kann DIR nicht erreichen"
    done
}

cmd_start() {
    local dir="" no_move=0 rawlog=0 fsync=optimized storage=maildir port="" users=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --no-move) no_move=1 ;;
            --rawlog) rawlog=1 ;;
            --no-fsync) fsync=never ;;
            --storage) shift; storage="${1:-}" ;;
            --port) shift; port="${1:-}" ;;
            *) if [ -z "$dir" ]; then dir="$1"; else users+=("$1"); fi ;;
        esac
        shift
    done
    [ -n "$dir" ] || die "Aufruf: dovecot_instance.sh start DIR [--no-move] [--rawlog] [--no-fsync] [--storage maildir|sdbox] [--port N] USER[:PASSWORT]..."
    case "$storage" in
        maildir) ;;
        sdbox) ;;
        *) die "--storage: maildir oder sdbox" ;;
    esac
    [ ${#users[@]} -gt 0 ] || die "mindestens ein USER:PASSWORT angeben"
    dir=$(abs_dir "$dir")
    if master_pid "$dir" >/dev/null; then die "Dovecot in $dir läuft bereits"; fi
    [ -x /usr/sbin/dovecot ] || die "/usr/sbin/dovecot fehlt (Paket dovecot-imapd)"

    local uid gid me
    uid=$(id -u); me=$(id -un)
    mkdir -p "$dir/run" "$dir/state" "$dir/home"
    chmod 0755 "$dir" "$dir/run" "$dir/state" "$dir/home"
    make_certs "$dir"

    local mail_uid mail_gid
    if [ "$uid" -eq 0 ]; then
        check_parents_searchable "$dir"
        mail_uid=$(id -u nobody); mail_gid=$(getent group nogroup | cut -d: -f3)
        [ -n "$mail_gid" ] || mail_gid=$(id -g nobody)
    else
        mail_uid=$uid; mail_gid=$(id -g)
    fi

    : >"$dir/users"
    local u
    for u in "${users[@]}"; do
        local name pass
        if [[ "$u" == *:* ]]; then
            name="${u%%:*}"; pass="${u#*:}"
        else
            # Keeps the password off the command line.
            name="$u"; pass="${DOVECOT_PASSWORD:-}"
            [ -n "$pass" ] || die "Benutzer '$name' ohne Passwort: USER:PASSWORT oder DOVECOT_PASSWORD setzen"
        fi
        [[ "$name" =~ ^[A-Za-z0-9._-]+$ ]] || die "Benutzername '$name' ungültig"
        [[ "$pass" != *:* && "$pass" != *$'\n'* ]] || die "Passwort von '$name' darf weder ':' noch Zeilenende enthalten"
        printf '%s:{PLAIN}%s::::::\n' "$name" "$pass" >>"$dir/users"
        mkdir -p "$dir/home/$name/Maildir/cur" "$dir/home/$name/Maildir/new" "$dir/home/$name/Maildir/tmp"
        if [ "$rawlog" -eq 1 ]; then mkdir -p "$dir/rawlog/$name"; fi
    done
    chmod 0644 "$dir/users"
    if [ "$uid" -eq 0 ]; then
        chown -R "$mail_uid:$mail_gid" "$dir/home"
        if [ -d "$dir/rawlog" ]; then chown -R "$mail_uid:$mail_gid" "$dir/rawlog"; fi
    fi

    [ -n "$port" ] || port=$(free_port)

    local privs
    if [ "$uid" -eq 0 ]; then
        privs="default_internal_user = dovecot
default_login_user = dovenull
service auth {
  user = root
}"
    else
        privs="default_internal_user = $me
default_internal_group = $(id -gn)
default_login_user = $me
first_valid_uid = $uid
last_valid_uid = $uid
first_valid_gid = 0
service anvil {
  chroot =
}
service imap-login {
  chroot =
}"
    fi
    local caps=""
    if [ "$no_move" -eq 1 ]; then
        # Replaces the whole list; the server still executes MOVE if a client sends it.
        caps="imap_capability = IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY SPECIAL-USE"
    fi

    local rawlog_conf=""
    if [ "$rawlog" -eq 1 ]; then
        # Every byte of each IMAP session, in DIR/rawlog/USER/*.in and *.out.
        rawlog_conf="protocol imap {
  rawlog_dir = $dir/rawlog/%u
}"
    fi
    cat >"$dir/dovecot.conf" <<EOF
base_dir = $dir/run
state_dir = $dir/state
instance_name = tavolin-$port
log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <$dir/tls/server.crt
ssl_key = <$dir/tls/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
stats_writer_socket_path =
mail_location = $( [ "$storage" = sdbox ] && echo 'sdbox:~/sdbox' || echo 'maildir:~/Maildir' )
mail_fsync = $fsync
mail_uid = $mail_uid
mail_gid = $mail_gid
$privs
$caps
$rawlog_conf
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $port
    ssl = yes
  }
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
}
userdb {
  driver = static
  args = uid=$mail_uid gid=$mail_gid home=$dir/home/%u
}
namespace inbox {
  inbox = yes
  separator = .
  prefix = INBOX.
  mailbox Trash {
    special_use = \\Trash
  }
}
EOF
    # The master keeps the starter's stdout/stderr open: never leave it a pipe.
    : >"$dir/start.out"
    if ! /usr/sbin/dovecot -c "$dir/dovecot.conf" >"$dir/start.out" 2>&1 </dev/null; then
        cat "$dir/start.out" >&2
        [ -f "$dir/dovecot.log" ] && tail -n 20 "$dir/dovecot.log" >&2
        die "Dovecot startete nicht"
    fi
    # Wait until the TLS port accepts connections.
    local i
    for i in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
        sleep 0.05
        if [ "$i" -eq 100 ]; then
            tail -n 20 "$dir/dovecot.log" >&2 || true
            die "Dovecot lauscht nicht auf Port $port"
        fi
    done
    cat >"$dir/instance.env" <<EOF
DOVECOT_DIR=$dir
DOVECOT_PORT=$port
DOVECOT_CA=$dir/tls/ca.crt
DOVECOT_CONF=$dir/dovecot.conf
MAIL_UID=$mail_uid
MAIL_GID=$mail_gid
EOF
    cat "$dir/instance.env"
}

cmd_stop() {
    local dir="${1:-}"
    [ -n "$dir" ] || die "Aufruf: dovecot_instance.sh stop DIR"
    [ -d "$dir" ] || return 0
    dir=$(cd "$dir" && pwd -P)
    local pid
    pid=$(master_pid "$dir") || return 0
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 200); do
        master_pid "$dir" >/dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
}

cmd_status() {
    local dir="${1:-}"
    [ -n "$dir" ] && [ -d "$dir" ] || return 1
    master_pid "$(cd "$dir" && pwd -P)" >/dev/null
}

cmd_maildir() {
    [ $# -eq 2 ] || die "Aufruf: dovecot_instance.sh maildir DIR USER"
    echo "$(abs_dir "$1")/home/$2/Maildir"
}

# Copies a Maildir (internal dates = file mtimes) into USER's mailbox with doveadm, so a
# server with another storage can be seeded as fast as a Maildir is written.
cmd_import() {
    [ $# -eq 3 ] || die "Aufruf: dovecot_instance.sh import DIR USER MAILDIR"
    local dir user src
    dir=$(cd "$1" && pwd -P); user="$2"; src=$(cd "$3" && pwd -P)
    # shellcheck disable=SC1091
    . "$dir/instance.env"
    if [ "$(id -u)" -eq 0 ]; then chown -R "$MAIL_UID:$MAIL_GID" "$src"; fi
    doveadm -c "$dir/dovecot.conf" import -u "$user" -s "maildir:$src" "" all \
        || die "doveadm import nach $user fehlgeschlagen"
}

cmd_own() {
    local dir="${1:-}"
    [ -n "$dir" ] || die "Aufruf: dovecot_instance.sh own DIR"
    dir=$(cd "$dir" && pwd -P)
    [ "$(id -u)" -eq 0 ] || return 0
    # shellcheck disable=SC1091
    . "$dir/instance.env"
    chown -R "$MAIL_UID:$MAIL_GID" "$dir/home"
}

case "${1:-}" in
    start) shift; cmd_start "$@" ;;
    stop) shift; cmd_stop "$@" ;;
    status) shift; cmd_status "$@" ;;
    maildir) shift; cmd_maildir "$@" ;;
    own) shift; cmd_own "$@" ;;
    import) shift; cmd_import "$@" ;;
    *) die "Aufruf: dovecot_instance.sh start|stop|status|maildir|own|import DIR ..." ;;
esac
