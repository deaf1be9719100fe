#!/usr/bin/env python3
"""firmbook-web against slow, idle and non-reading clients.

Usage: slow_clients.py SERVER WORKDIR [CLIENTS]

Starts SERVER (firmbook-web) in WORKDIR (which holds index.html and a 4 MiB
big.jpg) once per scenario, fills it with CLIENTS (300) connections that
  idle:     connect and send nothing,
  trickle:  send one byte of a request every 5 s,
  stalled:  ask for big.jpg (4 MiB) and never read,
then times a normal client's query page (the worst of 5 tries), and the time
from SIGTERM to the server's exit. In the stalled scenario it also reports the
server's resident memory before, while the replies wait, and after the
clients have gone. Prints one line per figure; exits 1 when a goal is missed
(query page within 1 s, exit within 2 s, memory back within 20%).
"""
import os
import signal
import socket
import subprocess
import sys
import time

QUERY = b"GET /?page=query HTTP/1.1\r\n\r\n"
TRICKLE = b"GET /?page=query HTTP/1.1\r\nX-Slow: " + b"z" * 200 + b"\r\n\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect(port, small_buffer=False):
    s = socket.socket()
    if small_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    return s


def query_seconds(port):
    """Seconds until a whole query page has arrived (the server closes)."""
    start = time.monotonic()
    s = connect(port)
    s.settimeout(30)
    s.sendall(QUERY)
    reply = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except socket.timeout:
        return float("inf")
    finally:
        s.close()
    if not reply.startswith(b"HTTP/1.1 200 OK") or b"</HTML>" not in reply:
        return float("inf")
    return time.monotonic() - start


class Server:
    def __init__(self, binary, workdir):
        self.proc = subprocess.Popen([binary, "127.0.0.1:0"], cwd=workdir, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.split()[-1])

    def stop_seconds(self):
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return float("inf")
        return time.monotonic() - start


def worst_query(port, tries=5):
    return max(query_seconds(port) for _ in range(tries))


def main():
    binary, workdir = sys.argv[1], sys.argv[2]
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    ok = True

    def report(name, value, goal, unit, better_low=True):
        nonlocal ok
        met = value <= goal if better_low else value >= goal
        ok = ok and met
        print(f"{name}: {value:.3f} {unit} (goal {'<=' if better_low else '>='} {goal} {unit}: "
              f"{'met' if met else 'MISSED'})", flush=True)

    for scenario in ("idle", "trickle", "stalled"):
        server = Server(binary, workdir)
        port = server.port
        query_seconds(port)  # warm: the first page opens the context
        start_rss = rss_kib(server.proc.pid)
        socks = []
        for _ in range(clients):
            s = connect(port, small_buffer=(scenario == "stalled"))
            if scenario == "stalled":
                s.sendall(b"GET /big.jpg HTTP/1.1\r\n\r\n")
            socks.append(s)
        if scenario == "trickle":
            # Two bytes each, 5 s apart, then the measurement while they go on.
            for i in range(2):
                for s in socks:
                    try:
                        s.send(TRICKLE[i:i + 1])
                    except OSError:
                        pass
                if i == 0:
                    time.sleep(5)
        else:
            time.sleep(2)
        report(f"{scenario}: {clients} clients, worst of 5 query pages", worst_query(port), 1.0, "s")
        if scenario == "stalled":
            held = rss_kib(server.proc.pid)
            for s in socks:
                s.close()
            socks = []
            time.sleep(2)
            after = rss_kib(server.proc.pid)
            print(f"stalled: resident memory {start_rss} KiB at start, {held} KiB with {clients} "
                  f"replies of 4 MiB waiting, {after} KiB after the clients left", flush=True)
            report("stalled: memory after / at start", after / start_rss, 1.2, "x")
            for _ in range(clients):  # stalled again for the stop
                s = connect(port, small_buffer=True)
                s.sendall(b"GET /big.jpg HTTP/1.1\r\n\r\n")
                socks.append(s)
            time.sleep(2)
        report(f"{scenario}: SIGTERM to exit", server.stop_seconds(), 2.0, "s")
        for s in socks:
            s.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
