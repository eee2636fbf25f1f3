"""Link supervision against the lab censor: the real core connected through
the test network (topology.py) carries a steady UDP echo stream while the
censor on the path switches shapes; the core must get traffic flowing again
on its own, by the hop loop (repair, next step, the REALITY path), by
failover to a backup, or by recovery with the verdict of the direct checks.
Each case prints the time from the block to the first echo of a datagram
sent after it.

Besides the topology, a "sites" namespace behind the path holds the direct
check targets: one site standing for the Russian services and one for the
international ones, so that the censor's whitelist and blackout shapes act
on them like on the node."""
import json
import re
import os
import subprocess
import threading
import time

import pytest

import topology as topo
from censor import Censor
from conftest import Namespace, link
from test_connect import Vpn, diags, single_endpoint

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")

RU_SITE = "10.201.9.10"
WORLD_SITE = "10.201.9.20"
ECHO_PORT = 7777

ECHO_SERVER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(data, peer)
"""

# Sends a numbered datagram every 50 ms (with padding, so that a step that
# needs real data sees it) and prints "<sent> <received>" (Unix seconds) for
# every echo.
ECHO_CLIENT = r"""
import select, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], int(sys.argv[2])))
s.setblocking(False)
pad = b"x" * 200
next_send = time.time()
while True:
    now = time.time()
    if now >= next_send:
        try:
            s.send(repr(now).encode() + b" " + pad)
        except OSError:
            pass
        next_send = now + 0.05
    r, _, _ = select.select([s], [], [], max(0.0, next_send - time.time()))
    if r:
        try:
            data = s.recv(2048)
        except OSError:
            continue
        print(data.split(b" ")[0].decode(), repr(time.time()), flush=True)
"""


class Stream:
    """A steady UDP echo exchange from the client through the tunnel."""

    def __init__(self, topology):
        server = topology.internet.popen("/usr/bin/python3", "-c", ECHO_SERVER, topo.WEB_ADDR,
                                         str(ECHO_PORT), stdout=subprocess.PIPE, text=True)
        topology.procs.append(server)
        assert server.stdout.readline().strip() == "ready"
        self.proc = topology.client.popen("/usr/bin/python3", "-c", ECHO_CLIENT, topo.WEB_ADDR,
                                          str(ECHO_PORT), stdout=subprocess.PIPE, text=True)
        topology.procs.append(self.proc)
        self.echoes = []  # (sent, received), Unix seconds
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            sent, received = (float(x) for x in line.split())
            with self.lock:
                self.echoes.append((sent, received))

    def flowing_since(self, t, limit):
        """Unix time of the first echo of a datagram sent after `t`, waiting up
        to `limit` seconds; None when none came."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.lock:
                for sent, received in self.echoes:
                    if sent > t:
                        return received
            time.sleep(0.05)
        return None


def add_sites(topology):
    """The direct check targets, reachable from the client through the path."""
    sites = Namespace(f"px{topology.tag}s")
    topology.namespaces.append(sites)
    link(topology.path, "ps0", "10.201.9.1/24", sites, "sp0", "10.201.9.2/24")
    for ip in (RU_SITE, WORLD_SITE):
        sites.run("ip", "addr", "add", f"{ip}/24", "dev", "sp0")
        proc = sites.popen("/usr/bin/python3", "-c", topo.HTTP_SERVER, ip,
                           stdout=subprocess.PIPE, text=True)
        topology.procs.append(proc)
        assert proc.stdout.readline().strip() == "ready"
    sites.run("ip", "route", "add", "default", "via", "10.201.9.1")
    return sites


def health():
    # web.test resolves through the tunnel (the probes' and the watch's
    # name); the site addresses answer directly. 3600 s keeps the watch at
    # its 60 s cap, past every case, so the hop loop acts alone.
    return {"interval_sec": 3600, "timeout_ms": 1000,
            "tunnel_targets": [f"http://{topo.WEB_NAME}/", f"http://{WORLD_SITE}/"],
            "ru_targets": [f"http://{RU_SITE}/"]}


def configure(vpn, topology, cfg):
    vpn.brain.set_scenario({"config": cfg, "nodes": topology.scenario_nodes(),
                            "health": health()})


def connect(vpn, start=True):
    if start:
        vpn.start()
    status, r = vpn.up()
    assert status["tunnel"] == "on", (status, r.stderr)
    # afterConnect stores the health settings of the backend's "main".
    deadline = time.monotonic() + 10
    while "main" not in [e.get("cmd") for e in vpn.brain.journal()]:
        assert time.monotonic() < deadline, "no \"main\" call"
        time.sleep(0.1)
    time.sleep(0.5)


def log_text(vpn):
    """The core's log as text, one line per entry."""
    return "\n".join(json.loads(vpn.logs())["lines"])


def wait_log(vpn, text, limit=10):
    """The core's log once it has `text` (asserts that it comes within `limit` s)."""
    deadline = time.monotonic() + limit
    while True:
        lines = log_text(vpn)
        if text in lines:
            return lines
        assert time.monotonic() < deadline, f"no {text!r} in the log:\n{lines}"
        time.sleep(0.2)


def block_and_measure(stream, what, block, limit, biting=None):
    """Applies `block`, then waits for the first echo of a datagram sent after
    the block took effect (the rule is in place and, with `biting`, once that
    says it drops), and prints the time in between."""
    assert stream.flowing_since(time.time() - 1, 10), "the stream does not flow before the block"
    block()
    deadline = time.monotonic() + 10
    while biting is not None and not biting():
        assert time.monotonic() < deadline, f"{what}: the block never dropped anything"
        time.sleep(0.05)
    t = time.time()
    back = stream.flowing_since(t, limit)
    assert back is not None, f"{what}: traffic did not flow again within {limit}s"
    print(f"\n{what}: traffic flows again {back - t:.1f}s after the block")
    return back - t


def hop_lines(vpn):
    return [l for l in log_text(vpn).splitlines() if " hop" in l or " link:" in l]


@pytest.fixture
def vpn(topology, tmp_path):
    v = Vpn(topology, tmp_path)
    yield v
    v.stop()


def test_a_blocked_port_is_left_for_the_next_port(vpn, topology):
    node = topology.add_node()
    cfg = topology.node_config(node)
    cfg["alt_endpoints"] = []
    configure(vpn, topology, cfg)
    censor = Censor(topology.path)  # before the tunnel's flow: it counts packets
    connect(vpn)
    stream = Stream(topology)
    # The unmasked WireGuard shape does not touch the masked tunnel.
    censor.wireguard_shape()
    block_and_measure(stream, "wireguard shape", lambda: None, 5)

    block_and_measure(stream, "port blocked",
                      lambda: censor.port(node.addr, node.ports[0]), 60)
    # The plan moves to the next port. Which of its modes gets through first
    # depends on when the device may send its next handshake initiation, so
    # the test takes the one the log names.
    lines = wait_log(vpn, " 51821 (no_handshake_after_hop)")
    through = re.search(r"hop: through on (\S+) 51821 \(no_handshake_after_hop\)", lines)
    assert through, lines
    mode = through.group(1)
    status = vpn.status()
    assert status["tunnel"] == "on" and status["masking"] == mode
    assert status["hop_last_reason"] == "no_handshake_after_hop"
    print("\n".join(hop_lines(vpn)))
    assert "link: silence on quic_main 51820 failure_cause=active_probe_failure" in lines
    assert "hop: silence_repair -> quic_main 51820" in lines
    assert censor.dropped()["port"] > 0 and censor.dropped()["wireguard"] == 0
    seen = diags(vpn, {"verdict": "hop_silence", "obfs_mode": "quic_main", "node": node.addr})
    assert {"verdict": "hop_silence", "obfs_mode": "quic_main", "node": node.addr} in seen
    # The step that got through is where the next connect starts.
    vpn.down()
    status, _ = vpn.up()
    assert status["tunnel"] == "on"
    since_down = log_text(vpn).split("tunnel down reason=")[-1]
    assert f"masking: {mode}, port 51821" in since_down
    assert "no handshake in" not in since_down


def test_flows_cut_after_their_first_packets_are_repaired_on_new_local_ports(vpn, topology):
    node = topology.add_node()
    configure(vpn, topology, single_endpoint(topology.node_config(node)))
    censor = Censor(topology.path)  # before the tunnel's flow: it counts packets
    connect(vpn)
    stream = Stream(topology)
    block_and_measure(stream, "flows cut after 20 packets", lambda: censor.after(packets=20),
                      60, biting=lambda: censor.dropped().get("after", 0) > 0)
    print("\n".join(hop_lines(vpn)), censor.dropped())
    lines = log_text(vpn)
    assert "hop: silence_repair -> quic_main 51820" in lines, lines
    assert censor.dropped()["after"] > 0


def test_all_udp_blocked_ends_on_the_reality_path(vpn, topology, tmp_path):
    from test_reality import RealityBeside
    node = topology.add_node()
    reality = RealityBeside(node.ns, tmp_path)
    try:
        configure(vpn, topology, single_endpoint(reality.node_config(topology, node)))
        censor = Censor(topology.path)
        connect(vpn)
        stream = Stream(topology)
        block_and_measure(stream, "all UDP blocked", lambda: censor.udp(node.addr), 90)
        wait_log(vpn, "hop: through on reality_tcp 51820 (no_handshake_after_hop)")
        status = vpn.status()
        assert status["tunnel"] == "on" and status["masking"] == "reality_tcp", status
        assert status["hop_last_reason"] == "no_handshake_after_hop"
        vpn.down()
    finally:
        reality.stop()


def test_a_dead_node_hands_over_to_its_backup(vpn, topology):
    node = topology.add_node(country="NL")
    backup = topology.add_node(country="DE")
    cfg = single_endpoint(topology.node_config(node, backups=[backup]))
    for b in cfg["backups"]:
        b["alt_endpoints"], b["hop_pool"] = [], []
    configure(vpn, topology, cfg)
    connect(vpn)
    assert vpn.status()["country"] == "NL"
    stream = Stream(topology)
    block_and_measure(stream, "node dead", node.proc.stop, 60)
    lines = wait_log(vpn, "hop: on backup node 1")
    status = vpn.status()
    assert status["tunnel"] == "on" and status["country"] == "DE", status
    assert status["hop_last_reason"] == "backup"
    assert "hop: node silent after 2 steps, backups next" in lines
    assert "hop: on backup node 1" in lines
    seen = diags(vpn, {"verdict": "hop_backup", "obfs_mode": "quic_main", "node": backup.addr})
    assert {"verdict": "node_unreachable", "obfs_mode": "", "node": node.addr} in seen
    assert {"verdict": "hop_backup", "obfs_mode": "quic_main", "node": backup.addr} in seen


VERDICTS = [
    # (shape, verdict, user text)
    ("whitelist", "whitelist", "Белые списки: оператор пропускает только российские сайты"),
    ("blackout", "no_internet", "Нет интернета"),
]


@pytest.mark.parametrize("shape,verdict,text", VERDICTS, ids=[v[0] for v in VERDICTS])
def test_a_closed_network_gives_its_verdict_and_recovery_reconnects(vpn, topology, shape,
                                                                     verdict, text):
    node = topology.add_node()
    add_sites(topology)
    configure(vpn, topology, single_endpoint(topology.node_config(node)))
    censor = Censor(topology.path)  # before the tunnel's flow: it counts packets
    connect(vpn)
    stream = Stream(topology)
    t = time.time()
    if shape == "whitelist":
        censor.whitelist([RU_SITE])
    else:
        censor.blackout()
    wait_log(vpn, f"self-check: {verdict}", 60)
    print(f"\n{shape}: verdict {verdict} {time.time() - t:.1f}s after the block")
    status = vpn.status()
    assert (status["tunnel"], status["error_code"], status["error"]) == ("error", verdict, text) \
        or status["tunnel"] == "connecting", status
    assert "hop: no step of the node gets through" in log_text(vpn)

    # The network opens again: recovery reconnects on its own.
    opened = time.time()
    censor.clear()
    back = stream.flowing_since(opened, 60)
    assert back is not None, log_text(vpn)
    print(f"{shape}: traffic flows again {back - opened:.1f}s after the network opened")
    assert vpn.status()["tunnel"] == "on"
    want = {"verdict": verdict, "obfs_mode": "quic_main", "node": node.addr}
    assert want in diags(vpn, want)


def test_the_watch_reports_and_recovers_when_names_stop_resolving(vpn, topology):
    node = topology.add_node()
    add_sites(topology)
    cfg = single_endpoint(topology.node_config(node))
    vpn.brain.set_scenario({"config": cfg, "nodes": topology.scenario_nodes(),
                            "health": dict(health(), interval_sec=15)})
    connect(vpn)
    # The health settings come with the backend's "main" answer after the
    # watch began its first (60 s) wait: their 15 s apply to that wait.
    ok = {"verdict": "ok", "obfs_mode": "quic_main", "node": node.addr}
    assert ok in diags(vpn, ok, 25)
    # The first healthy check also saves the router's learned names.
    assert os.path.exists(os.path.join(vpn.data, "learned.json"))

    # The node's DNS stops answering while the tunnel itself stays up.
    node.ns.run("nft", "-f", "-", input="table inet pxdns {\n chain in {\n"
                "  type filter hook input priority 0;\n  udp dport 53 drop\n }\n}\n", text=True)
    lines = wait_log(vpn, "self-check: server_unreachable", 30)
    assert "health: names no longer resolve through the tunnel" in lines
    deadline = time.monotonic() + 20
    while vpn.status()["tunnel"] != "on":
        assert time.monotonic() < deadline, vpn.status()
        time.sleep(0.2)
    again = {"verdict": "server_unreachable", "obfs_mode": "quic_main", "node": node.addr}
    assert again in diags(vpn, again)


def udp_sockets(pid):
    """The UDP sockets the process holds: one set per live tunnel bind."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("udp", "udp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            count += sum(1 for line in f if line.split()[9] in inodes)
    return count


def settles_at(what, read, want, limit=8):
    """Waits until `read()` gives `want` (asserts it does within `limit` s)."""
    deadline = time.monotonic() + limit
    while (got := read()) != want:
        assert time.monotonic() < deadline, f"{what}: {got}, want {want}"
        time.sleep(0.2)


SUPERVISION_LINES = re.compile(r" (hop|link:|recovery:|self-check:|tunnel up|masking:)")


def quiet_for(vpn, seconds):
    """Asserts that nothing supervises or brings up a tunnel for `seconds`:
    no loop, failover or recovery is left running."""
    before = len(log_text(vpn).splitlines())
    time.sleep(seconds)
    late = [l for l in log_text(vpn).splitlines()[before:] if SUPERVISION_LINES.search(l)]
    assert not late, late


def stored_step(vpn):
    with open(os.path.join(vpn.data, "state.json")) as f:
        state = json.load(f)
    return state.get("obfs_mode"), state.get("obfs_port")


MOMENTS = [
    # (moment, the log line that shows the core is in it)
    ("hop", "hop: silence_repair -> "),
    ("failover", "hop: node silent after 2 steps, backups next"),
    ("recovery", "recovery: attempt 1 failed"),
]


@pytest.mark.parametrize("action", ["disconnect", "change_server"])
@pytest.mark.parametrize("moment,line", MOMENTS, ids=[m[0] for m in MOMENTS])
def test_a_disconnect_or_server_change_in_the_middle_leaves_one_state(vpn, topology, moment,
                                                                      line, action):
    """The node goes dark (its backup too); while the core hops, fails over or
    recovers, the user disconnects or changes the server. The result is one
    consistent state: "off" with the namespace as before, or "on" over the new
    server with the traffic flowing and one tunnel's sockets; no loop,
    failover or recovery left running; a stored step that handshook."""
    from test_connect import snapshot
    from test_split import api_post
    node = topology.add_node(country="NL")
    backup = topology.add_node(country="DE")
    other = topology.add_node(country="FI")
    cfg = single_endpoint(topology.node_config(node, backups=[backup]))
    for b in cfg["backups"]:
        b["alt_endpoints"], b["hop_pool"] = [], []
    vpn.brain.set_scenario({"config": cfg,
                            "change_config": single_endpoint(topology.node_config(other)),
                            "nodes": topology.scenario_nodes(), "health": health()})
    core = vpn.start()
    idle_sockets = udp_sockets(core.pid())
    before = snapshot(topology.client, topology.resolver_dir)
    connect(vpn, start=False)
    stream = Stream(topology)
    assert stream.flowing_since(time.time() - 1, 10)
    on_sockets = udp_sockets(core.pid())
    assert on_sockets > idle_sockets

    backup.proc.stop()
    node.proc.stop()
    wait_log(vpn, line, 90)
    t = time.monotonic()
    if action == "disconnect":
        status = vpn.down()
        took = time.monotonic() - t
        print(f"\n{moment}: disconnect answered in {took:.1f}s")
        assert status["tunnel"] == "off" and status["error_code"] == "", status
        quiet_for(vpn, 3)
        assert vpn.status()["tunnel"] == "off"
        assert snapshot(topology.client, topology.resolver_dir) == before
        settles_at("UDP sockets", lambda: udp_sockets(core.pid()), idle_sockets)
        mode, port = stored_step(vpn)
        # The step stored is the one that last got through on the node.
        assert (mode, port) == ("quic_main", node.ports[0]), (mode, port)
        return

    reply = api_post(vpn, "/v1/change_server")
    took = time.monotonic() - t
    assert reply["ok"] is True, reply
    deadline = time.monotonic() + 40
    while (status := vpn.status())["tunnel"] != "on" or status["country"] != "FI":
        assert time.monotonic() < deadline, (status, log_text(vpn))
        time.sleep(0.2)
    print(f"\n{moment}: server change answered in {took:.1f}s, on FI "
          f"{time.monotonic() - t:.1f}s after asking")
    # The user leaves the dark node anyway: neither a failover's walk over
    # its backups nor a recovery attempt on it makes the change wait.
    assert took < 5, took
    assert stream.flowing_since(time.time(), 20), log_text(vpn)
    quiet_for(vpn, 3)
    status = vpn.status()
    assert status["tunnel"] == "on" and status["country"] == "FI", status
    settles_at("UDP sockets", lambda: udp_sockets(core.pid()), on_sockets)
    assert stored_step(vpn) == (status["masking"], other.ports[0])
