"""Payment-site handling through the real core, in mode 0 with the
"Russian" network and its payment provider (topology.add_payment): a DNS
question for a payment host sent to the tunnel's DNS server is answered by
the core from the provider's DNS-over-HTTPS resolver, reached over the
physical path, in a packet from that DNS server; other questions take the
normal way. A TLS connection to the payment host's first address, whose
ClientHellos a censor drops, completes with the second address without the
application trying again."""
import json
import os
import time

import pytest

import topology as topo
from test_split import connect_with_lists, vpn  # noqa: F401 (fixture)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")

# Run in the client namespace.
#   dns SERVER NAME        one A question over UDP; prints JSON: the answer's
#                          source address and port, its code and A records
#   tls ADDR NAME CAFILE   a TLS connection to ADDR:443 for NAME; prints JSON:
#                          the server's greeting and the seconds it took
PROBE = r"""
import json, os, socket, ssl, struct, sys, time
mode = sys.argv[1]
if mode == "dns":
    server, name = sys.argv[2], sys.argv[3]
    qid = struct.unpack(">H", os.urandom(2))[0]
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0\0\1\0\1"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    for _ in range(3):
        s.sendto(q, (server, 53))
        try:
            m, peer = s.recvfrom(1500)
            break
        except socket.timeout:
            pass
    else:
        print(json.dumps({"from": None}))
        sys.exit(0)
    assert struct.unpack(">H", m[:2])[0] == qid
    i = len(q)
    addrs = []
    for _ in range(struct.unpack(">H", m[6:8])[0]):
        while m[i] and m[i] < 0xc0:
            i += 1 + m[i]
        i += 2 if m[i] >= 0xc0 else 1
        rtype, _, _, n = struct.unpack(">HHIH", m[i:i + 10])
        if rtype == 1:
            addrs.append(socket.inet_ntoa(m[i + 10:i + 14]))
        i += 10 + n
    print(json.dumps({"from": peer[0], "port": peer[1], "rcode": m[3] & 15, "addrs": addrs}))
    sys.exit(0)
addr, name, cafile = sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=cafile)
t0 = time.monotonic()
with socket.create_connection((addr, 443), 10) as raw:
    with ctx.wrap_socket(raw, server_hostname=name) as s:
        line = s.recv(100).decode().strip()
print(json.dumps({"seen": line, "secs": round(time.monotonic() - t0, 2)}))
"""


def probe(ns, *args):
    r = ns.run("/usr/bin/python3", "-c", PROBE, *args, capture_output=True, text=True,
               timeout=30, check=False)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def logged_queries(topology, before, want):
    """The resolver's query lines after the first `before`, once there are
    `want` of them (they arrive through a pipe) or half a second passed."""
    deadline = time.monotonic() + 0.5
    while len(topology.payment_queries) < before + want and time.monotonic() < deadline:
        time.sleep(0.02)
    return topology.payment_queries[before:]


@pytest.fixture
def payment(vpn, topology, tmp_path):  # noqa: F811 (fixture)
    """Mode 0 through one node, with the "Russian" network and the payment
    provider; the deployment names the provider's domain, its resolver and
    the test CA that signed the resolver's certificate."""
    node = topology.add_node()
    ru = topology.add_russia()
    work = tmp_path / "payment"
    work.mkdir()
    ca = topology.add_payment(ru, str(work))
    with open(os.path.join(vpn.data, "roots.pem"), "ab") as f:
        f.write(ca)
    path = os.path.join(vpn.data, "deployment.json")
    with open(path) as f:
        deployment = json.load(f)
    deployment.update({"payment_domain": topo.PAY_DOMAIN,
                       "payment_doh_url": f"https://{topo.PAY_DOH_HOST}/dns-query",
                       "payment_resolvers": [topo.PAY_DOH_ADDR]})
    with open(path, "w") as f:
        json.dump(deployment, f)
    connect_with_lists(vpn, topology, node)
    return work


# (name asked of the tunnel's DNS server, answer code (None: any failure),
# addresses, whether the payment resolver was asked)
QUESTIONS = [
    (topo.PAY_HOST, 0, [topo.PAY_FIRST, topo.PAY_SECOND], True),
    ("CheckOut.Payments.TEST", 0, [topo.PAY_FIRST, topo.PAY_SECOND], True),
    ("gone." + topo.PAY_DOMAIN, 3, [], True),      # the resolver's NXDOMAIN passed on
    (topo.WEB_NAME, 0, [topo.WEB_ADDR], False),    # the node's own answer
    (topo.PAY_DOMAIN + ".example", None, [], False),  # only looks alike
]


def test_payment_questions_to_the_tunnel_dns_are_answered_from_the_payment_resolver(
        payment, topology):
    for name, rcode, addrs, asked in QUESTIONS:
        before = len(topology.payment_queries)
        got = probe(topology.client, "dns", topo.TUNNEL_NODE_ADDR, name)
        assert got["from"] == topo.TUNNEL_NODE_ADDR and got["port"] == 53, (name, got)
        assert got["addrs"] == addrs, (name, got)
        assert got["rcode"] == rcode if rcode is not None else got["rcode"] != 0, (name, got)
        queries = logged_queries(topology, before, 1 if asked else 0)
        # The resolver saw the question from the client's physical address.
        want = [f"query {name.lower()} from {topo.CLIENT_ADDR}"] if asked else []
        assert queries == want, (name, queries)


def test_a_silent_first_payment_address_moves_the_handshake_to_the_second(
        payment, topology, vpn):  # noqa: F811 (fixture)
    got = probe(topology.client, "tls", topo.PAY_FIRST, topo.PAY_HOST,
                str(payment / "payment-ca.pem"))
    print(f"payment handshake moved to the second address: {got}")
    # The second address answered, over the physical path, after the 2 s
    # the first one had.
    assert got["seen"] == f"seen {topo.CLIENT_ADDR}", got
    assert 2 <= got["secs"] < 6, got
    assert f"query {topo.PAY_HOST} from {topo.CLIENT_ADDR}" in topology.payment_queries
    assert "payment TLS received no reply; retrying with alternate DNS address" in vpn.logs()
