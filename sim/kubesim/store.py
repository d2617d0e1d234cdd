"""Object storage with one resourceVersion counter and a history for watches."""

import collections
import datetime
import pickle
import random
import threading
import uuid

from . import errors

_HISTORY = 50000
_NAME_CHARS = "bcdfghjklmnpqrstvwxz2456789"


def clone(obj):
    """A deep copy of a JSON-shaped value (pickle is the fastest way)."""
    return pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL))


def now_rfc3339(delta_seconds=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_rfc3339(text):
    text = text.replace("Z", "+00:00")
    if "." in text:
        head, frac = text.split(".", 1)
        tz = ""
        for sep in ("+", "-"):
            if sep in frac:
                frac, tz = frac.split(sep, 1)
                tz = sep + tz
                break
        text = head + "." + frac[:6].ljust(6, "0") + tz
    return datetime.datetime.fromisoformat(text)


def random_suffix(n=5):
    return "".join(random.choice(_NAME_CHARS) for _ in range(n))


class Event:
    __slots__ = ("rv", "key", "type", "obj")

    def __init__(self, rv, key, type_, obj):
        self.rv = rv
        self.key = key
        self.type = type_
        self.obj = obj


class Store:
    def __init__(self):
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.rv = 100
        self._objects = collections.defaultdict(dict)   # (group, plural) -> {(ns, name): obj}
        self._history = collections.deque(maxlen=_HISTORY)
        self.closed = False
        self.deletions = 0

    # -- reading

    def get(self, rt, ns, name):
        with self.lock:
            obj = self._objects[rt.key].get((ns or "", name))
            if obj is None:
                raise errors.not_found(rt, name)
            return clone(obj)

    def peek(self, rt, ns, name):
        """The stored object itself (no copy) or None; callers hold the lock."""
        return self._objects[rt.key].get((ns or "", name))

    def exists(self, rt, ns, name):
        with self.lock:
            return (ns or "", name) in self._objects[rt.key]

    def list(self, rt, ns=None):
        """Copies of the objects of a type (of one namespace when ns is given),
        ordered by namespace and name, and the current resourceVersion."""
        with self.lock:
            items = [clone(o) for (ons, _), o in sorted(self._objects[rt.key].items())
                     if ns is None or ons == ns]
            return items, self.rv

    def sorted_items(self, key, ns=None):
        """[((namespace, name), stored object)] ordered by namespace and name,
        without copying; callers hold the lock and must not change them."""
        return [(k, o) for k, o in sorted(self._objects[key].items()) if ns is None or k[0] == ns]

    def raw_items(self, key):
        """Stored objects of a type without copying; callers hold the lock."""
        return list(self._objects[key].values())

    def count(self):
        with self.lock:
            return sum(len(v) for v in self._objects.values())

    # -- writing

    def _bump(self):
        self.rv += 1
        return str(self.rv)

    def _record(self, rt, type_, obj):
        self._history.append(Event(self.rv, rt.key, type_, clone(obj)))
        self.changed.notify_all()

    def create(self, rt, obj, keep_uid=False):
        """Stores a new object; fills uid, resourceVersion, creationTimestamp and,
        for types that track it, generation."""
        with self.lock:
            md = obj.setdefault("metadata", {})
            ns = md.get("namespace", "") if rt.namespaced else ""
            if not rt.namespaced:
                md.pop("namespace", None)
            name = md.get("name")
            if not name and md.get("generateName"):
                for _ in range(20):
                    candidate = md["generateName"] + random_suffix()
                    if (ns, candidate) not in self._objects[rt.key]:
                        name = candidate
                        break
                else:
                    raise errors.already_exists(rt, md["generateName"])
                md["name"] = name
            if (ns, name) in self._objects[rt.key]:
                raise errors.already_exists(rt, name)
            if not (keep_uid and md.get("uid")):
                md["uid"] = str(uuid.uuid4())
            md["creationTimestamp"] = now_rfc3339()
            md.pop("deletionTimestamp", None)
            if rt.generation:
                md["generation"] = 1
            else:
                md.pop("generation", None)
            md["resourceVersion"] = self._bump()
            obj["apiVersion"] = rt.api_version
            obj["kind"] = rt.kind
            self._objects[rt.key][(ns, name)] = clone(obj)
            self._record(rt, "ADDED", obj)
            return obj

    def replace(self, rt, obj):
        """Stores obj over the object of the same namespace and name and gives
        it a new resourceVersion; returns the stored copy."""
        with self.lock:
            md = obj["metadata"]
            key = (md.get("namespace", "") if rt.namespaced else "", md["name"])
            if key not in self._objects[rt.key]:
                raise errors.not_found(rt, md["name"])
            md["resourceVersion"] = self._bump()
            obj["apiVersion"] = rt.api_version
            obj["kind"] = rt.kind
            self._objects[rt.key][key] = clone(obj)
            self._record(rt, "MODIFIED", obj)
            return obj

    def delete(self, rt, ns, name):
        with self.lock:
            key = ((ns or "") if rt.namespaced else "", name)
            obj = self._objects[rt.key].pop(key, None)
            if obj is None:
                raise errors.not_found(rt, name)
            obj["metadata"]["resourceVersion"] = self._bump()
            self.deletions += 1
            self._record(rt, "DELETED", obj)
            return clone(obj)

    def namespaced_keys_in(self, ns):
        """[(type key, name)] of every object stored in namespace ns."""
        with self.lock:
            return [(k, name) for k, objs in self._objects.items()
                    for (ons, name) in objs if ons == ns]

    # -- watching

    def oldest_rv(self):
        with self.lock:
            return self._history[0].rv if self._history else self.rv

    def events_after(self, rv, key):
        """History events of a type newer than rv, oldest first; None when rv
        is older than the history kept (the watch must then be refused as
        expired)."""
        with self.lock:
            if len(self._history) == self._history.maxlen and self._history[0].rv > rv + 1:
                return None
            out = []
            for e in reversed(self._history):
                if e.rv <= rv:
                    break
                if e.key == key:
                    out.append(e)
            out.reverse()
            return out

    def wait(self, rv, timeout):
        """Waits until something newer than rv is stored or timeout passes."""
        with self.lock:
            if self.rv <= rv and not self.closed:
                self.changed.wait(timeout)
            return self.rv

    def close(self):
        with self.lock:
            self.closed = True
            self.changed.notify_all()
