#!/usr/bin/python3
"""iperf3 TCP throughput through a testnode <-> testnode tunnel between two
network namespaces, beside same-run baselines, in one invocation:

  - the per-packet ChaCha20-Poly1305 seal rate of one core at 1420 bytes (a
    fresh key and nonce set, data, final and tag per packet: wgcore_bench's
    RefSeal), wall-clock and per CPU-second, and the stream rate of
    `openssl speed`;
  - raw veth between the same namespaces;
  - the plain pair at MTU 1420 and 1280: Gbit/s, and Gbit/s per CPU-second of
    the two tunnel processes (user + system time from /proc/PID/stat over the
    iperf3 run; the figure the 2-core ceiling affects least);
  - every masking mode at MTU 1280 (the client adapter's, which leaves room
    for the masking overhead inside a 1500-byte link) and its ratio to the
    plain pair at the same MTU, taken per round and then the median.

Variants run in --rounds interleaved rounds (so that load from elsewhere on
the machine hits them alike); each figure is the median, printed beside the
spread (min-max) over the rounds. Before each round the 1-minute load average
is read (and, with --max-load, waited for, up to a minute); it is printed per
round. Beside each variant: the CPU-seconds of the two tunnel processes, of
the two iperf3 processes, the machine's busy CPU-seconds and those the
hypervisor stole (from /proc/stat) over the same runs, so that a figure
dominated by iperf3 or by the rest of the machine shows as such. The order of
the builds alternates from round to round. With --baseline DIR the testnode of
another build (e.g. main) runs as a further set of variants in the same rounds
(given more than once, one set per build), so a before/after
table comes out of one run.

Usage: bench/tunnel_iperf.py [--build DIR] [--baseline DIR ...] [--seconds N] [--rounds N]
                             [--modes quic_main,stun,...] [--mtus 1420,1280] [--no-offloads]
                             [--max-load X]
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

TICK = os.sysconf("SC_CLK_TCK")


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def cpu_seconds(pid):
    """User + system time of a process (all its threads) so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def busy_seconds():
    """CPU-seconds the whole machine has spent not idle so far (steal
    included), and those stolen by the hypervisor."""
    f = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    # All but idle and iowait; guest time is already in user.
    return (sum(f[:8]) - f[3] - f[4]) / TICK, f[7] / TICK


def wait_load(limit, most=60):
    """Waits (at most `most` s) for the 1-minute load average to fall below `limit`."""
    until = time.time() + most
    while limit and float(loadavg().split()[0]) >= limit and time.time() < until:
        time.sleep(2)
    return float(loadavg().split()[0])


def iperf(client_ns, server_ns, addr, seconds):
    """Receiver Gbit/s of one iperf3 TCP run."""
    return iperf_cpu(client_ns, server_ns, addr, seconds)["gbps"]


def iperf_cpu(client_ns, server_ns, addr, seconds, pids=()):
    """One iperf3 TCP run: receiver Gbit/s, Gbit per CPU-second of `pids`, and
    the CPU-seconds of `pids`, of the two iperf3 processes and of the machine."""
    server = server_ns.popen("iperf3", "-s", "-1", "-B", addr, stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    # `ip netns exec` execs its command, so these pids are iperf3's own.
    client = client_ns.popen("iperf3", "-c", addr, "-t", str(seconds), "-J",
                             stdout=subprocess.PIPE, text=True)
    c0, (m0, s0) = sum(cpu_seconds(p) for p in pids), busy_seconds()
    i0 = sum(cpu_seconds(p.pid) for p in (server, client))
    i1 = i0
    while client.poll() is None:  # the last reading before the clients exit
        try:
            i1 = sum(cpu_seconds(p.pid) for p in (server, client))
        except (FileNotFoundError, ProcessLookupError):
            break
        time.sleep(0.2)
    out = client.communicate(timeout=30)[0]
    (m1, s1) = busy_seconds()
    cpu = sum(cpu_seconds(p) for p in pids) - c0
    server.wait(timeout=30)
    got = json.loads(out)["end"]["sum_received"]
    gbit = got["bytes"] * 8 / 1e9
    return {"gbps": got["bits_per_second"] / 1e9,
            "per_cpu": gbit / cpu if cpu > 0 else float("nan"),
            "tunnel_cpu": cpu, "iperf_cpu": i1 - i0, "machine_cpu": m1 - m0,
            "steal": s1 - s0}


def seal_rate(build):
    """Per-packet seal of one core: (Gbit/s, Gbit per CPU-second)."""
    out = subprocess.run([os.path.join(build, "bench", "wgcore_bench"),
                          "--benchmark_filter=^RefSeal/", "--benchmark_format=json"],
                         capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    return b["Gbit/s"], b["Gbit/cpu_s"]


def stream_rate():
    out = subprocess.run(["openssl", "speed", "-evp", "chacha20-poly1305", "-bytes", "1420",
                          "-seconds", "3"], capture_output=True, text=True).stdout
    m = re.search(r"chacha20-poly1305\s+([\d.]+)k", out, re.IGNORECASE)
    return float(m.group(1)) * 1000 * 8 / 1e9 if m else float("nan")


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(xs):
    """'median (min-max)' of a list of figures."""
    if not xs:
        return "n/a"
    return f"{med(xs):5.2f} ({min(xs):.2f}-{max(xs):.2f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--baseline", action="append", default=[],
                    help="build directory (or directory holding testnode) of another build, run "
                    "in the same rounds; may be given more than once")
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--modes", default="quic_main,quic_v2,legacy,stun")
    ap.add_argument("--mtus", default="1420,1280", help="MTUs of the plain pair (1280 is the "
                    "reference of the masking modes' ratios and always runs when modes do)")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--max-load", type=float, default=0,
                    help="before each round, wait (up to a minute) for the 1-minute load "
                    "average to fall below this")
    ap.add_argument("--no-offloads", action="store_true",
                    help="also run the plain pair without TUN and UDP offloads")
    ap.add_argument("--perf", metavar="FILE",
                    help="after the rounds, one more run of the tested build (plain, MTU 1280, "
                    "or --perf-mode) under a whole-machine `perf record` into FILE; its summary "
                    "by process and shared object, and the tunnel's top symbols, are printed")
    ap.add_argument("--perf-mode", default="", help="masking mode of the --perf run")
    args = ap.parse_args()
    modes = [m for m in args.modes.split(",") if m]
    builds = [("", os.path.join(args.build, "tools", "testnode"))]
    for i, d in enumerate(reversed(args.baseline)):
        base = os.path.join(d, "tools", "testnode")
        if not os.path.isfile(base):
            base = os.path.join(d, "testnode")
        n = len(args.baseline) - i
        builds.insert(0, ("baseline " if n == 1 else f"baseline{n} ", base))
    conftest.TESTNODE = builds[-1][1]
    load_before = loadavg()
    seal, seal_cpu = seal_rate(args.build)
    tag = uuid.uuid4().hex[:6]
    a, b = conftest.Namespace(f"pxia{tag}"), conftest.Namespace(f"pxib{tag}")
    veth = []
    # (label, offloads, mtu, masking mode)
    mtus = [int(m) for m in args.mtus.split(",") if m]
    if modes and 1280 not in mtus:
        mtus.append(1280)
    variants = [(f"plain, MTU {m}", True, m, None) for m in mtus]
    if args.no_offloads:
        variants.insert(0, ("plain, MTU 1420, no offloads", False, 1420, None))
    variants += [(f"masked {m}, MTU 1280", True, 1280, m) for m in modes]
    runs = {}  # (build prefix, label) -> list of (iperf_cpu figures, round)
    loads = []
    try:
        conftest.link(a, "va", "192.168.77.2/24", b, "vb", "192.168.77.1/24")
        apriv, apub = conftest.keypair()
        bpriv, bpub = conftest.keypair()
        tmp = tempfile.mkdtemp(prefix="pxiperf")
        key = base64.b64encode(os.urandom(32)).decode()

        def pair(testnode, offloads, mtu, mode, perf_out=None):
            conftest.TESTNODE = testnode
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
                    sys.exit(f"tunnel did not come up ({testnode}, MTU {mtu}, {mode})")
                rec = None
                if perf_out:
                    # The whole machine, so that iperf3, the kernel and other
                    # users show beside the two tunnel processes.
                    rec = subprocess.Popen(["perf", "record", "-q", "-a", "-F", "1999", "-o",
                                            perf_out, "--", "sleep", str(args.seconds)],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                got = iperf_cpu(a, b, "10.99.0.1", args.seconds,
                                (node.proc.pid, client.proc.pid))
                if rec:
                    rec.wait(timeout=60)
                return got
            finally:
                client.stop()
                node.stop()

        for rnd in range(args.rounds):
            loads.append(wait_load(args.max_load))
            veth.append(iperf(a, b, "192.168.77.1", args.seconds))
            # Alternate the order of the builds so neither always runs first.
            for prefix, testnode in (builds if rnd % 2 == 0 else builds[::-1]):
                for label, offloads, mtu, mode in variants:
                    got = pair(testnode, offloads, mtu, mode)
                    runs.setdefault((prefix, label), []).append((got, rnd))
        if args.perf:
            pair(builds[-1][1], True, 1280, args.perf_mode or None, perf_out=args.perf)
    finally:
        a.delete()
        b.delete()
    stream = stream_rate()
    seal2, seal_cpu2 = seal_rate(args.build)
    seal, seal_cpu = (seal + seal2) / 2, (seal_cpu + seal_cpu2) / 2
    load_after = loadavg()

    print(f"iperf3 TCP, {args.seconds} s per run, median (min-max) of {args.rounds} interleaved "
          f"round(s), between two namespaces on this machine ({os.cpu_count()} CPUs)")
    print(f"load average before: {load_before}   after: {load_after}   1-min load before each "
          f"round: {' '.join(f'{x:.2f}' for x in loads)}")
    print(f"  per-packet seal, 1 core (1420 B)   {seal:6.2f} Gbit/s   {seal_cpu:6.2f} Gbit/cpu-s"
          f"   pair bound (seal+open per byte): {seal_cpu / 2:5.2f} Gbit/cpu-s")
    print(f"  openssl speed stream, 1 core       {stream:6.2f} Gbit/s")
    print(f"  raw veth                           {spread(veth)} Gbit/s")
    print(f"  {'variant':34s} {'Gbit/s':>17s} {'Gbit/cpu-s':>17s} {'x bound':>7s} "
          f"{'x plain (Gbit/s)':>17s} {'x plain (cpu-s)':>17s}  CPU-s per run: tunnel/iperf3/machine/stolen")
    for prefix, _ in builds:
        plain = {r: x for x, r in runs.get((prefix, "plain, MTU 1280"), [])}
        for label, _, _, mode in variants:
            got = runs.get((prefix, label), [])
            g = [x["gbps"] for x, _ in got]
            c = [x["per_cpu"] for x, _ in got]
            ratio = ratio_cpu = ""
            if mode:
                ratio = spread([x["gbps"] / plain[r]["gbps"] for x, r in got if r in plain])
                ratio_cpu = spread([x["per_cpu"] / plain[r]["per_cpu"] for x, r in got
                                    if r in plain])
            cpus = "/".join(f"{med([x[k] for x, _ in got]):.1f}"
                            for k in ("tunnel_cpu", "iperf_cpu", "machine_cpu", "steal"))
            print(f"  {prefix + label:34s} {spread(g):>17s} {spread(c):>17s} "
                  f"{med(c) / (seal_cpu / 2):7.2f} {ratio:>17s} {ratio_cpu:>17s}  {cpus}")
    if args.perf:
        print_profile(args.perf)
    return 0


def print_profile(path):
    """Shares by process and shared object, and the testnodes' top symbols."""
    def report(*extra):
        out = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children",
                              *extra], capture_output=True, text=True).stdout
        return [ln for ln in out.splitlines() if ln.strip() and not ln.startswith("#")]
    print(f"profile ({path}), whole machine, by process and object:")
    for ln in report("--sort", "comm,dso", "--percent-limit", "1"):
        print("   " + ln)
    print("top symbols of the tunnel processes (share of their samples):")
    for ln in report("--comms", "testnode", "--sort", "dso,sym", "--percent-limit", "0.7"):
        print("   " + ln)


if __name__ == "__main__":
    sys.exit(main())
