"""Service-account tokens: the TokenRequest subresource and their checking.

Tokens are ES256-signed JWTs with the claims a real server puts in bound
tokens (issuer, subject, audiences, expiry and the kubernetes.io claim)."""

import base64
import json
import time
import uuid

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

from . import errors
from .store import now_rfc3339

ISSUER = "https://kubernetes.default.svc.cluster.local"
DEFAULT_AUDIENCES = [ISSUER, "k3s"]


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class TokenError(Exception):
    pass


class Tokens:
    def __init__(self, sim):
        self.sim = sim
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.kid = _b64(uuid.uuid4().bytes)

    def sign(self, claims):
        header = {"alg": "ES256", "kid": self.kid}
        signing_input = (_b64(json.dumps(header, separators=(",", ":")).encode()) + "." +
                         _b64(json.dumps(claims, separators=(",", ":")).encode()))
        der = self.key.sign(signing_input.encode(), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        return signing_input + "." + _b64(r.to_bytes(32, "big") + s.to_bytes(32, "big"))

    def verify(self, token):
        """The claims of a token this server issued, or TokenError."""
        try:
            head, body, sig = token.strip().split(".")
            raw = _unb64(sig)
            der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
            self.key.public_key().verify(der, (head + "." + body).encode(), ec.ECDSA(hashes.SHA256()))
            claims = json.loads(_unb64(body))
        except (ValueError, InvalidSignature, TypeError):
            raise TokenError("invalid bearer token")
        now = time.time()
        if claims.get("exp", 0) < now:
            raise TokenError("token has expired")
        if claims.get("nbf", 0) > now + 60:
            raise TokenError("token is not valid yet")
        return claims

    def token_request(self, ns, name, body):
        sim = self.sim
        sa_rt = sim.registry.get("", "v1", "serviceaccounts")
        tr_rt = sim.registry.get("authentication.k8s.io", "v1", "tokenreviews")
        sa = sim.store.get(sa_rt, ns, name)
        refuse_in_terminating_namespace(sim, sa_rt, ns, name)
        if not isinstance(body, dict) or body.get("kind") not in (None, "TokenRequest"):
            raise errors.bad_request("the object provided is unrecognized (must be of type TokenRequest)")
        spec = dict(body.get("spec") or {})
        audiences = spec.get("audiences") or list(DEFAULT_AUDIENCES)
        seconds = spec.get("expirationSeconds")
        seconds = 3600 if seconds is None else int(seconds)
        if seconds < 600:
            raise errors.APIError(
                422, 'TokenRequest.authentication.k8s.io "%s" is invalid: spec.expirationSeconds: '
                     'Invalid value: %d: may not specify a duration less than 10 minutes' % (name, seconds),
                "Invalid", {"name": name, "group": tr_rt.group, "kind": "TokenRequest",
                            "causes": [{"reason": "FieldValueInvalid", "field": "spec.expirationSeconds",
                                        "message": "Invalid value: %d: may not specify a duration "
                                                   "less than 10 minutes" % seconds}]})
        if seconds > 1 << 32:
            raise errors.APIError(422, 'TokenRequest.authentication.k8s.io "%s" is invalid: '
                                       'spec.expirationSeconds: Invalid value: %d: may not specify a '
                                       'duration larger than 2^32 seconds' % (name, seconds), "Invalid")
        now = int(time.time())
        claims = {
            "aud": audiences, "exp": now + seconds, "iat": now, "iss": ISSUER,
            "jti": str(uuid.uuid4()),
            "kubernetes.io": {"namespace": ns,
                              "serviceaccount": {"name": name, "uid": sa["metadata"]["uid"]}},
            "nbf": now, "sub": "system:serviceaccount:%s:%s" % (ns, name),
        }
        spec["audiences"] = audiences
        spec["expirationSeconds"] = seconds
        spec.setdefault("boundObjectRef", None)
        return {"kind": "TokenRequest", "apiVersion": "authentication.k8s.io/v1",
                "metadata": {"name": name, "namespace": ns, "creationTimestamp": None},
                "spec": spec,
                "status": {"token": self.sign(claims),
                           "expirationTimestamp": now_rfc3339(seconds)}}

    def service_account_exists(self, claims):
        sim = self.sim
        ref = claims.get("kubernetes.io", {})
        sa = ref.get("serviceaccount", {})
        with sim.store.lock:
            o = sim.store.peek(sim.registry.get("", "v1", "serviceaccounts"), ref.get("namespace"),
                               sa.get("name"))
            return o is not None and o["metadata"].get("uid") == sa.get("uid")


def refuse_in_terminating_namespace(sim, sa_rt, ns, name):
    """A TokenRequest is a create: the namespace lifecycle admission refuses
    it in a namespace that is being deleted, as it refuses every create."""
    ns_rt = sim.registry.get("", "v1", "namespaces")
    nso = sim.store.peek(ns_rt, "", ns)
    if nso is not None and (nso.get("metadata", {}).get("deletionTimestamp") or
                            nso.get("status", {}).get("phase") == "Terminating"):
        raise errors.forbidden(sa_rt, name, "unable to create new content in namespace %s "
                                            "because it is being terminated" % ns)
