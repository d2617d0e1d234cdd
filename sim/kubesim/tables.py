"""Server-side printing: the meta.k8s.io/v1 Table that kubectl get asks for."""

import datetime

from .store import parse_rfc3339


def human_duration(seconds):
    s = int(seconds)
    if s < 0:
        return "<invalid>"
    if s < 120:
        return "%ds" % s
    m = s // 60
    if m < 10:
        return "%dm%ds" % (m, s % 60) if s % 60 else "%dm" % m
    if m < 180:
        return "%dm" % m
    h = m // 60
    if h < 8:
        return "%dh%dm" % (h, m % 60) if m % 60 else "%dh" % h
    if h < 48:
        return "%dh" % h
    d = h // 24
    if h < 24 * 8:
        return "%dd%dh" % (d, h % 24) if h % 24 else "%dd" % d
    if d < 365 * 2:
        return "%dd" % d
    return "%dy%dd" % (d // 365, d % 365)


def age(ts):
    if not ts:
        return "<unknown>"
    now = datetime.datetime.now(datetime.timezone.utc)
    return human_duration((now - parse_rfc3339(ts)).total_seconds())


def _col(name, type_="string", priority=0, fmt="", desc=""):
    return {"name": name, "type": type_, "format": fmt, "description": desc or name,
            "priority": priority}


NAME = _col("Name", fmt="name", desc="Name must be unique within a namespace.")
AGE = _col("Age", desc="CreationTimestamp is a timestamp representing the server time when this "
                       "object was created.")


def _pod_cells(o):
    spec, st = o.get("spec", {}), o.get("status", {})
    cs = st.get("containerStatuses") or []
    ready = sum(1 for c in cs if c.get("ready"))
    total = len(spec.get("containers") or [])
    reason = st.get("reason") or st.get("phase", "")
    for c in cs:
        state = c.get("state", {})
        if "waiting" in state and state["waiting"].get("reason"):
            reason = state["waiting"]["reason"]
        elif "terminated" in state and state["terminated"].get("reason"):
            reason = state["terminated"]["reason"]
    if o["metadata"].get("deletionTimestamp"):
        reason = "Terminating"
    restarts = sum(c.get("restartCount", 0) for c in cs)
    return ["%d/%d" % (ready, total), reason, restarts, age(o["metadata"].get("creationTimestamp")),
            st.get("podIP") or "<none>", spec.get("nodeName") or "<none>", "<none>", "<none>"]


def _deploy_cells(o):
    spec, st = o.get("spec", {}), o.get("status", {})
    cs = spec.get("template", {}).get("spec", {}).get("containers") or []
    sel = ",".join("%s=%s" % kv for kv in sorted((spec.get("selector", {}).get("matchLabels") or {}).items()))
    return ["%d/%d" % (st.get("readyReplicas", 0), spec.get("replicas", 0)),
            st.get("updatedReplicas", 0), st.get("availableReplicas", 0),
            age(o["metadata"].get("creationTimestamp")),
            ",".join(c.get("name", "") for c in cs), ",".join(c.get("image", "") for c in cs), sel]


def _rs_cells(o):
    spec, st = o.get("spec", {}), o.get("status", {})
    return [spec.get("replicas", 0), st.get("replicas", 0), st.get("readyReplicas", 0),
            age(o["metadata"].get("creationTimestamp"))]


def _svc_cells(o):
    spec = o.get("spec", {})
    ports = ",".join("%s/%s" % (p.get("port"), p.get("protocol", "TCP")) for p in spec.get("ports") or [])
    sel = ",".join("%s=%s" % kv for kv in sorted((spec.get("selector") or {}).items()))
    return [spec.get("type", "ClusterIP"), spec.get("clusterIP", "<none>"), "<none>",
            ports or "<none>", age(o["metadata"].get("creationTimestamp")), sel or "<none>"]


def _node_cells(o):
    st = o.get("status", {})
    ready = next((c for c in st.get("conditions") or [] if c.get("type") == "Ready"), {})
    status = "Ready" if ready.get("status") == "True" else "NotReady"
    roles = sorted(k.split("/", 1)[1] for k in (o["metadata"].get("labels") or {})
                   if k.startswith("node-role.kubernetes.io/"))
    info = st.get("nodeInfo", {})
    internal = next((a.get("address") for a in st.get("addresses") or [] if a.get("type") == "InternalIP"),
                    "<none>")
    return [status, ",".join(roles) or "<none>", age(o["metadata"].get("creationTimestamp")),
            info.get("kubeletVersion", ""), internal, "<none>", info.get("osImage", ""),
            info.get("kernelVersion", ""), info.get("containerRuntimeVersion", "")]


def _job_cells(o):
    spec, st = o.get("spec", {}), o.get("status", {})
    conds = {c.get("type"): c.get("status") for c in st.get("conditions") or []}
    status = "Complete" if conds.get("Complete") == "True" else (
        "Failed" if conds.get("Failed") == "True" else "Running")
    return [status, "%d/%d" % (st.get("succeeded", 0), spec.get("completions", 1)), "",
            age(o["metadata"].get("creationTimestamp"))]


def _event_cells(o):
    inv = o.get("involvedObject", {})
    return [age(o.get("lastTimestamp") or o["metadata"].get("creationTimestamp")),
            o.get("type", ""), o.get("reason", ""),
            "%s/%s" % (inv.get("kind", "").lower(), inv.get("name", "")), o.get("message", "")]


def _created_at(o):
    return [o["metadata"].get("creationTimestamp", "")]


TABLES = {
    ("", "pods"): ([NAME, _col("Ready"), _col("Status"), _col("Restarts", "string"), AGE,
                    _col("IP", priority=1), _col("Node", priority=1),
                    _col("Nominated Node", priority=1), _col("Readiness Gates", priority=1)],
                   _pod_cells),
    ("apps", "deployments"): ([NAME, _col("Ready"), _col("Up-to-date", "integer"),
                               _col("Available", "integer"), AGE, _col("Containers", priority=1),
                               _col("Images", priority=1), _col("Selector", priority=1)],
                              _deploy_cells),
    ("apps", "replicasets"): ([NAME, _col("Desired", "integer"), _col("Current", "integer"),
                               _col("Ready", "integer"), AGE], _rs_cells),
    ("", "services"): ([NAME, _col("Type"), _col("Cluster-IP"), _col("External-IP"),
                        _col("Port(s)"), AGE, _col("Selector", priority=1)], _svc_cells),
    ("", "nodes"): ([NAME, _col("Status"), _col("Roles"), AGE, _col("Version"),
                     _col("Internal-IP", priority=1), _col("External-IP", priority=1),
                     _col("OS-Image", priority=1), _col("Kernel-Version", priority=1),
                     _col("Container-Runtime", priority=1)], _node_cells),
    ("", "namespaces"): ([NAME, _col("Status"), AGE],
                         lambda o: [o.get("status", {}).get("phase", ""),
                                    age(o["metadata"].get("creationTimestamp"))]),
    ("", "configmaps"): ([NAME, _col("Data", "integer"), AGE],
                         lambda o: [len(o.get("data") or {}) + len(o.get("binaryData") or {}),
                                    age(o["metadata"].get("creationTimestamp"))]),
    ("", "secrets"): ([NAME, _col("Type"), _col("Data", "integer"), AGE],
                      lambda o: [o.get("type", ""), len(o.get("data") or {}),
                                 age(o["metadata"].get("creationTimestamp"))]),
    ("", "serviceaccounts"): ([NAME, _col("Secrets", "integer"), AGE],
                              lambda o: [len(o.get("secrets") or []),
                                         age(o["metadata"].get("creationTimestamp"))]),
    ("", "events"): ([_col("Last Seen"), _col("Type"), _col("Reason"), _col("Object"),
                      _col("Message")], _event_cells),
    ("batch", "jobs"): ([NAME, _col("Status"), _col("Completions"), _col("Duration"), AGE],
                        _job_cells),
    ("apiextensions.k8s.io", "customresourcedefinitions"): ([NAME, _col("Created At", "date")],
                                                            _created_at),
    ("rbac.authorization.k8s.io", "clusterroles"): ([NAME, _col("Created At", "date")], _created_at),
    ("storage.k8s.io", "storageclasses"): (
        [NAME, _col("Provisioner"), _col("ReclaimPolicy"), _col("VolumeBindingMode"),
         _col("AllowVolumeExpansion"), AGE],
        lambda o: [o.get("provisioner", ""), o.get("reclaimPolicy", "Delete"),
                   o.get("volumeBindingMode", "Immediate"), bool(o.get("allowVolumeExpansion")),
                   age(o["metadata"].get("creationTimestamp"))]),
}


def _row_object(o, include):
    if include == "None":
        return None
    if include == "Object":
        return o
    return {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
            "metadata": o.get("metadata", {})}


def table(rt, items, rv, include="Metadata", cont=None, remaining=None):
    cols, cells = TABLES.get(rt.key, ([NAME, AGE], lambda o: [age(o["metadata"].get("creationTimestamp"))]))
    rows = []
    for o in items:
        c = cells(o)
        if cols[0] is NAME:
            c = [o["metadata"].get("name", "")] + c
        row = {"cells": c}
        obj = _row_object(o, include)
        if obj is not None:
            row["object"] = obj
        rows.append(row)
    md = {"resourceVersion": str(rv)}
    if cont:
        md["continue"] = cont
    if remaining:
        md["remainingItemCount"] = remaining
    return {"kind": "Table", "apiVersion": "meta.k8s.io/v1", "metadata": md,
            "columnDefinitions": cols, "rows": rows}
