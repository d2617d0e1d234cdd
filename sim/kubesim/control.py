"""The /_sim/ control interface tests use to steer the simulated cluster."""


from . import errors


class Control:
    def __init__(self, sim):
        self.sim = sim

    def handle(self, h):
        sim = self.sim
        parts = h.url_path.strip("/").split("/")[1:]
        m = h.command
        body = h.json_body() if h.body else {}
        if not isinstance(body, dict):
            raise errors.bad_request("the control interface takes a JSON object")
        route = parts[0] if parts else ""
        if route == "faults":
            if m == "GET":
                return h.send_json(200, {"faults": sim.faults.list()})
            if m == "POST":
                if not body.get("status") and not body.get("delay"):
                    raise errors.bad_request("a fault needs a status, a delay or both")
                return h.send_json(201, sim.faults.add(body))
            if m == "DELETE":
                sim.faults.remove(int(parts[1]) if len(parts) > 1 else None)
                return h.send_json(200, {"faults": sim.faults.list()})
        if route == "requests":
            if m == "GET":
                return h.send_json(200, sim.requests.snapshot())
            if m == "DELETE":
                sim.requests.clear()
                return h.send_json(200, {"requests": [], "counts": {}, "total": 0})
        if route == "unready":
            c = sim.controller
            if m == "POST":
                reason = body.get("reason", "ImagePullBackOff")
                if reason not in ("ImagePullBackOff", "CrashLoopBackOff"):
                    raise errors.bad_request('"reason" must be ImagePullBackOff or CrashLoopBackOff')
                with c.lock:
                    c.unready[(self._req(body, "namespace"), self._req(body, "name"))] = reason
            elif m == "DELETE":
                with c.lock:
                    if body.get("name"):
                        c.unready.pop((body.get("namespace"), body["name"]), None)
                    else:
                        c.unready.clear()
            c.poke()
            with c.lock:
                return h.send_json(200, {"unready": [{"namespace": n, "name": d, "reason": r}
                                                     for (n, d), r in sorted(c.unready.items())]})
        if route == "stuck-namespaces":
            c = sim.controller
            if m == "POST":
                c.stuck_namespaces.add(self._req(body, "name"))
            elif m == "DELETE":
                if len(parts) > 1:
                    c.stuck_namespaces.discard(parts[1])
                else:
                    c.stuck_namespaces.clear()
            c.poke()
            return h.send_json(200, {"stuckNamespaces": sorted(c.stuck_namespaces)})
        if route == "logs" and m == "POST":
            return self._logs(h, body)
        if route == "pods" and m == "POST":
            return self._pods(h, body)
        if route == "appliance":
            if m == "POST":
                sim.appliance.configure(body)
            return h.send_json(200, sim.appliance.state())
        if route == "state" and m == "GET":
            return h.send_json(200, {"port": sim.port, "objects": sim.store.count(),
                                     "resourceVersion": str(sim.store.rv),
                                     "readyDelay": sim.controller.ready_delay})
        raise errors.APIError(404, "unknown control request %s %s" % (m, h.url_path), "NotFound")

    @staticmethod
    def _req(body, key):
        v = body.get(key)
        if not v:
            raise errors.bad_request('"%s" is required' % key)
        return v

    def _logs(self, h, body):
        sim = self.sim
        ns, pod = self._req(body, "namespace"), self._req(body, "pod")
        pods_rt = sim.registry.get("", "v1", "pods")
        obj = sim.store.get(pods_rt, ns, pod)
        containers = [c.get("name") for c in obj.get("spec", {}).get("containers") or []]
        container = body.get("container") or containers[0]
        lines = body.get("lines") or []
        if not isinstance(lines, list) or not all(isinstance(l, str) for l in lines):
            raise errors.bad_request('"lines" must be a list of strings')
        previous = bool(body.get("previous"))
        if body.get("append"):
            sim.logs.append(ns, pod, container, lines, previous)
        else:
            sim.logs.replace(ns, pod, container, lines, previous)
        if previous:
            # A previous log means the container restarted once.
            with sim.store.lock:
                o = sim.store.get(pods_rt, ns, pod)
                for c in o.get("status", {}).get("containerStatuses") or []:
                    if c.get("name") == container and not c.get("restartCount"):
                        c["restartCount"] = 1
                        c["lastState"] = {"terminated": {"exitCode": 1, "reason": "Error"}}
                sim.store.replace(pods_rt, o)
        return h.send_json(200, {"namespace": ns, "pod": pod, "container": container, "lines": len(lines)})

    def _pods(self, h, body):
        """Creates count running pods at once (for load tests), bypassing the
        controller's start-up delay."""
        sim = self.sim
        ns = self._req(body, "namespace")
        count = int(body.get("count", 1))
        if not 0 < count <= 10000:
            raise errors.bad_request('"count" must be between 1 and 10000')
        prefix = body.get("prefix") or "load-"
        labels = body.get("labels") or {"app": "load"}
        pods_rt = sim.registry.get("", "v1", "pods")
        names = []
        with sim.store.lock:
            for i in range(count):
                pod = {"apiVersion": "v1", "kind": "Pod",
                       "metadata": {"generateName": prefix, "namespace": ns, "labels": dict(labels)},
                       "spec": {"containers": [{"name": "main", "image": body.get("image", "busybox:1.36")}],
                                "nodeName": "tarnwick-node"}}
                created = sim.api.create(pods_rt, ns, pod, {}, trusted=True)
                sim.controller._start(created)
                names.append(created["metadata"]["name"])
        return h.send_json(201, {"namespace": ns, "pods": names})
