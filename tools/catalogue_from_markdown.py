#!/usr/bin/env python3
"""Rebuild i18n/strings.tsv from a Markdown catalogue document.

The document lists every key by group in bullets such as

    - `app.*` (11): title, ready, language, ...

and quotes texts in table rows such as

    | `app.ready` | "Hazır" | "Ready" |

Texts are copied byte for byte (a line break is written \\n in both places). Keys that the
document lists but does not quote keep the texts they already have in the current TSV
(--keep); a key without texts anywhere is reported and the run fails.

TSV format: key <TAB> Turkish <TAB> English, one entry per line, in the document's key order;
inside a text \\n is a line break, \\t a tab and \\\\ a backslash. Lines starting with # are
comments.

Usage: catalogue_from_markdown.py DOC.md --keep i18n/strings.tsv --out i18n/strings.tsv
"""
import argparse
import re
import sys

GROUP_RE = re.compile(r"^- `([a-z0-9_]+)\.\*` \((\d+)\): (.*)$")
ROW_RE = re.compile(r'^\| `([a-z0-9_]+\.[a-z0-9_]+)` \| "(.*)" \| "(.*)" \|\s*$')


def read_keys(lines):
    keys = []
    for line in lines:
        m = GROUP_RE.match(line.rstrip("\n"))
        if not m:
            continue
        group, count, names = m.group(1), int(m.group(2)), m.group(3).rstrip(".")
        group_keys = [f"{group}.{n.strip()}" for n in names.split(",")]
        if len(group_keys) != count:
            sys.exit(f"group {group}: {len(group_keys)} names listed, {count} announced")
        keys.extend(group_keys)
    if len(set(keys)) != len(keys):
        sys.exit("duplicate keys in the key list")
    return keys


def read_rows(lines):
    rows = {}
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        if not line.startswith("| `"):
            continue
        m = ROW_RE.match(line)
        if not m:
            continue
        if line.count('" | "') != 1:
            sys.exit(f"line {number}: ambiguous column split")
        key, tr, en = m.groups()
        if key in rows and rows[key] != (tr, en):
            sys.exit(f"line {number}: {key} quoted twice with different texts")
        rows[key] = (tr, en)
    return rows


def read_tsv(path):
    entries = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if not line or line.startswith("#"):
                    continue
                parts = line.split("\t")
                if len(parts) != 3:
                    sys.exit(f"{path}: bad line {line!r}")
                entries[parts[0]] = (parts[1], parts[2])
    except FileNotFoundError:
        pass
    return entries


def escape(text):
    # The document already writes a line break as \n and holds no other backslash or tab.
    if "\t" in text:
        sys.exit(f"tab in text {text!r}")
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("doc")
    ap.add_argument("--keep", help="current TSV whose texts fill keys the document does not quote")
    ap.add_argument("--out", required=True)
    ap.add_argument("--header", default=None,
                    help="comment lines to put at the top (default: those of the --keep file)")
    args = ap.parse_args()

    with open(args.doc, encoding="utf-8") as f:
        lines = f.readlines()
    keys = read_keys(lines)
    rows = read_rows(lines)
    kept = read_tsv(args.keep) if args.keep else {}
    header = []
    if args.header is not None:
        header = [f"# {h}\n" for h in args.header.split("\n")] if args.header else []
    elif args.keep:
        try:
            with open(args.keep, encoding="utf-8") as f:
                for line in f:
                    if not line.startswith("#"):
                        break
                    header.append(line)
        except FileNotFoundError:
            pass

    stray = sorted(k for k in rows if k not in set(keys))
    if stray:
        print("quoted but not listed (ignored):", ", ".join(stray), file=sys.stderr)

    out, missing, quoted = [], [], 0
    for key in keys:
        if key in rows:
            tr, en = rows[key]
            quoted += 1
        elif key in kept:
            tr, en = kept[key]
        else:
            missing.append(key)
            continue
        out.append(f"{key}\t{escape(tr)}\t{escape(en)}\n")

    print(f"{len(keys)} keys listed, {quoted} quoted, {len(keys) - quoted - len(missing)} kept,"
          f" {len(missing)} missing", file=sys.stderr)
    if missing:
        print("missing:", " ".join(missing), file=sys.stderr)
        sys.exit(1)
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.writelines(header)
        f.writelines(out)


if __name__ == "__main__":
    main()
