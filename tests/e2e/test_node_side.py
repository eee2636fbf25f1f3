"""The node side of the end-to-end network: from the client namespace through
a testnode pair (client role and node role, masked) into the internet
namespace, by name through the node's DNS, leaving from the node's address;
and nothing reaches the internet without the tunnel."""
import json
import subprocess

import conftest
import topology as topo
from conftest import wait_ping


def client_testnode(topology, node, tmp_path):
    priv, pub = conftest.keypair()
    node.add_peer(pub)
    cfg = {"private_key": priv, "tun": "wgc0", "mtu": 1280,
           "address": f"{topo.TUNNEL_CLIENT_ADDR}/32",
           "peers": [{"public_key": node.pub, "endpoint": node.endpoint,
                      "allowed_ips": ["0.0.0.0/0"]}],
           "obfs": {"role": "client", "mode": "quic_main", "key": node.mask_key}}
    client = conftest.Node(topology.client, cfg, tmp_path, "client").start()
    topology.client.run("ip", "route", "add", "10.99.0.0/24", "dev", "wgc0")
    topology.client.run("ip", "route", "add", f"{topo.WEB_ADDR}/32", "dev", "wgc0")
    return client


def curl(ns, url):
    return ns.run("curl", "-sS", "--max-time", "10", url, capture_output=True, text=True,
                  check=False)


def test_http_by_name_through_a_node_leaves_from_the_node(topology, tmp_path):
    node = topology.add_node()
    topology.start_http()
    topology.start_iperf3()
    topology.set_client_resolver(f"nameserver {topo.TUNNEL_NODE_ADDR}\n")

    # Without the tunnel neither the name nor the server can be reached.
    assert curl(topology.client, f"http://{topo.WEB_ADDR}/").returncode != 0
    assert curl(topology.client, f"http://{topo.WEB_NAME}/").returncode != 0

    client = client_testnode(topology, node, tmp_path)
    try:
        assert wait_ping(topology.client, topo.TUNNEL_NODE_ADDR, 10), "no tunnel to the node"
        got = curl(topology.client, f"http://{topo.WEB_NAME}/")
        assert got.returncode == 0, got.stderr
        assert got.stdout == f"seen {node.uplink_addr}\n"
        assert wait_ping(topology.client, topo.WEB_ADDR, 5), "no ping through the node"
        # iperf3 reaches its server through the node too.
        out = topology.client.run("iperf3", "-c", topo.WEB_ADDR, "-t", "1", "-J",
                                  capture_output=True, text=True, timeout=30)
        assert json.loads(out.stdout)["end"]["sum_received"]["bytes"] > 0
    finally:
        client.stop()


def test_node_refuses_nat_and_dns_outside_a_named_namespace(tmp_path):
    """Forwarding, NAT and DNS change a namespace: only one that `ip netns`
    made. Shown in an anonymous namespace, so that a broken check would change
    nothing that lasts."""
    path = tmp_path / "n.json"
    priv, _ = conftest.keypair()
    for extra in ({"nat_out": "lo"}, {"dns": {"listen": "127.0.0.1", "hosts": {}}}):
        path.write_text(json.dumps({"private_key": priv, "tun": "pxrefuse0", **extra}))
        out = subprocess.run(["unshare", "--net", conftest.TESTNODE, "run", str(path)],
                             capture_output=True, text=True, timeout=10)
        assert out.returncode != 0, extra
        assert "network namespace of the test's own" in out.stderr, out.stderr
