"""The engine against an independent WireGuard implementation (wgpeer.py,
written from the published protocol): a testnode answers a handshake and
pings from it, and, as client, handshakes with it and gets its pings
answered."""
import base64
import os
import subprocess
import sys

from conftest import keypair, link, wait_ping

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wgpeer.py")


def raw(b64):
    return base64.b64decode(b64).hex()


def python_keys():
    priv, pub = keypair()
    return priv, pub, raw(priv)


def test_testnode_answers_an_independent_initiator(netns, nodes, tmp_path):
    a, b = netns("a"), netns("b")
    link(a, "va", "192.168.78.2/24", b, "vb", "192.168.78.1/24")
    npriv, npub = keypair()
    ppriv, ppub, phex = python_keys()
    nodes(b, {"private_key": npriv, "listen_port": 51820, "tun": "wgb",
              "address": "10.98.0.1/24",
              "peers": [{"public_key": ppub, "allowed_ips": ["10.98.0.2/32"]}]},
          tmp_path, "node").start()
    out = a.run(sys.executable, PEER, "initiate", phex, raw(npub), "192.168.78.1:51820",
                "10.98.0.2", "10.98.0.1", capture_output=True, text=True, check=False,
                timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split("\n")[:3] == ["reply 1", "reply 2", "reply 3"]


def test_testnode_initiates_to_an_independent_responder(netns, nodes, tmp_path):
    a, b = netns("a"), netns("b")
    link(a, "va", "192.168.78.2/24", b, "vb", "192.168.78.1/24")
    cpriv, cpub = keypair()
    ppriv, ppub, phex = python_keys()
    peer = b.popen(sys.executable, PEER, "respond", phex, raw(cpub), "51820",
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert peer.stdout.readline().strip() == "ready"
        nodes(a, {"private_key": cpriv, "tun": "wga", "address": "10.98.0.2/24",
                  "peers": [{"public_key": ppub, "endpoint": "192.168.78.1:51820",
                             "allowed_ips": ["10.98.0.0/24"]}]},
              tmp_path, "client").start()
        assert wait_ping(a, "10.98.0.1", 20), "no answer from the independent responder"
        assert peer.stdout.readline().startswith("echo ")
    finally:
        peer.kill()
        _, err = peer.communicate()
        assert "Traceback" not in err, err
