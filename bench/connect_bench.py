#!/usr/bin/python3
"""The whole core against a local node, in the end-to-end test network
(tests/e2e/topology.py; testbrain on the path as the backend):

- connect time: POST /v1/connect until the status says "on" (long polling
  GET /v1/state), after the device has registered; p50 and p95 over
  --connects connects, each followed by a disconnect;
- iperf3 TCP from the client namespace to the "internet" through the core
  (router, device, masking, bind) beside a plain testnode client on the same
  node in the same run, in --rounds interleaved rounds (medians), with the
  bytes carried per CPU-second of the client side (the core, or the testnode
  client);
- resident memory of the core while on, after the traffic.

Usage (as root): bench/connect_bench.py [--build DIR] [--connects N] [--rounds N] [--seconds N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Runs inside the client namespace: connect/disconnect cycles timed against
# the local API.
CYCLES = r"""
import json, sys, time, urllib.request
token, n = sys.argv[1], int(sys.argv[2])
def call(method, path, timeout=60):
    req = urllib.request.Request("http://127.0.0.1:47394" + path, method=method,
                                 headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.load(r)
out = []
for _ in range(n):
    s = call("GET", "/v1/state")
    t0 = time.monotonic()
    s = call("POST", "/v1/connect")
    while s["tunnel"] not in ("on", "error"):
        s = call("GET", "/v1/state?wait=%d" % s["seq"])
    out.append((time.monotonic() - t0) * 1000)
    if s["tunnel"] != "on":
        sys.exit("connect failed: " + json.dumps(s))
    call("POST", "/v1/disconnect")
print(json.dumps(out))
"""


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def iperf(ns, addr, seconds, pid):
    c0 = cpu_seconds(pid)
    out = ns.run("iperf3", "-c", addr, "-t", str(seconds), "-J", capture_output=True, text=True,
                 timeout=seconds + 30)
    cpu = cpu_seconds(pid) - c0
    end = json.loads(out.stdout)["end"]
    received = end["sum_received"]["bytes"]
    return end["sum_received"]["bits_per_second"] / 1e6, received / max(cpu, 1e-9)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--connects", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    os.environ["PELLUX_BUILD"] = os.path.abspath(args.build)
    sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
    import conftest
    import topology as topo
    from backend import Backend
    from test_node_side import client_testnode

    print("load average:", " ".join(open("/proc/loadavg").read().split()[:3]))
    tmp = Path(tempfile.mkdtemp(prefix="pxconnbench"))
    net = topo.Topology(tmp)
    core = brain = None
    try:
        node = net.add_node()
        net.start_iperf3()
        data = str(tmp / "data")
        (tmp / "brain").mkdir()
        brain = Backend(net.path, data, tmp / "brain",
                        {"config": net.node_config(node), "nodes": net.scenario_nodes()})
        env = dict(os.environ, PELLUX_DATA_DIR=data, PELLUX_MACHINE_KEY=str(tmp / "machine.key"),
                   PELLUX_TEST_NETNS=net.client.name)
        helper = os.path.join(args.build, "src", "core", "pellux-helper")
        ctl = os.path.join(args.build, "src", "ctl", "pelluxctl")
        core = net.client.popen(helper, "run", env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        for _ in range(300):
            if net.client.run(ctl, "status", env=env, capture_output=True,
                              check=False).returncode == 0:
                break
            time.sleep(0.05)
        token = open(os.path.join(data, "ui.token")).read()

        def up():
            r = net.client.run(ctl, "up", env=env, capture_output=True, text=True, check=False)
            assert r.returncode == 0, r.stdout + r.stderr

        def down():
            net.client.run(ctl, "down", env=env, capture_output=True, check=False)

        # Registration and the first fetch, then the step is stored.
        up()
        down()
        out = net.client.run("/usr/bin/python3", "-c", CYCLES, token, str(args.connects),
                             capture_output=True, text=True, timeout=600)
        times = json.loads(out.stdout)
        print(f"connect, POST /v1/connect to \"on\" ({len(times)} connects): "
              f"p50 {statistics.median(times):.0f} ms, p95 {pct(times, 95):.0f} ms "
              f"(min {min(times):.0f}, max {max(times):.0f}); goal p50 < 300 ms")

        runs = {"core": [], "pair": []}
        rss = []
        for _ in range(args.rounds):
            up()
            time.sleep(0.5)
            runs["core"].append(iperf(net.client, topo.WEB_ADDR, args.seconds, core.pid))
            rss.append(rss_kib(core.pid))
            down()
            client = client_testnode(net, node, tmp)
            try:
                time.sleep(0.5)
                runs["pair"].append(iperf(net.client, topo.WEB_ADDR, args.seconds,
                                          client.proc.pid))
            finally:
                client.stop()
                net.client.run("ip", "link", "del", "wgc0", check=False,
                               stderr=subprocess.DEVNULL)
        med = {k: (statistics.median(m for m, _ in v), statistics.median(b for _, b in v))
               for k, v in runs.items()}
        for k, label in (("core", "through the core (router, device, masking, bind)"),
                         ("pair", "plain testnode client, same node")):
            mbps, per_cpu = med[k]
            print(f"iperf3 {label}: {mbps:.0f} Mbit/s, {per_cpu / 1e6:.0f} MB per CPU-second "
                  f"of the client side (median of {args.rounds})")
        print(f"ratio core / pair: {med['core'][0] / med['pair'][0]:.2f} (goal >= 0.8)")
        print(f"core resident memory while on: {statistics.median(rss) / 1024:.1f} MiB")
        _ = conftest
    finally:
        if core is not None:
            core.terminate()
            core.wait(timeout=25)
        if brain is not None:
            brain.stop()
        net.close()
        subprocess.run(["rm", "-rf", str(tmp)], check=False)


if __name__ == "__main__":
    main()
