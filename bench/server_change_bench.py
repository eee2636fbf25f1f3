#!/usr/bin/python3
"""A server change under a running TCP stream, through the whole core, in the
end-to-end test network (tests/e2e/topology.py): two nodes behind a shared
exit, testbrain on the path handing out the other node at every change, a
paced stream (2 KiB every 2 ms) from the internet read in the client.

Per round, the core moves to the other node (POST /v1/change_server) and the
bench takes:
- the time from the request to the reply;
- the largest gap between two reads of the stream from the request to 1 s
  after the reply, beside the largest gap in a window of the same length just
  before the request (the same stream without a change: the baseline);
- the core's CPU time over the change.
The goal is a gap below one handshake round trip plus 100 ms; the round trip
is taken as the median ICMP round trip to the nodes in the same run (a
handshake is one exchange of two datagrams, plus two X25519 operations).
Medians over --rounds rounds.

Usage (as root): bench/server_change_bench.py [--build DIR] [--rounds N]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def largest_gap(reads, start, end):
    """Largest interval between consecutive reads that overlaps [start, end]."""
    gap = 0.0
    for a, b in zip(reads, reads[1:]):
        if b >= start and a <= end:
            gap = max(gap, b - a)
    return gap * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    os.environ["PELLUX_BUILD"] = os.path.abspath(args.build)
    sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
    import topology as topo
    from backend import Backend
    from test_split import Stream, pool_of_two

    print("load average:", " ".join(open("/proc/loadavg").read().split()[:3]))
    tmp = Path(tempfile.mkdtemp(prefix="pxchangebench"))
    net = topo.Topology(tmp)
    core = brain = stream = None
    try:
        nodes = pool_of_two(net)
        configs = [net.node_config(n) for n in nodes]
        data = str(tmp / "data")
        (tmp / "brain").mkdir()
        brain = Backend(net.path, data, tmp / "brain",
                        {"config": configs[0], "nodes": net.scenario_nodes()})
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
        # Before the connect: while on, the nodes are reachable only through
        # the tunnel, which carries no ICMP.
        rtts = []
        for n in nodes:
            out = net.client.run("ping", "-c", "10", "-i", "0.05", n.addr, capture_output=True,
                                 text=True).stdout
            rtts += [float(v) for v in re.findall(r"time=([\d.]+) ms", out)]
        rtt = statistics.median(rtts)
        r = net.client.run(ctl, "up", env=env, capture_output=True, text=True, check=False)
        assert r.returncode == 0, r.stdout + r.stderr
        token = open(os.path.join(data, "ui.token")).read()

        stream = Stream(net.client)
        time.sleep(1)
        rounds = []
        on = 0
        for _ in range(args.rounds):
            other = 1 - on
            brain.set_scenario({"config": configs[0], "change_config": configs[other],
                                "nodes": net.scenario_nodes()})
            time.sleep(1.5)
            c0 = cpu_seconds(core.pid)
            asked = time.time()
            reply = net.client.run(
                "curl", "-sS", "-m", "120", "-X", "POST", "-H", f"Authorization: Bearer {token}",
                "http://127.0.0.1:47394/v1/change_server", capture_output=True, text=True).stdout
            answered = time.time()
            cpu = cpu_seconds(core.pid) - c0
            got = json.loads(reply)
            assert got["ok"] and got["state"]["country"] == nodes[other].country, got
            on = other
            rounds.append((asked, answered, cpu))
        time.sleep(1.2)
        result = stream.stop()
        stream = None
        assert result["end"] == "stopped", result
        reads = result["reads"]

        took, gaps, base, cpus = [], [], [], []
        for asked, answered, cpu in rounds:
            length = answered - asked + 1.0
            took.append((answered - asked) * 1000)
            gaps.append(largest_gap(reads, asked, asked + length))
            base.append(largest_gap(reads, asked - length - 0.1, asked - 0.1))
            cpus.append(cpu * 1000)
        med = statistics.median
        print(f"server change under a paced TCP stream ({args.rounds} rounds, medians; "
              f"{result['bytes']} bytes read, none lost or reordered)")
        print(f"  request to reply:              {med(took):.0f} ms "
              f"(min {min(took):.0f}, max {max(took):.0f})")
        print(f"  largest gap during the change: {med(gaps):.1f} ms "
              f"(max {max(gaps):.1f})")
        print(f"  baseline, same window, no change: {med(base):.1f} ms (max {max(base):.1f})")
        print(f"  core CPU time per change:      {med(cpus):.0f} ms")
        print(f"  node round trip (ICMP):        {rtt:.2f} ms; goal: gap < {rtt + 100:.1f} ms")
    finally:
        if stream is not None:
            stream.proc.kill()
        if core is not None:
            core.terminate()
            core.wait(timeout=25)
        if brain is not None:
            brain.stop()
        net.close()
        subprocess.run(["rm", "-rf", str(tmp)], check=False)


if __name__ == "__main__":
    main()
