#!/usr/bin/env python3
"""A TLS server that stands in for a relay's tunnel end in tests.

It listens on a loopback port, prints "LISTENING <port>" once it accepts
connections, and serves one connection at a time with TLS 1.2 and an RSA
certificate. Each record it receives is answered by one record with the same
bytes (Python's TLS layer hands over one record per receive and writes one
record per send), so a client that merges or splits its datagrams sees them
come back merged or split.

After the first record of a connection, --then decides how the connection
ends: "echo" keeps echoing, "close_notify" sends a close_notify alert,
"close" ends the TCP stream without one, "reset" resets the connection.
"""

import argparse
import socket
import ssl
import struct
import sys


def serve(connection, then):
    first = True
    while True:
        try:
            data = connection.recv(65536)
        except (ssl.SSLError, OSError):
            return
        if not data:
            return
        connection.sendall(data)
        if first and then != "echo":
            break
        first = False
    if then == "close_notify":
        connection.settimeout(2)
        try:
            connection.unwrap()
        except (ssl.SSLError, OSError):
            pass
    elif then == "close":
        connection.shutdown(socket.SHUT_RDWR)
    elif then == "reset":
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cipher", default="ECDHE-RSA-AES128-GCM-SHA256")
    parser.add_argument("--then", default="echo",
                        choices=["echo", "close_notify", "close", "reset"])
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(args.cipher)
    context.load_cert_chain(args.cert, args.key)

    listener = socket.create_server((args.host, 0))
    print("LISTENING", listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        raw.settimeout(30)
        try:
            connection = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print("handshake failed:", error, file=sys.stderr, flush=True)
            raw.close()
            continue
        serve(connection, args.then)


if __name__ == "__main__":
    main()
