"""Two testnodes with masking, joined by a veth pair: the client role on one
side, the node role on the other, ping and TCP through the tunnel in every
masking mode, and the datagrams on the veth carry none of WireGuard's fixed
header bytes."""
import base64
import hashlib
import json
import os
import subprocess

import pytest

from conftest import keypair, link, wait_ping
from test_tunnel import CLIENT, SERVER

MODES = ["quic_main", "quic_v2", "legacy", "stun"]


def mask_key():
    return base64.b64encode(os.urandom(32)).decode()


def masked_pair(netns, nodes, tmp_path, mode, key, node_ports=(51820,), port=None,
                masked=True):
    """A node (node role, listening on node_ports) and a client (client role
    in `mode`, talking to `port`) in two namespaces."""
    a, b = netns("a"), netns("b")
    link(a, "va", "192.168.77.2/24", b, "vb", "192.168.77.1/24")
    apriv, apub = keypair()
    bpriv, bpub = keypair()
    port = port or node_ports[0]
    node_cfg = {"private_key": bpriv, "listen_port": node_ports[0], "tun": "wgb",
                "address": "10.99.0.1/24",
                "peers": [{"public_key": apub, "allowed_ips": ["10.99.0.2/32"]}]}
    if len(node_ports) > 1:
        node_cfg["extra_ports"] = list(node_ports)
    client_cfg = {"private_key": apriv, "tun": "wga", "address": "10.99.0.2/24",
                  "peers": [{"public_key": bpub, "endpoint": f"192.168.77.1:{port}",
                             "allowed_ips": ["10.99.0.0/24"]}]}
    if masked:
        # The inner MTU the client's adapter uses: room for the largest
        # masking overhead (a STUN indication) inside a 1500-byte link.
        node_cfg["mtu"] = client_cfg["mtu"] = 1280
        node_cfg["obfs"] = {"role": "node", "mode": mode, "key": key}
        client_cfg["obfs"] = {"role": "client", "mode": mode, "key": key}
    node = nodes(b, node_cfg, tmp_path, "node").start()
    client = nodes(a, client_cfg, tmp_path, "client").start()
    return a, b, node, client


def tcp_transfer(a, b, tmp_path, size):
    payload = tmp_path / "payload"
    payload.write_bytes(os.urandom(size))
    server = b.popen("/usr/bin/python3", "-c", SERVER, "10.99.0.1", stdout=subprocess.PIPE,
                     text=True)
    try:
        assert server.stdout.readline().strip() == "listening"
        a.run("/usr/bin/python3", "-c", CLIENT, "10.99.0.1", str(payload), timeout=60)
        got = server.stdout.readline().split()
        server.wait(timeout=10)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    assert got == [str(size), hashlib.sha256(payload.read_bytes()).hexdigest()]


# A UDP payload that is a bare WireGuard message: type 1..4, then three zero bytes.
RAW_WG = "udp[8] >= 1 and udp[8] <= 4 and udp[9] = 0 and udp[10] = 0 and udp[11] = 0"


@pytest.mark.parametrize("mode", MODES)
def test_ping_and_tcp_through_every_mode(netns, nodes, tmp_path, mode):
    a, b, node, client = masked_pair(netns, nodes, tmp_path, mode, mask_key())
    # Count bare WireGuard messages on the node's side of the link meanwhile.
    dump = b.popen("tcpdump", "-n", "-i", "vb", "-c", "1", "--immediate-mode",
                   "udp and (" + RAW_WG + ")", stdout=subprocess.PIPE,
                   stderr=subprocess.DEVNULL, text=True)
    try:
        assert wait_ping(a, "10.99.0.1", 10), "no ping through the masked tunnel"
        tcp_transfer(a, b, tmp_path, 8 << 20)
    finally:
        dump.terminate()
        out, _ = dump.communicate(timeout=10)
    assert out.strip() == "", f"bare WireGuard on the wire in {mode}: {out}"


def test_different_masking_keys_get_no_tunnel(netns, nodes, tmp_path):
    a, b, node, client = masked_pair(netns, nodes, tmp_path, "quic_main", mask_key())
    node.stop()
    cfg = json.loads(node.path.read_text())
    cfg["obfs"]["key"] = mask_key()
    node.path.write_text(json.dumps(cfg))
    node.start()
    assert not wait_ping(a, "10.99.0.1", 4), "tunnel came up with a different masking key"
