#!/usr/bin/python3
"""The core's main job, shown end to end on this machine.

Runs the real `pellux-helper run` with a temporary data directory inside a
network namespace of its own (no route to the outside world), then talks to
its local API the way the desktop UI does: reads the token from ui.token,
reads the status and the log, asks for a connection, follows the status by
long polling, and stops the core with SIGTERM.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

NS = "pellux-demo"
API = "http://127.0.0.1:47394"


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, **kw)


def in_ns(*args, **kw):
    return sh("ip", "netns", "exec", NS, *args, **kw)


def api(method, path, token, timeout=30):
    out = in_ns("curl", "-sS", "--max-time", str(timeout), "-X", method,
                "-H", f"Authorization: Bearer {token}", API + path,
                capture_output=True, text=True, check=False)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip())
    return out.stdout


def show(title, body):
    print(f"\n--- {title}")
    try:
        print(json.dumps(json.loads(body), ensure_ascii=False, indent=1))
    except ValueError:
        print(body, end="")


def setup_namespace():
    sh("ip", "netns", "del", NS, check=False, stderr=subprocess.DEVNULL)
    sh("ip", "netns", "add", NS)
    in_ns("ip", "link", "set", "lo", "up")
    # A stand-in physical network: a veth pair whose both ends stay inside the
    # namespace, with a default route over it. Nothing leaves the namespace.
    in_ns("ip", "link", "add", "phys0", "type", "veth", "peer", "name", "phys1")
    in_ns("ip", "addr", "add", "10.77.0.2/24", "dev", "phys0")
    in_ns("ip", "link", "set", "phys0", "up")
    in_ns("ip", "link", "set", "phys1", "up")
    in_ns("ip", "route", "add", "default", "via", "10.77.0.1", "dev", "phys0")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    args = ap.parse_args()
    helper = os.path.join(args.build, "src", "core", "pellux-helper")
    if os.geteuid() != 0:
        sys.exit("the demo needs root (network namespace, privileged core)")

    setup_namespace()
    data = tempfile.mkdtemp(prefix="pellux-demo-")
    # The machine key that seals the core's secrets; a real machine keeps it
    # outside the data directory (/var/lib/pellux-machine.key).
    env = dict(os.environ, PELLUX_DATA_DIR=data, PELLUX_MACHINE_KEY=os.path.join(data, "machine.key"))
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

        state = api("GET", "/v1/state", token)
        show("GET /v1/state", state)
        show("GET /v1/logs", api("GET", "/v1/logs", token))
        print("\n--- GET /v1/state without the token")
        print(in_ns("curl", "-sS", "-o", "/dev/null", "-w", "HTTP %{http_code}\n",
                    API + "/v1/state", capture_output=True, text=True).stdout, end="")

        conn = json.loads(api("POST", "/v1/connect", token))
        print(f"\n--- POST /v1/connect: seq={conn['seq']} tunnel={conn['tunnel']}")
        seq = json.loads(api("GET", "/v1/state", token))["seq"]
        status = json.loads(api("GET", f"/v1/state?wait={seq}", token))
        print(f"\n--- long poll: tunnel={status['tunnel']} error_code={status['error_code']!r}"
              f" error={status['error']!r} want_on={status['want_on']}")
        show("GET /v1/logs", api("GET", "/v1/logs", token))
        off = json.loads(api("POST", "/v1/disconnect", token))
        print(f"\n--- POST /v1/disconnect: tunnel={off['tunnel']} want_on={off['want_on']}")
    finally:
        core.terminate()  # SIGTERM to `ip netns exec`, which execs the core
        code = core.wait(timeout=25)
        print(f"\ncore stopped with exit status {code}")
        sh("ip", "netns", "del", NS, check=False)
        sh("rm", "-rf", data)
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
