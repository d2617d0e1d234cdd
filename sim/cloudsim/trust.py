"""Certificates of the simulated cloud: the authority that signs its serving
certificate, and the trust material its answers carry (trusted CA
certificates, admission public keys and certificate chains)."""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# The simulators make their certificates in one place.
from kubesim import certs

# The preflight's TLS-interception check accepts only the issuer the real
# service's certificates come from; naming the simulator's authority alike
# lets an install pointed at the simulator pass that check as it would
# against the real service.
SERVING_CA_NAME = [("Amazon RSA 2048 M02 (cloud-sim)", NameOID.COMMON_NAME),
                   ("Amazon", NameOID.ORGANIZATION_NAME), ("US", NameOID.COUNTRY_NAME)]


def _name(pairs):
    return x509.Name([x509.NameAttribute(oid, value) for value, oid in reversed(pairs)])


def _pem(cert):
    return certs.cert_pem(cert).decode()


def write_file(path, text, mode=0o600):
    certs.write_file(path, text, mode)


class Trust:
    """Everything generated at start-up; the serving files land in `directory`."""

    def __init__(self, directory):
        now = datetime.datetime.now(datetime.timezone.utc)
        ca_key, ca_cert = certs.new_ca(_name(SERVING_CA_NAME), now)
        key, cert = certs.new_leaf(ca_key, ca_cert, _name([("127.0.0.1", NameOID.COMMON_NAME)]), now,
                                   ExtendedKeyUsageOID.SERVER_AUTH,
                                   [x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                    x509.DNSName("localhost")])
        self.ca_file = os.path.join(directory, "ca.crt")
        self.cert_file = os.path.join(directory, "server.crt")
        self.key_file = os.path.join(directory, "server.key")
        write_file(self.ca_file, _pem(ca_cert), 0o644)
        write_file(self.cert_file, _pem(cert), 0o644)
        write_file(self.key_file, certs.key_pem(key))

        # Two trusted CA certificates for the appliance's trust store.
        self.trusted_cas = [_pem(certs.new_ca(_name([("Cloud Sim Trusted Root %d" % i, NameOID.COMMON_NAME),
                                            ("Halvex Simulated", NameOID.ORGANIZATION_NAME)]), now)[1])
                            for i in (1, 2)]
        # Image-signing public keys: the second written with escaped line
        # breaks, as the service sometimes sends them.
        keys = []
        for _ in range(2):
            k = ec.generate_private_key(ec.SECP256R1()).public_key()
            keys.append(k.public_bytes(serialization.Encoding.PEM,
                                       serialization.PublicFormat.SubjectPublicKeyInfo).decode())
        keys[1] = keys[1].replace("\n", "\\n")
        self.admission_keys = keys
        # One certificate chain: signing leaf, then its root.
        root_key, root = certs.new_ca(_name([("Cloud Sim Signing Root", NameOID.COMMON_NAME)]), now)
        _, signer = certs.new_leaf(root_key, root,
                                   _name([("Cloud Sim Image Signer", NameOID.COMMON_NAME)]), now)
        self.cert_chains = [{"certChain": _pem(signer) + _pem(root),
                             "trustedIdentities": ["registry.halvex.example/*"]}]
