#!/usr/bin/python3
"""Link supervision of the whole core in the end-to-end test network
(tests/e2e/topology.py, testbrain on the path, the lab censor of
tests/e2e/censor.py on the path):

- recovery time per censor shape: a steady UDP echo stream runs through the
  tunnel, the censor blocks, and the time from the block taking effect to the
  first echo of a datagram sent after it is taken; median of --rounds rounds
  (a fresh network and core each), printed beside the bound the built-in
  timers give (BOUNDS: the timers each shape runs through, summed; --timeline
  prints the log's time line of each shape's first round);
- idle CPU of the core while "on" with its supervision running (hop loop
  ticks every 0.5 s, the health watch every 60 s), in CPU-seconds per minute,
  beside the same core "off" (no tunnel, nothing supervised) in interleaved
  windows of --idle-seconds, medians of --rounds.

Usage (as root): bench/supervision_bench.py [--build DIR] [--rounds N]
                 [--idle-seconds N] [--shapes port,after,udp,dead,blackout,idle]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The built-in profile's timers (seconds) that bound each recovery.
GAP = 7.5      # a probe starts once silence/2 has passed since the last proof
TICK = 0.5     # the loop's poll: the first probe after the gap starts at a tick
PROBE = 3.0    # probe timeout; two failed probes in a row mean "silence"
DETECT = GAP + TICK + 2 * PROBE  # below the passive 15 s silence (+ a tick)
REPAIR = 0.5   # repair delay
FIRST = 3.0    # a step's wait for its first handshake
CHECK = 1.0    # one direct check (timeout_ms of the test's health settings)

# Bound of each shape (seconds) and the timers it sums. The steps' own
# set-up (a masked handshake, the REALITY dial, TLS and handshake, the
# backup's handshake) is a few round trips on this network and not counted.
BOUNDS = {
    "port": (DETECT + REPAIR + 3 * FIRST,
             f"detect {DETECT:g} (gap {GAP:g} + tick {TICK:g} + 2 x {PROBE:g} probe) + repair "
             f"delay {REPAIR:g} + 3 x {FIRST:g} without a handshake (the repair, quic_v2 and stun "
             f"on the blocked port), then quic_main on the next port"),
    "after": (DETECT + REPAIR,
              f"detect {DETECT:g} + repair delay {REPAIR:g}, then the repair on a new local port"),
    "udp": (DETECT + REPAIR + 3 * FIRST,
            f"detect {DETECT:g} + repair delay {REPAIR:g} + 3 x {FIRST:g} without a handshake "
            f"(the repair, quic_v2, stun), then the REALITY step's dial and handshake"),
    "dead": (DETECT + REPAIR + 2 * FIRST,
             f"detect {DETECT:g} + repair delay {REPAIR:g} + 2 x {FIRST:g} without a handshake "
             f"(the repair, quic_v2: two steps with nothing received make the node dark), then "
             f"the backup's handshake"),
    "blackout": (DETECT + REPAIR + 3 * FIRST + 3 * CHECK,
                 f"detect {DETECT:g} + repair delay {REPAIR:g} + 3 x {FIRST:g} steps + 3 x "
                 f"{CHECK:g} direct checks, to the verdict"),
}


class Timeline:
    """The core's log lines with the time each first showed up (polled every
    0.1 s; the log itself stamps whole seconds only)."""

    def __init__(self, vpn):
        import threading
        self.vpn, self.seen, self.stop = vpn, [], False
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        import json
        count = 0
        while not self.stop:
            try:
                lines = json.loads(self.vpn.logs())["lines"]
            except Exception:  # the core is going away
                break
            now = time.time()
            self.seen += [(now, l.split(" ", 2)[-1]) for l in lines[count:]]
            count = len(lines)
            time.sleep(0.1)

    def show(self, since, until):
        self.stop = True
        self.thread.join(timeout=5)
        for t, line in self.seen:
            if since - 0.5 <= t <= until + 0.5:
                print(f"  {t - since:6.1f}  {line}")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Round:
    """A fresh test network with a core and testbrain, torn down at exit."""

    def __init__(self):
        import topology as topo
        from test_connect import Vpn
        self.tmp = Path(tempfile.mkdtemp(prefix="pxsupbench"))
        self.net = topo.Topology(self.tmp)
        self.vpn = Vpn(self.net, self.tmp)
        self.extra = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for stop in self.extra:
            stop()
        self.vpn.stop()
        self.net.close()
        subprocess.run(["rm", "-rf", str(self.tmp)], check=False)


def recovery(shape, timeline=False):
    import test_supervision as sup
    from censor import Censor
    from test_connect import single_endpoint
    with Round() as r:
        net, vpn = r.net, r.vpn
        node = net.add_node(country="NL")
        censor = Censor(net.path)
        if shape == "port":
            cfg = net.node_config(node)
            cfg["alt_endpoints"] = []
            block, biting = (lambda: censor.port(node.addr, node.ports[0])), None
        elif shape == "after":
            cfg = single_endpoint(net.node_config(node))
            block = lambda: censor.after(packets=20)
            biting = lambda: censor.dropped().get("after", 0) > 0
        elif shape == "udp":
            from test_reality import RealityBeside
            reality = RealityBeside(node.ns, r.tmp)
            r.extra.append(reality.stop)
            cfg = single_endpoint(reality.node_config(net, node))
            block, biting = (lambda: censor.udp(node.addr)), None
        elif shape == "dead":
            backup = net.add_node(country="DE")
            cfg = single_endpoint(net.node_config(node, backups=[backup]))
            for b in cfg["backups"]:
                b["alt_endpoints"], b["hop_pool"] = [], []
            block, biting = node.proc.stop, None
        elif shape == "blackout":
            sup.add_sites(net)
            cfg = single_endpoint(net.node_config(node))
        sup.configure(vpn, net, cfg)
        sup.connect(vpn)
        stream = sup.Stream(net)
        log = Timeline(vpn) if timeline else None
        if shape != "blackout":
            marks = []
            took = sup.block_and_measure(stream, shape, lambda: (marks.append(time.time()),
                                                                 block()), 90, biting=biting)
            if log:
                print(f"{shape}: time line from the block (s, log line first seen):")
                log.show(marks[0], marks[0] + took)
            return took, None
        assert stream.flowing_since(time.time() - 1, 10)
        censor.blackout()
        t = time.time()
        sup.wait_log(vpn, "self-check: no_internet", 90)
        verdict = time.time() - t
        censor.clear()
        opened = time.time()
        back = stream.flowing_since(opened, 90)
        assert back is not None
        return verdict, back - opened


def idle(rounds, seconds):
    import test_supervision as sup
    with Round() as r:
        node = r.net.add_node()
        sup.configure(r.vpn, r.net, r.net.node_config(node))
        sup.connect(r.vpn)
        pid = r.vpn.core.proc.pid
        on, off = [], []
        for _ in range(rounds):
            for state in ("on", "off"):
                if state == "on":
                    assert r.vpn.up()[0]["tunnel"] == "on"
                else:
                    r.vpn.down()
                time.sleep(2)  # the connect's own work settles
                c0 = cpu_seconds(pid)
                time.sleep(seconds)
                per_minute = (cpu_seconds(pid) - c0) * 60 / seconds
                (on if state == "on" else off).append(per_minute)
        return on, off


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle-seconds", type=int, default=30)
    ap.add_argument("--shapes", default="port,after,udp,dead,blackout,idle")
    ap.add_argument("--timeline", action="store_true",
                    help="print the log's time line of each shape's first round")
    args = ap.parse_args()
    os.environ["PELLUX_BUILD"] = os.path.abspath(args.build)
    sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
    shapes = args.shapes.split(",")
    print("load average:", " ".join(open("/proc/loadavg").read().split()[:3]))

    for shape in [s for s in shapes if s in BOUNDS]:
        got = [recovery(shape, args.timeline and i == 0) for i in range(args.rounds)]
        bound, why = BOUNDS[shape]
        first = statistics.median(g[0] for g in got)
        runs = ", ".join(f"{g[0]:.1f}" for g in got)
        if shape == "blackout":
            back = statistics.median(g[1] for g in got)
            print(f"{shape}: verdict \"no_internet\" after {first:.1f} s (median; {runs}), "
                  f"bound {bound:.1f} s ({why}); traffic again {back:.1f} s after the network "
                  f"opened (bound: the recovery pause under way, 5 s, 10 s, ..., + a connect)")
        else:
            print(f"{shape}: traffic again after {first:.1f} s (median of {len(got)}: {runs}), "
                  f"bound {bound:.1f} s ({why}); goal bound + 2 s")

    if "idle" in shapes:
        on, off = idle(args.rounds, args.idle_seconds)
        m_on, m_off = statistics.median(on), statistics.median(off)
        print(f"idle core, on with supervision: {m_on:.3f} CPU-s/min ({m_on / 60 * 100:.3f} % of "
              f"one core); same core off: {m_off:.3f} CPU-s/min ({m_off / 60 * 100:.3f} %); "
              f"medians of {args.rounds} interleaved {args.idle_seconds} s windows; goal < 0.5 %")


if __name__ == "__main__":
    main()
