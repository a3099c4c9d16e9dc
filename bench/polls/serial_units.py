#!/usr/bin/python3
"""Poll jobs on one serial line: UNITS units (default 8), one job each at the shortest interval,
all taking turns on one line. Prints how much of the time the line carried bytes.

    bench/polls/serial_units.py BUILD [--units 8] [--baud 115200] [--count 10] [--seconds 60]

BUILD holds the korvane executable. The line is a socat pty pair; on its far end a small
device answers read holding registers for every unit, each reply held back as long as the
request and the reply would take on a real line at BAUD, 8N1 (a pty moves bytes at once).
The line's busy share is the time the frames of the polls made would take on that line,
over the time measured. A real line also needs 3.5 characters of silence after each frame;
the best share a client can reach with those silences is printed beside it.
"""
import argparse
import os
import pathlib
import re
import select
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.request

from bench_korvane import api, start_korvane, stop_all


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def frame_time(size, baud):
    return size * 10 / baud


def gap_time(baud):
    return 0.00175 if baud > 19200 else 3.5 * 10 / baud


class Device(threading.Thread):
    """Answers read holding registers (function 3) for units 1..units, paced as a real line."""

    def __init__(self, path, units, baud):
        super().__init__(daemon=True)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG)
        attrs[0] = attrs[1] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.units, self.baud = units, baud
        self.busy = 0.0  # seconds the frames answered would take on the line
        self.stop = False

    def run(self):
        pending = b""
        while not self.stop:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                pending = b""
                continue
            try:
                pending += os.read(self.fd, 512)
            except OSError:
                return
            while len(pending) >= 8:
                request, pending = pending[:8], pending[8:]
                unit, function = request[0], request[1]
                if crc16(request[:6]) != request[6:] or function != 3 or not 1 <= unit <= self.units:
                    pending = b""
                    break
                count = int.from_bytes(request[4:6], "big")
                body = bytes([unit, 3, 2 * count]) + b"".join((unit * 1000 + i).to_bytes(2, "big") for i in range(count))
                reply = body + crc16(body)
                line = frame_time(8, self.baud) + frame_time(len(reply), self.baud)
                time.sleep(line + gap_time(self.baud))  # the request's silence, then the reply on the line
                try:
                    os.write(self.fd, reply)
                except OSError:
                    return  # the pty pair is gone: the bench is over
                self.busy += line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--units", type=int, default=8)
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()

    started = []
    data_dir = tempfile.mkdtemp(prefix="korvane-serial-bench-")
    try:
        socat = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"], stderr=subprocess.PIPE,
                                 text=True)
        started.append(socat)
        ptys = []
        while len(ptys) < 2:
            line = socat.stderr.readline()
            if not line:
                sys.exit("socat did not open its ptys")
            found = re.search(r"PTY is (\S+)", line)
            if found:
                ptys.append(found.group(1))
        device = Device(ptys[1], args.units, args.baud)
        device.start()

        server, port = start_korvane(args.build / "korvane", data_dir, started)

        api(port, "POST", "/api/rtu/connect", {"port": ptys[0], "baudrate": args.baud, "timeout": 1.0})
        for unit in range(1, args.units + 1):
            api(port, "POST", "/api/polls", {"name": f"unit {unit}", "rtu": {"unit": unit}, "function": "read_holding",
                                             "address": 0, "count": args.count, "interval_ms": 10, "record": False})
        time.sleep(2)  # every job under way

        def totals():
            jobs = api(port, "GET", "/api/polls")["polls"]
            return sum(j["polls"] for j in jobs), sum(j["errors"] for j in jobs), [j["rate"] for j in jobs]

        polls0, errors0, _ = totals()
        busy0, t0 = device.busy, time.monotonic()
        time.sleep(args.seconds)
        polls1, errors1, rates = totals()
        busy1, t1 = device.busy, time.monotonic()
        device.stop = True

        elapsed = t1 - t0
        frames = frame_time(8, args.baud) + frame_time(5 + 2 * args.count, args.baud)
        best = frames / (frames + 2 * gap_time(args.baud))
        polls = polls1 - polls0
        print(f"{args.units} units x {args.count} registers on one line at {args.baud} baud 8N1, {elapsed:.0f} s")
        print(f"polls {polls} ({polls / elapsed:.1f}/s), errors {errors1 - errors0}; "
              f"per unit {min(rates):.1f} to {max(rates):.1f}/s")
        print(f"line carried bytes {100 * (busy1 - busy0) / elapsed:.1f}% of the time "
              f"(best with the silences between frames: {100 * best:.1f}%, "
              f"so {100 * (busy1 - busy0) / elapsed / best:.1f}% of what the line allows)")
    finally:
        stop_all(started, data_dir)

if __name__ == "__main__":
    main()
