"""JSON patch, JSON merge patch, strategic merge patch and server-side apply.

Strategic merge and apply need to know which lists are merged by a key; the
table below names them for the built-in types. Custom resources carry no such
knowledge, so their lists are replaced whole (and strategic merge is refused
for them, as a real server refuses it).
"""

import copy
import json

from . import errors
from .store import now_rfc3339

# Lists merged by key, by field name; "ports" depends on where it sits.
_MERGE_KEYS = {
    "containers": "name",
    "initContainers": "name",
    "ephemeralContainers": "name",
    "volumes": "name",
    "volumeMounts": "mountPath",
    "volumeDevices": "devicePath",
    "env": "name",
    "imagePullSecrets": "name",
    "hostAliases": "ip",
    "topologySpreadConstraints": "topologyKey",
    "ownerReferences": "uid",
    "conditions": "type",
    "resourceClaims": "name",
}
# Lists of scalars merged as sets.
_SET_LISTS = {"finalizers"}


def merge_key(path, builtin):
    """Merge key of the list at path (a list of field names), or None when the
    list is atomic."""
    if not builtin or not path:
        return None
    name = path[-1]
    if name == "ports":
        return "port" if path == ["spec", "ports"] else "containerPort"
    return _MERGE_KEYS.get(name)


def is_set_list(path, builtin):
    return builtin and bool(path) and path[-1] in _SET_LISTS


# -- JSON merge patch (RFC 7386)

def merge_patch(target, patch):
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    if not isinstance(target, dict):
        target = {}
    out = dict(target)
    for k, v in patch.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = merge_patch(out.get(k), v)
    return out


# -- JSON patch (RFC 6902)

def _pointer(path):
    if path == "":
        return []
    if not path.startswith("/"):
        raise errors.bad_request("the server rejected our request due to an error in our request")
    return [p.replace("~1", "/").replace("~0", "~") for p in path[1:].split("/")]


def _walk(doc, parts):
    cur = doc
    for p in parts:
        if isinstance(cur, list):
            cur = cur[int(p)]
        elif isinstance(cur, dict):
            cur = cur[p]
        else:
            raise KeyError(p)
    return cur


def json_patch(doc, ops):
    doc = copy.deepcopy(doc)
    if not isinstance(ops, list):
        raise errors.bad_request("json: cannot unmarshal object into Go value of type jsonpatch.Patch")
    for op in ops:
        kind = op.get("op")
        try:
            parts = _pointer(op.get("path", ""))
            if kind == "test":
                if _walk(doc, parts) != op.get("value"):
                    raise errors.APIError(422, "the server rejected our request due to an error in "
                                          "our request", "Invalid")
                continue
            if kind in ("move", "copy"):
                src = _pointer(op.get("from", ""))
                value = copy.deepcopy(_walk(doc, src))
                if kind == "move":
                    parent = _walk(doc, src[:-1])
                    if isinstance(parent, list):
                        parent.pop(int(src[-1]))
                    else:
                        del parent[src[-1]]
                kind, op = "add", {"value": value}
            parent = _walk(doc, parts[:-1])
            last = parts[-1]
            if kind == "add":
                if isinstance(parent, list):
                    if last == "-":
                        parent.append(op.get("value"))
                    else:
                        parent.insert(int(last), op.get("value"))
                else:
                    parent[last] = op.get("value")
            elif kind == "remove":
                if isinstance(parent, list):
                    parent.pop(int(last))
                else:
                    del parent[last]
            elif kind == "replace":
                if isinstance(parent, list):
                    parent[int(last)] = op.get("value")
                else:
                    if last not in parent:
                        raise KeyError(last)
                    parent[last] = op.get("value")
            else:
                raise errors.bad_request('Unexpected kind: %s' % kind)
        except (KeyError, IndexError, ValueError, TypeError):
            raise errors.APIError(
                422, "the server rejected our request due to an error in our request", "Invalid")
    return doc


# -- strategic merge patch

def _strip_directives(value):
    if isinstance(value, dict):
        return {k: _strip_directives(v) for k, v in value.items()
                if not k.startswith("$") and v is not None}
    if isinstance(value, list):
        return [_strip_directives(v) for v in value
                if not (isinstance(v, dict) and v.get("$patch") is not None)]
    return value


def strategic_merge(orig, patch, path=None, builtin=True):
    path = path or []
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    if patch.get("$patch") == "replace":
        return _strip_directives({k: v for k, v in patch.items() if k != "$patch"})
    if patch.get("$patch") == "delete":
        return None
    out = dict(orig) if isinstance(orig, dict) else {}
    retain = patch.get("$retainKeys")
    if isinstance(retain, list):
        out = {k: v for k, v in out.items() if k in retain}
    for k, v in patch.items():
        if k.startswith("$setElementOrder/") or k in ("$retainKeys", "$patch"):
            continue
        if k.startswith("$deleteFromPrimitiveList/"):
            field = k.split("/", 1)[1]
            if isinstance(out.get(field), list):
                out[field] = [x for x in out[field] if x not in (v or [])]
            continue
        if v is None:
            out.pop(k, None)
            continue
        sub = path + [k]
        if isinstance(v, dict):
            merged = strategic_merge(out.get(k), v, sub, builtin)
            if merged is None:
                out.pop(k, None)
            else:
                out[k] = merged
        elif isinstance(v, list):
            out[k] = _merge_list(out.get(k), v, sub, builtin)
        else:
            out[k] = v
    return out


def _merge_list(orig, patch, path, builtin):
    orig = orig if isinstance(orig, list) else []
    if any(isinstance(i, dict) and i.get("$patch") == "replace" for i in patch):
        return _strip_directives([i for i in patch if not (isinstance(i, dict) and "$patch" in i)])
    if is_set_list(path, builtin):
        out = list(orig)
        for x in patch:
            if x not in out:
                out.append(x)
        return out
    key = merge_key(path, builtin)
    if key is None:
        return _strip_directives(patch)
    out = [copy.deepcopy(i) for i in orig]
    for item in patch:
        if not isinstance(item, dict):
            continue
        idx = next((n for n, o in enumerate(out)
                    if isinstance(o, dict) and o.get(key) == item.get(key)), None)
        if item.get("$patch") == "delete":
            if idx is not None:
                out.pop(idx)
            continue
        if idx is None:
            out.append(_strip_directives(item))
        else:
            out[idx] = strategic_merge(out[idx], item, path, builtin)
    return out


# -- managed fields

_NOT_MANAGED_META = {"name", "namespace", "uid", "resourceVersion", "generation",
                     "creationTimestamp", "managedFields", "deletionTimestamp", "selfLink"}


def _key_elem(item, key):
    return "k:" + json.dumps({key: item.get(key)}, separators=(",", ":"), sort_keys=True)


def leaves(obj, builtin=True, include_status=False):
    """The set of field paths obj sets, each a tuple of fieldsV1 elements
    ("f:name", "k:{...}", "v:..."); a path ends at a scalar, an atomic list
    or an empty map."""
    out = set()

    def walk(value, path, names):
        if isinstance(value, dict):
            if not value and path:
                out.add(tuple(path))
            for k, v in value.items():
                if not path and k in ("apiVersion", "kind"):
                    continue
                if not path and k == "status" and not include_status:
                    continue
                if path == ["f:metadata"] and k in _NOT_MANAGED_META:
                    continue
                walk(v, path + ["f:" + k], names + [k])
        elif isinstance(value, list):
            key = merge_key(names, builtin)
            if key is not None and all(isinstance(i, dict) for i in value) and value:
                for item in value:
                    walk(item, path + [_key_elem(item, key)], names)
            elif is_set_list(names, builtin) and value:
                for item in value:
                    out.add(tuple(path + ["v:" + json.dumps(item, separators=(",", ":"))]))
            else:
                out.add(tuple(path))
        else:
            out.add(tuple(path))

    walk(obj, [], [])
    return out


def _step(cur, elem):
    """One path element down from cur; None when absent."""
    kind, _, rest = elem.partition(":")
    if kind == "f":
        return cur.get(rest) if isinstance(cur, dict) else None
    if kind == "k":
        want = json.loads(rest)
        if isinstance(cur, list):
            for item in cur:
                if isinstance(item, dict) and all(item.get(k) == v for k, v in want.items()):
                    return item
        return None
    if kind == "v":
        want = json.loads(rest)
        return want if isinstance(cur, list) and want in cur else None
    return None


_MISSING = object()


def value_at(obj, path):
    cur = obj
    for elem in path:
        cur = _step(cur, elem)
        if cur is None:
            return _MISSING
    return cur


def remove_at(obj, path):
    """Removes the field at path and any map or list item left empty by it."""
    chain = [obj]
    cur = obj
    for elem in path[:-1]:
        cur = _step(cur, elem)
        if cur is None:
            return
        chain.append(cur)
    parent, last = chain[-1], path[-1]
    kind, _, rest = last.partition(":")
    if kind == "f" and isinstance(parent, dict):
        parent.pop(rest, None)
    elif kind == "k" and isinstance(parent, list):
        item = _step(parent, last)
        if item is not None:
            parent.remove(item)
    elif kind == "v" and isinstance(parent, list):
        want = json.loads(rest)
        if want in parent:
            parent.remove(want)


def fields_v1(paths):
    tree = {}
    for p in sorted(paths):
        node = tree
        for elem in p:
            node = node.setdefault(elem, {})
            if elem.startswith("k:"):
                node.setdefault(".", {})
    return tree


def paths_from_fields_v1(tree):
    out = set()

    def walk(node, prefix):
        keys = [k for k in node if k != "."]
        if not keys:
            if prefix:
                out.add(tuple(prefix))
            return
        for k in keys:
            walk(node[k], prefix + [k])

    walk(tree or {}, [])
    return out


def _entry_id(e):
    return (e.get("manager", ""), e.get("operation", ""), e.get("subresource", ""))


def _entries(obj):
    return obj.get("metadata", {}).get("managedFields") or []


def _set_entries(obj, entries):
    entries = [e for e in entries if e.get("fieldsV1")]
    if entries:
        obj.setdefault("metadata", {})["managedFields"] = entries
    else:
        obj.get("metadata", {}).pop("managedFields", None)


def _changed(old, new, builtin, include_status):
    """Leaves of new whose value differs from old, and leaves of old gone from new."""
    new_leaves = leaves(new, builtin, include_status)
    old_leaves = leaves(old, builtin, include_status) if old else set()
    changed = {p for p in new_leaves if old is None or value_at(old, p) != value_at(new, p)}
    return changed, old_leaves - new_leaves, new_leaves


def record_update(old, new, manager, api_version, builtin=True, subresource=""):
    """Gives manager ownership of the fields an update (or a create, with old
    None) set or changed, taking them away from other managers."""
    include_status = subresource == "status"
    changed, gone, _ = _changed(old, new, builtin, include_status)
    entries = []
    mine = None
    for e in _entries(new):
        owned = paths_from_fields_v1(e.get("fieldsV1")) - changed - gone
        e = dict(e, fieldsV1=fields_v1(owned))
        if _entry_id(e) == (manager, "Update", subresource):
            mine = e
        else:
            entries.append(e)
    if not changed and mine is None:
        _set_entries(new, entries)
        return
    owned = (paths_from_fields_v1(mine["fieldsV1"]) if mine else set()) | changed
    entry = {"manager": manager, "operation": "Update", "apiVersion": api_version,
             "time": now_rfc3339(), "fieldsType": "FieldsV1", "fieldsV1": fields_v1(owned)}
    if subresource:
        entry["subresource"] = subresource
    entries.append(entry)
    _set_entries(new, entries)


def _describe_path(path):
    out = ""
    for elem in path:
        kind, _, rest = elem.partition(":")
        if kind == "f":
            out += "." + rest
        elif kind == "k":
            out += "[" + ",".join("%s=%s" % (k, json.dumps(v))
                                  for k, v in json.loads(rest).items()) + "]"
        else:
            out += "[=" + rest + "]"
    return out


def apply(existing, applied, manager, force, api_version, rt, subresource=""):
    """Server-side apply of applied over existing (None to create); returns
    the new object or raises the 409 conflict a real server answers with."""
    builtin = rt.crd is None
    include_status = subresource == "status"
    new_set = leaves(applied, builtin, include_status)
    me = (manager, "Apply", subresource)
    entry = {"manager": manager, "operation": "Apply", "apiVersion": api_version,
             "time": now_rfc3339(), "fieldsType": "FieldsV1", "fieldsV1": fields_v1(new_set)}
    if subresource:
        entry["subresource"] = subresource
    if existing is None:
        obj = copy.deepcopy(applied)
        obj.setdefault("metadata", {})["managedFields"] = [entry]
        return obj

    others = [e for e in _entries(existing) if _entry_id(e) != me]
    old_mine = next((paths_from_fields_v1(e.get("fieldsV1"))
                     for e in _entries(existing) if _entry_id(e) == me), set())
    conflicts = []
    for e in others:
        owned = paths_from_fields_v1(e.get("fieldsV1"))
        for p in sorted(owned & new_set):
            if value_at(existing, p) != value_at(applied, p):
                conflicts.append((e, p))
    if conflicts and not force:
        lines = ['conflict with "%s"%s: %s' % (
            e.get("manager"), "" if e.get("operation") == "Apply" else " using " + e.get("apiVersion", ""),
            _describe_path(p)) for e, p in conflicts]
        if len(lines) == 1:
            msg = "Apply failed with 1 conflict: " + lines[0]
        else:
            msg = "Apply failed with %d conflicts: %s" % (len(lines), "\n".join(lines))
        raise errors.APIError(409, msg, "Conflict", {
            "name": existing["metadata"].get("name"), "group": rt.group, "kind": rt.plural,
            "causes": [{"reason": "FieldManagerConflict", "message": l, "field": _describe_path(p)}
                       for l, (_, p) in zip(lines, conflicts)]})

    obj = copy.deepcopy(existing)
    still_owned = set()
    for e in others:
        still_owned |= paths_from_fields_v1(e.get("fieldsV1"))
    kept = still_owned | new_set
    # List items nobody applies or owns any more go as a whole, before their
    # key fields are removed (the key is how an item is found).
    items = {p[:i + 1] for p in old_mine for i, elem in enumerate(p) if elem.startswith("k:")}
    for prefix in sorted(items, key=len):
        if not any(q[:len(prefix)] == prefix for q in kept):
            remove_at(obj, prefix)
    for p in sorted(old_mine - new_set, key=len, reverse=True):
        if p not in still_owned and not any(q[:len(p)] == p for q in kept):
            remove_at(obj, p)
    merged = strategic_merge(obj, _as_patch(applied), builtin=builtin)
    merged["metadata"] = dict(merged.get("metadata") or {})

    new_entries = []
    for e in others:
        owned = paths_from_fields_v1(e.get("fieldsV1"))
        if force:
            owned = {p for p in owned if p not in new_set or value_at(existing, p) == value_at(applied, p)}
        new_entries.append(dict(e, fieldsV1=fields_v1(owned)))
    new_entries.append(entry)
    merged["metadata"]["managedFields"] = [e for e in new_entries if e.get("fieldsV1")]
    return merged


def _as_patch(applied):
    """An applied configuration as a merge patch: no nulls (apply never deletes
    by null) and none of the fields the server owns."""
    out = copy.deepcopy(applied)
    md = out.get("metadata") or {}
    for k in ("managedFields", "resourceVersion", "uid", "creationTimestamp", "generation"):
        md.pop(k, None)
    return _drop_nulls(out)


def _drop_nulls(v):
    if isinstance(v, dict):
        return {k: _drop_nulls(x) for k, x in v.items() if x is not None}
    if isinstance(v, list):
        return [_drop_nulls(x) for x in v]
    return v
