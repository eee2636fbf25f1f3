#!/usr/bin/python3
"""A minimal WireGuard peer written independently of the C++ engine, from the
published protocol (Noise_IKpsk2, MAC1, transport messages), over the
primitives of the handshake known-answer generator (python3-cryptography and
hashlib). It answers or sends pings through the tunnel, so a live testnode
can be checked against a second implementation on the wire.

  wgpeer.py initiate PRIV_HEX PEER_PUB_HEX HOST:PORT MY_IP PEER_IP
      handshake as initiator, ping PEER_IP from MY_IP through the tunnel,
      print "reply <n>" for each echo reply, exit 0 after three replies.
  wgpeer.py respond PRIV_HEX PEER_PUB_HEX PORT
      answer initiations from PEER_PUB and echo requests inside the tunnel;
      print "ready", then "echo <n>" for each answered request.
"""
import importlib.util
import os
import socket
import struct
import sys
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "kat", os.path.join(_here, "..", "fixtures", "wgcore", "gen_handshake_kat.py"))
kat = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(kat)
HASH, MAC, KDF, DH, AEAD, pub = kat.HASH, kat.MAC, kat.KDF, kat.DH, kat.AEAD, kat.pub


def open_aead(key, counter, sealed, ad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), sealed, ad)


def now_tai64n():
    t = time.time_ns()
    return struct.pack(">QI", (1 << 62) + 10 + t // 10**9, t % 10**9)


def start_hash(responder_pub):
    c = HASH(kat.CONSTRUCTION)
    return c, HASH(HASH(c, kat.IDENTIFIER), responder_pub)


def mac1(receiver_pub, msg):
    return MAC(HASH(kat.LABEL_MAC1, receiver_pub), msg)


class Session:
    def __init__(self, send_key, recv_key, my_index, their_index):
        self.send_key, self.recv_key = send_key, recv_key
        self.my_index, self.their_index = my_index, their_index
        self.counter = 0

    def seal(self, packet):
        padded = packet + b"\0" * (-len(packet) % 16)
        msg = struct.pack("<IIQ", 4, self.their_index, self.counter) + \
            AEAD(self.send_key, self.counter, padded, b"")
        self.counter += 1
        return msg

    def open(self, msg):
        typ, receiver, counter = struct.unpack_from("<IIQ", msg)
        if typ != 4 or receiver != self.my_index:
            return None
        return open_aead(self.recv_key, counter, msg[16:], b"")


def initiation(s_priv, r_pub, index):
    e_priv = kat.clamp(os.urandom(32))
    s_pub, e_pub = pub(s_priv), pub(e_priv)
    c, h = start_hash(r_pub)
    c, = KDF(1, c, e_pub)
    h = HASH(h, e_pub)
    c, k = KDF(2, c, DH(e_priv, r_pub))
    enc_static = AEAD(k, 0, s_pub, h)
    h = HASH(h, enc_static)
    c, k = KDF(2, c, DH(s_priv, r_pub))
    enc_ts = AEAD(k, 0, now_tai64n(), h)
    h = HASH(h, enc_ts)
    body = struct.pack("<II", 1, index) + e_pub + enc_static + enc_ts
    return body + mac1(r_pub, body) + bytes(16), (c, h, e_priv)


def consume_response(msg, state, s_priv, index):
    c, h, e_priv = state
    typ, sender, receiver = struct.unpack_from("<III", msg)
    if typ != 2 or receiver != index or len(msg) != 92:
        raise ValueError("not our response")
    if msg[60:76] != mac1(pub(s_priv), msg[:60]):
        raise ValueError("bad mac1 on the response")
    e_r = msg[12:44]
    c, = KDF(1, c, e_r)
    h = HASH(h, e_r)
    c, = KDF(1, c, DH(e_priv, e_r))
    c, = KDF(1, c, DH(s_priv, e_r))
    c, tau, k = KDF(3, c, bytes(32))
    h = HASH(h, tau)
    open_aead(k, 0, msg[44:60], h)
    send, recv = KDF(2, c, b"")
    return Session(send, recv, index, sender)


def respond_to(msg, s_priv, expect_pub, index):
    """The response to an initiation from `expect_pub`, and the new session."""
    s_pub = pub(s_priv)
    if len(msg) != 148 or msg[116:132] != mac1(s_pub, msg[:116]):
        raise ValueError("initiation with a bad mac1")
    sender = struct.unpack_from("<I", msg, 4)[0]
    e_i = msg[8:40]
    c, h = start_hash(s_pub)
    c, = KDF(1, c, e_i)
    h = HASH(h, e_i)
    c, k = KDF(2, c, DH(s_priv, e_i))
    s_i = open_aead(k, 0, msg[40:88], h)
    if s_i != expect_pub:
        raise ValueError("initiation from an unknown peer")
    h = HASH(h, msg[40:88])
    c, k = KDF(2, c, DH(s_priv, s_i))
    open_aead(k, 0, msg[88:116], h)  # the timestamp; a live test sends each only once
    h = HASH(h, msg[88:116])
    e_priv = kat.clamp(os.urandom(32))
    e_r = pub(e_priv)
    c, = KDF(1, c, e_r)
    h = HASH(h, e_r)
    c, = KDF(1, c, DH(e_priv, e_i))
    c, = KDF(1, c, DH(e_priv, s_i))
    c, tau, k = KDF(3, c, bytes(32))
    h = HASH(h, tau)
    enc_empty = AEAD(k, 0, b"", h)
    body = struct.pack("<III", 2, index, sender) + e_r + enc_empty
    recv, send = KDF(2, c, b"")
    return body + mac1(s_i, body) + bytes(16), Session(send, recv, index, sender)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def icmp_packet(src, dst, typ, ident, seq, payload):
    icmp = struct.pack("!BBHHH", typ, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0x4242, 0, 64, 1, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + icmp


def parse_icmp(packet):
    """(src, dst, type, id, seq, payload) of an IPv4 ICMP packet, else None."""
    if len(packet) < 28 or packet[0] >> 4 != 4 or packet[9] != 1:
        return None
    total = struct.unpack_from("!H", packet, 2)[0]
    ihl = (packet[0] & 15) * 4
    if checksum(packet[:ihl]) != 0 or checksum(packet[ihl:total]) != 0:
        return None
    typ, _, _, ident, seq = struct.unpack_from("!BBHHH", packet, ihl)
    return (socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20]), typ, ident, seq,
            packet[ihl + 8:total])


def initiate(priv, peer_pub, endpoint, my_ip, peer_ip):
    host, port = endpoint.rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(1.0)
    index = struct.unpack("<I", os.urandom(4))[0]
    session, deadline = None, time.monotonic() + 20
    while session is None and time.monotonic() < deadline:
        msg, state = initiation(priv, peer_pub, index)
        sock.sendto(msg, (host, int(port)))
        try:
            while session is None:
                data, _ = sock.recvfrom(2048)
                try:
                    session = consume_response(data, state, priv, index)
                except (ValueError, InvalidTag, struct.error):
                    continue
        except socket.timeout:
            continue
    if session is None:
        print("no handshake", flush=True)
        return 1
    replies = 0
    for seq in range(1, 4):
        payload = os.urandom(56)
        sock.sendto(session.seal(icmp_packet(my_ip, peer_ip, 8, 0x5058, seq, payload)),
                    (host, int(port)))
        while time.monotonic() < deadline:
            try:
                data, _ = sock.recvfrom(2048)
            except socket.timeout:
                break
            try:
                inner = session.open(data)
            except InvalidTag:
                print("forged or corrupt transport message", flush=True)
                return 1
            got = parse_icmp(inner) if inner else None
            if got == (peer_ip, my_ip, 0, 0x5058, seq, payload):
                replies += 1
                print("reply", seq, flush=True)
                break
    return 0 if replies == 3 else 1


def respond(priv, peer_pub, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", int(port)))
    print("ready", flush=True)
    session, answered = None, 0
    while True:
        data, addr = sock.recvfrom(2048)
        if len(data) < 4:
            continue
        typ = data[0]
        if typ == 1:
            try:
                reply, session = respond_to(data, priv, peer_pub,
                                            struct.unpack("<I", os.urandom(4))[0])
            except (ValueError, InvalidTag):
                continue
            sock.sendto(reply, addr)
        elif typ == 4 and session is not None:
            try:
                inner = session.open(data)
            except InvalidTag:
                print("forged or corrupt transport message", flush=True)
                return 1
            got = parse_icmp(inner) if inner else None
            if got and got[2] == 8:
                src, dst, _, ident, seq, payload = got
                sock.sendto(session.seal(icmp_packet(dst, src, 0, ident, seq, payload)), addr)
                answered += 1
                print("echo", answered, flush=True)


def main(argv):
    mode = argv[1]
    priv, peer_pub = bytes.fromhex(argv[2]), bytes.fromhex(argv[3])
    if mode == "initiate":
        return initiate(priv, peer_pub, *argv[4:7])
    if mode == "respond":
        return respond(priv, peer_pub, argv[4])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
