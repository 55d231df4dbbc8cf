# Sourced by the archive benchmarks, which set HERE, SEED and SERVER_FSYNC.
# seed_dovecot DIR STORAGE COUNT: a fresh private Dovecot in DIR whose user "bench" holds COUNT
# old mails of the corpus; the server indexes them before any clock starts, and the count is
# checked. Sets SEED_PASSWORD, and DOVECOT_PORT and DOVECOT_CA through the instance's env file.
seed_dovecot() {
    local dir="$1" storage="$2" count="$3"
    SEED_PASSWORD=$(openssl rand -hex 16)
    DOVECOT_PASSWORD="$SEED_PASSWORD" "$HERE/dovecot_instance.sh" start "$dir" $SERVER_FSYNC --storage "$storage" bench >/dev/null
    # shellcheck disable=SC1091
    . "$dir/instance.env"
    local uidargs=()
    [ "$(id -u)" -eq 0 ] && uidargs=(--uid "$MAIL_UID" --gid "$MAIL_GID")
    if [ "$storage" = maildir ]; then
        python3 "$HERE/corpus.py" seed-maildir --maildir "$("$HERE/dovecot_instance.sh" maildir "$dir" bench)" \
            --count "$count" --seed "$SEED" "${uidargs[@]}" >/dev/null
    else
        python3 "$HERE/corpus.py" seed-maildir --maildir "$dir/seed/Maildir" --count "$count" --seed "$SEED" >/dev/null
        "$HERE/dovecot_instance.sh" import "$dir" bench "$dir/seed/Maildir" >/dev/null
        rm -rf "$dir/seed"
    fi
    local found
    found=$(IMAP_PASSWORD="$SEED_PASSWORD" python3 "$HERE/corpus.py" verify --port "$DOVECOT_PORT" --cafile "$DOVECOT_CA" --user bench | cut -f3)
    [ "$found" = "$count" ] || { echo "$(basename "$0"): Dovecot findet $found statt $count alte Mails" >&2; return 1; }
}
