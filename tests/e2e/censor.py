"""A lab censor: the path namespace of the test topology, made to behave like
the networks the client has to get through. Shapes are nftables rules in
the path's forward hook (table `inet censor`), switched at run time while
traffic flows:

    port(addr, port)      drop UDP to one node address and port
    wireguard_shape()     drop UDP whose payload starts like an unmasked
                          WireGuard message (type 1-4, three zero bytes)
    after(packets, bytes) let each UDP flow pass its first `packets` packets
                          (or `bytes` bytes), both directions counted, then
                          drop the rest of it
    udp(addr)             drop all UDP to a node (only TCP is left)
    whitelist(addrs)      from the client, only these destinations pass
    blackout()            drop everything the path forwards (no internet)
    clear()               no censorship

Shapes add up until clear(). Every rule counts what it dropped
(`dropped()`)."""
import json
import subprocess

CLIENT_IF = "pc0"


class Censor:
    def __init__(self, path_ns):
        self.ns = path_ns
        # Per-flow packet and byte counts for the "after" shape.
        self.ns.run("sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1", check=False)
        self._nft("add table inet censor\n"
                  "add chain inet censor forward "
                  "{ type filter hook forward priority -10; policy accept; }\n")
        self.active = []

    def _nft(self, script):
        self.ns.run("nft", "-f", "-", input=script, text=True, stdout=subprocess.DEVNULL)

    def _rule(self, name, text):
        self._nft(f"add rule inet censor forward {text} counter drop comment \"{name}\"\n")
        self.active.append(name)

    def clear(self):
        self._nft("flush chain inet censor forward\n")
        self.active = []

    def port(self, addr, port):
        self._rule("port", f"ip daddr {addr} udp dport {int(port)}")

    def wireguard_shape(self):
        # The UDP payload starts 8 bytes into the transport header.
        self._rule("wireguard",
                   "meta l4proto udp udp length >= 12 "
                   "@th,64,32 { 0x01000000, 0x02000000, 0x03000000, 0x04000000 }")

    def after(self, packets=None, bytes=None):
        if packets is not None:
            self._rule("after", f"meta l4proto udp ct packets > {int(packets)}")
        if bytes is not None:
            self._rule("after", f"meta l4proto udp ct bytes > {int(bytes)}")

    def udp(self, addr):
        self._rule("udp", f"ip daddr {addr} meta l4proto udp")

    def whitelist(self, addrs):
        allowed = ", ".join(addrs)
        self._rule("whitelist", f"iifname {CLIENT_IF} ip daddr != {{ {allowed} }}")

    def blackout(self):
        self._rule("blackout", "meta nfproto ipv4")

    def dropped(self):
        """Packets dropped so far, by shape name."""
        out = self.ns.run("nft", "-j", "list", "chain", "inet", "censor", "forward",
                          capture_output=True, text=True).stdout
        counts = {}
        for item in json.loads(out)["nftables"]:
            rule = item.get("rule")
            if not rule:
                continue
            packets = sum(e["counter"]["packets"] for e in rule["expr"] if "counter" in e)
            name = rule.get("comment", "")
            counts[name] = counts.get(name, 0) + packets
        return counts
