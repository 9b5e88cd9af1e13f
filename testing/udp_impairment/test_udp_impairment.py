"""Tests of the impairment forwarder on loopback."""

import os
import socket
import subprocess
import sys
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "udp_impairment.py")


def udp_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(10)
    return sock


class Forwarder:
    def __init__(self, target_port, *extra):
        self.process = subprocess.Popen(
            [sys.executable, SCRIPT, "--listen", "127.0.0.1:0",
             "--target", "127.0.0.1:%d" % target_port, *extra],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("READY "), line
        self.port = int(line.split()[1])

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class ForwarderTest(unittest.TestCase):
    def setUp(self):
        self.target = udp_socket()
        self.addCleanup(self.target.close)

    def start(self, *extra):
        forwarder = Forwarder(self.target.getsockname()[1], *extra)
        self.addCleanup(forwarder.stop)
        return forwarder

    def test_both_ways_with_one_upstream_port_per_client(self):
        forwarder = self.start()
        first, second = udp_socket(), udp_socket()
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        first.sendto(b"one", ("127.0.0.1", forwarder.port))
        data, seen_first = self.target.recvfrom(100)
        self.assertEqual(data, b"one")
        second.sendto(b"two", ("127.0.0.1", forwarder.port))
        data, seen_second = self.target.recvfrom(100)
        self.assertEqual(data, b"two")
        self.assertNotEqual(seen_first, seen_second)
        first.sendto(b"again", ("127.0.0.1", forwarder.port))
        _, seen_again = self.target.recvfrom(100)
        self.assertEqual(seen_again, seen_first)

        self.target.sendto(b"back", seen_second)
        data, source = second.recvfrom(100)
        self.assertEqual((data, source[1]), (b"back", forwarder.port))

    def test_delay_holds_every_datagram(self):
        forwarder = self.start("--delay-ms", "150")
        client = udp_socket()
        self.addCleanup(client.close)
        began = time.monotonic()
        client.sendto(b"x" * 1472, ("127.0.0.1", forwarder.port))
        data, upstream = self.target.recvfrom(2000)
        self.assertEqual(len(data), 1472)
        self.target.sendto(b"y", upstream)
        client.recvfrom(100)
        self.assertGreaterEqual(time.monotonic() - began, 0.3)

    def test_full_loss_drops_everything(self):
        forwarder = self.start("--loss", "1")
        client = udp_socket()
        self.addCleanup(client.close)
        client.sendto(b"lost", ("127.0.0.1", forwarder.port))
        self.target.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            self.target.recvfrom(100)

    def test_a_target_outside_loopback_is_refused_here(self):
        result = subprocess.run(
            [sys.executable, SCRIPT, "--listen", "127.0.0.1:0", "--target", "192.0.2.1:9"],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("network namespace", result.stderr)


if __name__ == "__main__":
    unittest.main()
