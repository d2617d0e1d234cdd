"""The API semantics: create, read, list, update, patch and delete of stored
objects, with the admission defaults and checks a real server applies."""

import base64
import binascii
import copy
import json
import re
import uuid

from . import errors, patch, selectors
from .store import clone, now_rfc3339

_DNS_SUBDOMAIN = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$")
_DNS_LABEL = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$")
_LABEL_NAMES = {("", "namespaces"), ("", "services")}
_SUBDOMAIN_MSG = ("a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                  "characters, '-' or '.', and must start and end with an alphanumeric character "
                  "(e.g. 'example.com', regex used for validation is "
                  "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')")
_LABEL_MSG = ("a lowercase RFC 1123 label must consist of lower case alphanumeric characters or "
              "'-', and must start and end with an alphanumeric character (e.g. 'my-name',  or "
              "'123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')")

NS_TYPE_KEY = ("", "namespaces")


def default_manager(user_agent):
    """The field manager a request without fieldManager is recorded under:
    the program name at the start of its User-Agent, as a real server does."""
    return (user_agent or "unknown").split("/", 1)[0] or "unknown"


class API:
    def __init__(self, sim):
        self.sim = sim
        self.store = sim.store
        self.registry = sim.registry
        self._ns_rt = self.registry.get("", "v1", "namespaces")
        self._cluster_ip = 10

    # -- helpers

    def rt(self, group, version, plural):
        return self.registry.get(group, version, plural)

    def type_for(self, group, plural):
        return self.registry.by_group_resource(group, plural)

    def _check_namespace(self, rt, ns, name):
        if not rt.namespaced or rt.key == NS_TYPE_KEY:
            return
        nso = self.store.peek(self._ns_rt, "", ns)
        if nso is None:
            raise errors.not_found(self._ns_rt, ns)
        if nso.get("metadata", {}).get("deletionTimestamp") or \
                nso.get("status", {}).get("phase") == "Terminating":
            raise errors.forbidden(
                rt, name, "unable to create new content in namespace %s because it is being "
                          "terminated" % ns)

    def _check_kind(self, rt, body):
        if not isinstance(body, dict):
            raise errors.bad_request("the object provided is unrecognized (must be of type %s)"
                                     % rt.kind)
        kind, av = body.get("kind"), body.get("apiVersion")
        if not kind:
            raise errors.bad_request("Object 'Kind' is missing in '%s'" % json.dumps(body)[:200])
        if av and av != rt.api_version:
            raise errors.bad_request(
                "the API version in the data (%s) does not match the expected API version (%s)"
                % (av, rt.api_version))
        if kind != rt.kind:
            raise errors.bad_request(
                "%s in version \"%s\" cannot be handled as a %s: no kind \"%s\" is registered for "
                "version \"%s\"" % (kind, rt.version, rt.kind, kind, rt.api_version))

    def _validate_name(self, rt, name):
        if rt.key in _LABEL_NAMES:
            ok, msg = _DNS_LABEL.match(name) and len(name) <= 63, _LABEL_MSG
        else:
            ok, msg = _DNS_SUBDOMAIN.match(name) and len(name) <= 253, _SUBDOMAIN_MSG
        if not ok:
            raise errors.invalid(rt, name, [("metadata.name", 'Invalid value: "%s": %s' % (name, msg))])

    # -- admission: defaults and checks per type

    def _check_service_account(self, rt, ns, name, pod):
        """A pod runs as a service account that must exist, as the API
        server's admission checks; controllers retry until it does. The
        namespace's "default" account is left out: the controller makes it a
        moment after the namespace, and tests create pods right away."""
        spec = pod.get("spec") or {}
        account = spec.get("serviceAccountName") or spec.get("serviceAccount") or "default"
        if account == "default":
            return
        if self.store.peek(self.registry.get("", "v1", "serviceaccounts"), ns, account) is None:
            raise errors.forbidden(rt, name, 'error looking up service account %s/%s: serviceaccount "%s" '
                                             'not found' % (ns, account, account))

    def _admit(self, rt, obj, old=None):
        kind = rt.key
        md = obj.setdefault("metadata", {})
        name = md.get("name", "")
        if kind == ("", "configmaps"):
            for field in ("data",):
                for k, v in (obj.get(field) or {}).items():
                    if not isinstance(v, str):
                        raise errors.bad_request(
                            'ConfigMap in version "v1" cannot be handled as a ConfigMap: json: cannot '
                            'unmarshal %s into Go struct field ConfigMap.data of type string'
                            % _json_type(v))
        elif kind == ("", "secrets"):
            obj.setdefault("type", "Opaque")
            data = obj.get("data") or {}
            for k, v in data.items():
                try:
                    base64.b64decode(v, validate=True)
                except (binascii.Error, TypeError, ValueError):
                    raise errors.bad_request(
                        'Secret in version "v1" cannot be handled as a Secret: illegal base64 data '
                        'at input byte %d' % _bad_b64_offset(v))
            for k, v in (obj.pop("stringData", None) or {}).items():
                data[k] = base64.b64encode(v.encode()).decode()
            if data:
                obj["data"] = data
        elif kind == NS_TYPE_KEY:
            md.setdefault("labels", {})["kubernetes.io/metadata.name"] = name
            obj.setdefault("spec", {}).setdefault("finalizers", ["kubernetes"])
            if old is None:
                obj["status"] = {"phase": "Active"}
        elif kind == ("", "services"):
            spec = obj.setdefault("spec", {})
            spec.setdefault("type", "ClusterIP")
            if old is not None and old.get("spec", {}).get("clusterIP"):
                spec["clusterIP"] = old["spec"]["clusterIP"]
                spec["clusterIPs"] = old["spec"].get("clusterIPs", [spec["clusterIP"]])
            elif spec.get("clusterIP") != "None":
                self._cluster_ip += 1
                ip = spec.get("clusterIP") or "10.43.%d.%d" % (self._cluster_ip // 250, self._cluster_ip % 250 + 2)
                spec["clusterIP"], spec["clusterIPs"] = ip, [ip]
            spec.setdefault("sessionAffinity", "None")
            spec.setdefault("ipFamilies", ["IPv4"])
            spec.setdefault("ipFamilyPolicy", "SingleStack")
            spec.setdefault("internalTrafficPolicy", "Cluster")
            for p in spec.get("ports") or []:
                p.setdefault("protocol", "TCP")
                p.setdefault("targetPort", p.get("port"))
            obj.setdefault("status", {"loadBalancer": {}})
        elif kind == ("", "pods"):
            self._default_pod_spec(obj.setdefault("spec", {}))
            _require_images(rt, name, obj["spec"], "spec")
            if old is None:
                obj["status"] = {"phase": "Pending", "qosClass": "BestEffort"}
        elif kind in (("apps", "deployments"), ("apps", "replicasets"), ("apps", "statefulsets")):
            spec = obj.setdefault("spec", {})
            spec.setdefault("replicas", 1)
            spec.setdefault("revisionHistoryLimit", 10)
            if kind == ("apps", "deployments"):
                spec.setdefault("progressDeadlineSeconds", 600)
                spec.setdefault("strategy", {"type": "RollingUpdate", "rollingUpdate":
                                             {"maxSurge": "25%", "maxUnavailable": "25%"}})
            tmpl = spec.setdefault("template", {})
            self._default_pod_spec(tmpl.setdefault("spec", {}))
            self._check_workload(rt, name, spec)
            _require_images(rt, name, tmpl["spec"], "spec.template.spec")
            if old is None:
                obj["status"] = {}
        elif kind == ("batch", "jobs"):
            spec = obj.setdefault("spec", {})
            tmpl = spec.setdefault("template", {})
            tspec = tmpl.setdefault("spec", {})
            tspec.setdefault("restartPolicy", "Never")
            self._default_pod_spec(tspec)
            _require_images(rt, name, tspec, "spec.template.spec")
            spec.setdefault("backoffLimit", 6)
            spec.setdefault("completions", 1)
            spec.setdefault("parallelism", 1)
            spec.setdefault("completionMode", "NonIndexed")
            spec.setdefault("suspend", False)
            if old is None:
                uid = md.setdefault("uid", str(uuid.uuid4()))
                labels = tmpl.setdefault("metadata", {}).setdefault("labels", {})
                for k, v in (("batch.kubernetes.io/controller-uid", uid),
                             ("batch.kubernetes.io/job-name", name), ("controller-uid", uid),
                             ("job-name", name)):
                    labels[k] = v
                spec.setdefault("selector", {"matchLabels": {"batch.kubernetes.io/controller-uid": uid}})
                obj["status"] = {}
        elif kind == ("apiextensions.k8s.io", "customresourcedefinitions"):
            spec = obj.get("spec") or {}
            names = spec.get("names") or {}
            expected = "%s.%s" % (names.get("plural"), spec.get("group"))
            if name != expected:
                raise errors.invalid(rt, name, [("metadata.name", 'Invalid value: "%s": must be '
                                                 'spec.names.plural+"."+spec.group' % name)])
            if not spec.get("versions"):
                raise errors.invalid(rt, name, [("spec.versions", "Invalid value: null: must have "
                                                 "exactly one version marked as storage version")])
            names.setdefault("singular", names.get("kind", "").lower())
            names.setdefault("listKind", names.get("kind", "") + "List")
            if old is None:
                t = now_rfc3339()
                obj["status"] = {
                    "acceptedNames": copy.deepcopy(names),
                    "conditions": [
                        {"type": "NamesAccepted", "status": "True", "reason": "NoConflicts",
                         "message": "no conflicts found", "lastTransitionTime": t},
                        {"type": "Established", "status": "True", "reason": "InitialNamesAccepted",
                         "message": "the initial names have been accepted", "lastTransitionTime": t}],
                    "storedVersions": [v["name"] for v in spec["versions"] if v.get("storage")]}

    def _default_pod_spec(self, spec):
        spec.setdefault("restartPolicy", "Always")
        spec.setdefault("terminationGracePeriodSeconds", 30)
        spec.setdefault("dnsPolicy", "ClusterFirst")
        spec.setdefault("schedulerName", "default-scheduler")
        spec.setdefault("securityContext", {})
        for c in (spec.get("containers") or []) + (spec.get("initContainers") or []):
            if not isinstance(c, dict):
                continue
            image = c.get("image", "")
            tail = image.rsplit("/", 1)[-1]
            c.setdefault("imagePullPolicy",
                         "Always" if (":" not in tail or tail.endswith(":latest")) and "@" not in tail
                         else "IfNotPresent")
            c.setdefault("terminationMessagePath", "/dev/termination-log")
            c.setdefault("terminationMessagePolicy", "File")
            c.setdefault("resources", {})

    def _check_workload(self, rt, name, spec):
        causes = []
        sel = spec.get("selector")
        labels = (spec.get("template", {}).get("metadata") or {}).get("labels") or {}
        if not sel:
            causes.append(("spec.selector", "Required value"))
        elif not selectors.label_selector_matches(sel, labels):
            causes.append(("spec.template.metadata.labels",
                           "Invalid value: %s: `selector` does not match template `labels`"
                           % _go_map(labels)))
        if not spec.get("template", {}).get("spec", {}).get("containers"):
            causes.append(("spec.template.spec.containers", "Required value"))
        if causes:
            raise errors.invalid(rt, name, causes)

    # -- create

    def create(self, rt, ns, body, query, user_agent="", trusted=False, managed_fields=None):
        """Creates body in namespace ns; trusted (internal) creations keep the
        status they bring."""
        self._check_kind(rt, body)
        obj = clone(body)
        md = obj.setdefault("metadata", {})
        if rt.namespaced:
            if md.get("namespace") and ns and md["namespace"] != ns:
                raise errors.bad_request("the namespace of the provided object does not match the "
                                         "namespace sent on the request")
            ns = ns or md.get("namespace")
            if not ns:
                raise errors.bad_request("the server could not find the requested resource")
            md["namespace"] = ns
        else:
            md.pop("namespace", None)
        name = md.get("name") or ""
        if not name and not md.get("generateName"):
            raise errors.invalid(rt, "", [("metadata.name",
                                           "Required value: name or generateName is required")])
        if name:
            self._validate_name(rt, name)
        if md.get("resourceVersion") and not trusted:
            raise errors.bad_request("resourceVersion should not be set on objects to be created")
        for k in ("resourceVersion", "creationTimestamp", "deletionTimestamp", "managedFields"):
            md.pop(k, None)
        if not trusted:
            md.pop("uid", None)
        status = obj.pop("status", None)
        with self.store.lock:
            self._check_namespace(rt, ns, name or md.get("generateName", ""))
            self._admit(rt, obj)
            if rt.key == ("", "pods"):
                self._check_service_account(rt, ns, name or md.get("generateName", ""), obj)
            if trusted and status is not None:
                obj["status"] = status
            if query.get("dryRun"):
                obj["metadata"].setdefault("name", (md.get("generateName") or "") + "dryrun")
                obj["apiVersion"], obj["kind"] = rt.api_version, rt.kind
                return obj
            if managed_fields is not None:
                md["managedFields"] = managed_fields
            elif not trusted:
                manager = query.get("fieldManager") or default_manager(user_agent)
                patch.record_update(None, obj, manager, rt.api_version, rt.crd is None)
            created = self.store.create(rt, obj, keep_uid="uid" in md)
            if rt.key == ("apiextensions.k8s.io", "customresourcedefinitions"):
                self.registry.add_crd(created)
            return created

    # -- update

    def update(self, rt, ns, name, body, query, user_agent="", subresource="", check_rv=True):
        self._check_kind(rt, body)
        md = body.get("metadata") or {}
        if md.get("name") and md["name"] != name:
            raise errors.bad_request("the name of the object (%s) does not match the name on the URL (%s)"
                                     % (md["name"], name))
        if rt.namespaced and md.get("namespace") and md["namespace"] != ns:
            raise errors.bad_request("the namespace of the provided object does not match the "
                                     "namespace sent on the request")
        with self.store.lock:
            old = self.store.peek(rt, ns, name)
            if old is None:
                raise errors.not_found(rt, name)
            old = clone(old)
            if check_rv:
                rv = md.get("resourceVersion")
                if rv and rv != old["metadata"]["resourceVersion"]:
                    raise errors.conflict(rt, name)
                if not rv and rt.crd is not None:
                    raise errors.invalid(rt, name, [("metadata.resourceVersion",
                                                     "Invalid value: 0x0: must be specified for an update")])
            manager = query.get("fieldManager") or default_manager(user_agent)
            return self._store_update(rt, old, clone(body), manager, subresource, query)

    def _store_update(self, rt, old, new, manager, subresource, query):
        md = new.setdefault("metadata", {})
        omd = old["metadata"]
        for k in ("uid", "creationTimestamp", "deletionTimestamp", "generation", "namespace"):
            if k in omd:
                md[k] = omd[k]
            else:
                md.pop(k, None)
        md["name"] = omd["name"]
        if subresource == "status":
            keep = clone(old)
            keep["status"] = new.get("status", old.get("status"))
            new = keep
        elif rt.status:
            if "status" in old:
                new["status"] = old["status"]
            else:
                new.pop("status", None)
        if subresource != "status":
            self._admit(rt, new, old)
        if rt.generation and subresource != "status":
            strip = lambda o: {k: v for k, v in o.items() if k not in ("metadata", "status")}
            if strip(old) != strip(new):
                md["generation"] = omd.get("generation", 1) + 1
        md["managedFields"] = omd.get("managedFields", [])
        if query.get("_apply") is None:
            patch.record_update(old, new, manager, rt.api_version, rt.crd is None, subresource)
        else:
            md["managedFields"] = query["_apply"]
        if query.get("dryRun"):
            return new
        if md.get("deletionTimestamp") and not md.get("finalizers") and rt.key != NS_TYPE_KEY:
            return self.store.delete(rt, omd.get("namespace", ""), omd["name"])
        if _same(old, new):
            return old
        return self.store.replace(rt, new)

    # -- patch

    def patch(self, rt, ns, name, content_type, body_bytes, query, user_agent="", subresource=""):
        ctype = (content_type or "").split(";")[0].strip()
        manager = query.get("fieldManager") or default_manager(user_agent)
        if ctype == "application/apply-patch+yaml":
            return self._apply(rt, ns, name, body_bytes, query, subresource)
        try:
            p = json.loads(body_bytes or b"null")
        except ValueError as e:
            raise errors.bad_request("error decoding patch: %s" % e)
        with self.store.lock:
            old = self.store.peek(rt, ns, name)
            if old is None:
                raise errors.not_found(rt, name)
            old = clone(old)
            if ctype == "application/json-patch+json":
                new = patch.json_patch(old, p)
            elif ctype == "application/merge-patch+json":
                if not isinstance(p, dict):
                    raise errors.bad_request("json: cannot unmarshal into object")
                new = patch.merge_patch(old, p)
            elif ctype == "application/strategic-merge-patch+json":
                if rt.crd is not None:
                    raise errors.APIError(
                        415, "strategic merge patch is not supported for %s" % rt.group_kind(),
                        "UnsupportedMediaType")
                if not isinstance(p, dict):
                    raise errors.bad_request("json: cannot unmarshal into object")
                new = patch.strategic_merge(old, p, builtin=True)
            else:
                raise errors.APIError(
                    415, "the body of the request was in an unknown format - accepted media types "
                         "include: application/json-patch+json, application/merge-patch+json, "
                         "application/apply-patch+yaml", "UnsupportedMediaType")
            rv = (new.get("metadata") or {}).get("resourceVersion")
            if rv and rv != old["metadata"]["resourceVersion"]:
                raise errors.conflict(rt, name)
            new["apiVersion"], new["kind"] = rt.api_version, rt.kind
            return self._store_update(rt, old, new, manager, subresource, query)

    def _apply(self, rt, ns, name, body_bytes, query, subresource):
        manager = query.get("fieldManager")
        if not manager:
            raise errors.APIError(422, 'PatchOptions.meta.k8s.io "" is invalid: fieldManager: Required '
                                       'value: is required for apply patch', "Invalid")
        applied = _decode_apply(body_bytes)
        if not isinstance(applied, dict):
            raise errors.bad_request("error decoding YAML: the body is not an object")
        if subresource == "":
            self._check_kind(rt, applied)
        md = applied.setdefault("metadata", {})
        if md.get("name") and md["name"] != name:
            raise errors.bad_request("the name of the object (%s) does not match the name on the URL (%s)"
                                     % (md["name"], name))
        md["name"] = name
        if rt.namespaced:
            if md.get("namespace") and md["namespace"] != ns:
                raise errors.bad_request("the namespace of the provided object does not match the "
                                         "namespace sent on the request")
            md["namespace"] = ns
        force = query.get("force") in ("true", "1")
        with self.store.lock:
            old = self.store.peek(rt, ns, name)
            if old is None:
                obj = patch.apply(None, applied, manager, force, rt.api_version, rt)
                mf = obj["metadata"].pop("managedFields")
                return self.create(rt, ns, obj, query, managed_fields=mf), 201
            old = clone(old)
            new = patch.apply(old, applied, manager, force, rt.api_version, rt, subresource)
            mf = new["metadata"]["managedFields"]
            new["apiVersion"], new["kind"] = rt.api_version, rt.kind
            return self._store_update(rt, old, new, manager, subresource,
                                      dict(query, _apply=mf)), 200

    # -- delete

    def delete(self, rt, ns, name, options):
        with self.store.lock:
            old = self.store.peek(rt, ns, name)
            if old is None:
                raise errors.not_found(rt, name)
            pre = (options.get("preconditions") or {})
            if pre.get("uid") and pre["uid"] != old["metadata"].get("uid"):
                raise errors.conflict(rt, name)
            if pre.get("resourceVersion") and pre["resourceVersion"] != old["metadata"].get("resourceVersion"):
                raise errors.conflict(rt, name)
            if options.get("dryRun"):
                return clone(old), False
            policy = options.get("propagationPolicy") or "Background"
            if options.get("orphanDependents") is True:
                policy = "Orphan"
            if policy == "Orphan":
                self._orphan(old["metadata"].get("uid"))
            if rt.key == NS_TYPE_KEY:
                if name in ("default", "kube-system", "kube-public"):
                    raise errors.forbidden(rt, name, "this namespace may not be deleted")
                obj = clone(old)
                if not obj["metadata"].get("deletionTimestamp"):
                    obj["metadata"]["deletionTimestamp"] = now_rfc3339()
                    obj["status"] = {"phase": "Terminating"}
                    obj = self.store.replace(rt, obj)
                return obj, True
            if rt.key == ("", "pods"):
                obj = clone(old)
                grace = options.get("gracePeriodSeconds")
                if grace == 0 or str(grace) == "0" or obj.get("status", {}).get("phase") in ("Pending",) \
                        and not obj.get("spec", {}).get("nodeName"):
                    return self.store.delete(rt, ns, name), True
                if not obj["metadata"].get("deletionTimestamp"):
                    obj["metadata"]["deletionTimestamp"] = now_rfc3339(30)
                    obj["metadata"]["deletionGracePeriodSeconds"] = 30
                    obj = self.store.replace(rt, obj)
                return obj, True
            if old["metadata"].get("finalizers"):
                obj = clone(old)
                if not obj["metadata"].get("deletionTimestamp"):
                    obj["metadata"]["deletionTimestamp"] = now_rfc3339()
                    obj = self.store.replace(rt, obj)
                return obj, True
            gone = self.store.delete(rt, ns, name)
            if rt.key == ("apiextensions.k8s.io", "customresourcedefinitions"):
                self._drop_crd(gone)
            return gone, False

    def _orphan(self, uid):
        for rt in self.registry.all():
            for o in self.store.raw_items(rt.key):
                refs = o.get("metadata", {}).get("ownerReferences") or []
                if any(r.get("uid") == uid for r in refs):
                    n = clone(o)
                    n["metadata"]["ownerReferences"] = [r for r in refs if r.get("uid") != uid]
                    if not n["metadata"]["ownerReferences"]:
                        del n["metadata"]["ownerReferences"]
                    self.store.replace(rt, n)

    def _drop_crd(self, crd):
        spec = crd.get("spec", {})
        for v in spec.get("versions", []):
            rt = self.registry.get(spec.get("group"), v.get("name"), spec.get("names", {}).get("plural"))
            if rt is None:
                continue
            for o in list(self.store.raw_items(rt.key)):
                self.store.delete(rt, o["metadata"].get("namespace", ""), o["metadata"]["name"])
        self.registry.remove_crd(crd)

    # -- list

    def list(self, rt, ns, query):
        """One page of the objects of a type: (items, resourceVersion,
        continue token, remaining count). Selection runs on the stored
        objects; only the page is copied."""
        lsel = selectors.parse_labels(query.get("labelSelector", ""))
        fsel = selectors.parse_fields(query.get("fieldSelector", ""))
        start_key = None
        cont = query.get("continue")
        if cont:
            try:
                start_key = json.loads(base64.urlsafe_b64decode(cont.encode()))["start"]
            except (ValueError, KeyError, binascii.Error):
                raise errors.bad_request("continue key is not valid: illegal base64 data")
        try:
            limit = int(query.get("limit") or 0)
        except ValueError:
            raise errors.bad_request("limit must be a number")
        with self.store.lock:
            rv = self.store.rv
            selected = []
            items = self.store.sorted_items(rt.key, ns)
            if start_key is not None:
                start = tuple(start_key)
                items = [(k, o) for k, o in items if k >= start]
            if lsel or fsel:
                selected = [(k, o) for k, o in items
                            if selectors.match_labels(lsel, o["metadata"].get("labels"))
                            and selectors.match_fields(fsel, o)]
            else:
                selected = items
            next_token, remaining = None, None
            if limit > 0 and len(selected) > limit:
                nxt = selected[limit][0]
                next_token = base64.urlsafe_b64encode(json.dumps(
                    {"v": "meta.k8s.io/v1", "rv": rv, "start": list(nxt)}).encode()).decode()
                remaining = len(selected) - limit
                selected = selected[:limit]
            return [clone(o) for _, o in selected], rv, next_token, remaining


def _require_images(rt, name, pod_spec, prefix):
    """A container without an image is refused as a real API server does
    (422, one cause per container)."""
    causes = []
    for field in ("initContainers", "containers"):
        for i, c in enumerate(pod_spec.get(field) or []):
            if isinstance(c, dict) and not c.get("image"):
                causes.append(("%s.%s[%d].image" % (prefix, field, i), "Required value"))
    if causes:
        raise errors.invalid(rt, name, causes)


def _json_type(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, list):
        return "array"
    if isinstance(v, dict):
        return "object"
    return "null"


def _bad_b64_offset(v):
    if not isinstance(v, str):
        return 0
    ok = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
    for i, ch in enumerate(v):
        if ch not in ok:
            return i
    return len(v) - (len(v) % 4)


def _go_map(m):
    return "map[string]string{%s}" % ", ".join('"%s":"%s"' % kv for kv in sorted(m.items()))


def _same(a, b):
    def strip(o):
        o = dict(o)
        o["metadata"] = {k: v for k, v in o.get("metadata", {}).items()
                         if k not in ("managedFields", "resourceVersion")}
        return o
    return json.dumps(strip(a), sort_keys=True) == json.dumps(strip(b), sort_keys=True)


def _decode_apply(body):
    text = body.decode() if isinstance(body, (bytes, bytearray)) else body
    try:
        return json.loads(text)
    except ValueError:
        pass
    from . import miniyaml
    try:
        return miniyaml.load(text)
    except ValueError as e:
        raise errors.bad_request("error decoding YAML: %s" % e)


class Scale:
    """The scale subresource (autoscaling/v1 Scale) of deployments, replica
    sets, stateful sets and custom resources that declare it."""

    def __init__(self, sim):
        self.sim = sim

    def _scale(self, rt, o):
        md = o["metadata"]
        sel = (o.get("spec", {}).get("selector") or {})
        return {"kind": "Scale", "apiVersion": "autoscaling/v1",
                "metadata": {"name": md["name"], "namespace": md.get("namespace"), "uid": md.get("uid"),
                             "resourceVersion": md.get("resourceVersion"),
                             "creationTimestamp": md.get("creationTimestamp")},
                "spec": {"replicas": o.get("spec", {}).get("replicas", 0)},
                "status": {"replicas": o.get("status", {}).get("replicas", 0),
                           "selector": selectors.selector_text(sel.get("matchLabels"))}}

    def handle(self, h, rt, ns, name):
        sim = self.sim
        store = sim.store
        m = h.command
        if m == "GET":
            return h.send_json(200, self._scale(rt, store.get(rt, ns, name)))
        if m not in ("PUT", "PATCH"):
            raise errors.method_not_allowed(m, rt)
        agent = h.headers.get("User-Agent", "")
        manager = h.query.get("fieldManager") or default_manager(agent)
        with store.lock:
            old = store.peek(rt, ns, name)
            if old is None:
                raise errors.not_found(rt, name)
            old = clone(old)
            current = self._scale(rt, old)
            ctype = (h.headers.get("Content-Type") or "").split(";")[0].strip()
            if m == "PUT":
                new_scale = h.json_body()
                rv = (new_scale.get("metadata") or {}).get("resourceVersion")
                if rv and rv != old["metadata"]["resourceVersion"]:
                    raise errors.conflict(rt, name)
            elif ctype == "application/apply-patch+yaml":
                if not h.query.get("fieldManager"):
                    raise errors.APIError(422, 'PatchOptions.meta.k8s.io "" is invalid: fieldManager: '
                                               'Required value: is required for apply patch', "Invalid")
                new_scale = patch.merge_patch(current, _decode_apply(h.body))
            else:
                try:
                    p = json.loads(h.body or b"null")
                except ValueError as e:
                    raise errors.bad_request("error decoding patch: %s" % e)
                if ctype == "application/json-patch+json":
                    new_scale = patch.json_patch(current, p)
                elif ctype == "application/strategic-merge-patch+json":
                    new_scale = patch.strategic_merge(current, p)
                else:
                    new_scale = patch.merge_patch(current, p)
            replicas = (new_scale.get("spec") or {}).get("replicas")
            if not isinstance(replicas, int) or replicas < 0:
                raise errors.invalid(rt, name, [("spec.replicas", "Invalid value: %s: must be greater "
                                                 "than or equal to 0" % json.dumps(replicas))])
            new = clone(old)
            new.setdefault("spec", {})["replicas"] = replicas
            saved = sim.api._store_update(rt, old, new, manager, "scale", h.query)
        h.send_json(200, self._scale(rt, saved))
