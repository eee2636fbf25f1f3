#!/usr/bin/python3
"""iperf3 TCP throughput through a testnode <-> testnode tunnel between two
network namespaces, beside same-run baselines: raw veth between the same
namespaces, and the single-core ChaCha20-Poly1305 speed at 1420 bytes
(openssl speed). Variants show what the offloads buy.

Usage: bench/tunnel_iperf.py [--build DIR] [--seconds N]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import uuid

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
    args = ap.parse_args()
    conftest.TESTNODE = os.path.join(args.build, "tools", "testnode")
    tag = uuid.uuid4().hex[:6]
    a, b = conftest.Namespace(f"pxia{tag}"), conftest.Namespace(f"pxib{tag}")
    results = {}
    try:
        conftest.link(a, "va", "192.168.77.2/24", b, "vb", "192.168.77.1/24")
        results["raw veth"] = iperf(a, b, "192.168.77.1", args.seconds)
        apriv, apub = conftest.keypair()
        bpriv, bpub = conftest.keypair()
        tmp = tempfile.mkdtemp(prefix="pxiperf")
        from pathlib import Path
        for label, offloads in (("tunnel, no offloads", False), ("tunnel, offloads", True)):
            node = conftest.Node(b, {"private_key": bpriv, "listen_port": 51820, "tun": "wgb",
                                     "address": "10.99.0.1/24", "offloads": offloads,
                                     "peers": [{"public_key": apub,
                                                "allowed_ips": ["10.99.0.2/32"]}]},
                                 Path(tmp), "node")
            client = conftest.Node(a, {"private_key": apriv, "tun": "wga",
                                       "address": "10.99.0.2/24", "offloads": offloads,
                                       "peers": [{"public_key": bpub,
                                                  "endpoint": "192.168.77.1:51820",
                                                  "allowed_ips": ["10.99.0.0/24"]}]},
                                   Path(tmp), "client")
            node.start()
            client.start()
            try:
                if not conftest.wait_ping(a, "10.99.0.1", 10):
                    sys.exit("tunnel did not come up")
                results[label] = iperf(a, b, "10.99.0.1", args.seconds)
            finally:
                client.stop()
                node.stop()
        results["ChaCha20-Poly1305, 1 core"] = aead_gbps()
    finally:
        a.delete()
        b.delete()
    aead = results["ChaCha20-Poly1305, 1 core"]
    print(f"iperf3 TCP, {args.seconds} s, between two namespaces on this machine:")
    for k, v in results.items():
        print(f"  {k:28s} {v:6.2f} Gbit/s   {v / aead:5.2f} x AEAD")
    return 0


if __name__ == "__main__":
    sys.exit(main())
