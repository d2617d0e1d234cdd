"""Label and field selectors in the syntax of the list options."""

import re

from . import errors

_SET_RE = re.compile(r"^\s*(!?)\s*([A-Za-z0-9_./-]+)\s*(?:(notin|in)\s*\(([^)]*)\)|(==|=|!=)\s*([A-Za-z0-9_.-]*))?\s*$")


def _split_top(text):
    """Splits on commas that are not inside parentheses."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return parts


def parse_labels(text):
    """A label selector as a list of requirements (key, op, values)."""
    reqs = []
    if not text:
        return reqs
    for part in _split_top(text):
        m = _SET_RE.match(part)
        if not m:
            raise errors.bad_request("unable to parse requirement: found '%s', expected: identifier"
                                     % part.strip())
        neg, key, setop, setvals, op, val = m.groups()
        if neg:
            if setop or op:
                raise errors.bad_request("unable to parse requirement: %s" % part.strip())
            reqs.append((key, "!", None))
        elif setop:
            reqs.append((key, setop, [v.strip() for v in setvals.split(",") if v.strip()]))
        elif op:
            reqs.append((key, "!=" if op == "!=" else "=", [val]))
        else:
            reqs.append((key, "exists", None))
    return reqs


def match_labels(reqs, labels):
    labels = labels or {}
    for key, op, vals in reqs:
        present = key in labels
        if op == "exists" and not present:
            return False
        if op == "!" and present:
            return False
        if op == "=" and labels.get(key) != vals[0]:
            return False
        if op == "!=" and present and labels[key] == vals[0]:
            return False
        if op == "in" and labels.get(key) not in vals:
            return False
        if op == "notin" and present and labels[key] in vals:
            return False
    return True


def selector_text(match_labels_map):
    return ",".join("%s=%s" % (k, v) for k, v in sorted((match_labels_map or {}).items()))


def label_selector_matches(selector, labels):
    """A metav1.LabelSelector (matchLabels, matchExpressions) against labels."""
    if selector is None:
        return False
    labels = labels or {}
    for k, v in (selector.get("matchLabels") or {}).items():
        if labels.get(k) != v:
            return False
    for e in selector.get("matchExpressions") or []:
        k, op, vals = e.get("key"), e.get("operator"), e.get("values") or []
        if op == "In" and labels.get(k) not in vals:
            return False
        if op == "NotIn" and k in labels and labels[k] in vals:
            return False
        if op == "Exists" and k not in labels:
            return False
        if op == "DoesNotExist" and k in labels:
            return False
    return True


def parse_fields(text):
    reqs = []
    if not text:
        return reqs
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "!=" in part:
            k, v = part.split("!=", 1)
            reqs.append((k.strip(), "!=", v.strip()))
        elif "==" in part:
            k, v = part.split("==", 1)
            reqs.append((k.strip(), "=", v.strip()))
        elif "=" in part:
            k, v = part.split("=", 1)
            reqs.append((k.strip(), "=", v.strip()))
        else:
            raise errors.bad_request("invalid selector: '%s'; can't understand '%s'" % (text, part))
    return reqs


def _field_value(obj, path):
    cur = obj
    for p in path.split("."):
        if not isinstance(cur, dict):
            return ""
        cur = cur.get(p)
        if cur is None:
            return ""
    if isinstance(cur, bool):
        return "true" if cur else "false"
    return str(cur)


def match_fields(reqs, obj):
    for key, op, val in reqs:
        got = _field_value(obj, key)
        if op == "=" and got != val:
            return False
        if op == "!=" and got == val:
            return False
    return True
