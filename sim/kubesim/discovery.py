"""Discovery documents and the OpenAPI v3 index kubectl consults."""

from .resources import SUBRESOURCE_KINDS

SERVER_VERSION = {
    "major": "1", "minor": "30", "gitVersion": "v1.30.5+k3s1",
    "gitCommit": "9b586704c3ca3c7f9b0b1f5a3a9a1ffc9f8d0e21", "gitTreeState": "clean",
    "buildDate": "2024-09-19T21:08:38Z", "goVersion": "go1.22.6", "compiler": "gc",
    "platform": "linux/amd64",
}


def api_versions(port):
    return {"kind": "APIVersions", "versions": ["v1"],
            "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0",
                                            "serverAddress": "127.0.0.1:%d" % port}]}


def _group(name, versions):
    vs = [{"groupVersion": "%s/%s" % (name, v), "version": v} for v in versions]
    return {"name": name, "versions": vs, "preferredVersion": vs[0]}


def api_group_list(registry):
    return {"kind": "APIGroupList", "apiVersion": "v1",
            "groups": [_group(g, vs) for g, vs in registry.groups()]}


def api_group(registry, group):
    for g, vs in registry.groups():
        if g == group:
            d = _group(g, vs)
            d.update({"kind": "APIGroup", "apiVersion": "v1"})
            return d
    return None


def resource_list(registry, group, version):
    types = registry.in_group_version(group, version)
    if not types:
        return None
    out = []
    for r in sorted(types, key=lambda r: r.plural):
        d = {"name": r.plural, "singularName": r.singular, "namespaced": r.namespaced,
             "kind": r.kind, "verbs": r.verbs}
        if r.short_names:
            d["shortNames"] = r.short_names
        if r.categories:
            d["categories"] = r.categories
        out.append(d)
        for sub in r.subresources:
            if sub == "status":
                out.append({"name": r.plural + "/status", "singularName": "", "namespaced": r.namespaced,
                            "kind": r.kind, "verbs": ["get", "patch", "update"]})
                continue
            g, v, kind, verbs = SUBRESOURCE_KINDS[sub]
            s = {"name": "%s/%s" % (r.plural, sub), "singularName": "", "namespaced": r.namespaced,
                 "kind": kind, "verbs": verbs}
            if sub == "scale" or sub == "token" or sub == "eviction":
                s["group"], s["version"] = g, v
            out.append(s)
    return {"kind": "APIResourceList", "apiVersion": "v1",
            "groupVersion": "%s/%s" % (group, version) if group else version, "resources": out}


def _gv_path(group, version):
    return "api/%s" % version if not group else "apis/%s/%s" % (group, version)


def openapi_index(registry):
    paths = {}
    gvs = [("", "v1")] + [(g, v) for g, vs in registry.groups() for v in vs]
    for g, v in gvs:
        p = _gv_path(g, v)
        paths[p] = {"serverRelativeURL": "/openapi/v3/%s" % p}
    return {"paths": paths}


_FIELD_VALIDATION = {"name": "fieldValidation", "in": "query", "schema": {"type": "string",
                     "uniqueItems": True},
                     "description": "fieldValidation instructs the server on how to handle objects "
                                    "in the request containing unknown or duplicate fields."}


def openapi_group_version(registry, path):
    """The OpenAPI v3 document of one group-version: each kind's item path
    with a PATCH operation naming its kind and accepting fieldValidation, which
    is what kubectl checks before it relies on server-side validation."""
    parts = path.strip("/").split("/")
    if parts[0] == "api" and len(parts) == 2:
        group, version = "", parts[1]
    elif parts[0] == "apis" and len(parts) == 3:
        group, version = parts[1], parts[2]
    else:
        return None
    types = registry.in_group_version(group, version)
    if not types:
        return None
    prefix = "/" + _gv_path(group, version)
    paths = {}
    for r in types:
        item = "%s/%s%s/{name}" % (prefix, "namespaces/{namespace}/" if r.namespaced else "", r.plural)
        gvk = {"group": group, "version": version, "kind": r.kind}
        params = [_FIELD_VALIDATION, {"name": "fieldManager", "in": "query",
                                      "schema": {"type": "string", "uniqueItems": True}}]
        op = {"operationId": "patch" + r.kind, "parameters": params,
              "x-kubernetes-action": "patch", "x-kubernetes-group-version-kind": gvk,
              "responses": {"200": {"description": "OK"}}}
        post = dict(op, operationId="create" + r.kind, **{"x-kubernetes-action": "post"})
        paths[item] = {"patch": op, "put": dict(op, operationId="replace" + r.kind,
                                                **{"x-kubernetes-action": "put"})}
        coll = "%s/%s%s" % (prefix, "namespaces/{namespace}/" if r.namespaced else "", r.plural)
        paths[coll] = {"post": post}
    return {"openapi": "3.0.0", "info": {"title": "Kubernetes", "version": SERVER_VERSION["gitVersion"]},
            "paths": paths, "components": {"schemas": {}}}
