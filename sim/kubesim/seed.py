"""Initial cluster contents: what k3s creates on a fresh node and, with the
appliance seed, a running appliance."""

from .appliance import BACKEND_ANNOTATION
from .store import now_rfc3339

NODE = "tarnwick-node"


def _ns(name, labels=None):
    return {"apiVersion": "v1", "kind": "Namespace",
            "metadata": {"name": name, "labels": dict(labels or {})}}


def _deployment(ns, name, labels, image, replicas=1, extra_labels=None, env=None, ports=None):
    c = {"name": name, "image": image}
    if env:
        c["env"] = [{"name": k, "value": v} for k, v in env.items()]
    if ports:
        c["ports"] = [{"containerPort": p, "name": n, "protocol": "TCP"} for n, p in ports.items()]
    meta_labels = dict(labels)
    meta_labels.update(extra_labels or {})
    return {"apiVersion": "apps/v1", "kind": "Deployment",
            "metadata": {"name": name, "namespace": ns, "labels": meta_labels},
            "spec": {"replicas": replicas, "selector": {"matchLabels": dict(labels)},
                     "template": {"metadata": {"labels": dict(labels)}, "spec": {"containers": [c]}}}}


def _service(ns, name, selector, ports, backend=None):
    md = {"name": name, "namespace": ns}
    if backend:
        md["annotations"] = {BACKEND_ANNOTATION: backend}
    return {"apiVersion": "v1", "kind": "Service", "metadata": md,
            "spec": {"selector": dict(selector),
                     "ports": [{"name": n, "port": p, "targetPort": t, "protocol": "TCP"}
                               for n, p, t in ports]}}


def _cm(ns, name, data, labels=None):
    return {"apiVersion": "v1", "kind": "ConfigMap",
            "metadata": {"name": name, "namespace": ns, "labels": dict(labels or {})}, "data": dict(data)}


def k3s_objects():
    node = {
        "apiVersion": "v1", "kind": "Node",
        "metadata": {"name": NODE, "labels": {
            "beta.kubernetes.io/arch": "amd64", "beta.kubernetes.io/instance-type": "k3s",
            "beta.kubernetes.io/os": "linux", "kubernetes.io/arch": "amd64",
            "kubernetes.io/hostname": NODE, "kubernetes.io/os": "linux",
            "node-role.kubernetes.io/control-plane": "true", "node-role.kubernetes.io/master": "true",
            "node.kubernetes.io/instance-type": "k3s"},
            "annotations": {"k3s.io/node-args": '["server","--secrets-encryption","--disable",'
                                                '"traefik,servicelb","--disable-cloud-controller",'
                                                '"--node-name","%s"]' % NODE}},
        "spec": {"podCIDR": "10.42.0.0/24", "podCIDRs": ["10.42.0.0/24"],
                 "providerID": "k3s://" + NODE},
        "status": {
            "addresses": [{"type": "InternalIP", "address": "127.0.0.1"},
                          {"type": "Hostname", "address": NODE}],
            "allocatable": {"cpu": "4", "ephemeral-storage": "95551679124", "memory": "16185Mi",
                            "pods": "110"},
            "capacity": {"cpu": "4", "ephemeral-storage": "98222Mi", "memory": "16185Mi", "pods": "110"},
            "conditions": [
                {"type": t, "status": "False", "reason": r, "message": m,
                 "lastHeartbeatTime": now_rfc3339(), "lastTransitionTime": now_rfc3339()}
                for t, r, m in (("MemoryPressure", "KubeletHasSufficientMemory",
                                 "kubelet has sufficient memory available"),
                                ("DiskPressure", "KubeletHasNoDiskPressure", "kubelet has no disk pressure"),
                                ("PIDPressure", "KubeletHasSufficientPID", "kubelet has sufficient PID available"))
            ] + [{"type": "Ready", "status": "True", "reason": "KubeletReady",
                  "message": "kubelet is posting ready status", "lastHeartbeatTime": now_rfc3339(),
                  "lastTransitionTime": now_rfc3339()}],
            "daemonEndpoints": {"kubeletEndpoint": {"Port": 10250}},
            "nodeInfo": {"architecture": "amd64", "bootID": "", "containerRuntimeVersion": "containerd://1.7.21-k3s2",
                         "kernelVersion": "6.1.0-25-amd64", "kubeProxyVersion": "v1.30.5+k3s1",
                         "kubeletVersion": "v1.30.5+k3s1", "machineID": "", "operatingSystem": "linux",
                         "osImage": "Debian GNU/Linux 12 (bookworm)", "systemUUID": ""}}}
    objs = [_ns("default"), _ns("kube-system"), _ns("kube-public"), _ns("kube-node-lease"), node]
    objs.append({"apiVersion": "coordination.k8s.io/v1", "kind": "Lease",
                 "metadata": {"name": NODE, "namespace": "kube-node-lease"},
                 "spec": {"holderIdentity": NODE, "leaseDurationSeconds": 40}})
    objs.append({"apiVersion": "v1", "kind": "Service",
                 "metadata": {"name": "kubernetes", "namespace": "default",
                              "labels": {"component": "apiserver", "provider": "kubernetes"}},
                 "spec": {"clusterIP": "10.43.0.1",
                          "ports": [{"name": "https", "port": 443, "protocol": "TCP", "targetPort": 6443}]}})
    for name, label, image in (("coredns", {"k8s-app": "kube-dns"}, "rancher/mirrored-coredns-coredns:1.11.3"),
                               ("local-path-provisioner", {"app": "local-path-provisioner"},
                                "rancher/local-path-provisioner:v0.0.28"),
                               ("metrics-server", {"k8s-app": "metrics-server"},
                                "rancher/mirrored-metrics-server:v0.7.2")):
        objs.append(_deployment("kube-system", name, label, image))
    objs.append(_service("kube-system", "kube-dns", {"k8s-app": "kube-dns"},
                         [("dns", 53, 53), ("dns-tcp", 53, 53), ("metrics", 9153, 9153)]))
    objs.append(_service("kube-system", "metrics-server", {"k8s-app": "metrics-server"},
                         [("https", 443, "https")]))
    objs.append({"apiVersion": "storage.k8s.io/v1", "kind": "StorageClass",
                 "metadata": {"name": "local-path",
                              "annotations": {"storageclass.kubernetes.io/is-default-class": "true"}},
                 "provisioner": "rancher.io/local-path", "reclaimPolicy": "Delete",
                 "volumeBindingMode": "WaitForFirstConsumer"})
    for role in ("cluster-admin", "admin", "edit", "view"):
        objs.append({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRole",
                     "metadata": {"name": role, "labels": {"kubernetes.io/bootstrapping": "rbac-defaults"}},
                     "rules": [{"apiGroups": ["*"], "resources": ["*"], "verbs": ["*"]}]
                     if role == "cluster-admin" else []})
    return objs


APPLICATION_YAML = """grpc:
    cloud:
        serverPort: 443
        websocketURL: wss://api.eu.brevinode.example/api/system/socket2
logging:
    level: info
    useTimestamps: false
"""

CONNAISSEUR_CONFIG = """validators:
- name: allow
  type: static
  approve: true
- name: brevinode-cosign-verificator
  type: cosign
  trustRoots:
  - name: default
    key: |
      -----BEGIN PUBLIC KEY-----
      MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEexampleexampleexampleexampleexample
      -----END PUBLIC KEY-----
policy:
- pattern: "*:*"
  validator: brevinode-cosign-verificator
  with:
    trustRoot: default
    verifyInTransparencyLog: false
"""


def appliance_objects():
    app = {"app": "tarnwick"}
    objs = [_ns("tarnwick", app), _ns("plugins"), _ns("connaisseur")]
    objs.append({"apiVersion": "v1", "kind": "ServiceAccount",
                 "metadata": {"name": "tarnwick", "namespace": "tarnwick", "labels": dict(app)}})
    objs.append({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRole",
                 "metadata": {"name": "tarnwick", "labels": dict(app)},
                 "rules": [{"apiGroups": ["serving.knative.dev"], "resources": ["services"],
                            "verbs": ["get", "list", "watch"]},
                           {"apiGroups": [""], "resources": ["pods", "configmaps", "secrets"],
                            "verbs": ["get", "list", "watch"]}]})
    objs.append({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRoleBinding",
                 "metadata": {"name": "tarnwick", "labels": dict(app)},
                 "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "ClusterRole", "name": "tarnwick"},
                 "subjects": [{"kind": "ServiceAccount", "name": "tarnwick", "namespace": "tarnwick"}]})
    objs.append(_cm("tarnwick", "tarnwick", {"application.yaml": APPLICATION_YAML}, app))
    objs.append(_cm("tarnwick", "trusted-ca-certificates-state",
                    {"enabled": "false", "lastModificationDate": "2024-09-20T08:00:00Z"}, app))
    objs.append(_cm("tarnwick", "trusted-ca-certificates", {}, app))
    proxy = {"http_proxy": "", "https_proxy": "", "no_proxy": "127.0.0.1,localhost,10.42.0.0/16,10.43.0.0/16,.svc"}
    objs.append(_cm("tarnwick", "brev-proxy-config", proxy, app))
    objs.append(_cm("plugins", "brev-proxy-config", proxy, app))
    for name, comp, port in (("tarnwick", "tarnwick", 8443), ("brev-crypto", "crypto", 8443),
                             ("brev-status", "status", 8443)):
        objs.append(_deployment("tarnwick", name, {"app": "tarnwick", "component": comp},
                                "registry.brevinode.example/tarnwick/%s:1.4.2" % name,
                                ports={"http": port}))
    # The status service's pod carries a sidecar that ships its logs, so a
    # client reading its logs must name the container (the default-container
    # annotation is for clients; the server refuses a request without one).
    status_pod = next(o for o in objs if o["kind"] == "Deployment"
                      and o["metadata"]["name"] == "brev-status")["spec"]["template"]
    status_pod["metadata"]["annotations"] = {"kubectl.kubernetes.io/default-container": "brev-status"}
    status_pod["spec"]["containers"].append(
        {"name": "log-shipper", "image": "registry.brevinode.example/tarnwick/log-shipper:1.4.2"})
    objs.append(_deployment("plugins", "brev-plugin-runner", {"app": "tarnwick", "component": "plugin-runner"},
                            "registry.brevinode.example/tarnwick/brev-plugin-runner:1.4.2"))
    objs.append(_service("tarnwick", "tarnwick", {"app": "tarnwick", "component": "tarnwick"},
                         [("http", 443, 8443)], "appliance"))
    objs.append(_service("tarnwick", "brev-crypto-svc", {"app": "tarnwick", "component": "crypto"},
                         [("http", 443, 8443)], "crypto"))
    objs.append(_service("tarnwick", "brev-status-svc", {"app": "tarnwick", "component": "status"},
                         [("http", 443, 8443), ("service-port", 8080, 8080)], "status"))
    objs.append(_cm("connaisseur", "connaisseur-env", {"DETECTION_MODE": "false", "LOG_LEVEL": "info"}))
    objs.append(_cm("connaisseur", "connaisseur-app-config", {"config.yaml": CONNAISSEUR_CONFIG}))
    objs.append(_deployment("connaisseur", "connaisseur", {"app.kubernetes.io/name": "connaisseur"},
                            "registry.brevinode.example/connaisseur:v3.6.1",
                            env=None))
    objs[-1]["spec"]["template"]["spec"]["containers"][0]["envFrom"] = [{"configMapRef": {"name": "connaisseur-env"}}]
    objs.append(_service("connaisseur", "connaisseur-svc", {"app.kubernetes.io/name": "connaisseur"},
                         [("https", 443, 5000)]))
    objs.append({"apiVersion": "admissionregistration.k8s.io/v1", "kind": "MutatingWebhookConfiguration",
                 "metadata": {"name": "connaisseur-webhook"},
                 "webhooks": [{"name": "connaisseur-svc.connaisseur.svc", "admissionReviewVersions": ["v1"],
                               "sideEffects": "None", "failurePolicy": "Fail",
                               "clientConfig": {"service": {"name": "connaisseur-svc", "namespace": "connaisseur",
                                                            "path": "/mutate", "port": 443}},
                               "rules": [{"apiGroups": ["*"], "apiVersions": ["*"], "operations": ["CREATE", "UPDATE"],
                                          "resources": ["pods", "deployments", "replicasets"]}]}]})
    return objs
