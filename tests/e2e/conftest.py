"""Shared fixtures of the end-to-end suite: network namespaces that the tests
create and remove themselves (never routed to the outside world), key pairs,
and the built programs."""
import json
import os
import subprocess
import time
import uuid

import pytest

BUILD = os.environ.get("PELLUX_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TESTNODE = os.path.join(BUILD, "tools", "testnode")

# Every program a test starts refuses to change the resolver configuration
# unless the test names the network namespace it runs in (and that
# namespace has a resolver file of its own): the machine's is never touched.
os.environ.setdefault("PELLUX_TEST_NETNS", "")


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, **kw)


class Namespace:
    def __init__(self, name):
        self.name = name
        sh("ip", "netns", "add", name)
        self.run("ip", "link", "set", "lo", "up")

    def run(self, *args, **kw):
        return sh("ip", "netns", "exec", self.name, *args, **kw)

    def popen(self, *args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *args], **kw)

    def delete(self):
        sh("ip", "netns", "del", self.name, check=False)


@pytest.fixture
def netns():
    """Factory of namespaces, all removed at the end of the test."""
    made = []
    tag = uuid.uuid4().hex[:6]

    def make(role):
        ns = Namespace(f"px{role}{tag}")
        made.append(ns)
        return ns

    yield make
    for ns in made:
        ns.delete()


def link(a, a_if, a_addr, b, b_if, b_addr):
    """A veth pair between two namespaces, with an address on each end."""
    sh("ip", "link", "add", a_if, "netns", a.name, "type", "veth", "peer", "name", b_if,
       "netns", b.name)
    a.run("ip", "addr", "add", a_addr, "dev", a_if)
    b.run("ip", "addr", "add", b_addr, "dev", b_if)
    a.run("ip", "link", "set", a_if, "up")
    b.run("ip", "link", "set", b_if, "up")


def keypair():
    priv = sh(TESTNODE, "genkey", capture_output=True, text=True).stdout.strip()
    pub = sh(TESTNODE, "pubkey", input=priv + "\n", capture_output=True, text=True).stdout.strip()
    return priv, pub


class Node:
    """A running testnode in a namespace."""

    def __init__(self, ns, config, tmp_path, name):
        self.ns = ns
        self.path = tmp_path / f"{name}.json"
        self.path.write_text(json.dumps(config))
        self.log = open(tmp_path / f"{name}.log", "w+")
        self.proc = None

    def start(self):
        self.proc = self.ns.popen(TESTNODE, "run", str(self.path), stdout=subprocess.PIPE,
                                  stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        assert " up, listening on " in line, f"testnode did not come up: {line!r}"
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def nodes():
    started = []

    def make(ns, config, tmp_path, name):
        n = Node(ns, config, tmp_path, name)
        started.append(n)
        return n

    yield make
    for n in started:
        n.stop()


def wait_ping(ns, addr, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ns.run("ping", "-c", "1", "-W", "1", addr, check=False,
                  stdout=subprocess.DEVNULL).returncode == 0:
            return True
    return False


@pytest.fixture
def topology(tmp_path):
    """Client, path, node and internet namespaces (see topology.py); nodes
    are added by the test with topology.add_node()."""
    import topology as topo_module
    topo = topo_module.Topology(tmp_path)
    yield topo
    topo.close()
