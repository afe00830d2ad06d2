#!/usr/bin/python3
"""A test server whose body stops halfway.

    stall_server.py PORT TOTAL_BYTES SENT_BYTES [hold|close|endless|trickle]

Listens on 127.0.0.1:PORT. Every request gets "200 OK" with a Content-Length
of TOTAL_BYTES, the first SENT_BYTES of the body, and then nothing more: with
"hold" (the default) the connection stays open until the client closes it,
with "close" it is closed at once. With "endless" the answer has no
Content-Length and its body never ends (until the client goes away). With
"trickle" the answer's header comes one byte a second (its body never
comes). Ends on SIGTERM.
"""
import signal
import socket
import sys
import threading
import time


def serve(conn, total, sent, hold, endless, trickle):
    try:
        conn.settimeout(10)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        if endless:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")
            block = b"I\n1000\nSERVERS\n" * 4096
            while True:
                conn.sendall(block)
        head = ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: %d\r\n\r\n" % total).encode()
        if trickle:
            for i in range(len(head)):
                conn.sendall(head[i:i + 1])
                time.sleep(1)
            return
        conn.sendall(head + b"x" * sent)
        if not hold:
            conn.shutdown(socket.SHUT_WR)
            return
        # Hold the connection until the client gives up.
        conn.settimeout(None)
        while conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def main():
    port, total, sent = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    hold = len(sys.argv) < 5 or sys.argv[4] == "hold"
    endless = len(sys.argv) >= 5 and sys.argv[4] == "endless"
    trickle = len(sys.argv) >= 5 and sys.argv[4] == "trickle"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, total, sent, hold, endless, trickle), daemon=True).start()


if __name__ == "__main__":
    main()
