#!/usr/bin/env python3
"""Every message of the sources has its translation in every catalogue.

    check_catalogues.py --msgmerge M --msgfmt F --work DIR PO_DIR LANG... -- XGETTEXT ARGS...

Extracts the messages of the sources afresh (so a message added to the
code and not to the catalogues is caught before po/ekvo.pot is remade),
merges each LANG.po with them and fails, naming each message, where one has
no translation, a fuzzy one, or a translation whose values ({}, {0}, %s,
%d...) are not those of the English text. msgfmt --check then checks the
catalogue as the build does.
"""
import argparse
import collections
import os
import re
import subprocess
import sys


def unquote(text):
    out, i = [], 0
    escapes = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\"}
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append(escapes.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def entries(path):
    """The catalogue's live entries: dicts of flags, msgid, msgid_plural, msgstr (a list)."""
    found, entry, field = [], None, None

    def close():
        if entry is not None and "msgid" in entry:
            found.append(entry)

    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line.strip():
                close()
                entry, field = None, None
                continue
            if line.startswith("#~"):
                continue  # obsolete: no longer in the sources
            if entry is None:
                entry = {"flags": set(), "msgstr": {}}
            if line.startswith("#,"):
                entry["flags"].update(f.strip() for f in line[2:].split(","))
                continue
            if line.startswith("#"):
                continue
            m = re.match(r'^(msgctxt|msgid_plural|msgid|msgstr(?:\[(\d+)\])?)\s+"(.*)"$', line)
            if m:
                key, index, value = m.group(1), m.group(2), unquote(m.group(3))
                if key.startswith("msgstr"):
                    field = ("msgstr", int(index or 0))
                    entry["msgstr"][field[1]] = value
                else:
                    field = (key, None)
                    entry[key] = value
                continue
            m = re.match(r'^"(.*)"$', line)
            if m and field is not None:
                if field[0] == "msgstr":
                    entry["msgstr"][field[1]] += unquote(m.group(1))
                else:
                    entry[field[0]] += unquote(m.group(1))
    close()
    return found


PLACEHOLDER = re.compile(r"\{[^{}]*\}|%[-+ #0]*\d*(?:\.\d+)?(?:l|ll|z|h)?[sdiufxXc]")


def values(text):
    cleaned = text.replace("{{", "").replace("}}", "").replace("%%", "")
    found = []
    for p in PLACEHOLDER.findall(cleaned):
        # {0}, {1:>5}: the argument's place does not matter, its format does.
        if p.startswith("{"):
            p = "{" + re.sub(r"^\d+", "", p[1:])
        found.append(p)
    return collections.Counter(found)


def main():
    argv = sys.argv[1:]
    split = argv.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("--msgmerge", required=True)
    parser.add_argument("--msgfmt", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("podir")
    parser.add_argument("languages", nargs="+")
    args = parser.parse_args(argv[:split])
    xgettext = argv[split + 1:]

    os.makedirs(args.work, exist_ok=True)
    pot = os.path.join(args.work, "ekvo.pot")
    made = subprocess.run(xgettext + ["--output=" + pot], capture_output=True, text=True)
    if made.returncode != 0:
        print(made.stderr, end="")
        return 1
    problems = []
    for lang in args.languages:
        merged = os.path.join(args.work, lang + ".po")
        subprocess.run([args.msgmerge, "--quiet", "--no-wrap", "--output-file=" + merged,
                        os.path.join(args.podir, lang + ".po"), pot], check=True)
        for e in entries(merged):
            if e["msgid"] == "":
                continue  # the header
            name = "%s.po: %r" % (lang, e["msgid"])
            if "fuzzy" in e["flags"]:
                problems.append(name + ": fuzzy")
                continue
            for index, text in sorted(e["msgstr"].items()):
                if text == "":
                    problems.append(name + ": not translated" + ("" if "msgid_plural" not in e else " (form %d)" % index))
                    continue
                english = e["msgid_plural"] if "msgid_plural" in e else e["msgid"]
                if values(text) != values(english):
                    problems.append("%s: the values of %r are not those of the English text" % (name, text))
        result = subprocess.run([args.msgfmt, "--check", "--output-file=/dev/null", merged],
                                capture_output=True, text=True)
        if result.returncode != 0:
            problems.append("%s.po: msgfmt --check: %s" % (lang, result.stderr.strip()))
    for p in problems:
        print(p)
    if problems:
        print("%d problem(s); update the catalogues with `cmake --build BUILD --target update-po` "
              "and translate what it marks" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
