"""The machine's tunnel mode end to end: the real sysNet code in
`sysnet_driver` (with a stand-in router that only reads the adapter) and the
real `pellux-helper`, run by `ip netns exec` in a namespace with a resolver
file of its own (/etc/netns/NAME/resolv.conf, mounted over /etc/resolv.conf).
A peer namespace behind a veth pair plays the network. The machine's own
resolver file, routes and ruleset are checked untouched around every test."""
import json
import os
import queue
import shutil
import subprocess
import threading
import time

import pytest

from conftest import BUILD, link, sh

DRIVER = os.path.join(BUILD, "tests", "tools", "sysnet_driver")
FAKE_RESOLVED = os.path.join(BUILD, "tests", "tools", "fake_resolved")
HELPER = os.path.join(BUILD, "src", "core", "pellux-helper")

# Odd on purpose: a comment, a tab, no newline at the end.
ORIGINAL = b"# home router\nsearch lan.example\nnameserver 192.0.2.53\noptions edns0\tndots:2"
STUB = (b"# This is /run/systemd/resolve/stub-resolv.conf managed by man:systemd-resolved(8).\n"
        b"# Do not edit.\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n")
NODE = "203.0.113.7"       # the node, reached by its host route
OUT_THERE = "198.51.100.9"  # any other address of the network


def host_state():
    with open("/etc/resolv.conf", "rb") as f:
        resolv = f.read()
    routes = sh("ip", "route", "show", "table", "all", capture_output=True, text=True).stdout
    rules = sh("nft", "list", "ruleset", capture_output=True, text=True).stdout
    return resolv, routes, rules


@pytest.fixture(autouse=True)
def machine_untouched():
    before = host_state()
    yield
    assert host_state() == before


class Net:
    """The client namespace ("cli") with its resolver file, and the peer."""

    def __init__(self, netns, resolv):
        self.ns = netns("cli")
        self.peer = netns("peer")
        self.etc = f"/etc/netns/{self.ns.name}"
        os.makedirs(self.etc)
        self.resolv = os.path.join(self.etc, "resolv.conf")
        with open(self.resolv, "wb") as f:
            f.write(resolv)
        for ns in (self.ns, self.peer):  # addresses usable at once
            ns.run("sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0")
        link(self.ns, "phys0", "10.1.0.2/24", self.peer, "pphys", "10.1.0.1/24")
        for ns, v6, ll in ((self.ns, "2001:db8:1::2/64", "fe80::2/64"),
                           (self.peer, "2001:db8:1::1/64", "fe80::1/64")):
            dev = "phys0" if ns is self.ns else "pphys"
            ns.run("ip", "-6", "addr", "add", v6, "dev", dev, "nodad")
            ns.run("ip", "-6", "addr", "add", ll, "dev", dev, "nodad")
        self.ns.run("ip", "route", "add", "default", "via", "10.1.0.1")
        for ip in (NODE, OUT_THERE):
            self.peer.run("ip", "addr", "add", ip + "/32", "dev", "lo")

    def out(self, *args):
        return self.ns.run(*args, capture_output=True, text=True).stdout

    def dump(self):
        """Everything the tunnel mode may change, as the system's tools show it."""
        return "".join(self.out(*c) for c in (
            ("ip", "-d", "link", "show"), ("ip", "addr", "show"),
            ("ip", "route", "show", "table", "all"), ("ip", "-6", "route", "show", "table", "all"),
            ("nft", "list", "ruleset"), ("cat", "/etc/resolv.conf")))

    def file(self):
        with open(self.resolv, "rb") as f:
            return f.read()

    def ping(self, addr, *extra):
        return self.ns.run("ping", "-c", "1", "-W", "1", *extra, addr, check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def env(self, **extra):
        return dict(os.environ, PELLUX_TEST_NETNS=self.ns.name, **extra)

    def cleanup(self):
        shutil.rmtree(self.etc, ignore_errors=True)


@pytest.fixture
def net(netns):
    made = []

    def make(resolv=ORIGINAL):
        n = Net(netns, resolv)
        made.append(n)
        return n

    yield make
    for n in made:
        n.cleanup()


class Driver:
    """sysnet_driver in the client namespace: one command, one answer."""

    def __init__(self, net, data, env=None, enter=None):
        argv = enter or ["ip", "netns", "exec", net.ns.name]
        self.proc = subprocess.Popen([*argv, DRIVER, str(data)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env or net.env())

    def __call__(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def ok(self, line):
        answer = self(line)
        assert answer.startswith("ok"), f"{line}: {answer}"
        return answer[3:]

    def kill(self):
        self.proc.kill()  # ip netns exec execs the driver: this is the driver
        self.proc.wait()

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=20) == 0


def state(data):
    with open(os.path.join(data, "state.json")) as f:
        return json.load(f)


def test_up_and_down_leave_no_trace_and_a_second_up_only_replaces_the_rules(net, tmp_path):
    n = net()
    before = n.dump()
    d = Driver(n, tmp_path)
    d.ok("up 10.8.0.1,10.8.0.2")
    assert n.out("cat", "/etc/resolv.conf").encode() == n.file()  # the namespace's own file
    assert n.file() == (b"# Written by pellux-helper while the tunnel is up; the original comes "
                        b"back when it goes down.\nnameserver 10.8.0.1\nnameserver 10.8.0.2\n"
                        b"search lan.example\noptions edns0\tndots:2\n")
    assert "mtu 1280" in n.out("ip", "-o", "link", "show", "Pellux")
    assert n.out("ip", "-o", "-4", "addr", "show", "dev", "Pellux").split()[3] == "172.22.71.1/32"
    assert n.out("ip", "route", "show", "dev", "Pellux").split("\n")[:2] == [
        "0.0.0.0/1 proto 71 scope link ", "128.0.0.0/1 proto 71 scope link "]
    assert 'drop comment "Pellux IPv6"' in n.out("nft", "list", "table", "inet", "pellux")

    during = n.dump()
    d.ok("up 10.9.9.9")
    assert d.ok("configs") == "2"
    assert n.dump() == during

    d.ok("down")
    assert n.dump() == before
    assert n.file() == ORIGINAL
    assert "dns_backup" not in state(tmp_path)

    # Joined to the namespace's network but not to its files, /etc/resolv.conf
    # is the machine's: the guard refuses it.
    g = Driver(n, tmp_path, enter=["nsenter", f"--net=/run/netns/{n.ns.name}", "--"])
    assert g("guard") == (f"error test guard: /etc/resolv.conf is not "
                          f"/etc/netns/{n.ns.name}/resolv.conf")
    g.close()
    d.close()


def test_after_kill_9_the_next_takeover_reuses_the_backup_and_the_next_start_repairs(
        net, tmp_path):
    n = net()
    data = tmp_path / "data"
    data.mkdir()
    obsolete = {"direct_nets": ["10.0.0.0/8"], "direct_gw": "10.1.0.1",
                "sel_nets": ["198.51.100.0/24"], "sel_via": "10.1.0.1"}
    (data / "state.json").write_text(json.dumps(
        {"mode": 0, "killswitch": False, "want_on": False, **obsolete}))
    # Someone else's route to the node through the same gateway: never ours
    # to replace or remove.
    foreign = f"{NODE} via 10.1.0.1 dev phys0 proto static metric 50 "
    n.ns.run("ip", "route", "add", *foreign.split())
    before = n.dump()

    d = Driver(n, data)
    d.ok("up 10.8.0.1")
    backup = state(data)["dns_backup"]
    d.kill()
    # The adapter and its routes went with the process; DNS and the block stay.
    assert "Pellux" not in n.out("ip", "link", "show")
    assert b"nameserver 10.8.0.1" in n.file()
    assert "Pellux IPv6" in n.out("nft", "list", "ruleset")
    assert state(data)["dns_backup"] == backup

    # A takeover before any repair keeps the backup of the original file.
    d = Driver(n, data)
    d.ok("up 10.8.0.2")
    assert state(data)["dns_backup"] == backup
    assert b"nameserver 10.8.0.2" in n.file()
    d.ok("down")
    assert n.file() == ORIGINAL

    d = Driver(n, data)
    d.ok(f"route {NODE}")
    d.ok("up 10.8.0.3")
    d.kill()
    assert n.out("ip", "route", "show", NODE).splitlines() == [
        f"{NODE} via 10.1.0.1 dev phys0 proto 71 ", foreign]
    # The next start of the core repairs it all before it serves.
    (data / "deployment.json").write_text(json.dumps({
        "api_fronts": [{"domain": "api.pellux.test", "ips": ["203.0.113.10"]}],
        "doh_resolvers": [{"ip": "198.51.100.53", "server_name": "doh.pellux.test"}]}))
    os.chmod(data / "deployment.json", 0o600)
    env = n.env(PELLUX_DATA_DIR=str(data), PELLUX_MACHINE_KEY=str(tmp_path / "machine.key"),
                PELLUX_UI_GROUP="pellux-test-absent")
    core = n.ns.popen(HELPER, "run", env=env, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while not (data / "ui.token").exists():
            assert core.poll() is None, core.stderr.read()
            assert time.monotonic() < deadline, "the core did not start"
            time.sleep(0.05)
        assert n.file() == ORIGINAL
        assert n.out("nft", "list", "ruleset") == ""
        assert n.out("ip", "route", "show", NODE).splitlines() == [foreign]
        left = state(data)
        assert "dns_backup" not in left
        assert not set(obsolete) & set(left)
    finally:
        core.terminate()
        core.wait(timeout=25)
    assert n.dump() == before


def test_while_up_global_ipv6_is_dropped_and_ipv4_goes_into_the_adapter(net, tmp_path):
    n = net()
    assert n.ping("2001:db8:1::1") and n.ping(OUT_THERE)
    d = Driver(n, tmp_path)
    d.ok(f"route {NODE}")
    d.ok("up 10.8.0.1")

    assert not n.ping("2001:db8:1::1")
    assert n.ping("fe80::1%phys0")
    for addr in ("1.1.1.1", "100.64.0.1", "128.0.0.1", "223.255.0.1"):
        assert "dev Pellux" in n.out("ip", "route", "get", addr), addr
    assert "via 10.1.0.1 dev phys0" in n.out("ip", "route", "get", NODE)
    assert n.ping(NODE)
    assert not n.ping(OUT_THERE)
    assert OUT_THERE in d.ok("seen").split(",")

    d.ok("down")
    assert n.ping("2001:db8:1::1") and n.ping(OUT_THERE)
    assert n.out("ip", "route", "show", NODE) == ""  # the host route went with it
    d.close()


class Lines:
    """What a program prints, line by line, waited for with a time limit."""

    def __init__(self, proc):
        self.queue = queue.Queue()
        self.thread = threading.Thread(target=self._pump, args=(proc.stdout,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        for line in stream:
            self.queue.put(line.rstrip("\n"))

    def next(self, count, timeout=10):
        try:
            return [self.queue.get(timeout=timeout) for _ in range(count)]
        except queue.Empty:
            raise AssertionError(f"fewer than {count} lines in {timeout} s") from None


def test_with_systemd_resolved_the_adapter_link_gets_the_servers(net, tmp_path):
    n = net(STUB)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                            f"--address=unix:path={tmp_path}/bus", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    fake = None
    try:
        address = bus.stdout.readline().strip()
        env = n.env(DBUS_SYSTEM_BUS_ADDRESS=address)
        fake = subprocess.Popen([FAKE_RESOLVED, "0:192.0.2.1", "99:192.0.2.2"], env=env,
                                stdout=subprocess.PIPE, text=True)
        said = Lines(fake)
        assert said.next(1) == ["ready"]

        d = Driver(n, tmp_path, env=env)
        idx = d.ok("up 10.8.0.1,10.8.0.2")
        assert said.next(4) == [f"SetLinkDNS {idx} 10.8.0.1,10.8.0.2",
                                       f"SetLinkDomains {idx} .:1",
                                       f"SetLinkDefaultRoute {idx} 1", "FlushCaches"]
        assert n.file() == STUB
        assert state(tmp_path)["dns_backup"] == {"resolved": ["resolved", "192.0.2.1",
                                                              "192.0.2.2"]}
        d.ok("down")
        assert said.next(2) == [f"RevertLink {idx}", "FlushCaches"]
        assert "dns_backup" not in state(tmp_path)
        assert n.file() == STUB
        d.close()
    finally:
        for p in (fake, bus):
            if p:
                p.terminate()
                p.wait(timeout=10)
