"""The built skenzatron-server as the tests run it: on loopback, on a port of
the kernel's choice, with its log lines collected as they come."""

import os
import queue
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time

SERVER = os.environ.get("SKENZATRON_SERVER", "skenzatron-server")

# OpenSSH's client reading no configuration of the user's, trusting any host
# key, never asking for a password.
SSH_OPTIONS = [
    "-F", "/dev/null",
    "-o", "StrictHostKeyChecking=no",
    "-o", "UserKnownHostsFile=/dev/null",
    "-o", "BatchMode=yes",
    "-o", "IdentityAgent=none",
    "-o", "IdentitiesOnly=yes",
    "-o", "LogLevel=ERROR",
]


def ssh_options(log_level="ERROR"):
    return [option if option != "LogLevel=ERROR" else f"LogLevel={log_level}"
            for option in SSH_OPTIONS]


class Server:
    def __init__(self, *arguments, host_key=None, folder=None):
        self.folder = folder or tempfile.mkdtemp(prefix="skenzatron-server-")
        self.host_key = host_key or os.path.join(self.folder, "host-key")
        self.lines = []
        self._new = queue.Queue()
        if os.geteuid() == 0 and "--user" not in arguments:
            # Started by root, the server drops its visitors to a user of
            # their own: the one every Debian system has, for the tests.
            arguments = (*arguments, "--user", "nobody")
        command = [SERVER, "--listen", "127.0.0.1:0", "--host-key", self.host_key, *arguments]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        line = self.wait_for_line(r"^listening on 127\.0\.0\.1:(\d+)", timeout=60)
        if line is None:
            self.stop()
            raise RuntimeError("the server did not start: " + "\n".join(self.lines))
        self.port = int(re.search(r":(\d+)", line).group(1))

    def _read(self):
        for line in self.process.stderr:
            line = line.rstrip("\n")
            self.lines.append(line)
            self._new.put(line)

    def wait_for_line(self, pattern, timeout=10.0, after=0):
        """The first log line from index `after` on that matches."""
        deadline = time.monotonic() + timeout
        seen = after
        while True:
            while seen < len(self.lines):
                if re.search(pattern, self.lines[seen]):
                    return self.lines[seen]
                seen += 1
            left = deadline - time.monotonic()
            if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                return None
            try:
                self._new.get(timeout=min(left, 0.1))
            except queue.Empty:
                pass

    def session_lines(self):
        return [line for line in self.lines if line.startswith("session ")]

    def stop(self):
        if self.process.stderr.closed:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=5)
        self.process.stderr.close()
        # Under the sanitize preset a fault in any visitor's process is
        # reported on the server's standard error.
        reports = [line for line in self.lines
                   if "Sanitizer" in line or "runtime error:" in line]
        if reports:
            raise AssertionError("sanitizer reports:\n" + "\n".join(self.lines))

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()


def ssh(port, *arguments, timeout=30, input=None, env=None, user="visitor", tool="ssh"):
    """Runs OpenSSH's ssh (or sftp, scp) against the server; the completed
    process, its output as text."""
    port_flag = "-p" if tool == "ssh" else "-P"
    command = [tool, port_flag, str(port), *SSH_OPTIONS, *arguments]
    return subprocess.run(command, input=input, capture_output=True, timeout=timeout, env=env,
                          text=True, errors="replace")


def connect(port, source="127.0.0.1", timeout=5.0):
    """A plain TCP connection from `source` (any 127.0.0.x)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def read_until_closed(sock, timeout):
    """What the server sends until it closes the connection, and whether it
    did within `timeout`."""
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, False
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return data, False
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            return data, True
        if not chunk:
            return data, True
        data += chunk


def listening_socket(host="127.0.0.1"):
    """A socket bound to a port of the kernel's choice and listening, for a
    program to inherit: no other can take the port between its choice and
    its use, as it could were only the number passed on."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((host, 0))
    sock.listen(64)
    return sock


def process_tree(pid):
    """`pid` and every process below it."""
    found = [pid]
    for parent in found:  # grows as children are found
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except FileNotFoundError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    found.extend(int(child) for child in f.read().split())
            except FileNotFoundError:
                pass
    return found


def listening_ports(pids):
    """The TCP ports that the processes `pids` listen on."""
    inodes = set()
    for pid in pids:
        try:
            descriptors = os.listdir(f"/proc/{pid}/fd")
        except FileNotFoundError:
            continue
        for descriptor in descriptors:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)  # the heading
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def play_show(port, *arguments, timeout=60, env=None, user="visitor"):
    """The whole show through ssh -tt on no terminal of its own: a key once
    the title is up. The completed process, with its output as bytes."""
    command = ["ssh", "-tt", "-p", str(port), *SSH_OPTIONS, *arguments, f"{user}@127.0.0.1"]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    output = b""
    pressed = False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            break
        output += chunk
        if not pressed and b"press any key to continue" in output:
            process.stdin.write(b"x")
            process.stdin.flush()
            pressed = True
    try:
        process.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    errors = process.stderr.read().decode(errors="replace")
    for stream in (process.stdin, process.stdout, process.stderr):
        stream.close()
    return subprocess.CompletedProcess(command, process.returncode, output, errors)
