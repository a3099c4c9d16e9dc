#!/usr/bin/python3
"""Poll jobs at scale: N simulated TCP devices, one job each, polled by Korvane for a while.

Prints what the jobs reached (polls, errors, rate), the lateness of polls (how much later than
one interval each poll followed the one before it, from the history), Korvane's CPU time per
poll and in all, its resident memory at start and end, and the history's growth per hour.

    bench/polls/scale.py BUILD [--devices 100] [--interval-ms 100] [--count 125] [--seconds 600]

BUILD holds the korvane executable (a Release build, see bench/tcp/README.md). The device
simulator is bench/tcp/tcpbench.cpp, built into BUILD/bench when missing. Every process the
bench starts is stopped by its pid when it ends.
"""
import argparse
import csv
import datetime
import io
import os
import pathlib
import subprocess
import tempfile
import time
import urllib.request

from bench_korvane import api, start_korvane, stop_all

ROOT = pathlib.Path(__file__).resolve().parents[2]


def text(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=300) as answer:
        return answer.read().decode()


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def folder_bytes(folder):
    return sum(p.stat().st_size for p in pathlib.Path(folder).rglob("*") if p.is_file())


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--devices", type=int, default=100)
    parser.add_argument("--interval-ms", type=int, default=100)
    parser.add_argument("--count", type=int, default=125)
    parser.add_argument("--seconds", type=int, default=600)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    korvane = build / "korvane"
    tcpbench = build / "bench" / "tcpbench"
    source = ROOT / "bench" / "tcp" / "tcpbench.cpp"
    if not tcpbench.exists() or source.stat().st_mtime > tcpbench.stat().st_mtime:
        tcpbench.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", "-DBOOST_ASIO_NO_DEPRECATED", "-o", str(tcpbench),
                        str(source), "-pthread"], check=True)

    started = []
    data_dir = tempfile.mkdtemp(prefix="korvane-polls-bench-")
    try:
        sim = subprocess.Popen([str(tcpbench), "sim", "--devices", str(args.devices)], stdout=subprocess.PIPE,
                               text=True)
        started.append(sim)
        ports = [int(sim.stdout.readline().split()[1]) for _ in range(args.devices)]
        server, port = start_korvane(korvane, data_dir, started)

        ids = []
        for n, device_port in enumerate(ports):
            answer = api(port, "POST", "/api/polls", {
                "name": f"device {n + 1}", "host": "127.0.0.1", "port": device_port, "unit": 1,
                "function": "read_holding", "address": 0, "count": args.count, "interval_ms": args.interval_ms})
            ids.append(answer["poll"]["id"])
        time.sleep(2)  # every job under way

        def totals():
            jobs = api(port, "GET", "/api/polls")["polls"]
            return sum(j.get("polls", 0) for j in jobs), sum(j.get("errors", 0) for j in jobs)

        t0, cpu0, rss0, bytes0 = time.time(), cpu_seconds(server.pid), rss_kib(server.pid), folder_bytes(data_dir)
        polls0, errors0 = totals()
        time.sleep(args.seconds)
        t1, cpu1, rss1, bytes1 = time.time(), cpu_seconds(server.pid), rss_kib(server.pid), folder_bytes(data_dir)
        polls1, errors1 = totals()

        # Lateness from the history of a few jobs: how much longer than one interval each gap was.
        since = datetime.datetime.fromtimestamp(t0, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        until = datetime.datetime.fromtimestamp(t1, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        late, samples = [], 0
        for poll in ids[:: max(1, len(ids) // 10)]:
            rows = list(csv.reader(io.StringIO(text(port, f"/api/polls/{poll}/history.csv?from={since}&to={until}"))))
            times = [datetime.datetime.fromisoformat(r[1].replace("Z", "+00:00")).timestamp() for r in rows[1:] if r]
            samples += len(times)
            late += [max(0.0, (b - a) * 1000 - args.interval_ms) for a, b in zip(times, times[1:])]
        checked = len(ids[:: max(1, len(ids) // 10)])
        expected = checked * (t1 - t0) * 1000 / args.interval_ms

        polls = polls1 - polls0
        print(f"devices {args.devices} x {args.count} registers every {args.interval_ms} ms for {t1 - t0:.0f} s")
        print(f"polls {polls} ({polls / (t1 - t0):.0f}/s), errors {errors1 - errors0}")
        print(f"history of {checked} jobs: {samples} samples of {expected:.0f} expected ({100 * samples / expected:.1f}%)")
        print(f"lateness beyond one interval: p50 {percentile(late, 0.5):.1f} ms, p99 {percentile(late, 0.99):.1f} ms, "
              f"max {max(late, default=0):.1f} ms")
        print(f"korvane CPU {cpu1 - cpu0:.1f} s in all ({100 * (cpu1 - cpu0) / (t1 - t0):.0f}% of one core), "
              f"{1e6 * (cpu1 - cpu0) / max(polls, 1):.0f} us per poll")
        print(f"RSS {rss0 / 1024:.1f} MiB at start, {rss1 / 1024:.1f} MiB at end")
        print(f"history {bytes1 / 2**20:.1f} MiB, growing {(bytes1 - bytes0) / (t1 - t0) * 3600 / 2**20:.0f} MiB per hour")
    finally:
        stop_all(started, data_dir)

if __name__ == "__main__":
    main()
