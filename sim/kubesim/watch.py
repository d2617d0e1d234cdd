"""Watch streams: newline-delimited watch events over a chunked response."""

import json
import time

from . import errors, selectors, tables
from .store import clone

BOOKMARK_INTERVAL = 5.0


class Watcher:
    def __init__(self, sim):
        self.sim = sim

    def serve(self, h, rt, ns):
        store = self.sim.store
        q = h.query
        lsel = selectors.parse_labels(q.get("labelSelector", ""))
        fsel = selectors.parse_fields(q.get("fieldSelector", ""))
        bookmarks = q.get("allowWatchBookmarks") in ("true", "1")
        initial = q.get("sendInitialEvents") in ("true", "1")
        timeout = float(q.get("timeoutSeconds") or 1800)
        table = h.wants_table()
        try:
            start_rv = int(q.get("resourceVersion") or 0)
        except ValueError:
            raise errors.bad_request('resourceVersion: Invalid value: "%s": must be a number'
                                     % q.get("resourceVersion"))

        def matches(o):
            md = o.get("metadata", {})
            if ns is not None and md.get("namespace", "") != ns:
                return False
            return selectors.match_labels(lsel, md.get("labels")) and selectors.match_fields(fsel, o)

        def encode(type_, obj):
            if table and type_ != "BOOKMARK" and type_ != "ERROR":
                obj = tables.table(rt, [obj], obj["metadata"].get("resourceVersion", ""),
                                   q.get("includeObject", "Metadata"))
            return json.dumps({"type": type_, "object": obj}, separators=(",", ":")).encode() + b"\n"

        with store.lock:
            if start_rv == 0 or initial:
                items, last = store.list(rt, ns)
                first = [encode("ADDED", o) for o in items if matches(o)]
            else:
                evs = store.events_after(start_rv, rt.key)
                if evs is None:
                    first, last = None, start_rv
                else:
                    first = [encode(e.type, clone(e.obj)) for e in evs if matches(e.obj)]
                    last = store.rv
        h.start_stream("application/json")
        h.close_connection = False
        if first is None:
            err = errors.APIError(410, "too old resource version: %d (%d)" % (start_rv, store.oldest_rv()),
                                  "Expired")
            h.write_chunk(encode("ERROR", err.status()))
            return h.end_stream()
        for chunk in first:
            h.write_chunk(chunk)
        if initial and bookmarks:
            h.write_chunk(encode("BOOKMARK", {
                "kind": rt.kind, "apiVersion": rt.api_version,
                "metadata": {"resourceVersion": str(last),
                             "annotations": {"k8s.io/initial-events-end": "true"}}}))
        deadline = time.time() + timeout
        next_bookmark = time.time() + BOOKMARK_INTERVAL
        while time.time() < deadline and not self.sim.stopping.is_set():
            store.wait(last, 0.5)
            if h.client_gone():
                return
            with store.lock:
                evs = store.events_after(last, rt.key) or []
                last = store.rv
            for e in evs:
                if matches(e.obj):
                    h.write_chunk(encode(e.type, clone(e.obj)))
            if bookmarks and time.time() >= next_bookmark:
                h.write_chunk(encode("BOOKMARK", {"kind": rt.kind, "apiVersion": rt.api_version,
                                                  "metadata": {"resourceVersion": str(last)}}))
                next_bookmark = time.time() + BOOKMARK_INTERVAL
        h.end_stream()
