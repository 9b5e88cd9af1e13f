"""Tests of the fake relay as a real process on loopback."""

import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "fake_relay.py")
TIMEOUT = 10.0

KEY_A = bytes.fromhex("0102030405060708")
KEY_B = bytes.fromhex("a1a2a3a4a5a6a7a8")


def request(key, time_ms):
    # Built field by field from the layout, apart from the relay's own code.
    return (b"\x00\x00\x00\x00" + key + b"\x00" * 12
            + struct.pack("<Q", time_ms))


class RelayProcess:
    def __init__(self, *extra, tls_dir=None):
        args = [sys.executable, RELAY]
        if tls_dir:
            args += ["--make-cert", tls_dir]
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            self.stop()
            raise RuntimeError("relay did not start: %r %s" % (line, self.proc.stderr.read()))
        fields = dict(part.split("=") for part in line.split()[1:])
        self.udp_port = int(fields["udp"])
        self.tcp_port = int(fields["tcp"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def udp_socket(family=socket.AF_INET, host="127.0.0.1"):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((host, 0))
    s.settimeout(TIMEOUT)
    return s


def expected_reply(host_bytes16, port, time_ms):
    return (b"\x00\x00\x00\x00" + host_bytes16 + struct.pack(">H", port)
            + b"\x00\x00" + struct.pack("<I", time_ms & 0xFFFFFFFF) + b"\x00" * 4)


MAPPED_LOOPBACK = b"\x00" * 10 + b"\xff\xff" + bytes([127, 0, 0, 1])


class UdpTests(unittest.TestCase):
    def setUp(self):
        self.relay = RelayProcess()
        self.addCleanup(self.relay.stop)
        self.target = ("127.0.0.1", self.relay.udp_port)

    def test_reply_bytes(self):
        s = udp_socket()
        self.addCleanup(s.close)
        cases = [0, 1, 0x1122334455667788, 0xFFFFFFFFFFFFFFFF]
        for time_ms in cases:
            with self.subTest(time_ms=time_ms):
                s.sendto(request(KEY_A, time_ms), self.target)
                data, source = s.recvfrom(2048)
                self.assertEqual(source, self.target)  # from where it was sent
                self.assertEqual(len(data), 32)
                self.assertEqual(data, expected_reply(MAPPED_LOOPBACK, s.getsockname()[1], time_ms))

    def test_ipv6_loopback_reply(self):
        relay = RelayProcess("--host", "::1")
        self.addCleanup(relay.stop)
        s = udp_socket(socket.AF_INET6, "::1")
        self.addCleanup(s.close)
        s.sendto(request(KEY_A, 77), ("::1", relay.udp_port))
        data, source = s.recvfrom(2048)
        self.assertEqual(source[:2], ("::1", relay.udp_port))
        self.assertEqual(data, expected_reply(b"\x00" * 15 + b"\x01", s.getsockname()[1], 77))

    def test_forwarding_between_peers_of_one_key(self):
        a, b, c = udp_socket(), udp_socket(), udp_socket()
        for s in (a, b, c):
            self.addCleanup(s.close)
        for s, key in ((a, KEY_A), (b, KEY_A), (c, KEY_B)):
            s.sendto(request(key, 5), self.target)
            s.recvfrom(2048)
        # Anything that is not a 32-byte request is forwarded unchanged,
        # including 32-byte datagrams that do not start with four zeros and
        # large control packets that do.
        payloads = [b"\x16\xfe\xfd" + b"x" * 40, b"\x17" + b"\x00" * 31,
                    b"\x00" * 4 + b"\x00" + b"p" * 1019, b"\x00" * 33]
        for payload in payloads:
            with self.subTest(size=len(payload)):
                a.sendto(payload, self.target)
                data, source = b.recvfrom(4096)
                self.assertEqual((data, source), (payload, self.target))
                b.sendto(b"\x15" + payload, self.target)
                data, _ = a.recvfrom(4096)
                self.assertEqual(data, b"\x15" + payload)
        # The peer of the other key hears nothing of it.
        c.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            c.recvfrom(2048)

    def test_unregistered_peer_is_not_forwarded(self):
        a, b = udp_socket(), udp_socket()
        for s in (a, b):
            self.addCleanup(s.close)
        b.sendto(request(KEY_A, 1), self.target)
        b.recvfrom(2048)
        a.sendto(b"\x17hello", self.target)
        b.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            b.recvfrom(2048)

    def test_peer_moves_to_its_latest_key(self):
        a, b, c = udp_socket(), udp_socket(), udp_socket()
        for s in (a, b, c):
            self.addCleanup(s.close)
        for s, key in ((a, KEY_A), (b, KEY_A), (c, KEY_B), (a, KEY_B)):
            s.sendto(request(key, 1), self.target)
            s.recvfrom(2048)
        a.sendto(b"\x17moved", self.target)
        self.assertEqual(c.recvfrom(2048)[0], b"\x17moved")
        b.sendto(b"\x17alone", self.target)
        a.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            a.recvfrom(2048)


class KnobTests(unittest.TestCase):
    def relay_and_socket(self, *flags):
        relay = RelayProcess(*flags)
        self.addCleanup(relay.stop)
        s = udp_socket()
        self.addCleanup(s.close)
        return relay, s

    def assert_no_answer(self, relay, s, key):
        s.settimeout(0.5)
        s.sendto(request(key, 1), ("127.0.0.1", relay.udp_port))
        with self.assertRaises(socket.timeout):
            s.recvfrom(2048)

    def test_silent_relay_never_answers(self):
        self.assert_no_answer(*self.relay_and_socket("--silent"), KEY_A)

    def test_drop_all(self):
        self.assert_no_answer(*self.relay_and_socket("--drop", "1"), KEY_A)

    def test_delay(self):
        relay, s = self.relay_and_socket("--delay-ms", "300")
        start = time.monotonic()
        s.sendto(request(KEY_A, 1), ("127.0.0.1", relay.udp_port))
        s.recvfrom(2048)
        self.assertGreaterEqual(time.monotonic() - start, 0.29)

    def test_key_allow_list(self):
        import base64
        relay, s = self.relay_and_socket("--keys", base64.b64encode(KEY_B).decode())
        self.assert_no_answer(relay, s, KEY_A)
        s.settimeout(TIMEOUT)
        s.sendto(request(KEY_B, 2), ("127.0.0.1", relay.udp_port))
        self.assertEqual(len(s.recvfrom(2048)[0]), 32)

    def test_port_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ports.json")
            relay = RelayProcess("--port-file", path)
            self.addCleanup(relay.stop)
            import json
            with open(path) as f:
                self.assertEqual(json.load(f), {"udp": relay.udp_port, "tcp": 0})

    def test_refuses_non_loopback(self):
        proc = subprocess.run([sys.executable, RELAY, "--host", "0.0.0.0"],
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.assertNotEqual(proc.returncode, 0)


class TlsTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.relay = RelayProcess(tls_dir=cls.tmp.name)
        cls.cert = os.path.join(cls.tmp.name, "relay.crt")

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.tmp.cleanup()

    def tunnel(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.cert)
        raw = socket.create_connection(("127.0.0.1", self.relay.tcp_port), timeout=TIMEOUT)
        conn = ctx.wrap_socket(raw, server_hostname="relay.test")
        self.addCleanup(conn.close)
        return conn

    def test_same_port_and_cipher(self):
        self.assertEqual(self.relay.tcp_port, self.relay.udp_port)
        conn = self.tunnel()
        self.assertEqual(conn.version(), "TLSv1.2")
        self.assertEqual(conn.cipher()[0], "ECDHE-RSA-AES128-GCM-SHA256")

    def test_reply_through_tunnel(self):
        conn = self.tunnel()
        conn.sendall(request(KEY_A, 0x0102030405))
        reply = conn.recv(4096)
        self.assertEqual(reply, expected_reply(MAPPED_LOOPBACK, conn.getsockname()[1], 0x0102030405))

    def test_records_keep_datagram_boundaries(self):
        a, b = self.tunnel(), self.tunnel()
        key = b"tlstls01"
        for conn in (a, b):
            conn.sendall(request(key, 1))
            conn.recv(4096)
        datagrams = [b"\x17" + bytes([i]) * (100 + i) for i in range(5)]
        for d in datagrams:
            a.sendall(d)  # one write, one record
        got = [b.recv(4096) for _ in datagrams]
        self.assertEqual(got, datagrams)

    def test_forwarding_between_tunnel_and_udp(self):
        conn = self.tunnel()
        s = udp_socket()
        self.addCleanup(s.close)
        key = b"mixmix01"
        conn.sendall(request(key, 1))
        conn.recv(4096)
        s.sendto(request(key, 1), ("127.0.0.1", self.relay.udp_port))
        s.recvfrom(2048)
        s.sendto(b"\x16udp to tls", ("127.0.0.1", self.relay.udp_port))
        self.assertEqual(conn.recv(4096), b"\x16udp to tls")
        big = b"\x00" * 4 + b"\x01" + b"z" * 1467
        conn.sendall(big)
        self.assertEqual(s.recvfrom(4096)[0], big)


if __name__ == "__main__":
    unittest.main()
