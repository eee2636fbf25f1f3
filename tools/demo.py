#!/usr/bin/python3
"""The core's main job, shown end to end on this machine.

Builds the test network of the end-to-end suite (tests/e2e/topology.py):
a client namespace, a censor-free path, a node namespace running testnode as
the VPN node (NAT into the "internet", dnsmasq answering "web.test") and an
"internet" namespace where a small web server answers with the address it
sees. testbrain plays the backend on the path (TEST-ONLY keys and
certificates made for this run); a deployment.json in the core's data
directory points the core there. None of these namespaces has a way to the
machine's own network.

Then it runs the real `pellux-helper run` in the client namespace, talks to
it as the desktop UI does (pelluxctl reads ui.token and calls the local
API), connects, fetches http://web.test/ by name through the tunnel (the
server says it saw the node's address), shows status and logs, disconnects,
and shows that routes, the resolver file and the firewall are back as they
were. The core is stopped with SIGTERM and the namespaces are removed.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the demo needs root (network namespaces, privileged core)")
    build = os.path.abspath(args.build)
    os.environ["PELLUX_BUILD"] = build
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
    import topology as topo
    from backend import Backend

    helper = os.path.join(build, "src", "core", "pellux-helper")
    pelluxctl = os.path.join(build, "src", "ctl", "pelluxctl")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="pellux-demo-"))
    net = topo.Topology(tmp)
    core = brain = None
    code = 1
    try:
        node = net.add_node(country="NL")
        net.start_http()
        data = str(tmp / "data")
        (tmp / "brain").mkdir()
        brain = Backend(net.path, data, tmp / "brain",
                        {"config": net.node_config(node), "nodes": net.scenario_nodes()})
        client = net.client
        # The core may change the resolver configuration only inside this
        # namespace and only its own resolver file: the machine's
        # /etc/resolv.conf is never touched.
        env = dict(os.environ, PELLUX_DATA_DIR=data,
                   PELLUX_MACHINE_KEY=str(tmp / "machine.key"),
                   PELLUX_TEST_NETNS=client.name)

        def ctl(*words, quiet=False):
            r = client.run(pelluxctl, *words, env=env, capture_output=True, text=True,
                           check=False)
            if not quiet:
                print(f"\n$ pelluxctl {' '.join(words)}")
                print(r.stdout + r.stderr, end="")
            return r

        def machine(title):
            print(f"\n--- {title}: routes, resolver file, firewall of the client namespace")
            routes = client.run("ip", "-4", "route", capture_output=True, text=True).stdout
            resolv = open(os.path.join(net.resolver_dir, "resolv.conf")).read()
            nft = client.run("nft", "list", "ruleset", capture_output=True, text=True).stdout
            print(routes + "resolv.conf: " + resolv + "nftables: " + (nft.strip() or "(empty)"))
            return routes, resolv, nft

        print(f"pellux-helper {subprocess.check_output([helper, 'version'], text=True).strip()}"
              f" in namespace {client.name}, node {node.endpoint} ({node.country}),"
              f" web.test = {topo.WEB_ADDR} in the internet namespace")
        before = machine("before")
        core = client.popen(helper, "run", env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
        for _ in range(300):
            if ctl("status", quiet=True).returncode == 0:
                break
            time.sleep(0.05)

        ctl("up", "--timeout", "60")
        page = client.run("curl", "-sS", "--max-time", "10", f"http://{topo.WEB_NAME}/",
                          capture_output=True, text=True, check=False)
        print(f"\n$ curl http://{topo.WEB_NAME}/   (by name, through the tunnel)")
        print(page.stdout + page.stderr, end="")
        print(f"(the server saw {node.uplink_addr}: the node's address, not the client's"
              f" {topo.CLIENT_ADDR})" if page.stdout.strip() == f"seen {node.uplink_addr}"
              else "(unexpected answer)")
        machine("while on")
        ctl("status")
        ctl("logs")
        print("\n--- what testbrain was asked")
        for e in brain.journal():
            if e["kind"] == "register":
                print(f"register: platform={e['platform']} -> device {e['device_id']}")
            else:
                print(f"{e['cmd']} {json.dumps(e['args'])}")
        ctl("down")
        after = machine("after")
        same = after == before
        print("\nroutes, resolver file and firewall are "
              + ("back as they were" if same else "NOT as they were"))
        code = 0 if same and page.stdout.strip() == f"seen {node.uplink_addr}" else 1
    finally:
        if core is not None:
            core.terminate()  # SIGTERM to `ip netns exec`, which execs the core
            print(f"\ncore stopped with exit status {core.wait(timeout=25)}")
        if brain is not None:
            brain.stop()
        net.close()
        subprocess.run(["rm", "-rf", str(tmp)], check=False)
    return code


if __name__ == "__main__":
    sys.exit(main())
