"""Two testnodes joined by a veth pair: the tunnel carries ping and TCP, and
recovers by a new handshake after the node restarts."""
import hashlib
import os
import subprocess
import time

from conftest import keypair, link, wait_ping

SERVER = r"""
import hashlib, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5001)); s.listen(1)
print("listening", flush=True)
c, _ = s.accept(); h = hashlib.sha256(); n = 0
while True:
    b = c.recv(1 << 16)
    if not b: break
    h.update(b); n += len(b)
print(n, h.hexdigest(), flush=True)
"""

CLIENT = r"""
import socket, sys
data = open(sys.argv[2], "rb").read()
c = socket.create_connection((sys.argv[1], 5001), timeout=30)
c.sendall(data); c.close()
"""


def pair(netns, nodes, tmp_path, client_extra=None):
    a, b = netns("a"), netns("b")
    link(a, "va", "192.168.77.2/24", b, "vb", "192.168.77.1/24")
    apriv, apub = keypair()
    bpriv, bpub = keypair()
    node = nodes(b, {"private_key": bpriv, "listen_port": 51820, "tun": "wgb",
                     "address": "10.99.0.1/24",
                     "peers": [{"public_key": apub, "allowed_ips": ["10.99.0.2/32"]}]},
                 tmp_path, "node")
    client = nodes(a, {"private_key": apriv, "tun": "wga", "address": "10.99.0.2/24",
                       "peers": [{"public_key": bpub, "endpoint": "192.168.77.1:51820",
                                  "allowed_ips": ["10.99.0.0/24"], **(client_extra or {})}]},
                   tmp_path, "client")
    return a, b, node.start(), client.start()


def test_ping_tcp_and_recovery_after_node_restart(netns, nodes, tmp_path):
    a, b, node, client = pair(netns, nodes, tmp_path)
    assert wait_ping(a, "10.99.0.1", 10), "no ping through the tunnel"

    payload = tmp_path / "payload"
    payload.write_bytes(os.urandom(20 << 20))
    server = b.popen("/usr/bin/python3", "-c", SERVER, "10.99.0.1", stdout=subprocess.PIPE,
                     text=True)
    assert server.stdout.readline().strip() == "listening"
    a.run("/usr/bin/python3", "-c", CLIENT, "10.99.0.1", str(payload))
    got = server.stdout.readline().split()
    server.wait(timeout=10)
    assert got == [str(20 << 20), hashlib.sha256(payload.read_bytes()).hexdigest()]

    # The node forgets every session; the client notices and handshakes again.
    node.stop()
    node.start()
    assert wait_ping(a, "10.99.0.1", 40), "the tunnel did not recover"
