#!/usr/bin/env python3
"""Soak run of the real korvane executable under mixed load.

usage: soak.py KORVANE_BIN [--minutes 30] [--warmup 60] [--sample 10]

Everything runs on loopback and on a pty pair, each helper stopped by its own pid at the end:
  - a pymodbus TCP device and TCP reads against it (two clients, keep-alive),
  - a pymodbus RTU device on a socat pty pair, one connect, then reads (one client); the
    line is connected again whenever a time-out has closed it,
  - static files: the start page, a 2 MiB asset, the fallback (two clients),
  - connect/disconnect storms: connections opened and closed at once, half with a request
    half-sent,
  - idle connections (up to 50 held until the server's idle limit drops them) and slow
    connections (a request sent one byte every 2 s).
Every --sample seconds it prints korvane's open descriptors and resident memory (VmRSS) with
the requests answered so far. At the end: resident memory of the last sample must be within 1 MB
of the first sample after --warmup seconds, and once the load has stopped and every client has
closed, korvane must hold exactly as many descriptors as before the load began.
Exit status 0 when they do, 1 when they do not, 2 when the run itself could not be set up.
"""
import argparse
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUPPORT = os.path.join(ROOT, "tests", "support")
PYTHON = "/usr/bin/python3"  # Debian's pymodbus is seen by this interpreter only


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, name):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + 1

    def snapshot(self):
        with self.lock:
            return dict(self.counts)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_line_with(process, text, timeout):
    """Reads the process's standard output until a line contains text; that line or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            return None
        if text in line:
            return line.strip()
    return None


def request(port, method, target, body=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, target, body=None if body is None else json.dumps(body), headers=headers)
        response = conn.getresponse()
        data = response.read()
        return response.status, data
    finally:
        conn.close()


def status_of(process):
    fds = len(os.listdir(f"/proc/{process.pid}/fd"))
    rss_kib = 0
    with open(f"/proc/{process.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss_kib = int(line.split()[1])
    return fds, rss_kib


def keep_alive_worker(stop, counters, name, port, calls, recover=None):
    """One keep-alive client cycling through calls: (method, target, body, expected status).
    recover: (status, method, target, body), a call that puts things right again after an
    answer with that status (the RTU line is closed after a time-out and must be connected
    again, as a user would)."""
    while not stop.is_set():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            for _ in range(200):
                if stop.is_set():
                    break
                method, target, body, expected = random.choice(calls)
                headers = {"Content-Type": "application/json"} if body is not None else {}
                conn.request(method, target, body=None if body is None else json.dumps(body), headers=headers)
                response = conn.getresponse()
                response.read()
                counters.add(name if response.status == expected else f"{name} unexpected {response.status}")
                if recover and response.status == recover[0]:
                    _, method, target, body = recover
                    conn.request(method, target, body=json.dumps(body), headers={"Content-Type": "application/json"})
                    response = conn.getresponse()
                    response.read()
                    counters.add(f"{name} reconnect {response.status}")
        except (OSError, http.client.HTTPException) as failure:
            counters.add(f"{name} failed: {type(failure).__name__}")
            time.sleep(0.1)
        finally:
            conn.close()


def storm_worker(stop, counters, port):
    """Connections opened and closed at once, half of them with a request cut off."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                if random.random() < 0.5:
                    s.sendall(b"GET /api/healthz HTTP/1.1\r\nHo")
            counters.add("storm")
        except OSError as failure:
            counters.add(f"storm failed: {type(failure).__name__}")
        time.sleep(0.005)


def idle_worker(stop, counters, port):
    """Keeps up to 50 idle connections; the server's idle limit drops them, new ones follow."""
    held = []
    while not stop.is_set():
        held = [s for s in held if s.fileno() >= 0]
        while len(held) < 50:
            try:
                held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                counters.add("idle")
            except OSError as failure:
                counters.add(f"idle failed: {type(failure).__name__}")
                break
        # a connection the server closed reads as end of stream; close ours too
        for s in list(held):
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    s.close()
            except BlockingIOError:
                pass
            except OSError:
                s.close()
        stop.wait(1)
    for s in held:
        s.close()


def slow_worker(stop, counters, port):
    """A request sent one byte every 2 s; the server either answers or drops it."""
    text = b"GET /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                for byte in text:
                    if stop.wait(2):
                        break
                    s.sendall(bytes([byte]))
            counters.add("slow")
        except OSError:
            counters.add("slow dropped")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("korvane")
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--warmup", type=float, default=60)
    parser.add_argument("--sample", type=float, default=10)
    args = parser.parse_args()

    helpers = []
    workdir = tempfile.mkdtemp(prefix="korvane-soak-")
    stop = threading.Event()
    threads = []
    try:
        client = os.path.join(workdir, "client")
        os.makedirs(os.path.join(client, "assets"))
        with open(os.path.join(client, "index.html"), "w") as f:
            f.write("<!doctype html><title>soak</title>")
        with open(os.path.join(client, "assets", "big-1.bin"), "wb") as f:
            f.write(os.urandom(2 * 1024 * 1024))

        tcp_device = subprocess.Popen([PYTHON, os.path.join(SUPPORT, "pymodbus_tcp_server.py")],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        helpers.append(tcp_device)
        line = read_line_with(tcp_device, "PORT", 20)
        if not line:
            print("the pymodbus TCP device did not start", file=sys.stderr)
            return 2
        tcp_port = int(line.split()[1])

        link_a, link_b = os.path.join(workdir, "ttyA"), os.path.join(workdir, "ttyB")
        socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={link_a}", f"pty,raw,echo=0,link={link_b}"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helpers.append(socat)
        for _ in range(200):
            if os.path.exists(link_a) and os.path.exists(link_b):
                break
            time.sleep(0.05)
        rtu_device = subprocess.Popen([PYTHON, os.path.join(SUPPORT, "pymodbus_rtu_server.py"), link_b],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        helpers.append(rtu_device)
        if not read_line_with(rtu_device, "READY", 20):
            print("the pymodbus RTU device did not start", file=sys.stderr)
            return 2

        port = free_port()
        env = dict(os.environ, ORLETH_FRONTEND_DIST=client)
        korvane = subprocess.Popen([args.korvane, "--port", str(port), "--no-browser"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helpers.append(korvane)
        for _ in range(400):
            try:
                if request(port, "GET", "/api/healthz", timeout=1)[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        connect = {"port": link_a, "baudrate": 9600, "timeout": 1.0}
        status, body = request(port, "POST", "/api/rtu/connect", connect)
        if status != 200:
            print(f"RTU connect answered {status}: {body!r}", file=sys.stderr)
            return 2

        time.sleep(2)  # the set-up's own connections come to their end first
        quiet_before = status_of(korvane)[0]
        counters = Counters()
        device = {"host": "127.0.0.1", "port": tcp_port, "connect_timeout": 1.0}
        tcp_calls = [
            ("POST", "/api/read_holding", dict(device, address=0, count=10), 200),
            ("POST", "/api/read_coils", dict(device, address=3, count=20), 200),
            ("POST", "/api/write_holding_single", dict(device, address=5, value=1005), 200),
        ]
        rtu_calls = [
            ("POST", "/api/rtu/read_holding", {"address": 0, "count": 10}, 200),
            ("POST", "/api/rtu/read_input", {"address": 10, "count": 4}, 200),
            ("GET", "/api/rtu/status", None, 200),
        ]
        static_calls = [
            ("GET", "/", None, 200),
            ("GET", "/assets/big-1.bin", None, 200),
            ("GET", "/devices/page", None, 200),
            ("GET", "/api/missing", None, 404),
        ]
        workers = [
            (keep_alive_worker, ("tcp", port, tcp_calls)), (keep_alive_worker, ("tcp", port, tcp_calls)),
            (keep_alive_worker, ("rtu", port, rtu_calls, (503, "POST", "/api/rtu/connect", connect))),
            (keep_alive_worker, ("static", port, static_calls)), (keep_alive_worker, ("static", port, static_calls)),
            (storm_worker, (port,)), (idle_worker, (port,)), (slow_worker, (port,)),
        ]
        for target, extra in workers:
            thread = threading.Thread(target=target, args=(stop, counters) + extra, daemon=True)
            thread.start()
            threads.append(thread)

        started = time.monotonic()
        end = started + args.minutes * 60
        baseline = None
        last = None
        print(f"{'seconds':>8} {'fds':>5} {'VmRSS kB':>9}  answered so far")
        while time.monotonic() < end:
            time.sleep(min(args.sample, max(0.0, end - time.monotonic())))
            if korvane.poll() is not None:
                print(f"korvane ended with status {korvane.returncode}", file=sys.stderr)
                return 1
            elapsed = time.monotonic() - started
            fds, rss = status_of(korvane)
            last = (fds, rss)
            if baseline is None and elapsed >= args.warmup:
                baseline = last
            counts = counters.snapshot()
            print(f"{elapsed:8.0f} {fds:5d} {rss:9d}  " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())),
                  flush=True)

        stop.set()
        for thread in threads:
            thread.join(timeout=15)
        if baseline is None:
            print("the run ended before the warm-up did; nothing to compare", file=sys.stderr)
            return 2
        # Every client has closed; the server sees the ends of stream and lets go. The RTU line
        # is counted open, as before the load: a time-out at the very end leaves it closed.
        time.sleep(2)
        status, body = request(port, "GET", "/api/rtu/status")
        if status != 200 or not json.loads(body)["status"]["connected"]:
            status, body = request(port, "POST", "/api/rtu/connect", connect)
            print(f"RTU line connected again before counting: {status}")
        quiet_after, quiet_rss = status_of(korvane)
        rss_drift = last[1] - baseline[1]
        print(f"VmRSS after warm-up {baseline[1]} kB, last sample {last[1]} kB ({rss_drift:+d} kB), "
              f"{quiet_rss} kB once the load stopped")
        print(f"descriptors before the load {quiet_before}, after it {quiet_after}")
        rss_ok = abs(rss_drift) <= 1024
        fds_ok = quiet_after == quiet_before
        print(f"memory {'held' if rss_ok else 'DRIFTED'} (within 1 MB), descriptors {'held' if fds_ok else 'LEAKED'}")
        return 0 if rss_ok and fds_ok else 1
    finally:
        stop.set()
        for process in reversed(helpers):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
