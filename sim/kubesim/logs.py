"""Container logs: what the controller and tests write, and the log
subresource that reads or follows them."""

import datetime
import threading
import time

from . import errors
from .store import parse_rfc3339


def _stamp(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.%f") + "000Z"


def _only_container(pod_name, containers):
    """The container a log request without a name reads: the pod's only
    one. As on a real API server, the default-container annotation is for
    clients to honour; the server refuses the request for a pod with
    several containers."""
    if len(containers) == 1:
        return containers[0]
    raise errors.bad_request("a container name must be specified for pod %s, choose one of: [%s]"
                             % (pod_name, " ".join(containers)))


class PodLogs:
    def __init__(self, sim):
        self.sim = sim
        self.cond = threading.Condition()
        self.current = {}   # (ns, pod, container) -> [(time, line)]
        self.previous = {}

    def append(self, ns, pod, container, lines, previous=False):
        now = time.time()
        with self.cond:
            table = self.previous if previous else self.current
            table.setdefault((ns, pod, container), []).extend((now, l) for l in lines)
            self.cond.notify_all()

    def replace(self, ns, pod, container, lines, previous=False):
        with self.cond:
            table = self.previous if previous else self.current
            table[(ns, pod, container)] = []
        self.append(ns, pod, container, lines, previous)

    def forget(self, ns, pod):
        with self.cond:
            for table in (self.current, self.previous):
                for k in [k for k in table if k[0] == ns and k[1] == pod]:
                    del table[k]
            self.cond.notify_all()

    def wake(self):
        with self.cond:
            self.cond.notify_all()

    def _container(self, pod, name):
        q_container = name
        containers = [c.get("name") for c in pod.get("spec", {}).get("containers") or []]
        pname = pod["metadata"]["name"]
        if not q_container:
            q_container = _only_container(pname, containers)
        inits = [c.get("name") for c in pod.get("spec", {}).get("initContainers") or []]
        if q_container not in containers + inits:
            raise errors.bad_request("container %s is not valid for pod %s" % (q_container, pname))
        return q_container

    def serve(self, h, ns, name):
        sim = self.sim
        pods = sim.registry.get("", "v1", "pods")
        pod = sim.store.get(pods, ns, name)
        q = h.query
        container = self._container(pod, q.get("container"))
        status = next((c for c in pod.get("status", {}).get("containerStatuses") or []
                       if c.get("name") == container), None)
        previous = q.get("previous") in ("true", "1")
        if previous:
            if not status or not status.get("restartCount"):
                raise errors.bad_request('previous terminated container "%s" in pod "%s" not found'
                                         % (container, name))
        elif status is None or ("waiting" in (status.get("state") or {}) and not status.get("restartCount")):
            reason = ((status or {}).get("state", {}).get("waiting") or {}).get("reason", "ContainerCreating")
            raise errors.bad_request('container "%s" in pod "%s" is waiting to start: %s'
                                     % (container, name, reason))
        key = (ns, name, container)
        table = self.previous if previous else self.current
        since = None
        if q.get("sinceSeconds"):
            since = time.time() - int(q["sinceSeconds"])
        elif q.get("sinceTime"):
            since = parse_rfc3339(q["sinceTime"]).timestamp()
        tail = int(q["tailLines"]) if q.get("tailLines") not in (None, "") else None
        limit = int(q["limitBytes"]) if q.get("limitBytes") else None
        stamps = q.get("timestamps") in ("true", "1")

        def render(entries):
            return b"".join(((_stamp(t) + " ") if stamps else "").encode() + l.encode() + b"\n"
                            for t, l in entries)

        with self.cond:
            entries = [e for e in table.get(key, []) if since is None or e[0] >= since]
        if tail is not None:
            entries = entries[-tail:] if tail > 0 else []
        body = render(entries)
        if limit is not None:
            body = body[:limit]
        follow = q.get("follow") in ("true", "1") and not previous
        if not follow:
            return h.send_bytes(200, body, "text/plain")
        h.start_stream("text/plain")
        h.close_connection = True
        h.write_chunk(body)
        sent = len(body)
        seen = len(table.get(key, []))
        while not sim.stopping.is_set() and (limit is None or sent < limit):
            with self.cond:
                if len(table.get(key, [])) <= seen:
                    self.cond.wait(0.5)
                new = table.get(key, [])[seen:]
                seen += len(new)
            if new:
                chunk = render(new)
                if limit is not None:
                    chunk = chunk[:limit - sent]
                h.write_chunk(chunk)
                sent += len(chunk)
                continue
            if not self._running(ns, name, container) or h.client_gone():
                break
        h.end_stream()

    def _running(self, ns, name, container):
        sim = self.sim
        with sim.store.lock:
            pod = sim.store.peek(sim.registry.get("", "v1", "pods"), ns, name)
            if pod is None:
                return False
            st = next((c for c in pod.get("status", {}).get("containerStatuses") or []
                       if c.get("name") == container), {})
            return "terminated" not in (st.get("state") or {})
