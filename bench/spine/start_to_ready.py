#!/usr/bin/env python3
"""Start-to-ready time of korvane: process start until GET /api/healthz answers 200.

usage: start_to_ready.py KORVANE_BIN [RUNS]
Starts korvane --port P --no-browser RUNS times, polls the health route every 0.5 ms,
prints each time and the median, min and max.
"""
import http.client
import socket
import statistics
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_run(binary):
    port = free_port()
    started = time.perf_counter()
    proc = subprocess.Popen([binary, "--port", str(port), "--no-browser"], stdout=subprocess.DEVNULL)
    try:
        deadline = started + 10
        while time.perf_counter() < deadline:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
                conn.request("GET", "/api/healthz")
                if conn.getresponse().status == 200:
                    return (time.perf_counter() - started) * 1000
            except OSError:
                time.sleep(0.0005)
        raise RuntimeError("korvane did not become ready")
    finally:
        proc.terminate()
        proc.wait(5)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    times = [one_run(binary) for _ in range(runs)]
    print("runs:", " ".join(f"{t:.1f}" for t in times))
    print(f"start-to-ready ms: median {statistics.median(times):.1f}, min {min(times):.1f}, max {max(times):.1f}")


if __name__ == "__main__":
    main()
