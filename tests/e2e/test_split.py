"""Selective routing through the real core: in mode 0 a "Russian" network
(topology.add_russia) is reached by the direct path, re-originated from the
client's physical address, while everything else goes through the tunnel;
settings changed while connected move a service network's flows between the
two, and an open connection on the old path is cut with a reset. Then the
server change: a running TCP stream survives the move to a second node, and
the cases where the change must not happen."""
import json
import os
import subprocess
import time

import pytest

import topology as topo
from test_connect import Vpn

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")

# The client side of SEEN_SERVER (topology.py), run in the client namespace.
#   udp ADDR           one datagram, prints the answer ("seen ...") or "timeout"
#   hold ADDR          connects, prints the greeting; then for every line on
#                      stdin sends "ping" and prints what became of it: "pong",
#                      "reset", "eof", "timeout" or "error ...", and the seconds
#                      it took
#   stream ADDR        asks for the paced stream and reads it until a line on
#                      stdin; prints JSON: bytes, the largest gap between two
#                      reads (ms), when the last read was (Unix seconds), what
#                      ended it ("stopped", "reset", "eof", "pattern") and the
#                      Unix time of every read
PROBE = r"""
import json, select, socket, sys, time
mode, addr, port = sys.argv[1], sys.argv[2], 7000
if mode == "udp":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    for _ in range(5):
        s.sendto(b"hi", (addr, port))
        try:
            print(s.recv(100).decode().strip())
            break
        except socket.timeout:
            pass
    else:
        print("timeout")
    sys.exit(0)
s = socket.create_connection((addr, port), 5)
f = s.makefile("rb")
print(f.readline().decode().strip(), flush=True)
if mode == "hold":
    for _ in sys.stdin:
        s.settimeout(5)
        t0 = time.monotonic()
        try:
            s.sendall(b"ping\n")
            line = f.readline()
            what = "pong" if line == b"pong\n" else "eof" if not line else "data"
        except ConnectionResetError:
            what = "reset"
        except socket.timeout:
            what = "timeout"
        except OSError as e:
            what = "error " + str(e)
        print(what, round(time.monotonic() - t0, 3), flush=True)
    sys.exit(0)
s.sendall(b"stream\n")
s.setblocking(False)
got, gap, last, end, pos, reads = 0, 0.0, None, "stopped", 0, []
pattern = bytes(i % 251 for i in range(251 * 300))
while True:
    r, _, _ = select.select([s, sys.stdin], [], [], 1)
    if sys.stdin in r:
        sys.stdin.readline()
        break
    if s not in r:
        continue
    try:
        data = s.recv(65536)
    except BlockingIOError:
        continue
    except ConnectionResetError:
        end = "reset"
        break
    if not data:
        end = "eof"
        break
    now = time.monotonic()
    if last is not None:
        gap = max(gap, now - last)
    last = now
    reads.append(round(time.time(), 4))
    off = pos % 251
    if data != pattern[off:off + len(data)]:
        end = "pattern"
        break
    pos += len(data)
    got += len(data)
print(json.dumps({"bytes": got, "max_gap_ms": round(gap * 1000, 1), "end": end,
                  "last_read": reads[-1] if reads else 0, "reads": reads}), flush=True)
"""

SERVICE = {"id": "svc", "name": "Svc", "desc": "", "color": "", "glyph": "", "on": False,
           "cidrs": [topo.RU_NET], "domains": []}
LISTS = {"version": 2, "data": {"ru_nets": [topo.RU_NET], "services": [SERVICE]}}


class Held:
    """An open TCP connection from the client to a SEEN_SERVER."""

    def __init__(self, ns, addr):
        self.proc = ns.popen("/usr/bin/python3", "-c", PROBE, "hold", addr,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.seen = self.proc.stdout.readline().strip()

    def ping(self):
        """What became of one "ping": (outcome, seconds)."""
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        what, took = self.proc.stdout.readline().rsplit(" ", 1)
        return what, float(took)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def udp_seen(ns, addr):
    return ns.run("/usr/bin/python3", "-c", PROBE, "udp", addr, capture_output=True, text=True,
                  timeout=20).stdout.strip()


def settings(vpn, *args):
    r = vpn.ctl("settings", *args)
    assert r.returncode == 0, r.stdout + r.stderr


def api_post(vpn, path, timeout=120):
    r = vpn.core.ns.run("curl", "-sS", "-m", str(timeout), "-X", "POST", "-H",
                        f"Authorization: Bearer {vpn.core.read_token()}",
                        f"http://127.0.0.1:47394{path}", capture_output=True, text=True)
    return json.loads(r.stdout)


@pytest.fixture
def vpn(topology, tmp_path):
    v = Vpn(topology, tmp_path)
    yield v
    v.stop()


def connect_with_lists(vpn, topology, node, **scenario):
    vpn.brain.set_scenario({"config": topology.node_config(node), "lists": LISTS,
                            "nodes": topology.scenario_nodes(), **scenario})
    vpn.start()
    status, r = vpn.up()
    assert status["tunnel"] == "on", (status, r.stderr)
    # Setting the mode fetches the mode's lists (the Russian network, the
    # service) and rebuilds the router's rules before it answers.
    settings(vpn, "--mode", "0")
    assert [s["id"] for s in vpn.status()["services"]] == ["svc"]


def test_mode0_sends_the_russian_network_direct_and_the_rest_through_the_tunnel(vpn, topology):
    node = topology.add_node()
    topology.add_russia()
    topology.start_seen(topology.internet, topo.WEB_ADDR)
    connect_with_lists(vpn, topology, node)

    ru = Held(topology.client, topo.RU_ADDR)
    net = Held(topology.client, topo.WEB_ADDR)
    try:
        # Both open at once: the Russian server sees the client's physical
        # address, the internet's sees the node's.
        assert ru.seen == f"seen {topo.CLIENT_ADDR}"
        assert net.seen == f"seen {node.uplink_addr}"
        assert udp_seen(topology.client, topo.RU_ADDR) == f"seen {topo.CLIENT_ADDR}"
        assert udp_seen(topology.client, topo.WEB_ADDR) == f"seen {node.uplink_addr}"
        for conn in (ru, net, ru, net):
            assert conn.ping()[0] == "pong"
    finally:
        ru.close()
        net.close()
    # A direct destination that does not answer is refused, not left hanging.
    got = topology.client.run("/usr/bin/python3", "-c",
                              "import socket; socket.create_connection(('192.0.2.91', 7000), 15)",
                              capture_output=True, text=True, check=False, timeout=30)
    assert "ConnectionRefusedError" in got.stderr or "reset" in got.stderr, got.stderr


# Settings changed one after another while connected: (pelluxctl settings
# arguments, the path the service network then takes).
LIVE = [
    (["--mode", "1"], "tunnel"),
    (["--mode", "2", "--service", "svc=on"], "tunnel"),
    (["--service", "svc=off"], "direct"),
    (["--mode", "0"], "direct"),
    (["--mode", "2", "--service", "svc=on"], "tunnel"),
    (["--mode", "0"], "direct"),
]


def test_settings_switched_live_move_flows_and_cut_the_old_path(vpn, topology):
    node = topology.add_node()
    topology.add_russia()
    connect_with_lists(vpn, topology, node)
    seen = {"direct": f"seen {topo.CLIENT_ADDR}", "tunnel": f"seen {node.uplink_addr}"}

    path = "direct"
    held = Held(topology.client, topo.RU_ADDR)
    assert held.seen == seen[path]
    try:
        for args, want in LIVE:
            settings(vpn, *args)
            outcome, took = held.ping()
            # A connection whose path changed is reset at once (a direct one
            # when the rules change, a tunnelled one at its next packet); one
            # whose path stays keeps working.
            assert outcome == ("pong" if want == path else "reset"), (args, outcome, took)
            assert took < 2, (args, outcome, took)
            if want != path:
                held.close()
                held = Held(topology.client, topo.RU_ADDR)
            assert held.seen == seen[want], args
            assert udp_seen(topology.client, topo.RU_ADDR) == seen[want], args
            path = want
    finally:
        held.close()
    assert vpn.status()["mode"] == 0


class Stream:
    """The paced stream from the internet's SEEN_SERVER, read in the client."""

    def __init__(self, ns):
        self.proc = ns.popen("/usr/bin/python3", "-c", PROBE, "stream", topo.WEB_ADDR,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.seen = self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        out = json.loads(self.proc.stdout.readline())
        self.proc.wait(timeout=10)
        return out


def pool_of_two(topology):
    """Two nodes behind a shared exit (NL, then DE) and the internet's server."""
    first = topology.add_node(country="NL", nat=False)
    second = topology.add_node(country="DE", nat=False)
    topology.shared_exit([first, second])
    topology.start_seen(topology.internet, topo.WEB_ADDR)
    return first, second


def test_server_change_keeps_a_running_stream(vpn, topology):
    first, second = pool_of_two(topology)
    vpn.brain.set_scenario({"config": topology.node_config(first),
                            "change_config": topology.node_config(second),
                            "nodes": topology.scenario_nodes()})
    vpn.start()
    status, r = vpn.up()
    assert status["tunnel"] == "on" and status["country"] == "NL", (status, r.stderr)
    stream = Stream(topology.client)
    assert stream.seen == f"seen {topo.TUNNEL_CLIENT_ADDR}"
    time.sleep(1.5)
    asked = time.monotonic()
    reply = api_post(vpn, "/v1/change_server")
    took = time.monotonic() - asked
    changed_at = time.time()
    time.sleep(1.5)
    got = stream.stop()
    print(f"server change: reply after {took * 1000:.0f} ms; largest gap in the stream "
          f"{got['max_gap_ms']} ms; {got['bytes']} bytes")
    assert got["end"] == "stopped", got
    assert got["last_read"] > changed_at + 1, got  # still flowing after the change
    state = reply["state"]
    assert reply["ok"] is True and state["tunnel"] == "on" and state["country"] == "DE", reply
    assert state["connected_at"] >= status["connected_at"] and state["masking"], reply
    logs = vpn.logs()
    assert "server changed" in logs and "tunnel swap: removing previous endpoint route" in logs
    # The first node's host route went with its tunnel; the new one's stays.
    routes = topology.client.run("ip", "-4", "route", capture_output=True, text=True).stdout
    assert first.addr not in routes and second.addr in routes
    # The new node now carries new connections too.
    held = Held(topology.client, topo.WEB_ADDR)
    assert held.seen == f"seen {topo.TUNNEL_CLIENT_ADDR}" and held.ping()[0] == "pong"
    held.close()


def test_server_change_offering_only_the_current_server_stays(vpn, topology):
    first, _ = pool_of_two(topology)
    vpn.brain.set_scenario({"config": topology.node_config(first),
                            "change_config": topology.node_config(first),
                            "nodes": topology.scenario_nodes()})
    vpn.start()
    status, _ = vpn.up()
    assert status["tunnel"] == "on"
    stream = Stream(topology.client)
    reply = api_post(vpn, "/v1/change_server")
    time.sleep(0.5)
    got = stream.stop()
    assert reply["ok"] is False and reply["error"] == "server_unreachable", reply
    assert reply["message"] == "Новый сервер не отвечает, остаёмся на текущем", reply
    after = vpn.status()
    assert after["tunnel"] == "on" and after["connected_at"] == status["connected_at"]
    print(f"refused server change: largest gap in the stream {got['max_gap_ms']} ms")
    assert got["end"] == "stopped" and got["bytes"] > 0, got
    assert "change_server: failed code=server_unreachable" in vpn.logs()


def test_server_change_while_disconnected_only_stores_the_configuration(vpn, topology):
    first, second = pool_of_two(topology)
    vpn.brain.set_scenario({"config": topology.node_config(first),
                            "change_config": topology.node_config(second),
                            "nodes": topology.scenario_nodes()})
    vpn.start()
    reply = api_post(vpn, "/v1/change_server")
    assert reply["ok"] is True and reply["state"]["tunnel"] == "off", reply
    assert "change_server: configuration saved for next connection" in vpn.logs()
    routes = topology.client.run("ip", "-4", "route", capture_output=True, text=True).stdout
    assert first.addr not in routes and second.addr not in routes
    # The new key pair was stored: the next connect asks with it.
    status, r = vpn.up()
    assert status["tunnel"] == "on", (status, r.stderr)
    changed = vpn.brain.commands("change_server")
    assert len(changed) == 1
    assert vpn.brain.commands("get_key")[-1]["pubkey"] == changed[0]["pubkey"]


def test_server_change_to_a_node_on_the_same_address_keeps_the_host_route(vpn, topology,
                                                                          tmp_path):
    import conftest
    node = topology.add_node(country="NL")
    topology.start_seen(topology.internet, topo.WEB_ADDR)
    # A second server on the first one's address: another key, port and
    # tunnel network (the first node's source NAT carries it out).
    priv, pub = conftest.keypair()
    control = os.path.join(topology.sockets, "same.sock")
    key = topo.mask_key()
    other = conftest.Node(node.ns, {"private_key": priv, "listen_port": 51830, "tun": "wgn1",
                                    "mtu": 1280, "address": "10.98.0.1/24", "control": control,
                                    "obfs": {"role": "node", "mode": "quic_main", "key": key}},
                          tmp_path, "same").start()
    topology.procs.append(other.proc)
    change = {"v": 1, "endpoint": f"{node.addr}:51830", "server_pubkey": pub,
              "address": "10.98.0.2/32", "dns": ["10.98.0.1"], "allowed_ips": ["0.0.0.0/0"],
              "country": "FI", "obfuscation_mode": 0, "hop_pool": [], "alt_endpoints": [],
              "backups": [], "obfs": {"key": key}}
    vpn.brain.set_scenario({
        "config": topology.node_config(node), "change_config": change,
        "nodes": topology.scenario_nodes() + [{"control": control,
                                               "allowed_ips": ["10.98.0.2/32"]}]})
    vpn.start()
    status, r = vpn.up()
    assert status["tunnel"] == "on", (status, r.stderr)

    reply = api_post(vpn, "/v1/change_server")
    assert reply["ok"] is True and reply["state"]["country"] == "FI", reply
    logs = vpn.logs()
    assert "tunnel swap: complete" in logs
    assert "tunnel swap: removing previous endpoint route" not in logs
    routes = topology.client.run("ip", "-4", "route", capture_output=True, text=True).stdout
    assert node.addr in routes, routes
    held = Held(topology.client, topo.WEB_ADDR)
    assert held.seen == f"seen {node.uplink_addr}" and held.ping()[0] == "pong"
    held.close()
