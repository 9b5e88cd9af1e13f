#!/usr/bin/env python3
"""A UDP forwarder that stands on one path in tests and makes it worse.

It listens on --listen and gives every client (source address and port) an
upstream socket of its own towards --target, the way a NAT does, so that the
target tells the clients apart. Datagrams are forwarded both ways; each one
is held --delay-ms and a --loss fraction of them is dropped (seeded by
--seed). Once listening it prints "READY <port>" as its first line of
standard output. SIGTERM ends it: stopping the forwarder is how a test kills
the path it stands on.

Traffic stays where tests may send it: the target must be a loopback address
unless the forwarder runs in a network namespace of its own.
"""

import argparse
import heapq
import ipaddress
import os
import random
import selectors
import signal
import socket
import sys
import time

MAX_DATAGRAM = 65535


def host_port(text):
    host, _, port = text.rpartition(":")
    host = host.strip("[]")
    if not host:
        raise argparse.ArgumentTypeError("expected HOST:PORT")
    return host, int(port)


def family_of(host):
    return socket.AF_INET6 if ipaddress.ip_address(host).version == 6 else socket.AF_INET


def in_own_network_namespace():
    try:
        return os.stat("/proc/self/ns/net").st_ino != os.stat("/proc/1/ns/net").st_ino
    except OSError:
        return False


class Forwarder:
    def __init__(self, args):
        self.args = args
        self.random = random.Random(args.seed)
        self.selector = selectors.DefaultSelector()
        self.listener = socket.socket(family_of(args.listen[0]), socket.SOCK_DGRAM)
        self.listener.bind(args.listen)
        self.listener.setblocking(False)
        self.selector.register(self.listener, selectors.EVENT_READ, None)
        self.upstream = {}  # client address -> its socket towards the target
        self.timers = []    # heap of (due, sequence, socket, data, destination)
        self.sequence = 0

    def port(self):
        return self.listener.getsockname()[1]

    def upstream_for(self, client):
        sock = self.upstream.get(client)
        if sock is None:
            sock = socket.socket(family_of(self.args.target[0]), socket.SOCK_DGRAM)
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ, client)
            self.upstream[client] = sock
        return sock

    def emit(self, sock, data, destination):
        if self.args.loss > 0 and self.random.random() < self.args.loss:
            return
        if self.args.delay_ms > 0:
            self.sequence += 1
            due = time.monotonic() + self.args.delay_ms / 1000.0
            heapq.heappush(self.timers, (due, self.sequence, sock, data, destination))
            return
        self.send(sock, data, destination)

    @staticmethod
    def send(sock, data, destination):
        try:
            sock.sendto(data, destination)
        except OSError:
            pass

    def read(self, sock, client):
        for _ in range(64):
            try:
                data, source = sock.recvfrom(MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return  # an ICMP error of an earlier send
            if client is None:
                self.emit(self.upstream_for(source[:2]), data, self.args.target)
            else:
                self.emit(self.listener, data, client)

    def run(self):
        while True:
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, _ in self.selector.select(timeout):
                self.read(key.fileobj, key.data)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, sock, data, destination = heapq.heappop(self.timers)
                self.send(sock, data, destination)


def main(argv=None):
    parser = argparse.ArgumentParser(description="UDP forwarder with delay and loss")
    parser.add_argument("--listen", type=host_port, required=True, help="HOST:PORT (port 0: any)")
    parser.add_argument("--target", type=host_port, required=True, help="HOST:PORT")
    parser.add_argument("--delay-ms", type=int, default=0, help="hold every datagram this long")
    parser.add_argument("--loss", type=float, default=0.0, help="fraction dropped (0..1)")
    parser.add_argument("--seed", type=int, default=1, help="seed of --loss")
    args = parser.parse_args(argv)
    if not 0.0 <= args.loss <= 1.0:
        parser.error("--loss must lie between 0 and 1")
    if not ipaddress.ip_address(args.target[0]).is_loopback and not in_own_network_namespace():
        parser.error("a target outside loopback needs a network namespace of its own")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    forwarder = Forwarder(args)
    print("READY %d" % forwarder.port(), flush=True)
    try:
        forwarder.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
