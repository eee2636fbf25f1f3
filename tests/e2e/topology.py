"""The network of the end-to-end tests and the demo: a client namespace, a
censor-free path, one namespace per node, and one namespace that stands for
the internet. Nothing in it routes to the machine's own network.

    client ----------- path ------------ node<k> ------------ internet
    cp0 10.201.1.2     pc0 10.201.1.1                           lo 203.0.113.80
                       pn<k> 10.201.<1+k>.1  np0 10.201.<1+k>.2   ("web.test": HTTP :80,
                                                 (alternate .3)     iperf3 :5201)
                                             ni0 198.18.<k>.1  -- in<k> 198.18.<k>.2

A test of the direct path adds a "Russian" network (add_russia): a namespace
reachable from the path, so from the client's physical side without any node,
and from the internet, so through a node as well; its server at RU_ADDR tells
every peer the address it sees.

    path  pr0 10.201.250.1 --- rp0 10.201.250.2   russia   lo 192.0.2.90
    internet ir0 198.18.250.1 -- ri0 198.18.250.2          (SEEN_SERVER, TCP and UDP :7000)

A test of payment handling (add_payment) gives the "Russian" namespace the
payment provider: a DNS-over-HTTPS resolver at PAY_DOH_ADDR that answers the
payment host with two addresses, and a TLS server on both that tells each
peer the address it sees. A censor in front of it drops every ClientHello to
the first address, so only the second ever answers.

    russia  lo 192.0.2.53  (PAY_DOH_HOST: POST /dns-query, port 443)
            lo 192.0.2.101 (PAY_FIRST, its ClientHellos dropped)
            lo 192.0.2.102 (PAY_SECOND)

A test of the server change makes the nodes one pool behind a shared exit
(shared_exit): the nodes forward without source NAT, so a server sees the
client's tunnel address whichever node carries it, and every packet the
internet sends back towards the tunnel address reaches every node, so the one
the client is on at that moment delivers it.

Node k runs testnode in the node role on UDP ports 51820, 51821 and 8443
(masking on by default), with the tunnel address 10.99.0.1/24, forwarding
with source NAT out of ni0 (so servers in the internet see 198.18.<k>.1),
and dnsmasq on 10.99.0.1 answering "web.test". The internet has no route back
to the client or the tunnel addresses: only what a node forwarded gets an
answer. The path forwards between the client and the nodes; a test that plays
a censor puts its rules there or in the client.

Used as the `topology` fixture (conftest.py) and by the demo."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import uuid

import conftest
from conftest import Namespace, link

CLIENT_ADDR = "10.201.1.2"
PATH_ADDR = "10.201.1.1"
WEB_ADDR = "203.0.113.80"
WEB_NAME = "web.test"
TUNNEL_NODE_ADDR = "10.99.0.1"
TUNNEL_CLIENT_ADDR = "10.99.0.2"
NODE_PORTS = (51820, 51821, 8443)
RU_ADDR = "192.0.2.90"
RU_NET = "192.0.2.0/24"
SEEN_PORT = 7000

# TCP and UDP on port 7000 of the given address. TCP: greets each connection
# with "seen <peer address>", then answers every "ping" line with "pong", and
# on a "stream" line sends an endless paced byte stream (byte i = i % 251, 2
# KiB every 2 ms). UDP: answers each datagram with "seen <peer address>".
SEEN_SERVER = r"""
import socket, socketserver, sys, threading, time
class TCP(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            self.serve()
        except OSError:
            pass  # the peer reset or went away
    def serve(self):
        self.wfile.write(("seen " + self.client_address[0] + "\n").encode())
        for line in self.rfile:
            if line.strip() == b"ping":
                self.wfile.write(b"pong\n")
            elif line.strip() == b"stream":
                pattern = bytes(i % 251 for i in range(251 * 64))
                sent = 0
                while True:
                    off = sent % 251
                    self.wfile.write(pattern[off:off + 2048])
                    sent += 2048
                    time.sleep(0.002)
class UDP(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(("seen " + self.client_address[0] + "\n").encode(), self.client_address)
class TS(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
tcp = TS((sys.argv[1], 7000), TCP)
udp = socketserver.ThreadingUDPServer((sys.argv[1], 7000), UDP)
for srv in (tcp, udp):
    threading.Thread(target=srv.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
"""
PAY_DOMAIN = "payments.test"
PAY_HOST = "checkout.payments.test"
PAY_DOH_HOST = "doh.payresolver.test"
PAY_DOH_ADDR = "192.0.2.53"
PAY_FIRST, PAY_SECOND = "192.0.2.101", "192.0.2.102"

# The payment provider (add_payment). argv: certificate, key, the DoH
# server's address, the payment host, then the host's addresses. DoH: RFC
# 8484 POST on /dns-query; an A question for the host (any case) gets every
# address, another type none, any other name NXDOMAIN; prints "query <name>
# from <peer address>" for each. TLS on port 443 of each address: after the
# handshake, "seen <peer address>".
PAYMENT_SERVERS = r"""
import http.server, socket, socketserver, ssl, struct, sys, threading
cert, key, doh_addr, host, addrs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
def question(q):
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    return ".".join(labels).lower(), i + 5
def answer(q):
    name, end = question(q)
    qtype = struct.unpack(">H", q[end - 4:end - 2])[0]
    ours = name == host
    found = [a for a in addrs if qtype == 1] if ours else []
    head = q[:2] + struct.pack(">HHHHH", 0x8180 | (0 if ours else 3), 1, len(found), 0, 0)
    rrs = b"".join(struct.pack(">HHHIH", 0xc00c, 1, 1, 60, 4) + socket.inet_aton(a) for a in found)
    return name, head + q[12:end] + rrs
class DoH(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        q = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/dns-query" or self.headers.get("Content-Type") != "application/dns-message":
            self.send_error(415)
            return
        name, body = answer(q)
        print("query", name, "from", self.client_address[0], flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Seen(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(15)
        try:
            with tls.wrap_socket(self.request, server_side=True) as s:
                s.sendall(("seen " + self.client_address[0] + "\n").encode())
                s.recv(1)
        except OSError:
            pass
class TS(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
doh = http.server.ThreadingHTTPServer((doh_addr, 443), DoH)
doh.socket = tls.wrap_socket(doh.socket, server_side=True, do_handshake_on_connect=False)
servers = [doh] + [TS((a, 443), Seen) for a in addrs]
for srv in servers:
    threading.Thread(target=srv.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
"""

# The host of the core's first built-in tunnel target: its link supervision
# resolves it through the tunnel, as a real node's DNS server would answer.
PROBE_NAME = "www.google.com"

HTTP_SERVER = r"""
import http.server, sys
class Seen(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("seen " + self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer((sys.argv[1], 80), Seen)
print("ready", flush=True)
server.serve_forever()
"""


def mask_key():
    return base64.b64encode(os.urandom(32)).decode()


class NodeSide:
    """One node: its namespace, keys, endpoints and the running testnode."""

    def __init__(self, topo, index, country, masked, profile, nat=True):
        self.index = index
        self.country = country
        self.ns = Namespace(f"px{topo.tag}n{index}")
        topo.namespaces.append(self.ns)
        self.addr = f"10.201.{1 + index}.2"
        self.alt_addr = f"10.201.{1 + index}.3"
        self.uplink_addr = f"198.18.{index}.1"
        self.ports = NODE_PORTS
        self.priv, self.pub = conftest.keypair()
        self.mask_key = mask_key() if masked else None
        self.profile = profile
        self.control = os.path.join(topo.sockets, f"node{index}.sock")

        link(topo.path, f"pn{index}", f"10.201.{1 + index}.1/24", self.ns, "np0", f"{self.addr}/24")
        self.ns.run("ip", "addr", "add", f"{self.alt_addr}/24", "dev", "np0")
        link(self.ns, "ni0", f"{self.uplink_addr}/24", topo.internet, f"in{index}",
             f"198.18.{index}.2/24")
        self.ns.run("ip", "route", "add", "10.201.1.0/24", "via", f"10.201.{1 + index}.1")
        self.ns.run("ip", "route", "add", "default", "via", f"198.18.{index}.2")

        config = {"private_key": self.priv, "listen_port": self.ports[0],
                  "extra_ports": list(self.ports), "tun": "wgn0", "mtu": 1280,
                  "address": f"{TUNNEL_NODE_ADDR}/24", "control": self.control,
                  "dns": {"listen": TUNNEL_NODE_ADDR, "hosts": {WEB_NAME: WEB_ADDR, PROBE_NAME: WEB_ADDR}}}
        if nat:
            config["nat_out"] = "ni0"
        else:
            self.ns.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        if masked:
            config["obfs"] = {"role": "node", "mode": "quic_main", "key": self.mask_key}
            if profile is not None:
                config["obfs"]["profile"] = profile
        self.proc = conftest.Node(self.ns, config, topo.tmp_path, f"node{index}")

    @property
    def endpoint(self):
        return f"{self.addr}:{self.ports[0]}"

    def add_peer(self, public_key, allowed_ips=(f"{TUNNEL_CLIENT_ADDR}/32",), psk=None):
        """Adds a client through the node's control socket, as testbrain does."""
        text = "set=1\npublic_key=" + base64.b64decode(public_key).hex() + "\n"
        text += "preshared_key=" + (base64.b64decode(psk).hex() if psk else "0" * 64) + "\n"
        text += "replace_allowed_ips=true\n"
        text += "".join(f"allowed_ip={ip}\n" for ip in allowed_ips) + "\n"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.control)
            s.sendall(text.encode())
            answer = b""
            while not answer.endswith(b"\n\n"):
                chunk = s.recv(256)
                assert chunk, "node control socket closed"
                answer += chunk
        assert answer.startswith(b"errno=0\n"), answer

    def backup_entry(self):
        """This node as a backup entry of a node configuration."""
        entry = {"endpoint": self.endpoint, "server_pubkey": self.pub,
                 "address": f"{TUNNEL_CLIENT_ADDR}/32", "country": self.country,
                 "hop_pool": [f"{self.addr}:{p}" for p in self.ports[1:]],
                 "alt_endpoints": [f"{self.alt_addr}:{self.ports[0]}"]}
        if self.mask_key:
            entry["obfs"] = {"key": self.mask_key}
        return entry


class Topology:
    def __init__(self, tmp_path, client_resolver=f"nameserver {PATH_ADDR}\n"):
        self.tmp_path = tmp_path
        self.tag = uuid.uuid4().hex[:6]
        self.namespaces = []
        self.procs = []
        self.nodes = []
        self.sockets = tempfile.mkdtemp(prefix="pxn")  # short: Unix socket paths
        self.client = self._ns("c")
        self.path = self._ns("p")
        self.internet = self._ns("i")
        self.resolver_dir = f"/etc/netns/{self.client.name}"
        os.makedirs(self.resolver_dir, exist_ok=True)
        self.set_client_resolver(client_resolver)

        link(self.client, "cp0", f"{CLIENT_ADDR}/24", self.path, "pc0", f"{PATH_ADDR}/24")
        self.client.run("ip", "route", "add", "default", "via", PATH_ADDR)
        self.path.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.internet.run("ip", "addr", "add", f"{WEB_ADDR}/32", "dev", "lo")

    def _ns(self, role):
        ns = Namespace(f"px{self.tag}{role}")
        self.namespaces.append(ns)
        return ns

    def set_client_resolver(self, text):
        """The client namespace's /etc/resolv.conf (as `ip netns exec` mounts it)."""
        with open(os.path.join(self.resolver_dir, "resolv.conf"), "w") as f:
            f.write(text)

    def add_node(self, country="NL", masked=True, profile=None, start=True, nat=True):
        node = NodeSide(self, len(self.nodes) + 1, country, masked, profile, nat)
        self.nodes.append(node)
        if start:
            node.proc.start()
        return node

    def node_config(self, node, backups=(), obfuscation_mode=0, profile=None, reality=None):
        """The node configuration testbrain signs for `node`, with `backups`."""
        cfg = {"v": 1, "endpoint": node.endpoint, "server_pubkey": node.pub,
               "address": f"{TUNNEL_CLIENT_ADDR}/32", "dns": [TUNNEL_NODE_ADDR],
               "allowed_ips": ["0.0.0.0/0"], "country": node.country,
               "obfuscation_mode": obfuscation_mode,
               "hop_pool": [f"{node.addr}:{p}" for p in node.ports[1:]],
               "alt_endpoints": [f"{node.alt_addr}:{node.ports[0]}"],
               "backups": [b.backup_entry() for b in backups]}
        if node.mask_key:
            cfg["obfs"] = {"key": node.mask_key}
        if profile is not None:
            cfg["obfs_profile"] = profile
        if reality is not None:
            cfg["tcp_reality"] = reality
        return cfg

    def scenario_nodes(self):
        """testbrain's "nodes": every node learns each client it configures."""
        return [{"control": n.control, "allowed_ips": [f"{TUNNEL_CLIENT_ADDR}/32"]}
                for n in self.nodes]

    def add_russia(self):
        """The "Russian" namespace with SEEN_SERVER on RU_ADDR (see above)."""
        ru = self._ns("r")
        link(self.path, "pr0", "10.201.250.1/24", ru, "rp0", "10.201.250.2/24")
        link(self.internet, "ir0", "198.18.250.1/24", ru, "ri0", "198.18.250.2/24")
        ru.run("ip", "addr", "add", f"{RU_ADDR}/32", "dev", "lo")
        ru.run("ip", "route", "add", "10.201.0.0/16", "via", "10.201.250.1")
        ru.run("ip", "route", "add", "198.18.0.0/16", "via", "198.18.250.1")
        self.path.run("ip", "route", "add", f"{RU_ADDR}/32", "via", "10.201.250.2")
        self.internet.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.internet.run("ip", "route", "add", f"{RU_ADDR}/32", "via", "198.18.250.2")
        self.start_seen(ru, RU_ADDR)
        return ru

    def add_payment(self, ru, workdir):
        """The payment provider in the "Russian" namespace `ru` (see above),
        with a TEST-ONLY CA made in `workdir` (and written to
        payment-ca.pem there); its PEM. The running servers
        record every DoH query in `payment_queries` ("query <name> from
        <address>")."""
        from backend import make_certificates
        ca_pem = make_certificates(workdir, names=(PAY_HOST, PAY_DOH_HOST), stem="payment",
                                   ca_name="Pellux TEST-ONLY payment CA")
        with open(os.path.join(workdir, "payment-ca.pem"), "wb") as f:
            f.write(ca_pem)
        for addr in (PAY_DOH_ADDR, PAY_FIRST, PAY_SECOND):
            ru.run("ip", "addr", "add", f"{addr}/32", "dev", "lo")
            self.path.run("ip", "route", "add", f"{addr}/32", "via", "10.201.250.2")
        # The censor: what follows the handshake to the first address (the
        # ClientHello; a bare ACK is 52 bytes) never arrives.
        ru.run("nft", "-f", "-", text=True, input=f"""table ip paycensor {{
            chain in {{
                type filter hook input priority 0;
                ip daddr {PAY_FIRST} tcp dport 443 meta length > 100 drop
            }}
        }}""")
        proc = ru.popen("/usr/bin/python3", "-u", "-c", PAYMENT_SERVERS,
                        os.path.join(workdir, "payment.pem"), os.path.join(workdir, "payment.key"),
                        PAY_DOH_ADDR, PAY_HOST, PAY_FIRST, PAY_SECOND,
                        stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        assert proc.stdout.readline().strip() == "ready", "payment servers did not start"
        self.payment_queries = []

        def read():
            for line in proc.stdout:
                self.payment_queries.append(line.strip())

        threading.Thread(target=read, daemon=True).start()
        return ca_pem

    def start_seen(self, ns, addr):
        proc = ns.popen("/usr/bin/python3", "-c", SEEN_SERVER, addr, stdout=subprocess.PIPE,
                        text=True)
        self.procs.append(proc)
        assert proc.stdout.readline().strip() == "ready", "seen server did not start"
        return proc

    def shared_exit(self, nodes):
        """The nodes (added with nat=False) become one pool behind a shared
        exit: the internet routes the client's tunnel address to the first
        node and mirrors every such packet to the others, whose uplinks take
        the first node's MAC address so that the copies are theirs."""
        first = nodes[0]
        mac = json.loads(first.ns.run("ip", "-j", "link", "show", "ni0", capture_output=True,
                                      text=True).stdout)[0]["address"]
        self.internet.run("sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0")
        self.internet.run("ip", "route", "add", f"{TUNNEL_CLIENT_ADDR}/32", "via",
                          first.uplink_addr)
        out = f"in{first.index}"
        self.internet.run("tc", "qdisc", "add", "dev", out, "clsact")
        for node in nodes[1:]:
            node.ns.run("ip", "link", "set", "ni0", "address", mac)
            self.internet.run("sysctl", "-qw", f"net.ipv4.conf.in{node.index}.rp_filter=0")
            self.internet.run("tc", "filter", "add", "dev", out, "egress", "protocol", "ip", "u32", "match",
                              "u32", "0", "0", "action", "mirred", "egress", "mirror", "dev",
                              f"in{node.index}")

    def start_http(self):
        proc = self.internet.popen("/usr/bin/python3", "-c", HTTP_SERVER, WEB_ADDR,
                                   stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        assert proc.stdout.readline().strip() == "ready", "HTTP server did not start"
        return proc

    def start_iperf3(self):
        proc = self.internet.popen("iperf3", "-s", "-B", WEB_ADDR, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            probe = self.internet.run("/usr/bin/python3", "-c",
                                      "import socket,sys; socket.create_connection((sys.argv[1], 5201), 1)",
                                      WEB_ADDR, check=False, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return proc
            time.sleep(0.1)
        raise AssertionError("iperf3 server did not start")

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for node in self.nodes:
            node.proc.stop()
        for ns in reversed(self.namespaces):
            ns.delete()
        shutil.rmtree(self.resolver_dir, ignore_errors=True)
        shutil.rmtree(self.sockets, ignore_errors=True)
