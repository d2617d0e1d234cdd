"""Certificate authority, serving and client certificates, in the layout k3s uses.

k3s keeps separate authorities for serving and client certificates and uses
ECDSA P-256 keys throughout; doing the same keeps start-up fast (no RSA key
generation) and lets clients meet the same key types as on a real node.
"""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _name(common_name, organization=None):
    attrs = []
    if organization:
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, organization))
    attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, common_name))
    return x509.Name(attrs)


def key_pem(key):
    """The private key as unencrypted PEM bytes."""
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )


def cert_pem(cert):
    """The certificate as PEM bytes."""
    return cert.public_bytes(serialization.Encoding.PEM)


def _key_usage(cert_sign):
    return x509.KeyUsage(
        digital_signature=True, content_commitment=False, key_encipherment=True,
        data_encipherment=False, key_agreement=False, key_cert_sign=cert_sign,
        crl_sign=False, encipher_only=False, decipher_only=False)


def new_ca(subject, now):
    """A self-signed authority (P-256, ten years) named `subject`, an
    x509.Name or a common name; returns (key, certificate). Every simulator
    makes its authorities here."""
    if isinstance(subject, str):
        subject = _name(subject)
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(_key_usage(True), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def new_leaf(ca_key, ca_cert, subject, now, usage=None, sans=None):
    """A certificate (P-256, one year) for `subject` signed by the authority,
    for the extended key usage `usage` when given and the alternative names
    `sans`; returns (key, certificate)."""
    key = ec.generate_private_key(ec.SECP256R1())
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=365))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(_key_usage(False), critical=True)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
    )
    if usage is not None:
        builder = builder.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return key, builder.sign(ca_key, hashes.SHA256())


class Material:
    """Paths of the PEM files written for one simulator instance."""

    def __init__(self, directory):
        self.directory = directory
        self.server_ca = os.path.join(directory, "server-ca.crt")
        self.client_ca = os.path.join(directory, "client-ca.crt")
        self.server_cert = os.path.join(directory, "serving-kube-apiserver.crt")
        self.server_key = os.path.join(directory, "serving-kube-apiserver.key")
        self.client_cert = os.path.join(directory, "client-admin.crt")
        self.client_key = os.path.join(directory, "client-admin.key")


def _write(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def generate(directory):
    """Creates both authorities, the serving certificate for 127.0.0.1 and the
    administrator's client certificate under directory; returns a Material."""
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = int(now.timestamp())
    server_ca_key, server_ca = new_ca("k3s-server-ca@%d" % stamp, now)
    client_ca_key, client_ca = new_ca("k3s-client-ca@%d" % stamp, now)
    sans = [
        x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
        x509.DNSName("localhost"),
        x509.DNSName("kubernetes"),
        x509.DNSName("kubernetes.default"),
        x509.DNSName("kubernetes.default.svc"),
        x509.DNSName("kubernetes.default.svc.cluster.local"),
    ]
    server_key, server_cert = new_leaf(
        server_ca_key, server_ca, _name("kube-apiserver"), now, ExtendedKeyUsageOID.SERVER_AUTH, sans)
    client_key, client_cert = new_leaf(
        client_ca_key, client_ca, _name("system:admin", "system:masters"), now,
        ExtendedKeyUsageOID.CLIENT_AUTH)

    m = Material(directory)
    _write(m.server_ca, cert_pem(server_ca), 0o644)
    _write(m.client_ca, cert_pem(client_ca), 0o644)
    _write(m.server_cert, cert_pem(server_cert) + cert_pem(server_ca), 0o644)
    _write(m.server_key, key_pem(server_key))
    _write(m.client_cert, cert_pem(client_cert) + cert_pem(client_ca), 0o644)
    _write(m.client_key, key_pem(client_key))
    return m


def kubeconfig_text(material, port):
    """The administrator kubeconfig in the shape k3s writes to
    /etc/rancher/k3s/k3s.yaml: one cluster, context and user, all "default",
    with the authority and the client credentials embedded."""
    import base64

    def b64(path):
        with open(path, "rb") as f:
            return base64.b64encode(f.read()).decode()

    return (
        "apiVersion: v1\n"
        "clusters:\n"
        "- cluster:\n"
        "    certificate-authority-data: %s\n"
        "    server: https://127.0.0.1:%d\n"
        "  name: default\n"
        "contexts:\n"
        "- context:\n"
        "    cluster: default\n"
        "    user: default\n"
        "  name: default\n"
        "current-context: default\n"
        "kind: Config\n"
        "preferences: {}\n"
        "users:\n"
        "- name: default\n"
        "  user:\n"
        "    client-certificate-data: %s\n"
        "    client-key-data: %s\n"
    ) % (b64(material.server_ca), port, b64(material.client_cert), b64(material.client_key))


def write_file(path, data, mode=0o600):
    """Writes data next to path and renames it into place, so readers never
    see a half-written file."""
    tmp = path + ".tmp"
    _write(tmp, data if isinstance(data, bytes) else data.encode(), mode)
    os.replace(tmp, path)
