"""The controllers of the simulated cluster: scheduling and running pods,
deployments through replica sets, jobs, namespaces, garbage collection.

Every change goes through the store, so watches and lists see exactly what
they would see on a real cluster, only faster: a pod becomes ready
ready_delay seconds after it was scheduled."""

import hashlib
import json
import threading
import time

from . import errors
from .store import clone, now_rfc3339

NODE = "tarnwick-node"
TICK = 0.05


def _template_hash(template):
    t = json.dumps(template, sort_keys=True).encode()
    h = int(hashlib.sha256(t).hexdigest()[:16], 16)
    out = ""
    for _ in range(10):
        h, r = divmod(h, 27)
        out += "bcdfghjklmnpqrstvwxz2456789"[r]
    return out


def _owner(o):
    for r in o.get("metadata", {}).get("ownerReferences") or []:
        if r.get("controller"):
            return r
    return None


def _owner_ref(o, kind, api_version):
    return {"apiVersion": api_version, "kind": kind, "name": o["metadata"]["name"],
            "uid": o["metadata"]["uid"], "controller": True, "blockOwnerDeletion": True}


def _pod_ready(p):
    conds = {c.get("type"): c.get("status") for c in p.get("status", {}).get("conditions") or []}
    return p.get("status", {}).get("phase") == "Running" and conds.get("Ready") == "True"


class Controller:
    def __init__(self, sim, ready_delay):
        self.sim = sim
        self.store = sim.store
        self.ready_delay = ready_delay
        self.lock = threading.Lock()
        self.unready = {}           # (namespace, workload name) -> why its pods never become ready
        self.stuck_namespaces = set()
        self.initialized = set()    # uids of namespaces given their default objects
        self.terminating_since = {}  # namespace uid -> when the controller first saw it terminating
        self.forced = False
        self.seen_at = {}  # ("scheduled" | "delete", pod uid) -> when the controller saw it happen
        self._due = None
        self._index = {}
        self._gc_deletions = -1
        self.thread = threading.Thread(target=self._run, name="controller", daemon=True)
        self._ip = 1
        self._rt = lambda g, p: sim.registry.by_group_resource(g, p)

    def start(self):
        self.thread.start()

    def poke(self):
        """Asks for a pass even though nothing was stored (a fault changed)."""
        with self.store.lock:
            self.forced = True
            self.store.changed.notify_all()

    def _run(self):
        seen, next_due = -1, None
        while not self.sim.stopping.is_set():
            timeout = 1.0 if next_due is None else min(1.0, max(0.0, next_due - time.time()))
            self.store.wait(seen, timeout)
            due = next_due is not None and time.time() >= next_due
            if self.store.rv == seen and not due and not self.forced:
                continue
            seen = self.store.rv
            self.forced = False
            try:
                with self.store.lock:
                    next_due = self.reconcile()
            except Exception:  # keep the cluster running; a bug shows in the test that meets it
                import traceback
                traceback.print_exc()
                next_due = time.time() + TICK
            # Leave the lock to API requests between passes.
            time.sleep(0.01)

    # -- helpers

    def event(self, obj, reason, message, type_="Normal", component="kubelet"):
        ev_rt = self._rt("", "events")
        md = obj["metadata"]
        ns = md.get("namespace") or "default"
        if self.store.peek(self._rt("", "namespaces"), "", ns) is None:
            return
        t = now_rfc3339()
        ev = {"metadata": {"name": "%s.%x" % (md["name"], int(time.time() * 1e9) + self._bump_ip()),
                           "namespace": ns},
              "involvedObject": {"kind": obj.get("kind"), "namespace": md.get("namespace"),
                                 "name": md["name"], "uid": md.get("uid"),
                                 "apiVersion": obj.get("apiVersion"),
                                 "resourceVersion": md.get("resourceVersion")},
              "reason": reason, "message": message, "source": {"component": component, "host": NODE},
              "firstTimestamp": t, "lastTimestamp": t, "count": 1, "type": type_,
              "eventTime": None, "reportingComponent": component, "reportingInstance": NODE}
        if component == "default-scheduler":
            ev = scheduler_event_times(ev)
        try:
            self.sim.api.create(ev_rt, ns, dict(ev, apiVersion="v1", kind="Event"), {}, trusted=True)
        except errors.APIError:
            pass

    def _bump_ip(self):
        self._ip += 1
        return self._ip

    def _save(self, rt, obj):
        try:
            return self.store.replace(rt, obj)
        except errors.APIError:
            return None

    # -- the loop body

    def reconcile(self):
        """One pass over everything; returns when the next time-driven change
        (a pod starting, a namespace finishing) is due, or None."""
        self._due = None
        self._index = {}
        for key in (("apps", "replicasets"), ("", "pods")):
            idx = {}
            for o in self.store.raw_items(key):
                ref = _owner(o)
                if ref:
                    idx.setdefault(ref.get("uid"), []).append((o["metadata"].get("namespace", ""), o["metadata"]["name"]))
            self._index[key] = idx
        self._namespaces()
        self._deployments()
        self._replicasets()
        self._jobs()
        self._pods()
        if self.store.deletions != self._gc_deletions:
            self._gc_deletions = self.store.deletions
            self._collect_garbage()
        return self._due

    def _due_at(self, t):
        if self._due is None or t < self._due:
            self._due = t

    def _namespaces(self):
        ns_rt = self._rt("", "namespaces")
        sa_rt = self._rt("", "serviceaccounts")
        cm_rt = self._rt("", "configmaps")
        for ns in list(self.store.raw_items(ns_rt.key)):
            name = ns["metadata"]["name"]
            if ns["metadata"].get("deletionTimestamp"):
                self._terminate_namespace(ns)
                continue
            if ns["metadata"]["uid"] in self.initialized:
                continue
            if self.store.peek(sa_rt, name, "default") is None:
                self.sim.api.create(sa_rt, name, {"apiVersion": "v1", "kind": "ServiceAccount",
                                                  "metadata": {"name": "default"}}, {}, trusted=True)
            if self.store.peek(cm_rt, name, "kube-root-ca.crt") is None:
                self.sim.api.create(cm_rt, name, {
                    "apiVersion": "v1", "kind": "ConfigMap",
                    "metadata": {"name": "kube-root-ca.crt",
                                 "annotations": {"kubernetes.io/description": "Contains a CA bundle "
                                                 "that can be used to verify the kube-apiserver when "
                                                 "using internal endpoints such as the internal "
                                                 "service IP or kubernetes.default.svc. No other usage "
                                                 "is guaranteed across distributions of Kubernetes "
                                                 "clusters."}},
                    "data": {"ca.crt": self.sim.ca_pem}}, {}, trusted=True)
            self.initialized.add(ns["metadata"]["uid"])

    def _terminate_namespace(self, ns):
        name = ns["metadata"]["name"]
        if name in self.stuck_namespaces:
            return
        # Long enough for a client deleting a file's objects one by one to
        # find the namespace's other objects still there, as on a real node.
        since = self.terminating_since.setdefault(ns["metadata"]["uid"], time.time())
        if time.time() - since < max(self.ready_delay, 1.0):
            self._due_at(since + max(self.ready_delay, 1.0))
            return
        held = False
        for key, obj_name in self.store.namespaced_keys_in(name):
            rt = self.sim.registry.by_group_resource(*key)
            if rt is None:
                continue
            # As the namespace controller does: an object with finalizers is
            # only marked for deletion, and the namespace stays Terminating
            # until its finalizers are removed (then the update deletes it).
            obj = self.store.peek(rt, name, obj_name)
            if obj is not None and obj["metadata"].get("finalizers"):
                held = True
                if not obj["metadata"].get("deletionTimestamp"):
                    marked = clone(obj)
                    marked["metadata"]["deletionTimestamp"] = now_rfc3339()
                    self.store.replace(rt, marked)
                continue
            try:
                gone = self.store.delete(rt, name, obj_name)
            except errors.APIError:
                continue
            if key == ("", "pods"):
                self.sim.logs.forget(name, obj_name)
                self.sim.execs.kill_pod(name, gone["metadata"].get("uid"))
                self.sim.scanner.pod_gone(gone["metadata"].get("uid"))
        if held:
            self._due_at(time.time() + 0.2)
            return
        try:
            self.store.delete(self._rt("", "namespaces"), "", name)
        except errors.APIError:
            pass

    def _owned(self, key, ns, uid):
        rt = self.sim.registry.by_group_resource(*key)
        out = []
        for ons, name in self._index.get(key, {}).get(uid, []):
            o = self.store.peek(rt, ons, name)
            if o is not None and ons == ns and (_owner(o) or {}).get("uid") == uid:
                out.append(o)
        return out

    def _deployments(self):
        d_rt = self._rt("apps", "deployments")
        rs_rt = self._rt("apps", "replicasets")
        for d in list(self.store.raw_items(d_rt.key)):
            md = d["metadata"]
            if md.get("deletionTimestamp"):
                continue
            ns, spec = md["namespace"], d.get("spec", {})
            desired = int(spec.get("replicas", 1))
            template = spec.get("template", {})
            h = _template_hash(template)
            owned = self._owned(rs_rt.key, ns, md["uid"])
            current = next((r for r in owned if r["metadata"].get("labels", {}).get("pod-template-hash") == h),
                           None)
            revision = max([int(r["metadata"].get("annotations", {}).get("deployment.kubernetes.io/revision", 0))
                            for r in owned] + [0])
            if current is None:
                labels = dict(template.get("metadata", {}).get("labels") or {})
                labels["pod-template-hash"] = h
                tmpl = clone(template)
                tmpl.setdefault("metadata", {})["labels"] = labels
                sel = clone(spec.get("selector") or {})
                sel.setdefault("matchLabels", {})["pod-template-hash"] = h
                rs = {"apiVersion": "apps/v1", "kind": "ReplicaSet",
                      "metadata": {"name": "%s-%s" % (md["name"], h), "namespace": ns, "labels": labels,
                                   "annotations": {"deployment.kubernetes.io/desired-replicas": str(desired),
                                                   "deployment.kubernetes.io/max-replicas": str(desired + 1),
                                                   "deployment.kubernetes.io/revision": str(revision + 1)},
                                   "ownerReferences": [_owner_ref(d, "Deployment", "apps/v1")]},
                      "spec": {"replicas": desired, "selector": sel, "template": tmpl}}
                try:
                    current = self.sim.api.create(rs_rt, ns, rs, {}, trusted=True)
                except errors.APIError:
                    continue
                self.event(d, "ScalingReplicaSet", "Scaled up replica set %s to %d from 0"
                           % (current["metadata"]["name"], desired), component="deployment-controller")
                owned.append(current)
            if current["spec"].get("replicas") != desired:
                r = clone(current)
                r["spec"]["replicas"] = desired
                current = self._save(rs_rt, r) or current
            ready_new = current.get("status", {}).get("readyReplicas", 0)
            for old in owned:
                if old is current:
                    continue
                want = max(0, min(old["spec"].get("replicas", 0), desired - ready_new))
                if old["spec"].get("replicas", 0) != want:
                    r = clone(old)
                    r["spec"]["replicas"] = want
                    self._save(rs_rt, r)
                    if want == 0:
                        self.event(d, "ScalingReplicaSet", "Scaled down replica set %s to 0 from %d"
                                   % (old["metadata"]["name"], old["spec"].get("replicas", 0)),
                                   component="deployment-controller")
            self._deployment_status(d, owned, current, desired)

    def _deployment_status(self, d, owned, current, desired):
        pods_rt = self._rt("", "pods")
        ns = d["metadata"]["namespace"]
        total = ready = updated = updated_ready = 0
        for rs in owned:
            pods = [p for p in self._owned(pods_rt.key, ns, rs["metadata"]["uid"])
                    if not p["metadata"].get("deletionTimestamp")]
            total += len(pods)
            r = sum(1 for p in pods if _pod_ready(p))
            ready += r
            if rs is current:
                updated, updated_ready = len(pods), r
        now = now_rfc3339()
        old_status = d.get("status", {})
        old_conds = {c["type"]: c for c in old_status.get("conditions") or []}

        def cond(type_, status, reason, message):
            prev = old_conds.get(type_)
            if prev and prev.get("status") == status and prev.get("reason") == reason:
                return prev
            return {"type": type_, "status": status, "lastUpdateTime": now, "lastTransitionTime": now,
                    "reason": reason, "message": message}

        rs_name = current["metadata"]["name"]
        available_ok = ready >= desired
        complete = updated == desired and total == desired and updated_ready == desired
        status = {"observedGeneration": d["metadata"].get("generation", 1)}
        if total:
            status["replicas"] = total
        if updated:
            status["updatedReplicas"] = updated
        if ready:
            status["readyReplicas"] = ready
            status["availableReplicas"] = ready
        if total - ready > 0:
            status["unavailableReplicas"] = total - ready
        status["conditions"] = [
            cond("Available", "True" if available_ok else "False",
                 "MinimumReplicasAvailable" if available_ok else "MinimumReplicasUnavailable",
                 "Deployment has minimum availability." if available_ok
                 else "Deployment does not have minimum availability."),
            cond("Progressing", "True", "NewReplicaSetAvailable" if complete else "ReplicaSetUpdated",
                 ('ReplicaSet "%s" has successfully progressed.' if complete
                  else 'ReplicaSet "%s" is progressing.') % rs_name),
        ]
        rev = current["metadata"].get("annotations", {}).get("deployment.kubernetes.io/revision")
        if status != old_status or d["metadata"].get("annotations", {}).get(
                "deployment.kubernetes.io/revision") != rev:
            n = clone(d)
            n["status"] = status
            n["metadata"].setdefault("annotations", {})["deployment.kubernetes.io/revision"] = rev
            self._save(self._rt("apps", "deployments"), n)

    def _new_pod(self, owner, kind, api_version, template, generate_name):
        pods_rt = self._rt("", "pods")
        md = template.get("metadata") or {}
        pod = {"apiVersion": "v1", "kind": "Pod",
               "metadata": {"generateName": generate_name, "namespace": owner["metadata"]["namespace"],
                            "labels": dict(md.get("labels") or {}),
                            "ownerReferences": [_owner_ref(owner, kind, api_version)]},
               "spec": clone(template.get("spec") or {})}
        if md.get("annotations"):
            pod["metadata"]["annotations"] = dict(md["annotations"])
        try:
            return self.sim.api.create(pods_rt, owner["metadata"]["namespace"], pod, {})
        except errors.APIError:
            return None

    def _replicasets(self):
        rs_rt = self._rt("apps", "replicasets")
        pods_rt = self._rt("", "pods")
        for rs in list(self.store.raw_items(rs_rt.key)):
            md = rs["metadata"]
            ns = md["namespace"]
            pods = [p for p in self._owned(pods_rt.key, ns, md["uid"]) if not p["metadata"].get("deletionTimestamp")]
            want = int(rs.get("spec", {}).get("replicas", 1))
            for _ in range(want - len(pods)):
                p = self._new_pod(rs, "ReplicaSet", "apps/v1", rs["spec"].get("template", {}),
                                  md["name"] + "-")
                if p is not None:
                    pods.append(p)
                    self.event(rs, "SuccessfulCreate", "Created pod: %s" % p["metadata"]["name"],
                               component="replicaset-controller")
            if len(pods) > want:
                victims = sorted(pods, key=lambda p: (_pod_ready(p), p["metadata"]["creationTimestamp"]))
                for p in victims[:len(pods) - want]:
                    self.sim.api.delete(pods_rt, ns, p["metadata"]["name"], {})
                    self.event(rs, "SuccessfulDelete", "Deleted pod: %s" % p["metadata"]["name"],
                               component="replicaset-controller")
                    pods.remove(p)
            ready = sum(1 for p in pods if _pod_ready(p))
            status = {"replicas": len(pods), "fullyLabeledReplicas": len(pods),
                      "observedGeneration": md.get("generation", 1)}
            if ready:
                status["readyReplicas"] = ready
                status["availableReplicas"] = ready
            if rs.get("status") != status:
                n = clone(rs)
                n["status"] = status
                self._save(rs_rt, n)

    def _jobs(self):
        job_rt = self._rt("batch", "jobs")
        pods_rt = self._rt("", "pods")
        for job in list(self.store.raw_items(job_rt.key)):
            md = job["metadata"]
            if md.get("deletionTimestamp") or job.get("spec", {}).get("suspend"):
                continue
            ns = md["namespace"]
            st = job.get("status", {})
            conds = {c.get("type") for c in st.get("conditions") or []}
            pods = self._owned(pods_rt.key, ns, md["uid"])
            if not pods and "Complete" not in conds and "Failed" not in conds:
                p = self._new_pod(job, "Job", "batch/v1", job["spec"].get("template", {}), md["name"] + "-")
                if p is not None:
                    pods = [p]
                    self.event(job, "SuccessfulCreate", "Created pod: %s" % p["metadata"]["name"],
                               component="job-controller")
            succeeded = sum(1 for p in pods if p.get("status", {}).get("phase") == "Succeeded")
            failed = sum(1 for p in pods if p.get("status", {}).get("phase") == "Failed")
            active = len(pods) - succeeded - failed
            status = clone(st)
            status.setdefault("startTime", now_rfc3339())
            status["active"] = active
            status["ready"] = sum(1 for p in pods if _pod_ready(p))
            status["terminating"] = 0
            status["uncountedTerminatedPods"] = {}
            if succeeded:
                status["succeeded"] = succeeded
            if failed:
                status["failed"] = failed
            if not active:
                status.pop("active")
            if succeeded >= int(job["spec"].get("completions", 1)) and "Complete" not in conds:
                t = now_rfc3339()
                status["completionTime"] = t
                status["conditions"] = (st.get("conditions") or []) + [
                    {"type": "SuccessCriteriaMet", "status": "True", "reason": "CompletionsReached",
                     "message": "Reached expected number of succeeded pods", "lastProbeTime": t,
                     "lastTransitionTime": t},
                    {"type": "Complete", "status": "True", "reason": "CompletionsReached",
                     "message": "Reached expected number of succeeded pods", "lastProbeTime": t,
                     "lastTransitionTime": t}]
                self.event(job, "Completed", "Job completed", component="job-controller")
            if status != st:
                n = clone(job)
                n["status"] = status
                self._save(job_rt, n)

    def _stalled(self, pod):
        """The reason the pod's workload is held unready, or None."""
        md = pod["metadata"]
        ns = md.get("namespace")
        with self.lock:
            names = {n: why for (n_ns, n), why in self.unready.items() if n_ns == ns}
        if not names:
            return None
        owner = _owner(pod)
        if owner and owner.get("kind") == "ReplicaSet":
            rs = self.store.peek(self._rt("apps", "replicasets"), ns, owner["name"])
            dep = _owner(rs) if rs else None
            return names.get((dep or {}).get("name"))
        return names.get((owner or {}).get("name")) or names.get(md["name"])

    def _pods(self):
        pods_rt = self._rt("", "pods")
        now = time.time()
        for pod in list(self.store.raw_items(pods_rt.key)):
            md = pod["metadata"]
            ns, name = md["namespace"], md["name"]
            spec, st = pod.get("spec", {}), pod.get("status", {})
            if md.get("deletionTimestamp"):
                # Grace period, shortened: the containers stop as soon as asked.
                asked = self.seen_at.setdefault(("delete", md["uid"]), now)
                if now - asked < self.ready_delay / 2:
                    self._due_at(asked + self.ready_delay / 2)
                else:
                    try:
                        self.store.delete(pods_rt, ns, name)
                    except errors.APIError:
                        pass
                    self.sim.logs.forget(ns, name)
                    self.sim.execs.kill_pod(ns, md.get("uid"))
                    self.sim.scanner.pod_gone(md.get("uid"))
                    self.seen_at.pop(("delete", md["uid"]), None)
                    self.seen_at.pop(("scheduled", md["uid"]), None)
                continue
            if not spec.get("nodeName"):
                n = clone(pod)
                n["spec"]["nodeName"] = NODE
                n["status"]["conditions"] = [{"type": "PodScheduled", "status": "True",
                                              "lastProbeTime": None, "lastTransitionTime": now_rfc3339()}]
                n["status"]["hostIP"] = "127.0.0.1"
                n["status"]["hostIPs"] = [{"ip": "127.0.0.1"}]
                n["status"]["startTime"] = now_rfc3339()
                n["status"]["containerStatuses"] = [
                    {"name": c.get("name"), "image": c.get("image"), "imageID": "", "ready": False,
                     "restartCount": 0, "started": False,
                     "state": {"waiting": {"reason": "ContainerCreating"}}, "lastState": {}}
                    for c in spec.get("containers") or []]
                saved = self._save(pods_rt, n)
                if saved:
                    self.seen_at[("scheduled", md["uid"])] = now
                    self._due_at(now + self.ready_delay)
                    self.event(saved, "Scheduled", "Successfully assigned %s/%s to %s" % (ns, name, NODE),
                               component="default-scheduler")
                continue
            phase = st.get("phase")
            since = self.seen_at.setdefault(("scheduled", md["uid"]), now)
            age = now - since
            stalled = self._stalled(pod) if phase in ("Pending", "Running") else None
            crashing = any("waiting" in (c.get("state") or {}) for c in st.get("containerStatuses") or [])
            if phase == "Pending":
                if age < self.ready_delay:
                    self._due_at(since + self.ready_delay)
                elif stalled == "CrashLoopBackOff":
                    self._crash(pod)
                elif stalled:
                    self._fail_pull(pod)
                else:
                    self._start(pod)
            elif phase == "Running" and crashing and not stalled:
                self._start(pod)
            elif phase == "Running" and spec.get("restartPolicy") in ("Never", "OnFailure") and \
                    (_owner(pod) or {}).get("kind") == "Job":
                if age < 2 * self.ready_delay:
                    self._due_at(since + 2 * self.ready_delay)
                else:
                    self._finish(pod)

    def _fail_pull(self, pod):
        changed = False
        n = clone(pod)
        for c in n["status"].get("containerStatuses") or []:
            w = c.get("state", {}).get("waiting", {})
            if w.get("reason") != "ImagePullBackOff":
                c["state"] = {"waiting": {"reason": "ImagePullBackOff",
                                          "message": 'Back-off pulling image "%s"' % c.get("image")}}
                changed = True
        if changed:
            saved = self._save(self._rt("", "pods"), n)
            if saved:
                for c in pod.get("spec", {}).get("containers") or []:
                    self.event(saved, "Failed", 'Failed to pull image "%s": rpc error: code = NotFound '
                               'desc = failed to pull and unpack image' % c.get("image"), "Warning")

    def _crash(self, pod):
        """The container starts, fails and is restarted with back-off, over
        and over: running phase, not ready, one restart, a previous log."""
        t = now_rfc3339()
        n = clone(pod)
        ip = "10.42.0.%d" % (self._bump_ip() % 250 + 2)
        n["status"].update({"phase": "Running", "podIP": ip, "podIPs": [{"ip": ip}]})
        n["status"]["conditions"] = [
            {"type": k, "status": "False" if k in ("Ready", "ContainersReady") else "True",
             "lastProbeTime": None, "lastTransitionTime": t,
             **({"reason": "ContainersNotReady"} if k in ("Ready", "ContainersReady") else {})}
            for k in ("PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled")]
        statuses = []
        for c in pod.get("spec", {}).get("containers") or []:
            statuses.append({
                "name": c.get("name"), "image": c.get("image"), "imageID": "", "ready": False,
                "restartCount": 1, "started": False,
                "state": {"waiting": {"reason": "CrashLoopBackOff",
                                      "message": "back-off 10s restarting failed container=%s pod=%s_%s(%s)"
                                                 % (c.get("name"), pod["metadata"]["name"],
                                                    pod["metadata"]["namespace"], pod["metadata"]["uid"])}},
                "lastState": {"terminated": {"exitCode": 1, "reason": "Error", "startedAt": t, "finishedAt": t}}})
        n["status"]["containerStatuses"] = statuses
        saved = self._save(self._rt("", "pods"), n)
        if not saved:
            return
        ns, name = saved["metadata"]["namespace"], saved["metadata"]["name"]
        for c in pod.get("spec", {}).get("containers") or []:
            cname = c.get("name")
            lines = [json.dumps({"level": "info", "ts": t, "msg": "starting %s" % cname}),
                     json.dumps({"level": "error", "ts": t, "msg": "%s exited with an error" % cname})]
            self.sim.logs.replace(ns, name, cname, lines, previous=True)
            self.sim.logs.replace(ns, name, cname, lines)
            self.event(saved, "BackOff", "Back-off restarting failed container %s in pod %s_%s(%s)"
                       % (cname, name, ns, saved["metadata"]["uid"]), "Warning")

    def _start(self, pod):
        t = now_rfc3339()
        n = clone(pod)
        restarts = {c.get("name"): c for c in pod.get("status", {}).get("containerStatuses") or []
                    if c.get("restartCount")}
        ip = "10.42.0.%d" % (self._bump_ip() % 250 + 2)
        n["status"].update({"phase": "Running", "podIP": ip, "podIPs": [{"ip": ip}]})
        n["status"]["conditions"] = [
            {"type": k, "status": "True", "lastProbeTime": None, "lastTransitionTime": t}
            for k in ("PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled")]
        n["status"]["containerStatuses"] = [
            {"name": c.get("name"), "image": c.get("image"),
             "imageID": "%s@sha256:%s" % (c.get("image", "").split(":")[0],
                                          hashlib.sha256(c.get("image", "").encode()).hexdigest()),
             "containerID": "containerd://" + hashlib.sha256((pod["metadata"]["uid"] + c.get("name", "")).encode()).hexdigest(),
             "ready": True, "restartCount": restarts.get(c.get("name"), {}).get("restartCount", 0),
             "started": True, "state": {"running": {"startedAt": t}},
             "lastState": restarts.get(c.get("name"), {}).get("lastState", {})}
            for c in pod.get("spec", {}).get("containers") or []]
        saved = self._save(self._rt("", "pods"), n)
        if not saved:
            return
        self.sim.scanner.pod_started(saved)
        ns, name = saved["metadata"]["namespace"], saved["metadata"]["name"]
        for c in pod.get("spec", {}).get("containers") or []:
            cname = c.get("name")
            self.event(saved, "Pulled", 'Container image "%s" already present on machine' % c.get("image"))
            self.event(saved, "Created", "Created container %s" % cname)
            self.event(saved, "Started", "Started container %s" % cname)
            with self.sim.logs.cond:
                has = (ns, name, cname) in self.sim.logs.current
            if not has:
                self.sim.logs.append(ns, name, cname, [
                    json.dumps({"level": "info", "ts": t, "msg": "starting %s" % cname}),
                    json.dumps({"level": "info", "ts": t, "msg": "%s is ready" % cname})])

    def _finish(self, pod):
        t = now_rfc3339()
        n = clone(pod)
        n["status"]["phase"] = "Succeeded"
        n["status"]["conditions"] = [
            {"type": k, "status": "False" if k in ("Ready", "ContainersReady", "PodReadyToStartContainers")
             else "True", "lastProbeTime": None, "lastTransitionTime": t,
             **({"reason": "PodCompleted"} if k in ("Ready", "ContainersReady", "Initialized") else {})}
            for k in ("PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled")]
        for c in n["status"].get("containerStatuses") or []:
            started = c.get("state", {}).get("running", {}).get("startedAt", t)
            c.update({"ready": False, "started": False,
                      "state": {"terminated": {"exitCode": 0, "reason": "Completed", "startedAt": started,
                                               "finishedAt": t, "containerID": c.get("containerID")}}})
        self._save(self._rt("", "pods"), n)
        self.sim.logs.wake()

    def _collect_garbage(self):
        uids = set()
        types = self.sim.registry.all()
        for rt in types:
            for o in self.store.raw_items(rt.key):
                uids.add(o["metadata"].get("uid"))
        for rt in types:
            for o in list(self.store.raw_items(rt.key)):
                refs = o["metadata"].get("ownerReferences") or []
                if refs and not any(r.get("uid") in uids for r in refs):
                    try:
                        self.sim.api.delete(rt, o["metadata"].get("namespace", ""), o["metadata"]["name"], {})
                    except errors.APIError:
                        pass


def scheduler_event_times(ev):
    """The scheduler records events.k8s.io events: read through the core API
    they carry eventTime (microseconds) and no first/last time stamps."""
    ev = dict(ev)
    ev["eventTime"] = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + \
        ".%06dZ" % (int(time.time() * 1e6) % 1000000)
    ev["firstTimestamp"] = None
    ev["lastTimestamp"] = None
    ev["count"] = None
    ev["source"] = {}
    ev["reportingInstance"] = "default-scheduler-" + NODE
    return ev
