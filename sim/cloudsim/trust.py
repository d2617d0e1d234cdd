"""Certificates of the simulated cloud: the authority that signs its serving
certificate, and the trust material its answers carry (trusted CA
certificates, admission public keys and certificate chains)."""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

# The preflight's TLS-interception check accepts only the issuer the real
# service's certificates come from; naming the simulator's authority alike
# lets an install pointed at the simulator pass that check as it would
# against the real service.
SERVING_CA_NAME = [("Amazon RSA 2048 M02 (cloud-sim)", NameOID.COMMON_NAME),
                   ("Amazon", NameOID.ORGANIZATION_NAME), ("US", NameOID.COUNTRY_NAME)]


def _name(pairs):
    return x509.Name([x509.NameAttribute(oid, value) for value, oid in reversed(pairs)])


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def _ca(subject, now, issuer_key=None, issuer=None):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer or subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(issuer_key or key, hashes.SHA256()))
    return key, cert


def _leaf(ca_key, ca_cert, subject, now, sans=None):
    key = ec.generate_private_key(ec.SECP256R1())
    b = (x509.CertificateBuilder()
         .subject_name(subject)
         .issuer_name(ca_cert.subject)
         .public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(minutes=5))
         .not_valid_after(now + datetime.timedelta(days=365))
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return key, b.sign(ca_key, hashes.SHA256())


def write_file(path, text, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)


class Trust:
    """Everything generated at start-up; the serving files land in `directory`."""

    def __init__(self, directory):
        now = datetime.datetime.now(datetime.timezone.utc)
        ca_key, ca_cert = _ca(_name(SERVING_CA_NAME), now)
        key, cert = _leaf(ca_key, ca_cert, _name([("127.0.0.1", NameOID.COMMON_NAME)]), now,
                          [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")])
        self.ca_file = os.path.join(directory, "ca.crt")
        self.cert_file = os.path.join(directory, "server.crt")
        self.key_file = os.path.join(directory, "server.key")
        write_file(self.ca_file, _pem(ca_cert), 0o644)
        write_file(self.cert_file, _pem(cert), 0o644)
        write_file(self.key_file, key.private_bytes(serialization.Encoding.PEM,
                                                    serialization.PrivateFormat.TraditionalOpenSSL,
                                                    serialization.NoEncryption()).decode())

        # Two trusted CA certificates for the appliance's trust store.
        self.trusted_cas = [_pem(_ca(_name([("Cloud Sim Trusted Root %d" % i, NameOID.COMMON_NAME),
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
        root_key, root = _ca(_name([("Cloud Sim Signing Root", NameOID.COMMON_NAME)]), now)
        _, signer = _leaf(root_key, root, _name([("Cloud Sim Image Signer", NameOID.COMMON_NAME)]), now)
        self.cert_chains = [{"certChain": _pem(signer) + _pem(root),
                             "trustedIdentities": ["registry.halvex.example/*"]}]
