"""The VPN end to end: the real core in the client namespace of the test
network (topology.py), testbrain on the path as the backend, testnodes as the
nodes. A connect reaches "on" and carries traffic by name through the router,
the device, the masking and the bind; the client's link carries nothing but
masked UDP to the node; disconnect puts the namespace back as it was. Then
the bring-up's walk: a blocked first step, every UDP shape blocked (the
REALITY path), a dead node with a live backup, a disconnect in the middle, bad
node configurations, and a core killed while on."""
import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

import topology as topo
from backend import Backend, FRONT_IP, RESOLVER_IP
from coreproc import Core

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")


class Vpn:
    """A core in the client namespace with testbrain on the path."""

    def __init__(self, topology, tmp_path):
        self.topology = topology
        self.tmp_path = tmp_path
        self.data = str(tmp_path / "data")
        work = tmp_path / "brain"
        work.mkdir()
        self.brain = Backend(topology.path, self.data, work, {})
        self.core = None

    def configure(self, config):
        self.brain.set_scenario({"config": config, "nodes": self.topology.scenario_nodes()})

    def start(self):
        self.core = Core(self.topology.client, self.tmp_path, self.data,
                         env={"PELLUX_TEST_NETNS": self.topology.client.name}).wait_up()
        return self.core

    def ctl(self, *args, timeout=90):
        return self.core.ctl(*args, timeout=timeout)

    def up(self, timeout=80):
        r = self.ctl("up", "--timeout", str(timeout), timeout=timeout + 10)
        return self.status(), r

    def down(self):
        r = self.ctl("down")
        assert r.returncode == 0, r.stderr
        return self.status()

    def status(self):
        r = self.ctl("status", "--json")
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def logs(self):
        return self.core.logs()

    def stop(self):
        if self.core is not None and self.core.proc.poll() is None:
            self.core.proc.kill()
            self.core.proc.wait()
        self.brain.stop()


@pytest.fixture
def vpn(topology, tmp_path):
    v = Vpn(topology, tmp_path)
    yield v
    v.stop()


def curl(ns, url, timeout=10):
    return ns.run("curl", "-sS", "--max-time", str(timeout), url, capture_output=True, text=True,
                  check=False)


def fetch_by_name(topology):
    got = None
    for _ in range(20):
        got = curl(topology.client, f"http://{topo.WEB_NAME}/", timeout=5)
        if got.returncode == 0:
            return got.stdout
        time.sleep(0.25)
    raise AssertionError(f"no page through the tunnel: {got.stderr}")


def snapshot(ns, resolver_dir):
    """What a connect changes in the client namespace and a disconnect must undo."""
    def out(*args):
        return ns.run(*args, capture_output=True, text=True).stdout
    with open(os.path.join(resolver_dir, "resolv.conf")) as f:
        resolv = f.read()
    return {"routes": out("ip", "-4", "route", "show", "table", "all"),
            "addresses": out("ip", "-4", "addr"),
            "links": re.sub(r"\s+link/.*", "", out("ip", "-o", "link")),
            "resolv.conf": resolv,
            "nft": out("nft", "list", "ruleset")}


def drop_in_path(topology, rule):
    """A censor on the path: forwarded packets matching `rule` are dropped."""
    topology.path.run("nft", "-f", "-", input="table inet pxcensor {\n chain censor {\n"
                      "  type filter hook forward priority 0;\n"
                      f"  {rule} counter drop\n }}\n}}\n", text=True)


def single_endpoint(config):
    """A node without alternate ports or addresses: one endpoint in the plan."""
    config["hop_pool"] = []
    config["alt_endpoints"] = []
    return config


def diags(vpn, want=None, limit=5):
    """The "diag" reports the backend got; with `want`, waits (up to `limit`
    seconds) until they include it, since reports go out in the background."""
    deadline = time.monotonic() + limit
    while True:
        seen = vpn.brain.commands("diag")
        if want is None or want in seen or time.monotonic() > deadline:
            return seen
        time.sleep(0.1)


def test_connect_carries_traffic_by_name_and_disconnect_restores(vpn, topology):
    node = topology.add_node(country="NL")
    topology.start_http()
    vpn.configure(topology.node_config(node))
    vpn.start()
    before = snapshot(topology.client, topology.resolver_dir)

    status, r = vpn.up()
    assert r.returncode == 0, r.stdout + r.stderr
    assert status["tunnel"] == "on", status
    assert status["country"] == "NL" and status["masking"] == "quic_main"
    assert status["connected_at"] > 0 and status["error_code"] == ""
    # The resolver now points into the tunnel.
    with open(os.path.join(topology.resolver_dir, "resolv.conf")) as f:
        assert f"nameserver {topo.TUNNEL_NODE_ADDR}" in f.read()

    # Everything that leaves the client's link, apart from the backend's
    # own traffic, while a page is fetched by name and the server pinged.
    dump = topology.client.popen("tcpdump", "-nn", "-q", "-l", "-i", "cp0", "-Q", "out",
                                 f"ip and not host {FRONT_IP} and not host {RESOLVER_IP}",
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while "listening on" not in dump.stderr.readline():
        pass
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(dump.stdout), daemon=True)
    reader.start()
    try:
        assert fetch_by_name(topology) == f"seen {node.uplink_addr}\n"
        # The router carries TCP and UDP only: a ping is dropped on the
        # adapter, and none of it leaves by the physical link either.
        got = topology.client.run("ping", "-c", "2", "-i", "0.2", "-W", "1", topo.WEB_ADDR,
                                  capture_output=True, text=True, check=False)
        assert " 100% packet loss" in got.stdout, got.stdout
    finally:
        time.sleep(0.3)
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=10)
        reader.join(timeout=5)
    ports = "|".join(str(p) for p in node.ports)
    masked = re.compile(rf"IP {topo.CLIENT_ADDR}\.\d+ > {re.escape(node.addr)}\.({ports}): UDP")
    lines = [line for line in lines if line.strip()]
    assert lines, "nothing captured"
    assert all(masked.search(line) for line in lines), [l for l in lines if not masked.search(l)]
    after_on = vpn.status()
    assert after_on["rx"] > 0 and after_on["tx"] > 0

    status = vpn.down()
    assert status["tunnel"] == "off" and status["country"] == ""
    assert snapshot(topology.client, topology.resolver_dir) == before
    assert curl(topology.client, f"http://{topo.WEB_ADDR}/", timeout=3).returncode != 0
    logs = vpn.logs()
    assert "tunnel up" in logs and "tunnel down reason=client_request" in logs


def test_a_blocked_first_step_moves_to_the_next_and_the_next_connect_starts_there(vpn, topology):
    node = topology.add_node()
    topology.start_http()
    cfg = topology.node_config(node)
    cfg["alt_endpoints"] = []
    vpn.configure(cfg)
    drop_in_path(topology, f"ip daddr {node.addr} udp dport {node.ports[0]}")
    vpn.start()

    status, r = vpn.up()
    assert status["tunnel"] == "on", (status, r.stderr)
    assert status["hop_last_reason"] == "connect"
    logs = vpn.logs()
    assert f"masking quic_main, port {node.ports[0]}: no handshake in 3s" in logs
    assert f"masking: quic_main, port {node.ports[1]}" in logs
    assert "masking: transport save complete ok=true" in logs
    blocked = {"verdict": "handshake_failed", "obfs_mode": "quic_main", "node": node.addr}
    assert blocked in diags(vpn, blocked)
    assert fetch_by_name(topology) == f"seen {node.uplink_addr}\n"

    # The next connect begins with the step that worked: no step fails, and
    # traffic flows again over the new tunnel without a stuck flow.
    vpn.down()
    misses = logs.count("no handshake in")
    status, _ = vpn.up()
    assert status["tunnel"] == "on"
    assert vpn.logs().count("no handshake in") == misses
    assert vpn.logs().rstrip().count(f"masking: quic_main, port {node.ports[1]}") == 2
    assert fetch_by_name(topology) == f"seen {node.uplink_addr}\n"


def test_with_every_udp_shape_blocked_the_reality_path_carries_the_tunnel(vpn, topology, tmp_path):
    from test_reality import RealityBeside
    node = topology.add_node()
    topology.start_http()
    reality = RealityBeside(node.ns, tmp_path)
    try:
        vpn.configure(single_endpoint(reality.node_config(topology, node)))
        drop_in_path(topology, "meta l4proto udp")
        vpn.start()

        status, r = vpn.up()
        assert status["tunnel"] == "on", (status, r.stderr)
        assert status["masking"] == "reality_tcp"
        assert status["hop_last_reason"] == "connect"
        assert fetch_by_name(topology) == f"seen {node.uplink_addr}\n"

        vpn.down()
        misses = vpn.logs().count("no handshake in")
        status, _ = vpn.up()
        assert status["tunnel"] == "on" and status["masking"] == "reality_tcp"
        assert vpn.logs().count("no handshake in") == misses
        assert fetch_by_name(topology) == f"seen {node.uplink_addr}\n"
        vpn.down()
    finally:
        reality.stop()


def test_a_dead_node_with_a_live_backup_ends_on_the_backup(vpn, topology):
    dead = topology.add_node(country="NL", start=False)
    live = topology.add_node(country="DE")
    topology.start_http()
    vpn.configure(single_endpoint(topology.node_config(dead, backups=[live])))
    vpn.start()

    status, r = vpn.up()
    assert status["tunnel"] == "on", (status, r.stderr)
    assert status["country"] == "DE" and status["hop_last_reason"] == "backup"
    assert "node does not answer: on backup 1" in vpn.logs()
    assert fetch_by_name(topology) == f"seen {live.uplink_addr}\n"
    unreachable = {"verdict": "node_unreachable", "obfs_mode": "", "node": dead.addr}
    stun = {"verdict": "handshake_failed", "obfs_mode": "stun", "node": dead.addr}
    # Reports go out in the background, in no set order.
    diags(vpn, unreachable)
    seen = diags(vpn, stun)
    assert unreachable in seen and stun in seen, seen
    # The dead node's host route went with its failure.
    routes = topology.client.run("ip", "-4", "route", capture_output=True, text=True).stdout
    assert dead.addr not in routes and live.addr in routes


def test_disconnect_during_bring_up_is_cancelled_without_a_report(vpn, topology):
    dead = topology.add_node(start=False)
    vpn.configure(single_endpoint(topology.node_config(dead)))
    vpn.start()
    connecting = vpn.core.ns.run(
        "curl", "-sS", "-m", "5", "-X", "POST", "-H",
        f"Authorization: Bearer {vpn.core.read_token()}", "http://127.0.0.1:47394/v1/connect",
        capture_output=True, text=True)
    assert json.loads(connecting.stdout)["tunnel"] == "connecting"
    # The first step has begun once the host route to the node exists.
    deadline = time.monotonic() + 10
    while dead.addr not in topology.client.run("ip", "-4", "route", capture_output=True,
                                               text=True).stdout:
        assert time.monotonic() < deadline, "bring-up did not start"
        time.sleep(0.05)
    time.sleep(0.5)
    status = vpn.down()
    assert status["tunnel"] == "off" and status["error"] == "" and status["error_code"] == ""
    time.sleep(4)  # longer than a step's handshake wait
    assert vpn.status()["tunnel"] == "off"
    assert "no handshake in" not in vpn.logs()
    assert diags(vpn) == []


BAD = [
    # (name, change to the configuration, node alive, status, error code)
    ("unparsable endpoint", lambda c, n: c.update(endpoint="nonsense"), True, "error",
     "server_unreachable"),
    ("empty masking profile", lambda c, n: c.update(obfs_profile={}), True, "on", ""),
    ("absurd masking profile", lambda c, n: c.update(obfs_profile={"mode_pool": [99],
                                                                   "hop": "x"}), True, "on", ""),
    ("no backups, dead node", lambda c, n: c.update(backups=[]), False, "error",
     "server_unreachable"),
    ("a backup equal to the dead node", lambda c, n: c.update(backups=[n.backup_entry()]), False,
     "error", "server_unreachable"),
]


@pytest.mark.parametrize("name,change,alive,want,code", BAD, ids=[b[0] for b in BAD])
def test_bad_node_configurations(vpn, topology, name, change, alive, want, code):
    node = topology.add_node(start=alive)
    cfg = single_endpoint(topology.node_config(node))
    change(cfg, node)
    for b in cfg.get("backups", []):
        b["alt_endpoints"], b["hop_pool"] = [], []
    vpn.configure(cfg)
    vpn.start()
    status, _ = vpn.up()
    assert (status["tunnel"], status["error_code"]) == (want, code), status
    if code == "server_unreachable":
        assert status["error"] == "Сервер не отвечает"
    if want == "error":
        routes = topology.client.run("ip", "-4", "route", capture_output=True, text=True).stdout
        assert node.addr not in routes


def test_a_core_killed_while_on_is_repaired_at_the_next_start(vpn, topology):
    node = topology.add_node()
    topology.start_http()
    vpn.configure(topology.node_config(node))
    vpn.start()
    before = snapshot(topology.client, topology.resolver_dir)
    status, _ = vpn.up()
    assert status["tunnel"] == "on"

    def kill():
        vpn.core.proc.kill()
        vpn.core.proc.wait()
        # The resolver file, the IPv6 block and the node's host route outlive
        # the killed core.
        with open(os.path.join(topology.resolver_dir, "resolv.conf")) as f:
            assert topo.TUNNEL_NODE_ADDR in f.read()
        assert "pellux" in topology.client.run("nft", "list", "tables", capture_output=True,
                                               text=True).stdout
        assert topology.client.run("ip", "-4", "route", "show", node.addr, capture_output=True,
                                   text=True).stdout != ""

    kill()
    # The stored wish to be on makes the next start connect again, after
    # the repair.
    vpn.start()
    deadline = time.monotonic() + 30
    while vpn.status()["tunnel"] != "on" and time.monotonic() < deadline:
        time.sleep(0.2)
    assert vpn.status()["tunnel"] == "on"
    assert fetch_by_name(topology) == f"seen {node.uplink_addr}\n"

    # Killed again, and started with the wish off: the repair alone, before
    # the core serves, puts everything back, the host route included.
    kill()
    state_file = os.path.join(vpn.data, "state.json")
    with open(state_file) as f:
        state = json.load(f)
    state["want_on"] = False
    with open(state_file, "w") as f:
        json.dump(state, f)
    vpn.start()
    assert snapshot(topology.client, topology.resolver_dir) == before
    assert vpn.status()["tunnel"] == "off"
