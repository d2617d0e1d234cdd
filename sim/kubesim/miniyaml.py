"""A reader for the block-style YAML subset that apply bodies use: mappings,
sequences, plain, quoted and literal scalars, and JSON-style flow values.
Apply bodies from kubectl and client libraries are JSON, which is read
without this; YAML bodies come from hand-written requests."""

import json
import re

_INT = re.compile(r"^[-+]?[0-9]+$")
_FLOAT = re.compile(r"^[-+]?([0-9]*\.[0-9]+|[0-9]+\.[0-9]*)([eE][-+]?[0-9]+)?$")


def _scalar(text):
    t = text.strip()
    if t == "" or t in ("~", "null", "Null", "NULL"):
        return None
    if t in ("true", "True", "TRUE"):
        return True
    if t in ("false", "False", "FALSE"):
        return False
    if t[0] in "[{\"":
        try:
            return json.loads(t)
        except ValueError:
            if t[0] == "{" or t[0] == "[":
                return _flow(t)
            raise ValueError("bad scalar %r" % t)
    if t[0] == "'" and t.endswith("'"):
        return t[1:-1].replace("''", "'")
    if _INT.match(t):
        return int(t)
    if _FLOAT.match(t):
        return float(t)
    return t


def _flow(t):
    # {a: b, c: d} or [a, b] without quotes: quote the bare words and retry.
    quoted = re.sub(r'([\[{,:]\s*)([^\s"\[\]{},:][^\[\]{},:]*?)(\s*(?=[\]},:]))',
                    lambda m: m.group(1) + json.dumps(m.group(2).strip()) + m.group(3), t)
    try:
        return json.loads(quoted)
    except ValueError:
        raise ValueError("unsupported flow value %r" % t)


def _strip_comment(line):
    out, quote = "", None
    for i, ch in enumerate(line):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "\"'":
            quote = ch
        elif ch == "#" and (i == 0 or line[i - 1] in " \t"):
            break
        out += ch
    return out.rstrip()


def load(text):
    raw = text.split("\n")
    lines = []
    for l in raw:
        if l.strip() in ("---",):
            if lines:
                break
            continue
        lines.append(l)
    pos = [0]

    def indent(l):
        return len(l) - len(l.lstrip(" "))

    def next_content():
        while pos[0] < len(lines) and not _strip_comment(lines[pos[0]]).strip():
            pos[0] += 1
        return pos[0] < len(lines)

    def block_scalar(style, ind):
        out = []
        while pos[0] < len(lines):
            l = lines[pos[0]]
            if l.strip() and indent(l) <= ind:
                break
            out.append(l)
            pos[0] += 1
        while out and not out[-1].strip():
            out.pop()
        if not out:
            return ""
        base = min(indent(l) for l in out if l.strip())
        body = [l[base:] if l.strip() else "" for l in out]
        if style.startswith("|"):
            return "\n".join(body) + ("" if style.endswith("-") else "\n")
        return " ".join(b for b in body if b) + ("" if style.endswith("-") else "\n")

    def value_after(rest, ind):
        rest = rest.strip()
        if rest in ("|", "|-", "|+", ">", ">-", ">+"):
            return block_scalar(rest, ind)
        if rest:
            return _scalar(rest)
        if not next_content():
            return None
        l = lines[pos[0]]
        if indent(l) > ind or (indent(l) == ind and l.lstrip().startswith("- ")):
            return parse(indent(l))
        return None

    def parse(ind):
        next_content()
        first = _strip_comment(lines[pos[0]])
        if first.lstrip().startswith("- ") or first.strip() == "-":
            seq = []
            while next_content():
                l = _strip_comment(lines[pos[0]])
                if indent(l) != ind or not (l.lstrip().startswith("- ") or l.strip() == "-"):
                    break
                item = l.lstrip()[2:] if l.strip() != "-" else ""
                if re.match(r"^[^\s\"'][^:]*:(\s|$)", item) or re.match(r"^\"[^\"]*\":(\s|$)", item):
                    # A mapping starting on the dash line: re-read it at its own indent.
                    lines[pos[0]] = " " * (ind + 2) + item
                    seq.append(parse(ind + 2))
                else:
                    pos[0] += 1
                    seq.append(value_after(item, ind))
            return seq
        out = {}
        while next_content():
            l = _strip_comment(lines[pos[0]])
            if indent(l) != ind:
                if indent(l) > ind:
                    raise ValueError("bad indentation at line %d" % (pos[0] + 1))
                break
            if l.lstrip().startswith("- "):
                break
            m = re.match(r'^\s*("(?:[^"\\]|\\.)*"|\'[^\']*\'|[^:]+?)\s*:(?:\s+(.*))?$', l)
            if not m:
                raise ValueError("cannot parse line %d: %r" % (pos[0] + 1, l))
            key = _scalar(m.group(1))
            pos[0] += 1
            out[str(key) if not isinstance(key, str) else key] = value_after(m.group(2) or "", ind)
        return out

    if not next_content():
        return None
    l = _strip_comment(lines[pos[0]])
    if ":" not in l and not l.lstrip().startswith("-"):
        return _scalar(l)
    return parse(indent(l))
