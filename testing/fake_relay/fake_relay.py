#!/usr/bin/env python3
"""A stand-in for the service's relays, for tests on loopback.

It speaks the relay side of two things over UDP and over TLS tunnels (TCP
with one datagram per TLS record, both ways):

* Address discovery: a datagram of exactly 32 bytes whose first four bytes
  are zero is a relay request [u32 0][8-byte key][12 zero][u64 send time].
  The relay answers with the 32-byte reply [u32 0][16-byte address as seen,
  IPv4 mapped][u16 port, network order][2 zero][low 32 bits of the send time,
  as sent][4 zero], from the address the request was sent to (the UDP socket
  is bound to one loopback address, so its replies leave from it).

* Forwarding: every other datagram is passed to the other peer that uses the
  same relay key. A peer is identified by its transport address as the relay
  sees it: the source address and port of its UDP datagrams, or its TCP
  connection. A peer joins the group of a key with each request it sends
  (moving from the group of another key if it used one before); a group
  holds the two peers that joined it most recently. A datagram from a peer
  that sent no request, or whose group has no second peer, is dropped.

The UDP socket and the TLS listener share one port number, so a relay output
of either kind reaches the same relay. Once listening, the relay prints
"READY udp=<port> tcp=<port>" as its first line of standard output and, when
asked, writes {"udp": port, "tcp": port} to a port file.

Test knobs: --silent (never answers, never forwards), --drop (a fraction of
outgoing datagrams is dropped), --delay-ms (every outgoing datagram is held
that long), --keys (only requests with these keys are answered).
"""

import argparse
import base64
import heapq
import ipaddress
import json
import os
import random
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import time

REQUEST_SIZE = 32
MAX_DATAGRAM = 65535
TLS_CIPHER = "ECDHE-RSA-AES128-GCM-SHA256"


def is_relay_request(data):
    return len(data) == REQUEST_SIZE and data[:4] == b"\x00\x00\x00\x00"


def relay_key(request):
    return bytes(request[4:12])


def mapped_address(host):
    """The 16-byte form of an address: IPv6 as is, IPv4 as ::ffff:a.b.c.d."""
    address = ipaddress.ip_address(host.split("%", 1)[0])
    if address.version == 4:
        return b"\x00" * 10 + b"\xff\xff" + address.packed
    return address.packed


def build_reply(request, host, port):
    """The 32-byte reply to a request seen from host:port."""
    reply = bytearray(REQUEST_SIZE)
    reply[4:20] = mapped_address(host)
    reply[20:22] = port.to_bytes(2, "big")
    reply[24:28] = request[24:28]  # low 32 bits of the little-endian time
    return bytes(reply)


def make_certificate(directory, host="relay.test"):
    """Creates directory/relay.crt and relay.key (RSA, self-signed) once."""
    os.makedirs(directory, exist_ok=True)
    cert = os.path.join(directory, "relay.crt")
    key = os.path.join(directory, "relay.key")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
             "-keyout", key, "-out", cert, "-days", "30",
             "-subj", "/CN=" + host,
             "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1,IP:::1" % host],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class UdpPeer:
    def __init__(self, relay, sock, address):
        self.relay = relay
        self.sock = sock
        self.address = address  # (host, port) as the socket reports it

    @property
    def ident(self):
        return ("udp", self.address[0], self.address[1])

    def seen_host_port(self):
        return self.address[0], self.address[1]

    def send(self, data):
        try:
            self.sock.sendto(data, self.address)
        except OSError:
            pass


class TlsPeer:
    """One tunnel: a non-blocking TLS server connection."""

    def __init__(self, relay, conn, address):
        self.relay = relay
        self.conn = conn
        self.address = address
        self.handshaken = False
        self.outgoing = []
        self.closed = False

    @property
    def ident(self):
        return ("tls", id(self))

    def seen_host_port(self):
        return self.address[0], self.address[1]

    def send(self, data):
        if self.closed:
            return
        self.outgoing.append(bytes(data))
        self.flush()

    def flush(self):
        while self.handshaken and self.outgoing and not self.closed:
            try:
                # One write, one record: the datagram's boundary survives.
                self.conn.send(self.outgoing[0])
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                break
            except OSError:
                self.relay.close_tls(self)
                return
            self.outgoing.pop(0)
        self.relay.update_interest(self)

    def on_ready(self):
        if self.closed:
            return
        if not self.handshaken:
            try:
                self.conn.do_handshake()
                self.handshaken = True
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return
            except (ssl.SSLError, OSError):
                self.relay.close_tls(self)
                return
        self.flush()
        while not self.closed:
            try:
                data = self.conn.recv(MAX_DATAGRAM)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return
            except (ssl.SSLError, OSError):
                self.relay.close_tls(self)
                return
            if not data:
                self.relay.close_tls(self)
                return
            self.relay.on_datagram(self, data)


class Relay:
    def __init__(self, args):
        self.args = args
        self.random = random.Random(args.seed)
        self.selector = selectors.DefaultSelector()
        self.groups = {}       # key -> list of peers, oldest first
        self.peer_key = {}     # peer ident -> key
        self.udp_peers = {}    # (sock, address) -> UdpPeer
        self.timers = []       # heap of (due, sequence, peer, data)
        self.sequence = 0
        self.allowed_keys = None
        if args.keys:
            self.allowed_keys = {base64.b64decode(k) for k in args.keys.split(",") if k}
        self.tls_context = None
        if args.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.set_ciphers(TLS_CIPHER)
            ctx.load_cert_chain(args.tls_cert, args.tls_key)
            self.tls_context = ctx

    # -- sockets -----------------------------------------------------------

    def listen(self):
        host = self.args.host
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        for _ in range(50):
            udp = socket.socket(family, socket.SOCK_DGRAM)
            udp.bind((host, self.args.port))
            port = udp.getsockname()[1]
            if self.tls_context is None:
                break
            tcp = socket.socket(family, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                tcp.bind((host, port))
                break
            except OSError:
                # The UDP port's number is taken for TCP: try another pair.
                tcp.close()
                udp.close()
                if self.args.port:
                    raise
        else:
            raise OSError("no free port pair")
        udp.setblocking(False)
        self.selector.register(udp, selectors.EVENT_READ, ("udp", udp))
        self.udp = udp
        self.tcp = None
        if self.tls_context is not None:
            tcp.listen(16)
            tcp.setblocking(False)
            self.selector.register(tcp, selectors.EVENT_READ, ("accept", tcp))
            self.tcp = tcp
        return port

    def update_interest(self, peer):
        if peer.closed:
            return
        events = selectors.EVENT_READ
        if peer.outgoing:
            events |= selectors.EVENT_WRITE
        try:
            self.selector.modify(peer.conn, events, ("tls", peer))
        except (KeyError, ValueError):
            pass

    def close_tls(self, peer):
        if peer.closed:
            return
        peer.closed = True
        try:
            self.selector.unregister(peer.conn)
        except (KeyError, ValueError):
            pass
        peer.conn.close()
        self.leave_group(peer)

    # -- relay logic --------------------------------------------------------

    def leave_group(self, peer):
        key = self.peer_key.pop(peer.ident, None)
        if key is None:
            return
        members = self.groups.get(key, [])
        self.groups[key] = [p for p in members if p.ident != peer.ident]

    def join_group(self, peer, key):
        self.leave_group(peer)
        members = self.groups.setdefault(key, [])
        members.append(peer)
        while len(members) > 2:
            dropped = members.pop(0)
            self.peer_key.pop(dropped.ident, None)
        self.peer_key[peer.ident] = key

    def on_datagram(self, peer, data):
        if self.args.silent:
            return
        if is_relay_request(data):
            key = relay_key(data)
            if self.allowed_keys is not None and key not in self.allowed_keys:
                return
            self.join_group(peer, key)
            host, port = peer.seen_host_port()
            self.emit(peer, build_reply(data, host, port))
            return
        key = self.peer_key.get(peer.ident)
        if key is None:
            return
        for other in self.groups.get(key, []):
            if other.ident != peer.ident:
                self.emit(other, data)
                return

    def emit(self, peer, data):
        if self.args.drop > 0 and self.random.random() < self.args.drop:
            return
        if self.args.delay_ms > 0:
            self.sequence += 1
            due = time.monotonic() + self.args.delay_ms / 1000.0
            heapq.heappush(self.timers, (due, self.sequence, peer, bytes(data)))
            return
        peer.send(data)

    def udp_peer(self, sock, address):
        ident = (sock.fileno(), address[0], address[1])
        peer = self.udp_peers.get(ident)
        if peer is None:
            peer = UdpPeer(self, sock, address)
            self.udp_peers[ident] = peer
        return peer

    # -- loop ----------------------------------------------------------------

    def run(self):
        while True:
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, events in self.selector.select(timeout):
                kind, obj = key.data
                if kind == "udp":
                    self.read_udp(obj)
                elif kind == "accept":
                    self.accept(obj)
                else:
                    if events & selectors.EVENT_WRITE:
                        obj.flush()
                    obj.on_ready()
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, peer, data = heapq.heappop(self.timers)
                peer.send(data)

    def read_udp(self, sock):
        for _ in range(64):
            try:
                data, address = sock.recvfrom(MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                # An ICMP error of an earlier send; nothing to read.
                return
            self.on_datagram(self.udp_peer(sock, address[:2]), data)

    def accept(self, listener):
        try:
            raw, address = listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        raw.setblocking(False)
        conn = self.tls_context.wrap_socket(
            raw, server_side=True, do_handshake_on_connect=False)
        peer = TlsPeer(self, conn, address[:2])
        self.selector.register(conn, selectors.EVENT_READ, ("tls", peer))
        peer.on_ready()


def loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def main(argv=None):
    parser = argparse.ArgumentParser(description="Loopback stand-in for a relay")
    parser.add_argument("--host", default="127.0.0.1",
                        help="loopback address to listen on (127.0.0.1 or ::1)")
    parser.add_argument("--port", type=int, default=0,
                        help="port for UDP and TLS (0: a free one)")
    parser.add_argument("--port-file", help="write {\"udp\": p, \"tcp\": p} here")
    parser.add_argument("--tls-cert", help="PEM certificate of the TLS listener")
    parser.add_argument("--tls-key", help="PEM key of the TLS listener")
    parser.add_argument("--make-cert", metavar="DIR",
                        help="create DIR/relay.crt and DIR/relay.key with openssl "
                             "(RSA, CN and SAN relay.test, 127.0.0.1, ::1) and use them")
    parser.add_argument("--silent", action="store_true",
                        help="never answer and never forward")
    parser.add_argument("--drop", type=float, default=0.0,
                        help="fraction of outgoing datagrams to drop (0..1)")
    parser.add_argument("--delay-ms", type=int, default=0,
                        help="hold every outgoing datagram this long")
    parser.add_argument("--seed", type=int, default=1, help="seed of --drop")
    parser.add_argument("--keys", default="",
                        help="comma-separated base64 keys; others are ignored")
    args = parser.parse_args(argv)

    if not loopback(args.host):
        parser.error("--host must be a loopback address")
    if args.make_cert:
        args.tls_cert, args.tls_key = make_certificate(args.make_cert)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if not 0.0 <= args.drop <= 1.0:
        parser.error("--drop must lie between 0 and 1")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    relay = Relay(args)
    port = relay.listen()
    tcp_port = port if relay.tcp is not None else 0
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"udp": port, "tcp": tcp_port}, f)
        os.replace(tmp, args.port_file)
    print("READY udp=%d tcp=%d" % (port, tcp_port), flush=True)
    try:
        relay.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
