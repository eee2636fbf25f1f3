#!/usr/bin/python3
"""The core's main job, shown end to end on this machine.

Runs the real `pellux-helper run` with a temporary data directory inside a
network namespace of its own, whose only way out is a veth pair to a second
namespace where `testbrain` plays the backend (API front and DNS-over-HTTPS
resolver, TEST-ONLY keys and certificates made for this run); a
deployment.json in the data directory points the core there. Then it talks
to the local API the way the desktop UI does: reads the token from ui.token,
reads the status and the log, passes a command through to the backend, asks
for a connection (the core registers and fetches a signed node
configuration; bringing the tunnel up is not built yet, so the connect ends
in an honest error), follows the status by long polling, and stops the core
with SIGTERM.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

NS = "pellux-demo"
BRAIN_NS = "pellux-demo-brain"
FRONT_IP, RESOLVER_IP = "203.0.113.10", "198.51.100.53"
API = "http://127.0.0.1:47394"


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, **kw)


def in_ns(*args, **kw):
    return sh("ip", "netns", "exec", NS, *args, **kw)


def api(method, path, token, timeout=30, body=None):
    extra = ["--data-binary", body] if body is not None else []
    out = in_ns("curl", "-sS", "--max-time", str(timeout), "-X", method,
                "-H", f"Authorization: Bearer {token}", *extra, API + path,
                capture_output=True, text=True, check=False)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip())
    return out.stdout


def ctl(build, env, *args):
    """Runs pelluxctl in the core's namespace and shows what it printed."""
    print(f"\n--- pelluxctl {' '.join(args)}")
    r = in_ns(os.path.join(build, "src", "ctl", "pelluxctl"), *args, env=env, capture_output=True,
              text=True, check=False)
    print(r.stdout + r.stderr, end="")
    if r.returncode != 0:
        print(f"(exit status {r.returncode})")
    return r


def show(title, body):
    print(f"\n--- {title}")
    try:
        print(json.dumps(json.loads(body), ensure_ascii=False, indent=1))
    except ValueError:
        print(body, end="")


def in_brain(*args, **kw):
    return sh("ip", "netns", "exec", BRAIN_NS, *args, **kw)


def setup_namespaces():
    for ns in (NS, BRAIN_NS):
        sh("ip", "netns", "del", ns, check=False, stderr=subprocess.DEVNULL)
        sh("ip", "netns", "add", ns)
    in_ns("ip", "link", "set", "lo", "up")
    in_brain("ip", "link", "set", "lo", "up")
    # A stand-in physical network: a veth pair from the core's namespace to
    # the backend's, with the default route over it. Neither namespace has a
    # path to the machine's own network.
    in_ns("ip", "link", "add", "phys0", "type", "veth", "peer", "name", "brain0",
          "netns", BRAIN_NS)
    in_ns("ip", "addr", "add", "10.77.0.2/24", "dev", "phys0")
    in_ns("ip", "link", "set", "phys0", "up")
    in_ns("ip", "route", "add", "default", "via", "10.77.0.1", "dev", "phys0")
    in_brain("ip", "addr", "add", "10.77.0.1/24", "dev", "brain0")
    in_brain("ip", "link", "set", "brain0", "up")
    for ip in (FRONT_IP, RESOLVER_IP):
        in_brain("ip", "addr", "add", ip + "/32", "dev", "lo")


def make_certificates(d):
    """A TEST-ONLY CA and a certificate for the front and the resolver."""
    import datetime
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
    ca = cert("Pellux demo TEST-ONLY CA", "Pellux demo TEST-ONLY CA", ca_key, ca_key, True)
    leaf = cert("api.pellux.test", "Pellux demo TEST-ONLY CA", key, ca_key, False,
                ("api.pellux.test", "doh.pellux.test"))
    pem = serialization.Encoding.PEM
    with open(os.path.join(d, "brain.pem"), "wb") as f:
        f.write(leaf.public_bytes(pem))
    with open(os.path.join(d, "brain.key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return ca.public_bytes(pem)


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w" if isinstance(text, str) else "wb") as f:
        f.write(text)


def start_brain(build, data, work):
    """testbrain in its namespace, and deployment.json pointing the core at it."""
    testbrain = os.path.join(build, "tools", "testbrain", "testbrain")
    keys = json.loads(subprocess.check_output([testbrain, "keygen"], text=True))
    ca_pem = make_certificates(work)
    scenario = {
        "config": {"v": 1, "endpoint": "192.0.2.44:51820", "country": "NL",
                   "server_pubkey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                   "address": "10.8.0.7/32", "dns": ["10.8.0.1"], "allowed_ips": ["0.0.0.0/0"]},
        "dns": {"api.pellux.test": FRONT_IP},
    }
    with open(os.path.join(work, "scenario.json"), "w") as f:
        json.dump(scenario, f)
    config = {
        "listen": [FRONT_IP + ":443", RESOLVER_IP + ":443"],
        "cert_chain": os.path.join(work, "brain.pem"), "key": os.path.join(work, "brain.key"),
        "registration_private_key": keys["registration_private_key"],
        "signing_private_key": keys["signing_private_key"],
        "envelope_salt": "demo01", "scenario": os.path.join(work, "scenario.json"),
        "journal": os.path.join(work, "journal.jsonl"),
    }
    with open(os.path.join(work, "testbrain.json"), "w") as f:
        json.dump(config, f)
    write_private(os.path.join(data, "roots.pem"), ca_pem)
    write_private(os.path.join(data, "deployment.json"), json.dumps({
        "envelope_salt": "demo01",
        "registration_public_key": keys["registration_public_key"],
        "signing_public_key": keys["signing_public_key"],
        "api_fronts": [{"domain": "api.pellux.test"}],
        "doh_resolvers": [{"ip": RESOLVER_IP, "server_name": "doh.pellux.test"}],
        "extra_root_certs": os.path.join(data, "roots.pem"),
    }))
    brain = subprocess.Popen(["ip", "netns", "exec", BRAIN_NS, testbrain, "serve",
                              os.path.join(work, "testbrain.json")],
                             stdout=subprocess.PIPE, text=True)
    if brain.stdout.readline().strip() != "ready":
        raise RuntimeError("testbrain did not start")
    return brain


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    args = ap.parse_args()
    helper = os.path.join(args.build, "src", "core", "pellux-helper")
    if os.geteuid() != 0:
        sys.exit("the demo needs root (network namespace, privileged core)")

    setup_namespaces()
    data = tempfile.mkdtemp(prefix="pellux-demo-")
    work = tempfile.mkdtemp(prefix="pellux-demo-brain-")
    brain = start_brain(args.build, data, work)
    # The machine key that seals the core's secrets; a real machine keeps it
    # outside the data directory (/var/lib/pellux-machine.key).
    env = dict(os.environ, PELLUX_DATA_DIR=data, PELLUX_MACHINE_KEY=os.path.join(data, "machine.key"))
    # The core may change the resolver configuration only inside this
    # namespace, and only a resolver file of the namespace's own: the
    # machine's /etc/resolv.conf is never touched.
    env["PELLUX_TEST_NETNS"] = NS
    print(f"pellux-helper {subprocess.check_output([helper, 'version'], text=True).strip()}"
          f", data directory {data}, namespace {NS}")
    core = subprocess.Popen(["ip", "netns", "exec", NS, helper, "run"], env=env)
    try:
        token_path = os.path.join(data, "ui.token")
        token = ""
        for _ in range(300):
            if os.path.exists(token_path):
                token = open(token_path).read()
                try:
                    api("GET", "/v1/state", token, timeout=2)
                    break
                except RuntimeError:
                    pass
            time.sleep(0.02)
        print(f"ui.token: {len(token)} characters, mode {oct(os.stat(token_path).st_mode & 0o777)}")

        ctl(args.build, env, "status")
        show("GET /v1/state (what the UI reads)", api("GET", "/v1/state", token))
        ctl(args.build, env, "logs")
        print("\n--- GET /v1/state without the token")
        print(in_ns("curl", "-sS", "-o", "/dev/null", "-w", "HTTP %{http_code}\n",
                    API + "/v1/state", capture_output=True, text=True).stdout, end="")

        # Passed through to testbrain.
        ctl(args.build, env, "api", "check_version", '{"version": "0.2.0"}')

        # Connects and follows the status by long polling until it settles.
        ctl(args.build, env, "up")
        status = json.loads(api("GET", "/v1/state", token))
        print(f"(status: tunnel={status['tunnel']} error_code={status['error_code']!r}"
              f" want_on={status['want_on']} api_ok={status['api_ok']}"
              f" registered={status['device']['registered']})")
        print("\n--- requests testbrain received")
        with open(os.path.join(work, "journal.jsonl")) as f:
            for line in f:
                e = json.loads(line)
                if e["kind"] == "register":
                    print(f"register: platform={e['platform']} -> device {e['device_id']}")
                else:
                    print(f"{e['cmd']} {json.dumps(e['args'])}")
        ctl(args.build, env, "logs")
        ctl(args.build, env, "down")
    finally:
        core.terminate()  # SIGTERM to `ip netns exec`, which execs the core
        code = core.wait(timeout=25)
        print(f"\ncore stopped with exit status {code}")
        brain.terminate()
        brain.wait(timeout=10)
        for ns in (NS, BRAIN_NS):
            sh("ip", "netns", "del", ns, check=False)
        sh("rm", "-rf", data, work)
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
