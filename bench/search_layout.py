#!/usr/bin/env python3
"""Lays out the first N mails of a corpus.py corpus twice, as hard links (no copies):

  ARCHIVE/<contact>/<date>_<n>.eml   the archive tree of a Tavolin profile
  MAILDIR/cur/<n>:2,S                one Maildir folder for notmuch and mu

The contact folder is the corpus's own contact of each mail (its display name, else its address),
so field searches hit realistic groups.

  search_layout.py --corpus DIR --count N --archive DIR --maildir DIR [--seed S]
"""

import argparse
import datetime as dt
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402


def folder_name(text):
    name = re.sub(r'[<>:"/\\|?*\x00-\x1f]', "_", text).strip(" .")
    return name or "Unbekannt"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--archive", required=True)
    ap.add_argument("--maildir", required=True)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--start", default="2019-01-01")
    ap.add_argument("--end", default="2026-06-30")
    ap.add_argument("--min-age-days", type=int, default=100)
    args = ap.parse_args()
    start, end = corpus.date_range(args)
    cur = os.path.join(args.maildir, "cur")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(args.maildir, sub), exist_ok=True)
    made = set()
    for i in range(args.count):
        src = os.path.join(args.corpus, f"{i:06d}.eml")
        p = corpus.params(args.seed, i, start, end)
        contact = folder_name(p.contact[0] or p.contact[1])
        folder = os.path.join(args.archive, contact)
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        day = (p.utc + dt.timedelta(minutes=p.zone)).strftime("%Y-%m-%d")
        os.link(src, os.path.join(folder, f"{day}_{i:06d}.eml"))
        os.link(src, os.path.join(cur, f"{i:06d}:2,S"))
    print(f"{args.count} Mails in {len(made)} Kontaktordnern und einem Maildir")


if __name__ == "__main__":
    main()
