"""The lab censor's shapes against plain sockets: each drops what it is meant
to drop and lets the rest through, and shapes switch while the namespaces
run."""
import os
import subprocess

import pytest

from censor import Censor
from topology import WEB_ADDR

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")

ECHO = r"""
import socket, sys, threading
addr = sys.argv[1]
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((addr, 7000))
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((addr, 7001))
t.listen()
def tcp():
    while True:
        c, _ = t.accept()
        c.sendall(c.recv(100))
        c.close()
threading.Thread(target=tcp, daemon=True).start()
print("ready", flush=True)
while True:
    data, peer = u.recvfrom(4096)
    u.sendto(data, peer)
"""

# Sends each payload (hex) on one UDP socket (one flow), counts the echoes;
# then one TCP exchange. Prints "<udp echoes> <tcp ok>".
PROBE = r"""
import socket, sys
addr, payloads = sys.argv[1], sys.argv[2].split(",")
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(0.3)
got = 0
for p in payloads:
    u.sendto(bytes.fromhex(p), (addr, 7000))
    try:
        got += u.recv(4096) == bytes.fromhex(p)
    except socket.timeout:
        pass
try:
    c = socket.create_connection((addr, 7001), timeout=1)
    c.sendall(b"hello")
    ok = c.recv(100) == b"hello"
except OSError:
    ok = False
print(got, int(ok))
"""

PLAIN = "aa" * 40
WIREGUARD = "01000000" + "bb" * 40  # an initiation's first bytes
QUIC_LIKE = "c0000000" + "bb" * 40


def probe(topo, addr, payloads):
    out = topo.client.run("/usr/bin/python3", "-c", PROBE, addr, ",".join(payloads),
                          capture_output=True, text=True).stdout.split()
    return int(out[0]), out[1] == "1"


@pytest.fixture
def lab(topology):
    node = topology.add_node(start=False)
    server = node.ns.popen("/usr/bin/python3", "-c", ECHO, node.addr, stdout=subprocess.PIPE,
                           text=True)
    topology.procs.append(server)
    assert server.stdout.readline().strip() == "ready"
    return topology, node, Censor(topology.path)


def test_each_shape_drops_its_traffic_and_nothing_else(lab):
    topo, node, censor = lab
    assert probe(topo, node.addr, [PLAIN, WIREGUARD]) == (2, True)

    cases = [
        # (shape, payloads, UDP echoes expected, TCP expected)
        (lambda: censor.port(node.addr, 7000), [PLAIN, WIREGUARD], 0, True),
        (lambda: censor.port(node.addr, 7999), [PLAIN], 1, True),
        (censor.wireguard_shape, [PLAIN, WIREGUARD, QUIC_LIKE, "02000000" + "cc" * 20], 2, True),
        (lambda: censor.after(packets=6), [PLAIN] * 6, 3, True),  # 3 out + 3 back pass
        (lambda: censor.after(bytes=16000), ["dd" * 1000] * 12, 7, True),
        (lambda: censor.udp(node.addr), [PLAIN], 0, True),
        (lambda: censor.whitelist([node.alt_addr]), [PLAIN], 0, False),
        (lambda: censor.whitelist([node.addr]), [PLAIN], 1, True),
        (censor.blackout, [PLAIN], 0, False),
    ]
    for shape, payloads, echoes, tcp in cases:
        censor.clear()
        shape()
        assert probe(topo, node.addr, payloads) == (echoes, tcp), censor.active
        if echoes < len(payloads) or not tcp:
            assert sum(censor.dropped().values()) > 0, censor.active

    # Cleared, everything passes again.
    censor.clear()
    assert probe(topo, node.addr, [PLAIN, WIREGUARD]) == (2, True)
    assert censor.dropped() == {}


def test_blackout_also_cuts_the_internet_behind_the_path(lab):
    topo, node, censor = lab
    # The client reaches the node; the node's side of the internet is not
    # routed from the client at all (only a tunnel gets there).
    assert topo.client.run("ping", "-c", "1", "-W", "1", node.addr, check=False,
                           stdout=subprocess.DEVNULL).returncode == 0
    assert topo.client.run("ping", "-c", "1", "-W", "1", WEB_ADDR, check=False,
                           stdout=subprocess.DEVNULL).returncode != 0
    censor.blackout()
    assert topo.client.run("ping", "-c", "1", "-W", "1", node.addr, check=False,
                           stdout=subprocess.DEVNULL).returncode != 0
