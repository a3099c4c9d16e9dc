#!/usr/bin/python3
"""Poll jobs publishing to MQTT: N simulated TCP devices, one job each with R rows at the given
interval, every poll published (one message per row) to Debian's mosquitto on loopback, read back
by mosquitto_sub.

For QoS 0 and QoS 1 in turn, and once without publishing as the baseline, it prints the messages
the subscriber received per second, Korvane's CPU time per poll and per message (above the
baseline), and the latency from the poll (the time in the payload, taken when the reply came) to
the subscriber reading it: median and p99. Then, the broker stopped for --down-seconds, Korvane's
resident memory while its queues fill and drop (bounded by the broker's queue_messages/queue_bytes).

    bench/mqtt/mqtt_bench.py BUILD [--jobs 100] [--rows 10] [--interval-ms 100] [--seconds 30] [--down-seconds 60]

BUILD holds the korvane executable (a Release build). The device simulator is bench/tcp/tcpbench.cpp,
built into BUILD/bench when missing. Every process the bench starts is stopped by its pid at the end.
"""
import argparse
import datetime
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "polls"))
from bench_korvane import api, free_port, start_korvane, stop_all  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def start_broker(folder, port, started):
    conf = pathlib.Path(folder) / "mosquitto.conf"
    conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n")
    broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    started.append(broker)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return broker
        except OSError:
            time.sleep(0.01)
    sys.exit("mosquitto did not start")


class Subscriber:
    """mosquitto_sub on korvane/#; counts messages and keeps each one's latency while `measuring`."""

    def __init__(self, port, qos, started):
        self.process = subprocess.Popen(["/usr/bin/mosquitto_sub", "-p", str(port), "-q", str(qos), "-t", "korvane/#"],
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        started.append(self.process)
        self.count = 0
        self.latencies = []
        self.measuring = False
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            now = time.time()
            self.count += 1
            if self.measuring:
                stamp = json.loads(line)["time"]
                sent = datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp()
                self.latencies.append((now - sent) * 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=100)
    parser.add_argument("--rows", type=int, default=10)
    parser.add_argument("--interval-ms", type=int, default=100)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--down-seconds", type=int, default=60)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    tcpbench = build / "bench" / "tcpbench"
    source = ROOT / "bench" / "tcp" / "tcpbench.cpp"
    if not tcpbench.exists() or source.stat().st_mtime > tcpbench.stat().st_mtime:
        tcpbench.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", "-DBOOST_ASIO_NO_DEPRECATED", "-o", str(tcpbench),
                        str(source), "-pthread"], check=True)

    started = []
    data_dir = tempfile.mkdtemp(prefix="korvane-mqtt-bench-")
    try:
        sim = subprocess.Popen([str(tcpbench), "sim", "--devices", str(args.jobs)], stdout=subprocess.PIPE, text=True)
        started.append(sim)
        ports = [int(sim.stdout.readline().split()[1]) for _ in range(args.jobs)]
        mqtt_port = free_port()
        broker = start_broker(data_dir, mqtt_port, started)
        server, port = start_korvane(build / "korvane", data_dir, started)
        broker_id = api(port, "POST", "/api/brokers", {"url": f"mqtt://127.0.0.1:{mqtt_port}"})["broker"]["id"]
        rows = [{"address": a, "name": f"r{a}"} for a in range(args.rows)]
        expected = args.jobs * args.rows * 1000 / args.interval_ms
        print(f"{args.jobs} jobs x {args.rows} rows every {args.interval_ms} ms: {expected:.0f} messages/s expected, "
              f"{args.seconds} s per run")

        def run(qos):
            ids = []
            for n, device_port in enumerate(ports):
                job = {"name": f"job{n}", "port": device_port, "count": args.rows, "interval_ms": args.interval_ms,
                       "record": False, "rows": rows}
                if qos is not None:
                    job["publish"] = {"broker": broker_id, "qos": qos}
                ids.append(api(port, "POST", "/api/polls", job)["poll"]["id"])
            subscriber = Subscriber(mqtt_port, qos or 0, started) if qos is not None else None
            time.sleep(3)  # under way
            jobs0 = api(port, "GET", "/api/polls")["polls"]
            t0, cpu0 = time.time(), cpu_seconds(server.pid)
            count0 = subscriber.count if subscriber else 0
            if subscriber:
                subscriber.measuring = True
            time.sleep(args.seconds)
            t1, cpu1 = time.time(), cpu_seconds(server.pid)
            if subscriber:
                subscriber.measuring = False
            jobs1 = api(port, "GET", "/api/polls")["polls"]
            polls = sum(j["polls"] for j in jobs1) - sum(j["polls"] for j in jobs0)
            received = (subscriber.count - count0) if subscriber else 0
            state = api(port, "GET", f"/api/brokers/{broker_id}")["broker"]["state"]
            for job_id in ids:
                api(port, "DELETE", f"/api/polls/{job_id}")
            return t1 - t0, cpu1 - cpu0, polls, received, subscriber, state

        seconds, cpu, polls, _, _, _ = run(None)
        base_per_poll = cpu / max(polls, 1)
        print(f"no publishing: {polls / seconds:.0f} polls/s, CPU {100 * cpu / seconds:.0f}% of one core, "
              f"{1e6 * base_per_poll:.0f} us per poll")
        for qos in (0, 1):
            seconds, cpu, polls, received, subscriber, state = run(qos)
            messages = polls * args.rows
            extra = cpu - base_per_poll * polls
            print(f"QoS {qos}: {polls / seconds:.0f} polls/s, {received / seconds:.0f} messages/s received "
                  f"({received} of {messages} published in the window), CPU {100 * cpu / seconds:.0f}% of one core, "
                  f"{1e6 * cpu / max(messages, 1):.1f} us per message in all, "
                  f"{1e6 * extra / max(messages, 1):.1f} us per message above the baseline; "
                  f"latency poll -> subscriber median {percentile(subscriber.latencies, 0.5):.1f} ms, "
                  f"p99 {percentile(subscriber.latencies, 0.99):.1f} ms; broker state {state}")
            subscriber.process.terminate()

        # The broker away: the queue fills to its bound and drops the oldest; memory stays bounded.
        for n, device_port in enumerate(ports):
            api(port, "POST", "/api/polls", {"name": f"job{n}", "port": device_port, "count": args.rows,
                                             "interval_ms": args.interval_ms, "record": False, "rows": rows,
                                             "publish": {"broker": broker_id, "qos": 1}})
        time.sleep(3)
        rss_up = rss_kib(server.pid)
        broker.terminate()
        broker.wait()
        samples = []
        for second in range(args.down_seconds):
            time.sleep(1)
            samples.append(rss_kib(server.pid))
        state = api(port, "GET", f"/api/brokers/{broker_id}")["broker"]["state"]
        print(f"broker down {args.down_seconds} s: RSS {rss_up / 1024:.1f} MiB before, "
              f"{samples[len(samples) // 6] / 1024:.1f} MiB after {len(samples) // 6} s, "
              f"{max(samples) / 1024:.1f} MiB at most, {samples[-1] / 1024:.1f} MiB at the end; "
              f"queued {state['queued']}, dropped {state['dropped']}")
    finally:
        stop_all(started, data_dir)


if __name__ == "__main__":
    main()
