#!/usr/bin/python3
"""Reads the configuration records of the headers given and writes the rows
keysdoc prints: one RECORD (engine) or BLOCK (embedded block) line per
record, one FIELD line per field with its declared type and its comment.
Run by the build, so that docs/keys.md follows the headers.

Usage: fields.py OUT.inc ENGINE_HEADER... --blocks BLOCK_HEADER...
A record is a typedef struct whose name ends in "_cfg_t"; a comment of the
form "[unit] meaning" gives the unit column. A field the parser does not
understand stops the build rather than vanish from the document."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

NAMES = {"int *": "int list", "float *": "float list", "const char *": "string"}
END = re.compile(r"^\s*}\s*(?P<name>\w+_cfg_t)\s*;")


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


FIRST = re.compile(r"^(?P<base>(?:const\s+|struct\s+)*(?:unsigned\s+int|unsigned\s+char|unsigned|[A-Za-z_]\w*))"
                   r"\s*(?P<stars>\**)\s*(?P<name>[A-Za-z_]\w*)"
                   r"\s*(?P<arr>\[[^\]]*\])?\s*(?P<bits>:\s*\d+)?$")
MORE = re.compile(r"^(?P<stars>\**)\s*(?P<name>[A-Za-z_]\w*)\s*(?P<arr>\[[^\]]*\])?$")


def declarators(text):
    """(type, name) of each declarator of one declaration, or [] when the
    text is not a plain one (a function pointer, say)."""
    parts = [p.strip() for p in text.split(",")]
    m = FIRST.match(parts[0])
    if not m or "(" in text:
        return []
    base = m.group("base")
    out = []
    for i, part in enumerate(parts):
        d = m if i == 0 else MORE.match(part)
        if not d:
            return []
        if i == 0 and d.group("bits"):
            type_ = "switch"
        else:
            type_ = " ".join((base + " " + d.group("stars")).split()) + (d.group("arr") or "")
            type_ = NAMES.get(type_, type_)
        out.append((type_, d.group("name")))
    return out


def records(path):
    """(record name, [(type, field, comment)]) for every record of a header."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        if not re.match(r"^\s*typedef struct\s*\w*\s*\{\s*$", lines[i]):
            i += 1
            continue
        fields = []
        depth = 1
        i += 1
        while i < len(lines):
            line = lines[i]
            if re.match(r"^\s*}", line) and depth == 1:
                break
            depth += line.count("{") - line.count("}")
            body, _, rest = line.partition(";")
            stripped = body.strip()
            if depth == 1 and _ and stripped and not stripped.startswith(("/*", "*", "//")):
                rest = rest.strip()
                comment = ""
                if rest.startswith("/*"):
                    text = rest[2:]
                    while "*/" not in text:
                        i += 1
                        text += " " + lines[i].strip().lstrip("*").strip()
                    comment = " ".join(text[: text.index("*/")].split())
                decls = declarators(stripped)
                if not decls:
                    sys.stderr.write("%s:%d: not a plain field: %s\n" % (path, i + 1, stripped))
                    sys.exit(1)
                for type_, name in decls:
                    fields.append((type_, name, comment))
            i += 1
        m = END.match(lines[i]) if i < len(lines) else None
        if m:
            out.append((m.group("name"), fields))
        i += 1
    return out


def main():
    out_path, args = sys.argv[1], sys.argv[2:]
    split = args.index("--blocks") if "--blocks" in args else len(args)
    rows = []
    for kind, headers in (("RECORD", args[:split]), ("BLOCK", args[split + 1:])):
        for h in headers:
            rel = os.path.relpath(h, ROOT)
            for name, fields in records(h):
                prefix = name[: -len("_t")]
                title = name[len("ysp_"): -len("_cfg_t")] if kind == "RECORD" else name
                rows.append("%s(%s, %s, %s_init, %s_clean, %s)" % (kind, name, c_string(title), prefix, prefix,
                                                                  c_string(rel)))
                for type_, field, comment in fields:
                    unit, meaning = "", comment
                    m = re.match(r"^\[(?P<unit>[^\]]*)\]\s*(?P<meaning>.*)$", comment)
                    if m:
                        unit, meaning = m.group("unit"), m.group("meaning")
                    rows.append("FIELD(%s, %s, %s, %s)" % (field, c_string(type_), c_string(unit), c_string(meaning)))
                rows.append("END_RECORD()")
    text = "/* Written by tools/keysdoc/fields.py from the headers. */\n" + "\n".join(rows) + "\n"
    old = open(out_path, encoding="utf-8").read() if os.path.exists(out_path) else None
    if old != text:
        with open(out_path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
