"""The REALITY-over-TCP path end to end, in two namespaces joined by veth: a
real HTTPS site (openssl s_server with its own certificate) and realitynode
in the node namespace beside a testnode; the client namespace drops every UDP
datagram it would send (nftables), so the WireGuard client testnode reaches
its node only through its REALITY bind. Checks: a plain TLS client probing
the REALITY port sees the real site; the tunnel carries ping and TCP; a
capture of the TCP stream, classified by tshark, shows TLS to the REALITY
server name and nothing that names WireGuard or VLESS."""
import json
import shutil
import subprocess
import time
import uuid

import pytest

from conftest import keypair, link, wait_ping, Node, BUILD
from test_obfs import mask_key

REALITYNODE = f"{BUILD}/tools/realitynode"
SNI = "www.example.com"
NODE_IP = "192.168.78.1"
CLIENT_IP = "192.168.78.2"

pytestmark = pytest.mark.skipif(
    any(shutil.which(t) is None for t in ["openssl", "curl", "nft"]),
    reason="needs openssl, curl and nft")


def reality_keys():
    out = subprocess.run([REALITYNODE, "genkey"], check=True, capture_output=True,
                         text=True).stdout.split()
    return out[0], out[1]


class Site:
    """The real site: openssl s_server -www with a self-signed certificate."""

    def __init__(self, ns, tmp_path):
        self.cert, key = tmp_path / "site.pem", tmp_path / "site.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", f"/CN={SNI}", "-addext", f"subjectAltName=DNS:{SNI}",
                        "-keyout", str(key), "-out", str(self.cert)],
                       check=True, capture_output=True)
        self.proc = ns.popen("openssl", "s_server", "-accept", "127.0.0.1:8443", "-cert",
                             str(self.cert), "-key", str(key), "-www", stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        # It announces "ACCEPT" once listening (after a line about DH parameters).
        for _ in range(5):
            if self.proc.stdout.readline().strip() == "ACCEPT":
                break
        else:
            raise AssertionError("openssl s_server did not start")

    def fingerprint(self):
        out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                              str(self.cert)], check=True, capture_output=True, text=True)
        return out.stdout.strip()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class RealityNode:
    def __init__(self, ns, tmp_path, priv, short_id, client_id):
        path = tmp_path / "realitynode.json"
        path.write_text(json.dumps({
            "listen": "0.0.0.0:443", "private_key": priv, "server_names": [SNI],
            "short_ids": [short_id], "client_id": client_id, "target": "127.0.0.1:8443",
            "max_time_diff": 120}))
        self.proc = ns.popen(REALITYNODE, "run", str(path), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert "listening on port 443" in line, line

    def stop(self):
        """Stops the node; returns its closing line (counts of clients)."""
        self.proc.terminate()
        out, _ = self.proc.communicate(timeout=20)
        return out.strip()


class RealityBeside:
    """A real site and realitynode in a testnode's namespace, for tests that run
    the core against that node: `settings` is the REALITY part of the node's
    configuration, `client_id` the alt id the core presents."""

    SHORT_ID = "0a1b2c3d"

    def __init__(self, ns, tmp_path):
        self.site = Site(ns, tmp_path)
        priv, pub = reality_keys()
        self.client_id = str(uuid.uuid4())
        try:
            self.node = RealityNode(ns, tmp_path, priv, self.SHORT_ID, self.client_id)
        except BaseException:
            self.site.stop()
            raise
        self.settings = {"pubkey": pub, "short_id": self.SHORT_ID, "sni": SNI, "port": 443}

    def node_config(self, topology, node):
        """The node's configuration with these REALITY settings and alt id."""
        cfg = topology.node_config(node, reality=self.settings)
        cfg["alt_id"] = self.client_id
        return cfg

    def stop(self):
        self.node.stop()
        self.site.stop()


@pytest.fixture
def stage(netns, tmp_path):
    a, b = netns("ra"), netns("rb")
    link(a, "va", f"{CLIENT_IP}/24", b, "vb", f"{NODE_IP}/24")
    site = Site(b, tmp_path)
    priv, pub = reality_keys()
    cfg = {"public_key": pub, "short_id": "0a1b2c3d", "client_id": str(uuid.uuid4())}
    rnode = RealityNode(b, tmp_path, priv, cfg["short_id"], cfg["client_id"])
    yield a, b, site, rnode, cfg
    rnode.stop() if rnode.proc.poll() is None else None
    site.stop()


def test_a_probe_of_the_reality_port_meets_the_real_site(stage):
    a, b, site, rnode, _ = stage
    page = a.run("curl", "-sk", "--max-time", "10", "--resolve", f"{SNI}:443:{NODE_IP}",
                 f"https://{SNI}/", capture_output=True, text=True)
    assert "s_server" in page.stdout
    shown = a.run("sh", "-c", f"openssl s_client -connect {NODE_IP}:443 -servername {SNI} "
                  "</dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256",
                  capture_output=True, text=True)
    assert shown.stdout.strip() == site.fingerprint()
    # Without the name the node accepts, too.
    other = a.run("curl", "-sk", "--max-time", "10", f"https://{NODE_IP}/",
                  capture_output=True, text=True)
    assert "s_server" in other.stdout
    assert "0 authenticated, 3 forwarded" in rnode.stop()


def test_wireguard_over_reality_with_udp_dropped(stage, nodes, tmp_path):
    a, b, site, rnode, cfg = stage
    # Every UDP datagram leaving the client namespace is dropped.
    a.run("nft", "-f", "-", input="table inet pxdrop {\n chain out {\n  type filter hook output "
          "priority 0;\n  meta l4proto udp counter drop\n }\n}\n", text=True)
    apriv, apub = keypair()
    bpriv, bpub = keypair()
    key = mask_key()
    nodes(b, {"private_key": bpriv, "listen_port": 51820, "tun": "wgrb",
              "address": "10.98.0.1/24", "mtu": 1280, "offloads": False,
              "obfs": {"role": "node", "mode": "quic_main", "key": key},
              "peers": [{"public_key": apub, "allowed_ips": ["10.98.0.2/32"]}]},
          tmp_path, "node").start()
    pcap = tmp_path / "reality.pcap"
    dump = b.popen("tcpdump", "-n", "-i", "vb", "-w", str(pcap), "--immediate-mode",
                   "tcp port 443", stderr=subprocess.PIPE, text=True)
    assert "listening on" in dump.stderr.readline()
    try:
        nodes(a, {"private_key": apriv, "tun": "wgra", "address": "10.98.0.2/24", "mtu": 1280,
                  "offloads": False,
                  "obfs": {"role": "client", "mode": "quic_main", "key": key},
                  "reality": {**cfg, "server_name": SNI, "port": 443},
                  "peers": [{"public_key": bpub, "endpoint": f"{NODE_IP}:51820",
                             "allowed_ips": ["10.98.0.0/24"], "persistent_keepalive": 5}]},
              tmp_path, "client").start()
        assert wait_ping(a, "10.98.0.1", 15), "no tunnel over REALITY"
        a.run("ping", "-c", "10", "-i", "0.1", "10.98.0.1", stdout=subprocess.DEVNULL)
        # TCP through the tunnel: the node's side of the tunnel serves a page.
        srv = b.popen("/usr/bin/python3", "-m", "http.server", "--bind", "10.98.0.1", "8080",
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            got = None
            for _ in range(50):
                got = a.run("curl", "-s", "--max-time", "5", "-o", "/dev/null", "-w",
                            "%{http_code} %{size_download}", "http://10.98.0.1:8080/",
                            check=False, capture_output=True, text=True)
                if got.stdout.startswith("200"):
                    break
                time.sleep(0.1)
            assert got.stdout.startswith("200"), got.stdout
        finally:
            srv.kill()
            srv.wait()
        dropped = a.run("nft", "list", "table", "inet", "pxdrop", capture_output=True,
                        text=True).stdout
        assert "counter packets" in dropped
    finally:
        time.sleep(0.3)
        dump.terminate()
        dump.wait(timeout=10)
    assert "1 authenticated, 0 forwarded" in rnode.stop()

    if shutil.which("tshark") is None:
        pytest.skip("tshark missing: classification not checked")
    fields = subprocess.run(["tshark", "-r", str(pcap), "-T", "fields", "-e", "frame.protocols",
                             "-e", "tls.handshake.extensions_server_name"],
                            check=True, capture_output=True, text=True).stdout
    protocols = set()
    names = set()
    for line in fields.splitlines():
        cols = line.split("\t")
        protocols.update(cols[0].split(":"))
        if len(cols) > 1 and cols[1]:
            names.add(cols[1])
    print("tshark protocols:", sorted(protocols), "server names:", sorted(names))
    assert "tls" in protocols
    assert names == {SNI}
    assert not any(p in protocols for p in ("wg", "wireguard", "vless", "quic", "udp"))
    hierarchy = subprocess.run(["tshark", "-r", str(pcap), "-q", "-z", "io,phs"], check=True,
                               capture_output=True, text=True).stdout.lower()
    assert "wireguard" not in hierarchy and "vless" not in hierarchy
