#!/usr/bin/env python3
"""Deterministic synthetic German mail corpus for the demo and the benchmarks.

Every mail is a function of (seed, index) alone, so a corpus can be produced in any order
and any slice of it is the same each time. Mails are RFC 5322 bytes with CR LF line ends:
plain text, HTML (multipart/alternative), PDF and XLSX attachments with text (invoice lines) and
PNG/JPEG-like ones in base64,
UTF-8 and ISO-8859-1 bodies in quoted-printable and 8bit, RFC 2047 subjects and names, raw
UTF-8 (also decomposed) and Latin-1 bytes in headers,
folded headers, repeating contacts (a few with the same date and subject, so the archive
has to pick "_1", "_2" names), and an internal date per mail.

  corpus.py generate --out DIR [--count N] [--seed S]        .eml files + manifest.tsv
  corpus.py seed-maildir --maildir DIR [--count N] [--seed S] [--uid U --gid G]
                                                             files straight into a Maildir,
                                                             internal date = file mtime
  corpus.py append --port P --cafile CA --user U [--folder F] [--count N] [--seed S]
                                                             IMAP APPEND with the old date
  corpus.py verify --port P --cafile CA --user U [--days 90] counts for UID SEARCH BEFORE
  corpus.py stats [--count N] [--seed S]                     size distribution only
  corpus.py write-profile --dir PROFILE --port P --user U --target-dir DIR
                                                             config.json of a test profile

The IMAP password is read from the environment variable IMAP_PASSWORD or from --password-file,
never from the command line. Only the Python standard library is used.
"""

import argparse
import base64
import datetime as dt
import hashlib
import imaplib
import io
import os
import quopri
import random
import socket
import ssl
import sys
import time
import unicodedata
import urllib.parse
import zipfile

CRLF = b"\r\n"

OWNER = ("Demo Nutzer", "demo@tavolin-demo.example")

# (display name or None for a bare address, address, weight); weights make some contacts frequent.
CONTACTS = [
    ("Müller, Anna", "anna.mueller@mueller-steuer.example", 30),
    ("Jürgen Weiß", "j.weiss@weiss-bau.example", 22),
    ("Einkauf, Team", "einkauf@kontor-nord.example", 18),
    ("Schäfer, Petra", "petra.schaefer@stadt-beispiel.example", 16),
    ("Dr. Klaus Böhm", "praxis@dr-boehm.example", 12),
    ("Özlem Yılmaz", "oezlem.yilmaz@mail.example", 10),
    ("Hausverwaltung Sonnenhof GmbH", "info@sonnenhof-hv.example", 14),
    ("Stadtwerke Lübeck", "kundenservice@sw-luebeck.example", 9),
    (None, "rechnung@versand-telekom.example", 11),
    (None, "newsletter@buchhandlung-seitenweise.example", 8),
    ("Sabine Groß", "sabine.gross@web.example", 13),
    ("Familie Köhler", "koehler.familie@posteo.example", 7),
    ("Thomas", "thomas.kraus@gmx.example", 9),
    ("Ärztehaus am Markt", "termine@aerztehaus-markt.example", 6),
    ("IT-Support", "support@firma.example", 8),
    ("François Dupont", "f.dupont@partenaire.example", 4),
    ("Zoë Lange", "zoe.lange@lange-design.example", 5),
    ("Krankenkasse: Service", "service@kk-nord.example", 5),
    ("ÖPNV Abo-Service", "abo@oepnv-verbund.example", 4),
    ("Weber & Söhne KG", "buero@weber-soehne.example", 6),
    ("Lehmann, Dirk (Steuerbüro)", "d.lehmann@steuerbuero.example", 7),
    (None, "no-reply@bank-online.example", 6),
    ("Ines Fuchs", "ines.fuchs@uni-beispiel.example", 5),
    ("Verein \"Grünes Tal\" e.V.", "vorstand@gruenes-tal.example", 4),
    ("Bäckerei Kühn", "kuehn@baeckerei-kuehn.example", 3),
    ("Max Mustermann", "max@mustermann.example", 3),
]

SUBJECTS = [
    "Angebot {n}/{y}", "Rechnung Nr. {nr}", "Re: Terminabstimmung", "AW: Protokoll der Sitzung vom {d}",
    "Einladung: Sommerfest {y}", "Ihre Bestellung #{nr}", "Fwd: Fotos vom Ausflug",
    "Änderung der Öffnungszeiten", "Grüße aus München", "Nebenkostenabrechnung {y}",
    "WG: Unterlagen für die Steuererklärung {y}", "Zählerstand bitte übermitteln",
    "Re: Re: Übergabe der Schlüssel", "Kündigungsbestätigung", "Dringend: Rückruf erbeten!",
    "Urlaubsvertretung {d}", "Bewerbung als Bürokauffrau", "Mahnung – Rechnung {nr}",
    "Protokoll Eigentümerversammlung", "Fahrplanänderung ab {d}", "Ihr Arzttermin am {d}",
    "Newsletter {m}/{y}: Neuerscheinungen im Herbst", "Lieferverzögerung Auftrag {nr}",
    "Frage zur Heizkostenabrechnung", "Überweisung fehlgeschlagen?", "Straßenfest – Helfer gesucht",
    "Re: Angebot {n}/{y}", "Kontoauszug {m}/{y}", "Einladung zur Mitgliederversammlung",
    "Projekt \"Neubau Halle 3\": Zwischenstand", "Terminbestätigung", "Zeugnis und Urkunde",
    "Antrag auf Elternzeit", "Ihre Anfrage vom {d}", "Fotos :-)", "Wartung am Wochenende.",
    "Bestätigung Ihrer Adressänderung", "Wichtige Information zu Ihrem Vertrag",
    "Stellungnahme zum Entwurf der Satzung und zu den Änderungen bei den Beiträgen ab dem kommenden Jahr",
]

SENTENCES = [
    "vielen Dank für Ihre schnelle Rückmeldung.",
    "anbei erhalten Sie die gewünschten Unterlagen.",
    "Könnten wir den Termin auf nächste Woche verschieben?",
    "Die Rechnung für März liegt im Anhang bei.",
    "Bitte prüfen Sie die Änderungen bis Freitag.",
    "Wie besprochen schicke ich Ihnen das überarbeitete Angebot.",
    "Über eine kurze Bestätigung würde ich mich freuen.",
    "Die Lieferung verzögert sich leider um zwei Tage.",
    "Für Rückfragen stehe ich Ihnen gern zur Verfügung.",
    "Das Treffen findet im großen Besprechungsraum im Erdgeschoss statt.",
    "Die Öffnungszeiten ändern sich ab dem 1. Juli.",
    "Wir müssen die Heizkostenabrechnung noch einmal prüfen.",
    "Viele Grüße aus Köln, das Wetter ist herrlich.",
    "Das Protokoll der letzten Sitzung findet ihr im gemeinsamen Ordner.",
    "Bitte denkt an die Zeiterfassung für Dezember.",
    "Ich bin vom 3. bis 14. August im Urlaub; meine Vertretung übernimmt Frau Schäfer.",
    "Der Zählerstand wurde am Montag abgelesen und beträgt 48.213 kWh.",
    "Die Straßensperrung dauert voraussichtlich bis Ende Mai.",
    "Für die Weihnachtsfeier brauchen wir noch eine Zusage bis Mittwoch.",
    "Leider ist beim Überweisen ein Zahlendreher passiert.",
    "Der Betrag von 1.249,90 € wird zum Monatsende abgebucht.",
    "Die Gebühr beträgt 35 % weniger als im Vorjahr.",
    "Können Sie mir bitte die Kontonummer noch einmal schicken?",
    "Die Handwerker kommen am Donnerstag zwischen 8 und 12 Uhr.",
    "Im Anhang finden Sie den unterschriebenen Vertrag als PDF.",
    "Schöne Grüße an die ganze Familie und bis bald!",
    "Bitte antworten Sie nicht auf diese automatisch erzeugte Nachricht.",
    "Übrigens: Das Büro bleibt am Rosenmontag geschlossen.",
    "Wir freuen uns über jede helfende Hand beim Auf- und Abbau.",
    "Das Fahrrad steht seit gestern wieder repariert im Hof.",
]

GREETINGS = ["Sehr geehrte Damen und Herren,", "Hallo zusammen,", "Liebe Anna,", "Guten Tag Herr Weiß,",
             "Moin,", "Sehr geehrte Frau Müller,", "Hallo Jürgen,", "Liebe Nachbarn,"]
CLOSINGS = ["Mit freundlichen Grüßen", "Viele Grüße", "Beste Grüße", "Liebe Grüße", "Freundliche Grüße",
            "Herzliche Grüße aus dem Süden", "MfG"]

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]

ATTACHMENT_KINDS = [
    # (content type, name patterns, weight)
    ("application/pdf", ["Rechnung_{nr}.pdf", "Angebot Müller {y}.pdf", "Scan {nr}.pdf", "Vertrag_unterschrieben.pdf",
                         "Protokoll {d}.pdf", "Übersicht Nebenkosten.pdf"], 50),
    ("image/jpeg", ["IMG_{nr}.jpg", "Foto vom Ausflug.jpg", "Grüße aus Köln.jpg"], 25),
    ("image/png", ["Screenshot {d}.png", "Lageplan.png", "Zählerstand.png"], 15),
    ("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     ["Übersicht Q{q}.xlsx", "Zeiterfassung_{m}_{y}.xlsx", "Kassenbuch.xlsx"], 10),
]


def rng_for(seed, i, purpose):
    h = hashlib.sha256(f"{seed}:{i}:{purpose}".encode()).digest()
    return random.Random(int.from_bytes(h[:8], "big"))


def weighted(rng, items, weight_index):
    total = sum(x[weight_index] for x in items)
    r = rng.uniform(0, total)
    for x in items:
        r -= x[weight_index]
        if r <= 0:
            return x
    return items[-1]


def q_encode_words(text, charset="UTF-8"):
    """RFC 2047 Q encoding, split into encoded words of at most 75 characters
    without cutting a multi-byte character."""
    enc = "utf-8" if charset.upper() == "UTF-8" else "latin-1"
    words, cur = [], ""
    prefix, suffix = f"=?{charset}?Q?", "?="
    for ch in text:
        b = ch.encode(enc)
        if ch == " ":
            piece = "_"
        elif ch.isascii() and (ch.isalnum() or ch in "!*+-/"):
            piece = ch
        else:
            piece = "".join(f"={x:02X}" for x in b)
        if len(prefix) + len(cur) + len(piece) + len(suffix) > 75:
            words.append(prefix + cur + suffix)
            cur = ""
        cur += piece
    if cur or not words:
        words.append(prefix + cur + suffix)
    return words


def b_encode_words(text):
    words, chunk = [], ""
    for ch in text:
        if len(base64.b64encode((chunk + ch).encode("utf-8"))) > 75 - 12:
            words.append(chunk)
            chunk = ""
        chunk += ch
    words.append(chunk)
    return ["=?UTF-8?B?" + base64.b64encode(w.encode("utf-8")).decode() + "?=" for w in words]


def fold_plain(name, value, rng):
    """Folds a long header at spaces (CR LF before the space), sometimes with a TAB."""
    line = f"{name}: "
    out = []
    for word in value.split(" "):
        if len(line) + len(word) > 76 and line.strip() not in (f"{name}:",):
            out.append(line.rstrip(" "))
            line = ("\t" if rng.random() < 0.3 else " ")
        line += word + " "
    out.append(line[:-1])
    return "\r\n".join(out).encode("utf-8")


def encode_phrase_header(name, words):
    """Header made of encoded words, folded one word per line."""
    return (f"{name}: " + "\r\n ".join(words)).encode("ascii")


def needs_quotes(display):
    return any(c in display for c in ",.:;()<>@\"[]\\")


def address_header(name, contact, rng):
    display, addr, _ = contact
    if display is None:
        return f"{name}: {addr}".encode("ascii") if rng.random() < 0.8 else f"{name}: <{addr}>".encode("ascii")
    if display.isascii():
        if needs_quotes(display):
            esc = display.replace("\\", "\\\\").replace('"', '\\"')
            return f'{name}: "{esc}" <{addr}>'.encode("ascii")
        return f"{name}: {display} <{addr}>".encode("ascii")
    style = rng.random()
    if style < 0.55:
        return f"{name}: {' '.join(q_encode_words(display))} <{addr}>".encode("ascii")
    if style < 0.7:
        return f"{name}: {' '.join(b_encode_words(display))} <{addr}>".encode("ascii")
    # Raw 8-bit bytes in the header, as some mailers send them: UTF-8 (now and then decomposed,
    # as some Mac mailers write it) or the legacy Latin-1 of older German mailers.
    charset = "utf-8"
    if style >= 0.85 and all(ord(c) < 256 for c in display):
        charset = "latin-1"
    elif 0.8 <= style < 0.85:
        display = unicodedata.normalize("NFD", display)
    if needs_quotes(display):
        esc = display.replace("\\", "\\\\").replace('"', '\\"')
        return f'{name}: "{esc}" <{addr}>'.encode(charset)
    return f"{name}: {display} <{addr}>".encode(charset)


def fill(template, rng, when):
    return template.format(
        n=rng.randint(1, 12), y=when.year, nr=rng.randint(1000, 99999),
        d=(when - dt.timedelta(days=rng.randint(0, 20))).strftime("%d.%m.%Y"),
        m=f"{when.month:02d}", q=(when.month - 1) // 3 + 1)


def subject_header(subject, rng):
    if subject is None:
        return None
    if subject.isascii():
        if len(subject) + 9 > 78 and " " in subject:
            return fold_plain("Subject", subject, rng)
        if rng.random() < 0.06 and " " in subject.strip():
            # Short subjects folded anyway, some mailers turn the space into a TAB.
            words = subject.split(" ")
            k = rng.randint(1, len(words) - 1)
            sep = "\r\n\t" if rng.random() < 0.5 else "\r\n "
            return ("Subject: " + " ".join(words[:k]) + sep + " ".join(words[k:])).encode("ascii")
        return f"Subject: {subject}".encode("ascii")
    style = rng.random()
    if style < 0.5:
        return encode_phrase_header("Subject", q_encode_words(subject))
    if style < 0.65:
        return encode_phrase_header("Subject", q_encode_words(subject, "ISO-8859-1")) \
            if all(ord(c) < 256 for c in subject) else encode_phrase_header("Subject", q_encode_words(subject))
    if style < 0.8:
        return encode_phrase_header("Subject", b_encode_words(subject))
    if style >= 0.92 and all(ord(c) < 256 for c in subject):
        return f"Subject: {subject}".encode("latin-1")  # raw 8-bit subject of a legacy mailer
    return f"Subject: {subject}".encode("utf-8")  # raw 8-bit subject


def date_header(local, zone_minutes, rng):
    off = f"{'+' if zone_minutes >= 0 else '-'}{abs(zone_minutes) // 60:02d}{abs(zone_minutes) % 60:02d}"
    body = f"{local.day:02d} {MONTHS[local.month - 1]} {local.year} {local:%H:%M:%S} {off}"
    r = rng.random()
    if r < 0.9:
        body = f"{WEEKDAYS[local.weekday()]}, " + body
    if rng.random() < 0.15 and zone_minutes in (60, 120):
        body += " (CET)" if zone_minutes == 60 else " (CEST)"
    return f"Date: {body}".encode("ascii")


def german_offset(utc):
    # Central European time: summer time from the last Sunday of March to the last Sunday of October.
    def last_sunday(year, month):
        d = dt.datetime(year, month + 1, 1) - dt.timedelta(days=1)
        return d - dt.timedelta(days=(d.weekday() + 1) % 7)
    start = last_sunday(utc.year, 3).replace(hour=1)
    end = last_sunday(utc.year, 10).replace(hour=1)
    return 120 if start <= utc < end else 60


class Params:
    __slots__ = ("contact", "subject", "utc", "zone", "kind", "repeat_of")


def params(seed, i, start, end):
    """Contact, subject and date of mail i; some mails repeat an earlier mail's contact, date and subject."""
    base = None
    if i % 97 in (11, 12):
        base = i - (i % 97 - 10)
    elif i % 37 == 5 and i > 0:
        base = i - 1
    rng = rng_for(seed, i, "params")
    p = Params()
    p.repeat_of = base
    if base is not None:
        b = params(seed, base, start, end)
        p.contact, p.subject, p.zone = b.contact, b.subject, b.zone
        # Same calendar day in the header's zone: a reminder sent a little later.
        local = b.utc + dt.timedelta(minutes=b.zone)
        left = (dt.datetime(local.year, local.month, local.day) + dt.timedelta(days=1) - local).total_seconds()
        p.utc = b.utc + dt.timedelta(seconds=rng.randint(1, max(1, int(left) - 1)))
    else:
        p.contact = weighted(rng, CONTACTS, 2)
        span = int((end - start).total_seconds())
        p.utc = start + dt.timedelta(seconds=rng.randint(0, span))
        z = rng.random()
        p.zone = german_offset(p.utc) if z < 0.9 else (-300 if z < 0.95 else 0)
        r = rng.random()
        if r < 0.006:
            p.subject = None          # no Subject header
        elif r < 0.012:
            p.subject = rng.choice(["", "   ", "..."])
        else:
            p.subject = fill(rng.choice(SUBJECTS), rng, p.utc)
    r = rng.random()
    p.kind = "plain" if r < 0.45 else ("html" if r < 0.7 else "attach")
    return p


def qp(text_bytes):
    out = quopri.encodestring(text_bytes.replace(b"\r\n", b"\n"))
    return out.replace(b"\n", CRLF)


def body_text(rng, p):
    paras = [rng.choice(GREETINGS), ""]
    for _ in range(rng.randint(2, 7)):
        paras.append(" ".join(rng.choice(SENTENCES) for _ in range(rng.randint(1, 5))))
        paras.append("")
    name = p.contact[0] or p.contact[1].split("@")[0]
    paras += [rng.choice(CLOSINGS), name]
    if rng.random() < 0.5:
        paras += ["", "-- ", name, "Telefon: 0451 " + str(rng.randint(100000, 999999)),
                  "Diese E-Mail enthält vertrauliche Informationen. Wenn Sie nicht der richtige Adressat sind, "
                  "informieren Sie bitte sofort den Absender und löschen Sie diese Mail."]
    if rng.random() < 0.45:
        # A quoted earlier mail makes replies realistically longer.
        paras += ["", f"Am {(p.utc - dt.timedelta(days=2)):%d.%m.%Y} schrieb {OWNER[0]}:"]
        paras += ["> " + rng.choice(SENTENCES) for _ in range(rng.randint(2, 30))]
    # Long lines test soft line breaks in quoted-printable.
    return "\r\n".join(paras) + "\r\n"


def text_part(rng, text):
    r = rng.random()
    if r < 0.5:
        return (b"Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
                b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp(text.encode("utf-8")))
    if r < 0.8:
        return (b"Content-Type: text/plain; charset=UTF-8\r\n"
                b"Content-Transfer-Encoding: 8bit\r\n\r\n" + text.encode("utf-8"))
    latin = text.replace("€", "EUR").encode("latin-1", "replace")
    return (b"Content-Type: text/plain; charset=ISO-8859-1\r\n"
            b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp(latin))


def html_part(text):
    esc = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    paras = "".join(f"<p>{line}</p>\r\n" for line in esc.split("\r\n") if line)
    html = ("<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><style>body{font-family:Arial,sans-serif;"
            "font-size:11pt}</style></head>\r\n<body>\r\n" + paras + "</body></html>\r\n")
    return (b"Content-Type: text/html; charset=utf-8\r\n"
            b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp(html.encode("utf-8")))


def attachment_size(rng):
    # Log-normal around 80 KB, a few KB up to a few MB.
    size = int(rng.lognormvariate(11.0, 1.2))
    return max(2_000, min(size, 4_000_000))


# Words that stand only in the text of PDF and spreadsheet attachments, never in a body or a
# subject: a search in attachment text finds them, a search in the mail text does not.
DOCUMENT_SERVICES = ["Heizungswartung", "Dachrinnenreinigung", "Fliesenverlegung", "Fensterreparatur",
                     "Gartenpflege", "Schornsteinfegerarbeiten", "Elektroprüfung", "Malerarbeiten"]


def document_lines(rng):
    nr = rng.randint(1000, 99999)
    lines = [f"Rechnung Nr. RE-{nr}", f"Leistung: {rng.choice(DOCUMENT_SERVICES)}"]
    for _ in range(rng.randint(3, 12)):
        lines.append(f"Position {rng.randint(1, 40)}: {rng.choice(DOCUMENT_SERVICES)} "
                     f"{rng.randint(1, 900)},{rng.randint(0, 99):02d} EUR")
    lines.append(f"Gesamtbetrag {rng.randint(50, 9000)},{rng.randint(0, 99):02d} EUR – zahlbar in 14 Tagen")
    return lines


def pdf_file(lines, padding):
    """A one-page PDF with the lines in Helvetica (WinAnsi) and an unused stream of padding."""
    def pdf_string(text):
        raw = text.encode("cp1252", "replace")
        return raw.replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)")
    content = b"BT /F1 11 Tf 72 760 Td 14 TL\n" + b"".join(b"(" + pdf_string(l) + b") Tj T*\n" for l in lines) + b"ET\n"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Length %d >>\nstream\n" % len(padding) + padding + b"\nendstream",
    ]
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for i, obj in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + obj + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % off for off in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def xlsx_file(lines, padding):
    """A workbook whose cells hold the lines, with the padding as an embedded picture."""
    def esc(t):
        return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    strings = "".join(f"<si><t>{esc(l)}</t></si>" for l in lines)
    cells = "".join(f'<row r="{i + 1}"><c r="A{i + 1}" t="s"><v>{i}</v></c></row>' for i in range(len(lines)))
    entries = [
        ("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types '
         'xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'),
        ("xl/workbook.xml", f'<?xml version="1.0" encoding="UTF-8"?><workbook {ns}/>'),
        ("xl/sharedStrings.xml", f'<?xml version="1.0" encoding="UTF-8"?><sst {ns}>{strings}</sst>'),
        ("xl/worksheets/sheet1.xml", f'<?xml version="1.0" encoding="UTF-8"?><worksheet {ns}><sheetData>'
         f"{cells}</sheetData></worksheet>"),
    ]
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, text in entries:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), text.encode("utf-8"), zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("xl/media/image1.png", (1980, 1, 1, 0, 0, 0)), padding, zipfile.ZIP_STORED)
    return buf.getvalue()


def fake_file(rng, ctype, size):
    payload = rng.randbytes(size)
    if ctype == "application/pdf":
        return pdf_file(document_lines(rng), payload)
    if ctype == "image/png":
        return b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + payload + b"IEND\xaeB`\x82"
    if ctype == "image/jpeg":
        return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + payload + b"\xff\xd9"
    return xlsx_file(document_lines(rng), payload)


def b64_lines(data):
    return base64.encodebytes(data).replace(b"\n", CRLF)


def attachment_part(rng, when):
    ctype, names, _ = weighted(rng, ATTACHMENT_KINDS, 2)
    name = fill(rng.choice(names), rng, when)
    data = fake_file(rng, ctype, attachment_size(rng))
    if name.isascii():
        disp = f'Content-Disposition: attachment; filename="{name}"'.encode()
        ct = f'Content-Type: {ctype}; name="{name}"'.encode()
    else:
        enc = urllib.parse.quote(name.encode("utf-8"), safe="")
        disp = f"Content-Disposition: attachment;\r\n filename*=UTF-8''{enc}".encode()
        ct = f'Content-Type: {ctype};\r\n name="{" ".join(q_encode_words(name))}"'.encode()
    return ct + CRLF + b"Content-Transfer-Encoding: base64\r\n" + disp + CRLF + CRLF + b64_lines(data)


def boundary(rng, tag):
    return f"----=_Part_{tag}_{rng.getrandbits(64):016x}".encode()


def multipart(ctype, bnd, parts):
    out = [f'Content-Type: {ctype};\r\n boundary="'.encode() + bnd + b'"' + CRLF + CRLF,
           b"This is a multi-part message in MIME format." + CRLF]
    for part in parts:
        out += [b"--" + bnd + CRLF, part]
        if not part.endswith(CRLF):
            out.append(CRLF)
    out.append(b"--" + bnd + b"--" + CRLF)
    return b"".join(out)


def make_mail(seed, i, start, end, inbox=True):
    """Returns (message bytes, internal date as aware UTC datetime)."""
    p = params(seed, i, start, end)
    rng = rng_for(seed, i, "body")
    local = p.utc + dt.timedelta(minutes=p.zone)
    received = p.utc + dt.timedelta(seconds=rng.randint(2, 400))
    sender_host = p.contact[1].split("@")[1]
    h = [
        f"Return-Path: <{p.contact[1]}>".encode(),
        (f"Received: from mail.{sender_host} (mail.{sender_host} [192.0.2.{rng.randint(1, 254)}])\r\n"
         f"\tby mx.tavolin-demo.example with ESMTPS id {rng.getrandbits(40):010x}\r\n"
         f"\tfor <{OWNER[1]}>; {WEEKDAYS[received.weekday()]}, {received.day:02d} {MONTHS[received.month - 1]} "
         f"{received.year} {received:%H:%M:%S} +0000").encode(),
    ]
    if rng.random() > 0.003:
        h.append(date_header(local, p.zone, rng))
    # A repeated mail must carry the very same contact and subject header text as its original.
    hdr_rng = rng_for(seed, i if p.repeat_of is None else p.repeat_of, "hdr")
    contact_hdr = address_header("From" if inbox else "To", p.contact, hdr_rng)
    owner_hdr = (f"To: {OWNER[0]} <{OWNER[1]}>" if rng.random() < 0.7 else f"To: {OWNER[1]}").encode()
    if not inbox:
        owner_hdr = b"From: " + owner_hdr[4:]
    h += [contact_hdr, owner_hdr] if inbox else [owner_hdr, contact_hdr]
    if rng.random() < 0.12:
        other = weighted(rng, CONTACTS, 2)
        h.append(address_header("Cc", other, rng))
    subj = subject_header(p.subject, hdr_rng)
    if subj is not None:
        h.append(subj)
    h.append(f"Message-ID: <{seed}.{i}.{rng.getrandbits(32):08x}@{sender_host}>".encode())
    if p.subject and p.subject.startswith(("Re:", "AW:")):
        h.append(f"In-Reply-To: <{seed}.{max(0, i - 3)}.earlier@tavolin-demo.example>".encode())
    if rng.random() < 0.4:
        h.append(rng.choice([b"X-Mailer: Microsoft Outlook 16.0", b"User-Agent: Mozilla Thunderbird",
                             b"X-Mailer: Apple Mail (2.3654)"]))
    h.append(b"MIME-Version: 1.0")

    text = body_text(rng, p)
    if p.kind == "plain":
        body = text_part(rng, text)
    elif p.kind == "html":
        body = multipart("multipart/alternative", boundary(rng, "alt"), [text_part(rng, text), html_part(text)])
    else:
        inner = text_part(rng, text) if rng.random() < 0.4 else \
            multipart("multipart/alternative", boundary(rng, "alt"), [text_part(rng, text), html_part(text)])
        n = 1 if rng.random() < 0.75 else rng.randint(2, 4)
        body = multipart("multipart/mixed", boundary(rng, "mix"),
                         [inner] + [attachment_part(rng, local) for _ in range(n)])
    return CRLF.join(h) + CRLF + body, received


def imap_internal_date(utc):
    return f'"{utc.day:02d}-{MONTHS[utc.month - 1]}-{utc.year} {utc:%H:%M:%S} +0000"'


def date_range(args):
    start = dt.datetime.strptime(args.start, "%Y-%m-%d")
    end = dt.datetime.strptime(args.end, "%Y-%m-%d")
    latest = dt.datetime.utcnow() - dt.timedelta(days=args.min_age_days)
    if end > latest:
        end = latest.replace(microsecond=0)
    if start >= end:
        sys.exit(f"corpus: Zeitraum leer ({start:%Y-%m-%d} bis {end:%Y-%m-%d})")
    return start, end


def recent_range(days):
    now = dt.datetime.utcnow().replace(microsecond=0)
    return now - dt.timedelta(days=days), now - dt.timedelta(hours=2)


def mails(args):
    """Yields (index, bytes, internal date): the old mails, then the recent ones (which a run must keep)."""
    start, end = date_range(args)
    for i in range(args.count):
        raw, when = make_mail(args.seed, i, start, end, inbox=not args.sent)
        yield i, raw, when
    rstart, rend = recent_range(max(2, args.min_age_days - 30))
    for j in range(args.recent):
        i = args.count + j
        raw, when = make_mail(args.seed, i, rstart, rend, inbox=not args.sent)
        when = min(when, dt.datetime.utcnow())
        yield i, raw, when


def cmd_generate(args):
    os.makedirs(args.out, exist_ok=True)
    total = 0
    with open(os.path.join(args.out, "manifest.tsv"), "w", encoding="utf-8", newline="\n") as man:
        for i, raw, when in mails(args):
            name = f"{i:06d}.eml"
            with open(os.path.join(args.out, name), "wb") as f:
                f.write(raw)
            ts = when.replace(tzinfo=dt.timezone.utc).timestamp()
            os.utime(os.path.join(args.out, name), (ts, ts))
            man.write(f"{name}\t{imap_internal_date(when)}\t{len(raw)}\n")
            total += len(raw)
    print(f"{args.count + args.recent} Mails, {total} Bytes in {args.out}")


def cmd_seed_maildir(args):
    md = args.maildir
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(md, sub), exist_ok=True)
    host = socket.gethostname().replace("/", "_").replace(":", "_")
    total = 0
    n = 0
    for i, raw, when in mails(args):
        ts = when.replace(tzinfo=dt.timezone.utc).timestamp()
        base = f"{int(ts)}.M{i}P{args.seed}.{host},S={len(raw)}"
        tmp = os.path.join(md, "tmp", base)
        with open(tmp, "wb") as f:
            f.write(raw)
        # Dovecot takes a new Maildir file's mtime as its internal (received) date.
        os.utime(tmp, (ts, ts))
        if args.uid is not None:
            os.chown(tmp, args.uid, args.gid if args.gid is not None else -1)
        os.rename(tmp, os.path.join(md, "new", base))
        total += len(raw)
        n += 1
    print(f"{n} Mails, {total} Bytes nach {md}")


def read_password(args):
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    pw = os.environ.get("IMAP_PASSWORD")
    if pw is None:
        sys.exit("corpus: Passwort fehlt (IMAP_PASSWORD oder --password-file)")
    return pw


def connect(args):
    ctx = ssl.create_default_context(cafile=args.cafile)
    c = imaplib.IMAP4_SSL(args.host, args.port, ssl_context=ctx, timeout=60)
    c.login(args.user, read_password(args))
    return c


def cmd_append(args):
    c = connect(args)
    typ, _ = c.select(args.folder)
    if typ != "OK":
        c.create(args.folder)
    n = 0
    for i, raw, when in mails(args):
        typ, data = c.append(args.folder, None, imap_internal_date(when), raw)
        if typ != "OK":
            sys.exit(f"corpus: APPEND von Mail {i} abgelehnt: {data}")
        n += 1
    c.logout()
    print(f"{n} Mails nach {args.folder} eingespielt")


def cmd_verify(args):
    c = connect(args)
    typ, data = c.select(args.folder, readonly=True)
    if typ != "OK":
        sys.exit(f"corpus: {args.folder} nicht auswählbar: {data}")
    total = int(data[0])
    cutoff = dt.date.today() - dt.timedelta(days=args.days)
    typ, data = c.uid("SEARCH", f"BEFORE {cutoff.day:02d}-{MONTHS[cutoff.month - 1]}-{cutoff.year}")
    if typ != "OK":
        sys.exit(f"corpus: UID SEARCH fehlgeschlagen: {data}")
    old = len(data[0].split()) if data and data[0] else 0
    c.logout()
    print(f"{args.folder}\t{total}\t{old}")


def cmd_stats(args):
    sizes, kinds = [], {}
    for i in range(args.count):
        raw, _ = make_mail(args.seed, i, *date_range(args))
        sizes.append(len(raw))
        k = params(args.seed, i, *date_range(args)).kind
        kinds[k] = kinds.get(k, 0) + 1
    sizes.sort()
    n = len(sizes)
    print(f"Mails {n}, Summe {sum(sizes) / 1e6:.1f} MB, Mittel {sum(sizes) / n / 1e3:.1f} KB, "
          f"Median {sizes[n // 2] / 1e3:.1f} KB, Min {sizes[0] / 1e3:.1f} KB, Max {sizes[-1] / 1e6:.2f} MB, "
          f"Arten {kinds}")


def cmd_write_profile(args):
    """config.json as the settings dialog writes it: all keys in its order, CR LF, no final line end."""
    import json
    cfg = {
        "imap_server": args.server, "imap_port": args.port, "username": args.user,
        "inbox_folder": "INBOX", "sent_folder": "", "trash_folder": args.trash,
        "empty_trash_after_move": False, "archive_after_days": args.days, "target_dir": args.target_dir,
        "online_target_enabled": False, "online_target_type": "google_drive", "online_webserver_url": "",
        "online_webserver_username": "", "delete_after_years_enabled": False, "delete_after_years": 10,
    }
    os.makedirs(args.dir, exist_ok=True)
    text = json.dumps(cfg, indent=2, ensure_ascii=False).replace("\n", "\r\n")
    with open(os.path.join(args.dir, "config.json"), "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)

    def common(p):
        p.add_argument("--count", type=int, default=1000)
        p.add_argument("--recent", type=int, default=0, help="zusätzliche Mails jünger als die Altersgrenze")
        p.add_argument("--seed", type=int, default=42)
        p.add_argument("--start", default="2019-01-01")
        p.add_argument("--end", default="2026-06-30")
        p.add_argument("--min-age-days", type=int, default=100, help="jüngstes Alter der alten Mails")
        p.add_argument("--sent", action="store_true", help="als gesendete Mails (Kontakt in To)")

    def imap(p):
        p.add_argument("--host", default="localhost")
        p.add_argument("--port", type=int, required=True)
        p.add_argument("--cafile", required=True)
        p.add_argument("--user", required=True)
        p.add_argument("--password-file")
        p.add_argument("--folder", default="INBOX")

    p = sub.add_parser("generate"); common(p); p.add_argument("--out", required=True)
    p = sub.add_parser("seed-maildir"); common(p); p.add_argument("--maildir", required=True)
    p.add_argument("--uid", type=int); p.add_argument("--gid", type=int)
    p = sub.add_parser("append"); common(p); imap(p)
    p = sub.add_parser("verify"); imap(p); p.add_argument("--days", type=int, default=90)
    p = sub.add_parser("stats"); common(p)
    p = sub.add_parser("write-profile"); p.add_argument("--dir", required=True)
    p.add_argument("--server", default="localhost"); p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True); p.add_argument("--target-dir", required=True)
    p.add_argument("--trash", default="INBOX.Trash"); p.add_argument("--days", type=int, default=90)
    args = ap.parse_args()
    {"generate": cmd_generate, "seed-maildir": cmd_seed_maildir, "append": cmd_append,
     "verify": cmd_verify, "stats": cmd_stats,
     "write-profile": cmd_write_profile}[args.cmd](args)


if __name__ == "__main__":
    main()
