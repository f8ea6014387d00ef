"""Two skenzatron-servers behind HAProxy in TCP mode with the PROXY protocol
(v2): sessions are spread over both, each server's per-source limit counts
the visitors' own 127.0.0.x, and a server stopped mid-run ends only its own
sessions while new visitors reach the other; the shipped configuration's
limits count a visitor's connections to every server at once."""

import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from server_harness import Server, listening_socket, ssh_options

TITLE = b"press any key to continue"


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found.extend(int(child) for child in f.read().split())
    return found


class Visitor:
    """ssh through the balancer from one loopback address, on no terminal of
    its own (-tt): its output is read raw."""

    def __init__(self, port, source):
        self.source = source
        self.output = b""
        self.process = subprocess.Popen(
            ["ssh", "-tt", "-p", str(port), *ssh_options(), "-b", source, "anyone@127.0.0.1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def read_until(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                break
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    break
                self.output += chunk
        return text in self.output

    def press(self):
        self.process.stdin.write(b"x")
        self.process.stdin.flush()

    def wait(self, timeout=30):
        # Read what comes meanwhile: ssh must never block on a full pipe.
        self.read_until(b"\x00never", timeout)
        return self.process.wait(timeout=5)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


class BehindHAProxy(unittest.TestCase):
    def setUp(self):
        self.visitors = []
        self.servers = []
        for _ in range(2):
            self.servers.append(Server("--proxy-from", "127.0.0.1", "--per-source", "1",
                                       "--stop-grace", "0"))
            # Stopped even when what follows fails.
            self.addCleanup(self.servers[-1].stop)
        # The balancer listens on a socket made here, on a port of the
        # kernel's choice: no other test can take it meanwhile.
        folder = tempfile.mkdtemp(prefix="skenzatron-haproxy-")
        config = os.path.join(folder, "haproxy.cfg")
        self.stats = os.path.join(folder, "stats")
        front = listening_socket()
        self.front = front.getsockname()[1]
        with open(config, "w") as f:
            f.write(f"""global
    maxconn 200
    stats socket {self.stats} mode 600
defaults
    mode tcp
    timeout connect 2s
    timeout client 120s
    timeout server 120s
frontend visitors
    bind fd@{front.fileno()}
    default_backend shows
backend shows
    balance roundrobin
    server a 127.0.0.1:{self.servers[0].port} send-proxy-v2 check inter 200ms fall 1 rise 1
    server b 127.0.0.1:{self.servers[1].port} send-proxy-v2 check inter 200ms fall 1 rise 1
""")
        self.haproxy = subprocess.Popen(["haproxy", "-f", config, "-db"], pass_fds=[front.fileno()],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        front.close()
        self.addCleanup(self.stop_haproxy)
        # Ready once the balancer's checks have seen both servers up.
        self.assertTrue(self.wait_for_states({"a": "UP", "b": "UP"}), self.states())

    def states(self):
        """Each server's state as the balancer sees it ({} while it cannot
        be asked)."""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.settimeout(5)
                sock.connect(self.stats)
                sock.sendall(b"show stat\n")
                answer = b""
                while chunk := sock.recv(65536):
                    answer += chunk
        except OSError:
            return {}
        lines = answer.decode(errors="replace").splitlines()
        if not lines or not lines[0].startswith("# "):
            return {}
        heading = lines[0][2:].split(",")
        found = {}
        for line in lines[1:]:
            row = dict(zip(heading, line.split(",")))
            if row.get("pxname") == "shows" and row.get("svname") in ("a", "b"):
                found[row["svname"]] = row.get("status", "")
        return found

    def wait_for_states(self, wanted, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.haproxy.poll() is None:
            states = self.states()
            if all(states.get(name, "").startswith(state) for name, state in wanted.items()):
                return True
            time.sleep(0.05)
        return False

    def stop_haproxy(self):
        if self.haproxy.poll() is None:
            self.haproxy.send_signal(signal.SIGTERM)
            self.haproxy.wait(timeout=10)

    def tearDown(self):
        for visitor in self.visitors:
            visitor.close()

    def test_spread_limits_by_visitor_and_a_stopped_server(self):
        a, b = self.servers
        # Four visitors from four addresses: two on each server. With one
        # connection allowed a source, the second on a server would be
        # refused were the balancer's own address counted.
        sources = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
        # One after the other (the balancer takes turns by arrival), each
        # once its show has begun.
        for source in sources:
            visitor = Visitor(self.front, source)
            self.visitors.append(visitor)
            self.assertTrue(visitor.read_until(b"Stub exec failed", 30), f"no show for {source}")
        for visitor in self.visitors:
            self.assertTrue(visitor.read_until(TITLE, 30), f"no title for {visitor.source}")
        self.assertEqual(len(children(a.process.pid)), 2)
        self.assertEqual(len(children(b.process.pid)), 2)

        # The same visitor again goes, round the robin, to the server that
        # has its first session: refused there, as the limit sees its address.
        again = Visitor(self.front, "127.0.0.2")
        self.assertNotEqual(again.wait(), 0)
        again.close()
        # The visitor may see the refusal before the server's log line is read.
        deadline = time.monotonic() + 10
        while True:
            refusals = [line for server in self.servers for line in server.lines
                        if line.startswith("refused ")]
            if refusals or time.monotonic() >= deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(refusals), 1, refusals)
        self.assertRegex(refusals[0], r"^refused source=127\.0\.0\.2:\d+ reason=\"per-source limit\"")

        # Server a stops mid-run: its two sessions end, b's go on.
        a_pid = a.process.pid
        a.stop()
        # The balancer's health checks (a LOCAL header, then nothing) are no
        # sessions: the lines are the visitors' alone.
        a_lines = [line for line in a.lines if line.startswith("session ")]
        self.assertEqual(len(a_lines), 2, a.lines)
        a_sources = {re.search(r"source=(\S+):", line).group(1) for line in a_lines}
        self.assertTrue(a_sources <= set(sources))
        for line in a_lines:
            self.assertIn(" ended=stopped ", line)
        for visitor in (v for v in self.visitors if v.source in a_sources):
            self.assertNotEqual(visitor.wait(timeout=10), 0, visitor.source)
        on_b = [v for v in self.visitors if v.source not in a_sources]
        self.assertEqual(len(on_b), 2)
        for visitor in on_b:
            self.assertIsNone(visitor.process.poll(), f"{visitor.source} on b ended with a")

        # A new visitor reaches b once the balancer has seen a go.
        self.assertTrue(self.wait_for_states({"a": "DOWN", "b": "UP"}), self.states())
        newcomer = Visitor(self.front, "127.0.0.6")
        self.visitors.append(newcomer)
        self.assertTrue(newcomer.read_until(TITLE, 30))
        self.assertEqual(len(children(b.process.pid)), 3)
        self.assertFalse(os.path.exists(f"/proc/{a_pid}/stat"))

        for visitor in on_b + [newcomer]:
            visitor.press()
        for visitor in on_b + [newcomer]:
            self.assertEqual(visitor.process.wait(timeout=30), 0, visitor.source)
        self.assertIsNotNone(b.wait_for_line(r"^session source=127\.0\.0\.6:\d+ .* ended=finished status=0"))
        for source in {v.source for v in on_b}:
            self.assertIsNotNone(b.wait_for_line(rf"^session source={re.escape(source)}:\d+ .* ended=finished"))


SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                       "haproxy", "haproxy.cfg")


def banner(port, source, send=b"SSH-2.0-OpenSSH_9.2p1 test\r\n"):
    """A connection through the balancer from `source` and the first bytes a
    server sends on it (b'' when the balancer closed it first)."""
    sock = socket.socket()
    sock.settimeout(5)
    sock.bind((source, 0))
    try:
        # A connection the balancer rejects may be reset as it is made.
        sock.connect(("127.0.0.1", port))
        if send:
            sock.sendall(send)
        data = sock.recv(64)
    except (ConnectionResetError, BrokenPipeError, socket.timeout):
        data = b""
    return sock, data


class ShippedConfiguration(unittest.TestCase):
    """packaging/haproxy/haproxy.cfg as shipped, only its ports changed."""

    def setUp(self):
        self.servers = []
        for _ in range(2):
            # The servers' own limits out of the way: the balancer's count.
            self.servers.append(Server("--proxy-from", "127.0.0.1", "--per-source", "50",
                                       "--per-prefix", "100", "--prefix-startups", "100"))
            self.addCleanup(self.servers[-1].stop)
        with open(SHIPPED) as f:
            text = f.read()
        front = listening_socket()
        self.front = front.getsockname()[1]
        text = text.replace("bind :2222", f"bind fd@{front.fileno()}")
        text = text.replace("127.0.0.1:2301", f"127.0.0.1:{self.servers[0].port}")
        text = text.replace("127.0.0.1:2302", f"127.0.0.1:{self.servers[1].port}")
        text = text.replace("check inter 2s", "check inter 100ms rise 1")
        self.assertEqual(text.count("fd@"), 1)
        folder = tempfile.mkdtemp(prefix="skenzatron-haproxy-")
        config = os.path.join(folder, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(text)
        self.haproxy = subprocess.Popen(["haproxy", "-f", config, "-db"], pass_fds=[front.fileno()],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        front.close()
        self.addCleanup(self.haproxy.wait, 10)
        self.addCleanup(self.haproxy.terminate)
        self.held = []
        self.addCleanup(lambda: [sock.close() for sock in self.held])
        # Both servers up: each has seen a health check (a LOCAL header).
        time.sleep(0.5)

    def test_limits_by_address_and_by_network_over_both_servers(self):
        # Four at once from one address, spread over both servers ...
        for _ in range(4):
            sock, data = banner(self.front, "127.0.4.1")
            self.held.append(sock)
            self.assertTrue(data.startswith(b"SSH-2.0-"), data)
        counts = [len(children(server.process.pid)) for server in self.servers]
        self.assertEqual(sorted(counts), [2, 2])
        # ... and a fifth is closed by the balancer, though each server has
        # only two of them.
        sock, data = banner(self.front, "127.0.4.1")
        self.held.append(sock)
        self.assertEqual(data, b"")
        sock, data = banner(self.front, "127.0.4.2")
        self.held.append(sock)
        self.assertTrue(data.startswith(b"SSH-2.0-"))
        # Twenty connections in ten seconds from one address, then no more.
        for attempt in range(21):
            sock, data = banner(self.front, "127.0.5.1")
            sock.close()
            self.assertEqual(data.startswith(b"SSH-2.0-"), attempt < 20, attempt)
        # A network: 32 at once from its addresses, four an address.
        for n in range(32):
            sock, data = banner(self.front, f"127.0.6.{1 + n // 4}")
            self.held.append(sock)
            self.assertTrue(data.startswith(b"SSH-2.0-"), n)
        sock, data = banner(self.front, "127.0.6.200")
        self.held.append(sock)
        self.assertEqual(data, b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
