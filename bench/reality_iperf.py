#!/usr/bin/python3
"""The REALITY-over-TCP path beside plain UDP, in the same run: iperf3 TCP
throughput through a testnode pair (masking quic_main, MTU 1280, as the
tunnel runs on that step) whose client sends either over UDP or over its
REALITY bind to realitynode beside the node; the CPU time the tunnel
processes used (user + system from /proc/PID/stat, so bytes per CPU-second
show the cost apart from the shared machine's load); and the time from
asking for the path (starting the REALITY bind, or the device on UDP) to the
first completed handshake. Variants run in --rounds interleaved rounds; each
figure is the median. Goal: REALITY throughput >= 0.5 x UDP.

Usage: bench/reality_iperf.py [--build DIR] [--seconds N] [--rounds N]
"""
import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import conftest  # noqa: E402
from tunnel_iperf import iperf  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    conftest.TESTNODE = os.path.join(args.build, "tools", "testnode")
    realitynode = os.path.join(args.build, "tools", "realitynode")
    load = open("/proc/loadavg").read().split()[:3]
    tag = uuid.uuid4().hex[:6]
    a, b = conftest.Namespace(f"pxra{tag}"), conftest.Namespace(f"pxrb{tag}")
    tmp = Path(tempfile.mkdtemp(prefix="pxreality"))
    runs = {}
    try:
        conftest.link(a, "va", "192.168.79.2/24", b, "vb", "192.168.79.1/24")
        apriv, apub = conftest.keypair()
        bpriv, bpub = conftest.keypair()
        key = base64.b64encode(os.urandom(32)).decode()
        rpriv, rpub = subprocess.run([realitynode, "genkey"], check=True, capture_output=True,
                                     text=True).stdout.split()
        client_id = str(uuid.uuid4())
        (tmp / "rn.json").write_text(json.dumps({
            "listen": "0.0.0.0:443", "private_key": rpriv, "server_names": ["www.example.com"],
            "short_ids": ["0a1b"], "client_id": client_id, "target": "127.0.0.1:9"}))
        for label in [v for _ in range(args.rounds) for v in ("udp", "reality_tcp")]:
            ncfg = {"private_key": bpriv, "listen_port": 51820, "tun": "wgb",
                    "address": "10.97.0.1/24", "mtu": 1280,
                    "obfs": {"role": "node", "mode": "quic_main", "key": key},
                    "peers": [{"public_key": apub, "allowed_ips": ["10.97.0.2/32"]}]}
            ccfg = {"private_key": apriv, "tun": "wga", "address": "10.97.0.2/24", "mtu": 1280,
                    "report_handshake": True,
                    "obfs": {"role": "client", "mode": "quic_main", "key": key},
                    "peers": [{"public_key": bpub, "endpoint": "192.168.79.1:51820",
                               "allowed_ips": ["10.97.0.0/24"]}]}
            rn = None
            if label == "reality_tcp":
                ccfg["reality"] = {"public_key": rpub, "short_id": "0a1b", "client_id": client_id,
                                   "server_name": "www.example.com", "port": 443}
                rn = b.popen(realitynode, "run", str(tmp / "rn.json"), stdout=subprocess.PIPE,
                             text=True)
                assert "listening" in rn.stdout.readline()
            node = conftest.Node(b, ncfg, tmp, "node").start()
            client = conftest.Node(a, ccfg, tmp, "client").start()
            try:
                line = client.proc.stdout.readline()
                hs_ms = float(line.split("after ")[1].split(" ms")[0])
                if not conftest.wait_ping(a, "10.97.0.1", 10):
                    sys.exit(f"tunnel did not come up ({label})")
                pids = [node.proc.pid, client.proc.pid] + ([rn.pid] if rn else [])
                cpu0 = sum(cpu_seconds(p) for p in pids)
                gbps = iperf(a, b, "10.97.0.1", args.seconds)
                cpu = sum(cpu_seconds(p) for p in pids) - cpu0
                per_cpu = gbps * args.seconds / max(cpu, 1e-9)
                runs.setdefault(label, []).append((gbps, per_cpu, hs_ms))
            finally:
                client.stop()
                node.stop()
                if rn:
                    rn.terminate()
                    rn.wait(timeout=20)
    finally:
        a.delete()
        b.delete()
    med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in runs.items()}
    print(f"iperf3 TCP through a masked (quic_main) testnode pair at MTU 1280, {args.seconds} s, "
          f"median of {args.rounds} interleaved round(s) (load average before: {load})")
    for k, (gbps, per_cpu, hs) in med.items():
        print(f"  {k:12s} {gbps:6.2f} Gbit/s   {per_cpu:6.2f} Gbit per CPU-second of the tunnel "
              f"processes   first handshake after {hs:7.1f} ms")
    ratio = med["reality_tcp"][0] / med["udp"][0]
    print(f"  reality_tcp / udp throughput: {ratio:.2f} (goal >= 0.5); per CPU-second: "
          f"{med['reality_tcp'][1] / med['udp'][1]:.2f}")
    print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
