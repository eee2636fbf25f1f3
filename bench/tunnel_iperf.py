#!/usr/bin/python3
"""iperf3 TCP throughput through a testnode <-> testnode tunnel between two
network namespaces, beside same-run baselines: raw veth between the same
namespaces, and the single-core ChaCha20-Poly1305 speed at 1420 bytes
(openssl speed). Variants show what the offloads buy, and what masking costs:
masked pairs (client and node role) in each mode beside the plain pair at the
same inner MTU (1280, the client adapter's, which leaves room for the masking
overhead inside a 1500-byte link).

The tunnel variants run in --rounds interleaved rounds (so that load from
elsewhere on the machine hits them alike); each figure is the median.

Usage: bench/tunnel_iperf.py [--build DIR] [--seconds N] [--rounds N] [--modes quic_main,stun,...]
"""
import argparse
import base64
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import conftest  # noqa: E402


def iperf(client_ns, server_ns, addr, seconds):
    server = server_ns.popen("iperf3", "-s", "-1", "-B", addr, stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    out = client_ns.run("iperf3", "-c", addr, "-t", str(seconds), "-J", capture_output=True,
                        text=True)
    server.wait(timeout=30)
    return json.loads(out.stdout)["end"]["sum_received"]["bits_per_second"] / 1e9


def aead_gbps():
    out = subprocess.run(["openssl", "speed", "-evp", "chacha20-poly1305", "-bytes", "1420",
                          "-seconds", "3"], capture_output=True, text=True).stdout
    m = re.search(r"chacha20-poly1305\s+([\d.]+)k", out, re.IGNORECASE)
    return float(m.group(1)) * 1000 * 8 / 1e9 if m else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--modes", default="quic_main,quic_v2,legacy,stun")
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    modes = [m for m in args.modes.split(",") if m]
    conftest.TESTNODE = os.path.join(args.build, "tools", "testnode")
    load = open("/proc/loadavg").read().split()[:3]
    tag = uuid.uuid4().hex[:6]
    a, b = conftest.Namespace(f"pxia{tag}"), conftest.Namespace(f"pxib{tag}")
    results = {}
    try:
        conftest.link(a, "va", "192.168.77.2/24", b, "vb", "192.168.77.1/24")
        results["raw veth"] = iperf(a, b, "192.168.77.1", args.seconds)
        apriv, apub = conftest.keypair()
        bpriv, bpub = conftest.keypair()
        tmp = tempfile.mkdtemp(prefix="pxiperf")
        key = base64.b64encode(os.urandom(32)).decode()
        variants = [("tunnel, no offloads", False, 1420, None),
                    ("tunnel, offloads", True, 1420, None),
                    ("tunnel, MTU 1280", True, 1280, None)]
        variants += [(f"masked {m}, MTU 1280", True, 1280, m) for m in modes]
        runs = {}
        for label, offloads, mtu, mode in [v for _ in range(args.rounds) for v in variants]:
            ncfg = {"private_key": bpriv, "listen_port": 51820, "tun": "wgb",
                    "address": "10.99.0.1/24", "offloads": offloads, "mtu": mtu,
                    "peers": [{"public_key": apub, "allowed_ips": ["10.99.0.2/32"]}]}
            ccfg = {"private_key": apriv, "tun": "wga", "address": "10.99.0.2/24",
                    "offloads": offloads, "mtu": mtu,
                    "peers": [{"public_key": bpub, "endpoint": "192.168.77.1:51820",
                               "allowed_ips": ["10.99.0.0/24"]}]}
            if mode:
                ncfg["obfs"] = {"role": "node", "mode": mode, "key": key}
                ccfg["obfs"] = {"role": "client", "mode": mode, "key": key}
            node = conftest.Node(b, ncfg, Path(tmp), "node")
            client = conftest.Node(a, ccfg, Path(tmp), "client")
            node.start()
            client.start()
            try:
                if not conftest.wait_ping(a, "10.99.0.1", 10):
                    sys.exit(f"tunnel did not come up ({label})")
                runs.setdefault(label, []).append(iperf(a, b, "10.99.0.1", args.seconds))
            finally:
                client.stop()
                node.stop()
        for label, got in runs.items():
            results[label] = statistics.median(got)
        results["ChaCha20-Poly1305, 1 core"] = aead_gbps()
    finally:
        a.delete()
        b.delete()
    aead = results["ChaCha20-Poly1305, 1 core"]
    plain = results["tunnel, MTU 1280"]
    print(f"iperf3 TCP, {args.seconds} s, median of {args.rounds} interleaved round(s), between "
          f"two namespaces on this machine (load average before: {load})")
    for k, v in results.items():
        extra = f"   {v / plain:5.2f} x plain (MTU 1280)" if k.startswith("masked") else ""
        print(f"  {k:30s} {v:6.2f} Gbit/s   {v / aead:5.2f} x AEAD{extra}")
    print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
