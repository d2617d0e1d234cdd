"""The resource types this API server serves, for discovery, routing and tables."""

import threading


class ResourceType:
    def __init__(self, group, version, plural, kind, namespaced, short_names=(),
                 categories=(), subresources=(), status=False, generation=False,
                 singular=None, verbs=None, crd=None):
        self.group = group
        self.version = version
        self.plural = plural
        self.kind = kind
        self.namespaced = namespaced
        self.short_names = list(short_names)
        self.categories = list(categories)
        self.subresources = list(subresources)
        self.status = status or "status" in self.subresources
        self.generation = generation
        self.singular = singular or kind.lower()
        self.verbs = verbs or ["create", "delete", "deletecollection", "get", "list",
                               "patch", "update", "watch"]
        # The CRD object that defines a custom resource, else None.
        self.crd = crd

    @property
    def api_version(self):
        return "%s/%s" % (self.group, self.version) if self.group else self.version

    @property
    def key(self):
        return (self.group, self.plural)

    def qualified(self):
        """The resource name as it appears in error messages: "pods" for the
        core group, "deployments.apps" otherwise."""
        return "%s.%s" % (self.plural, self.group) if self.group else self.plural

    def group_kind(self):
        return "%s.%s" % (self.kind, self.group) if self.group else self.kind


# Kinds that a subresource answers with, where it is not the parent's kind.
SUBRESOURCE_KINDS = {
    "scale": ("autoscaling", "v1", "Scale", ["get", "patch", "update"]),
    "token": ("authentication.k8s.io", "v1", "TokenRequest", ["create"]),
    "log": ("", "v1", "Pod", ["get"]),
    "exec": ("", "v1", "PodExecOptions", ["create", "get"]),
    "proxy": ("", "v1", "ServiceProxyOptions",
              ["create", "delete", "get", "patch", "update"]),
    "finalize": ("", "v1", "Namespace", ["update"]),
    "eviction": ("policy", "v1", "Eviction", ["create"]),
}

_ALL = ("all",)


def _builtin():
    R = ResourceType
    return [
        R("", "v1", "namespaces", "Namespace", False, ["ns"], (), ["status", "finalize"],
          verbs=["create", "delete", "get", "list", "patch", "update", "watch"]),
        R("", "v1", "nodes", "Node", False, ["no"], (), ["status"]),
        R("", "v1", "pods", "Pod", True, ["po"], _ALL, ["status", "log", "exec", "eviction"]),
        R("", "v1", "services", "Service", True, ["svc"], _ALL, ["status", "proxy"],
          verbs=["create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"]),
        R("", "v1", "endpoints", "Endpoints", True, ["ep"], singular="endpoints"),
        R("", "v1", "configmaps", "ConfigMap", True, ["cm"]),
        R("", "v1", "secrets", "Secret", True),
        R("", "v1", "serviceaccounts", "ServiceAccount", True, ["sa"], (), ["token"]),
        R("", "v1", "events", "Event", True, ["ev"]),
        R("", "v1", "persistentvolumes", "PersistentVolume", False, ["pv"], (), ["status"]),
        R("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", True, ["pvc"], (), ["status"]),
        R("", "v1", "resourcequotas", "ResourceQuota", True, ["quota"], (), ["status"]),
        R("", "v1", "limitranges", "LimitRange", True, ["limits"]),
        R("apps", "v1", "deployments", "Deployment", True, ["deploy"], _ALL, ["status", "scale"],
          generation=True),
        R("apps", "v1", "replicasets", "ReplicaSet", True, ["rs"], _ALL, ["status", "scale"],
          generation=True),
        R("apps", "v1", "statefulsets", "StatefulSet", True, ["sts"], _ALL, ["status", "scale"],
          generation=True),
        R("apps", "v1", "daemonsets", "DaemonSet", True, ["ds"], _ALL, ["status"], generation=True),
        R("batch", "v1", "jobs", "Job", True, (), _ALL, ["status"], generation=True),
        R("batch", "v1", "cronjobs", "CronJob", True, ["cj"], _ALL, ["status"], generation=True),
        R("rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", False),
        R("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", False),
        R("rbac.authorization.k8s.io", "v1", "roles", "Role", True),
        R("rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", True),
        R("storage.k8s.io", "v1", "storageclasses", "StorageClass", False, ["sc"]),
        R("admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations",
          "MutatingWebhookConfiguration", False, generation=True),
        R("admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations",
          "ValidatingWebhookConfiguration", False, generation=True),
        R("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition",
          False, ["crd", "crds"], (), ["status"], generation=True),
        R("coordination.k8s.io", "v1", "leases", "Lease", True),
        R("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", True, ["netpol"]),
        R("networking.k8s.io", "v1", "ingresses", "Ingress", True, ["ing"], (), ["status"],
          generation=True),
        R("policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", True, ["pdb"], (),
          ["status"], generation=True),
        R("scheduling.k8s.io", "v1", "priorityclasses", "PriorityClass", False, ["pc"]),
        R("authentication.k8s.io", "v1", "tokenreviews", "TokenReview", False, verbs=["create"]),
        R("authentication.k8s.io", "v1", "selfsubjectreviews", "SelfSubjectReview", False, verbs=["create"]),
        R("authorization.k8s.io", "v1", "selfsubjectaccessreviews", "SelfSubjectAccessReview", False,
          verbs=["create"]),
        R("authorization.k8s.io", "v1", "selfsubjectrulesreviews", "SelfSubjectRulesReview", False,
          verbs=["create"]),
        R("autoscaling", "v1", "horizontalpodautoscalers", "HorizontalPodAutoscaler", True,
          ["hpa"], _ALL, ["status"]),
    ]


# Group order in discovery; custom groups follow in creation order.
_GROUP_ORDER = ["", "apps", "batch", "rbac.authorization.k8s.io", "storage.k8s.io",
                "admissionregistration.k8s.io", "apiextensions.k8s.io", "coordination.k8s.io",
                "authorization.k8s.io",
                "networking.k8s.io", "policy", "scheduling.k8s.io", "authentication.k8s.io",
                "autoscaling"]


class Registry:
    """Built-in types plus the custom resources that established CRDs define."""

    def __init__(self):
        self._lock = threading.Lock()
        self._types = {}
        for r in _builtin():
            self._types[(r.group, r.version, r.plural)] = r

    def add_crd(self, crd):
        """Serves every served version of a CRD; returns the new types."""
        spec = crd.get("spec", {})
        names = spec.get("names", {})
        added = []
        with self._lock:
            for v in spec.get("versions", []):
                if not v.get("served", True):
                    continue
                subs = []
                if "status" in (v.get("subresources") or {}):
                    subs.append("status")
                if "scale" in (v.get("subresources") or {}):
                    subs.append("scale")
                r = ResourceType(
                    spec.get("group", ""), v.get("name"), names.get("plural"), names.get("kind"),
                    spec.get("scope") == "Namespaced", names.get("shortNames", []),
                    names.get("categories", []), subs, generation=True,
                    singular=names.get("singular") or names.get("kind", "").lower(), crd=crd)
                self._types[(r.group, r.version, r.plural)] = r
                added.append(r)
        return added

    def remove_crd(self, crd):
        spec = crd.get("spec", {})
        plural = spec.get("names", {}).get("plural")
        with self._lock:
            for k in [k for k, r in self._types.items()
                      if r.crd is not None and r.group == spec.get("group") and r.plural == plural]:
                del self._types[k]

    def get(self, group, version, plural):
        return self._types.get((group, version, plural))

    def all(self):
        with self._lock:
            return list(self._types.values())

    def by_kind(self, api_version, kind):
        group, _, version = api_version.rpartition("/")
        for r in self.all():
            if r.group == group and r.version == version and r.kind == kind:
                return r
        return None

    def by_group_resource(self, group, plural):
        for r in self.all():
            if r.group == group and r.plural == plural:
                return r
        return None

    def groups(self):
        """[(group, [versions])] in discovery order; the core group excluded."""
        seen = {}
        for r in self.all():
            if r.group:
                seen.setdefault(r.group, [])
                if r.version not in seen[r.group]:
                    seen[r.group].append(r.version)
        order = [g for g in _GROUP_ORDER if g in seen] + sorted(g for g in seen if g not in _GROUP_ORDER)
        return [(g, seen[g]) for g in order]

    def in_group_version(self, group, version):
        return [r for r in self.all() if r.group == group and r.version == version]

