"""What the poll benches share: Korvane started on a free port with a scratch data folder, its
API called, and every process started stopped by its pid at the end."""
import json
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def api(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(request, timeout=60) as answer:
        return json.loads(answer.read().decode())


def start_korvane(korvane, data_dir, started):
    """Starts korvane (its log in data_dir), adds it to `started` and returns (process, port) once it answers."""
    port = free_port()
    log = open(pathlib.Path(data_dir) / "korvane.log", "w")
    server = subprocess.Popen([str(korvane), "--port", str(port), "--no-browser", "--data-dir", str(data_dir)],
                              stdout=log, stderr=subprocess.STDOUT)
    started.append(server)
    for _ in range(600):
        try:
            api(port, "GET", "/api/healthz")
            return server, port
        except OSError:
            time.sleep(0.05)
    sys.exit("korvane did not start")


def stop_all(started, data_dir):
    """Stops every process in `started`, the last started first, and removes data_dir."""
    for process in reversed(started):
        process.send_signal(signal.SIGTERM)
    for process in reversed(started):
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    subprocess.run(["rm", "-rf", str(data_dir)], check=False)
