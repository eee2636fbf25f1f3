"""Does the masking fool real classifiers? Masked traffic between two
testnodes is captured on the link in every mode, on the node's ports (443, the
port clients start on, and the pool ports 8443 and 3478), and classified by
nDPI's ndpiReader and by tshark with their default settings. No flow or packet
may be labelled WireGuard; the same capture without masking must be (so the
check can fail). The labels each classifier gave are printed per mode and
port (pytest -s shows them)."""
import re
import shutil
import subprocess
import time
import uuid
from collections import Counter

import pytest

from conftest import keypair, link, wait_ping, Node
from test_obfs import MODES, mask_key

PORTS = [443, 8443, 3478]
TOOLS = ["tcpdump", "ndpiReader", "tshark"]

pytestmark = pytest.mark.skipif(
    any(shutil.which(t) is None for t in TOOLS),
    reason="needs " + ", ".join(t for t in TOOLS if shutil.which(t) is None))


def capture(netns, tmp_path, mode):
    """A pcap of the link while a client talks to each port of the node in turn:
    handshake, pings and a short TCP exchange per port."""
    a, b = netns("a"), netns("b")
    link(a, "va", "192.168.77.2/24", b, "vb", "192.168.77.1/24")
    apriv, apub = keypair()
    bpriv, bpub = keypair()
    key = mask_key()
    pcap = tmp_path / f"{mode}.pcap"
    dump = b.popen("tcpdump", "-n", "-i", "vb", "-w", str(pcap), "--immediate-mode", "udp",
                   stderr=subprocess.PIPE, text=True)
    # tcpdump says "listening on" once its socket is open.
    assert "listening on" in dump.stderr.readline()
    # Without UDP segmentation offload: a capture on the link would otherwise
    # hold the unsegmented super-datagrams that no real wire carries.
    node_cfg = {"private_key": bpriv, "listen_port": PORTS[0], "extra_ports": PORTS,
                "tun": "wgb", "address": "10.99.0.1/24", "mtu": 1280, "offloads": False,
                "peers": [{"public_key": apub, "allowed_ips": ["10.99.0.2/32"]}]}
    if mode != "plain":
        node_cfg["obfs"] = {"role": "node", "mode": mode, "key": key}
    node = Node(b, node_cfg, tmp_path, "node").start()
    sink = b.popen("/usr/bin/python3", "-c", SINK, stdout=subprocess.PIPE, text=True)
    try:
        assert sink.stdout.readline().strip() == "listening"
        for port in PORTS:
            client_cfg = {"private_key": apriv, "tun": "wga", "address": "10.99.0.2/24",
                          "mtu": 1280, "offloads": False,
                          "peers": [{"public_key": bpub, "endpoint": f"192.168.77.1:{port}",
                                     "allowed_ips": ["10.99.0.0/24"]}]}
            if mode != "plain":
                client_cfg["obfs"] = {"role": "client", "mode": mode, "key": key}
            client = Node(a, client_cfg, tmp_path, f"client{port}").start()
            try:
                assert wait_ping(a, "10.99.0.1", 10), f"no tunnel on port {port}"
                a.run("ping", "-c", "4", "-i", "0.2", "10.99.0.1", stdout=subprocess.DEVNULL)
                a.run("/usr/bin/python3", "-c", SEND, "10.99.0.1", str(200_000), timeout=30)
            finally:
                client.stop()
    finally:
        sink.kill()
        sink.wait()
        node.stop()
        time.sleep(0.3)
        dump.terminate()
        dump.wait(timeout=10)
    return pcap


SINK = r"""
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.99.0.1", 5002)); s.listen(4); print("listening", flush=True)
while True:
    c, _ = s.accept()
    while c.recv(1 << 16): pass
    c.close()
"""

SEND = r"""
import socket, sys
c = socket.create_connection((sys.argv[1], 5002), timeout=20)
c.sendall(bytes(int(sys.argv[2]))); c.close()
"""


def ndpi_labels(pcap, port, dpi_only=False):
    """nDPI's protocols of the flows on one node port: {label: flows}. By
    default nDPI guesses from the port what its dissectors did not recognise;
    `dpi_only` turns the guess off."""
    out = subprocess.run(["ndpiReader", "-i", str(pcap), "-f", f"udp port {port}"] +
                         (["-d"] if dpi_only else []),
                         capture_output=True, text=True, timeout=60).stdout
    section = out.split("Detected protocols:", 1)[1].split("\n\n", 1)[0]
    labels = {}
    for m in re.finditer(r"^\s+(\S+)\s+packets:\s+\d+\s+bytes:\s+\d+\s+flows:\s+(\d+)", section,
                         re.M):
        labels[m.group(1)] = int(m.group(2))
    return labels


def tshark_labels(pcap):
    """tshark's labels per node port: {port: Counter(label)}, where a packet's
    label is the outermost protocol tshark recognised above UDP (the
    protocol column shows the innermost, e.g. RTCP that a STUN DATA value
    happened to look like)."""
    out = subprocess.run(["tshark", "-r", str(pcap), "-T", "fields", "-e", "udp.srcport",
                          "-e", "udp.dstport", "-e", "frame.protocols"],
                         capture_output=True, text=True, timeout=60).stdout
    names = {"wg": "WireGuard", "quic": "QUIC", "stun": "STUN"}
    per = {p: Counter() for p in PORTS}
    layers = Counter()
    for line in out.splitlines():
        src, dst, protos = line.split("\t")
        port = int(dst) if int(dst) in PORTS else int(src)
        above = protos.split(":udp", 1)[1].strip(":").split(":") if ":udp" in protos else []
        above = [x for x in above if x]
        label = names.get(above[0], above[0]) if above else "UDP"
        if port in per:
            per[port][label] += 1
        layers.update(above)
    return per, layers


def classify(netns, tmp_path, mode):
    pcap = capture(netns, tmp_path, mode)
    ndpi = {p: ndpi_labels(pcap, p) for p in PORTS}
    dpi_only = {p: ndpi_labels(pcap, p, dpi_only=True) for p in PORTS}
    tshark, layers = tshark_labels(pcap)
    print(f"\n[{mode}]")
    for p in PORTS:
        print(f"  port {p}: ndpiReader {ndpi[p]} (without guessing {dpi_only[p]})"
              f"  tshark {dict(tshark[p])}")
    for p in PORTS:
        assert "WireGuard" not in dpi_only[p] or mode == "plain", f"nDPI -d on port {p}"
    return ndpi, tshark, layers


def test_unmasked_capture_is_labelled_wireguard(netns, tmp_path):
    ndpi, tshark, layers = classify(netns, tmp_path, "plain")
    for p in PORTS:
        assert ndpi[p].get("WireGuard", 0) >= 1, f"nDPI missed WireGuard on port {p}: {ndpi[p]}"
        assert tshark[p]["WireGuard"] >= 1, f"tshark missed WireGuard on port {p}"
    assert layers["wg"] > 0


@pytest.mark.parametrize("mode", MODES)
def test_masked_capture_is_never_labelled_wireguard(netns, tmp_path, mode):
    ndpi, tshark, layers = classify(netns, tmp_path, mode)
    for p in PORTS:
        assert sum(ndpi[p].values()) >= 1, f"nDPI saw no flow on port {p}"
        assert sum(tshark[p].values()) >= 10, f"tshark saw too little on port {p}"
        assert "WireGuard" not in ndpi[p], f"nDPI labelled WireGuard on port {p}"
        assert tshark[p]["WireGuard"] == 0, f"tshark labelled WireGuard on port {p}"
    assert layers["wg"] == 0
    # What the formats imitate, where the classifier recognises it.
    want = "STUN" if mode == "stun" else "QUIC"
    for p in PORTS:
        assert tshark[p][want] == sum(tshark[p].values()), f"tshark on port {p}: {tshark[p]}"
    if mode == "stun":
        for p in PORTS:
            assert ndpi[p].get("STUN", 0) >= 1, f"nDPI on port {p}: {ndpi[p]}"
