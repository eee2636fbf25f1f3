"""testbrain as the backend of a core under test (and of the demo): TEST-ONLY
keys and certificates made for the run, the API front and DNS-over-HTTPS
resolver on two addresses of a namespace's loopback, and the deployment.json
(with its extra root certificate) that points a core's data directory there.
The scenario can be replaced while it runs; the journal lists what the core
asked."""
import datetime
import json
import os
import subprocess

from conftest import BUILD

TESTBRAIN = os.path.join(BUILD, "tools", "testbrain", "testbrain")
FRONT_IP, RESOLVER_IP = "203.0.113.10", "198.51.100.53"
SALT = "e2e001"


def make_certificates(d, names=("api.pellux.test", "doh.pellux.test"), stem="brain",
                      ca_name="Pellux TEST-ONLY CA"):
    """A TEST-ONLY CA and a certificate for `names` (by default the front and
    the resolver) in `stem`.pem and `stem`.key under `d`; the CA's PEM. CAs
    whose roots share one file need names of their own: a verifier finds the
    issuer by name."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def cert(subject, issuer, key, sign_key, ca, names=()):
        b = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
             .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(hours=1))
             .not_valid_after(now + datetime.timedelta(days=1))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if names:
            b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]),
                                critical=False)
        return b.sign(sign_key, hashes.SHA256())

    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca = cert(ca_name, ca_name, ca_key, ca_key, True)
    leaf = cert(names[0], ca_name, key, ca_key, False, names)
    pem = serialization.Encoding.PEM
    with open(os.path.join(d, stem + ".pem"), "wb") as f:
        f.write(leaf.public_bytes(pem))
    with open(os.path.join(d, stem + ".key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return ca.public_bytes(pem)


def write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w" if isinstance(data, str) else "wb") as f:
        f.write(data)


class Backend:
    """testbrain serving in `ns` (its loopback gets the front's and the
    resolver's addresses); `data` is the core's data directory, which gets
    deployment.json; `work` holds testbrain's files."""

    def __init__(self, ns, data, work, scenario):
        self.work = str(work)
        os.makedirs(data, exist_ok=True)
        for ip in (FRONT_IP, RESOLVER_IP):
            ns.run("ip", "addr", "add", ip + "/32", "dev", "lo")
        keys = json.loads(subprocess.check_output([TESTBRAIN, "keygen"], text=True))
        ca_pem = make_certificates(self.work)
        self.scenario_path = os.path.join(self.work, "scenario.json")
        self.journal_path = os.path.join(self.work, "journal.jsonl")
        self.set_scenario(scenario)
        config = {
            "listen": [FRONT_IP + ":443", RESOLVER_IP + ":443"],
            "cert_chain": os.path.join(self.work, "brain.pem"),
            "key": os.path.join(self.work, "brain.key"),
            "registration_private_key": keys["registration_private_key"],
            "signing_private_key": keys["signing_private_key"],
            "envelope_salt": SALT, "scenario": self.scenario_path, "journal": self.journal_path,
        }
        with open(os.path.join(self.work, "testbrain.json"), "w") as f:
            json.dump(config, f)
        write_private(os.path.join(data, "roots.pem"), ca_pem)
        write_private(os.path.join(data, "deployment.json"), json.dumps({
            "envelope_salt": SALT,
            "registration_public_key": keys["registration_public_key"],
            "signing_public_key": keys["signing_public_key"],
            "api_fronts": [{"domain": "api.pellux.test"}],
            "doh_resolvers": [{"ip": RESOLVER_IP, "server_name": "doh.pellux.test"}],
            "extra_root_certs": os.path.join(data, "roots.pem"),
        }))
        self.proc = ns.popen(TESTBRAIN, "serve", os.path.join(self.work, "testbrain.json"),
                             stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("testbrain did not start")

    def set_scenario(self, scenario):
        scenario = dict(scenario)
        scenario.setdefault("dns", {"api.pellux.test": FRONT_IP})
        tmp = self.scenario_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(scenario, f)
        os.rename(tmp, self.scenario_path)

    def journal(self):
        try:
            with open(self.journal_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def commands(self, cmd):
        """The arguments of every `cmd` the backend received, in order."""
        return [e["args"] for e in self.journal() if e.get("kind") == "command"
                and e.get("cmd") == cmd]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
