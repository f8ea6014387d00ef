"""skenzatron-server with OpenSSH's own client on loopback: who is let in and
to what, what is refused, and how limits and hostile bytes end connections
(one connection each, never another's)."""

import os
import re
import pwd
import select
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from server_harness import (Server, connect, listening_ports, play_show, process_tree,
                            read_until_closed, ssh, ssh_options)

DESTINATION = "anyone@127.0.0.1"


def ssh_banner(sock, timeout=5.0):
    """The server's version line, or b'' when it closed first."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\n" not in data:
            chunk = sock.recv(256)
            if not chunk:
                return b""
            data += chunk
    except (socket.timeout, ConnectionResetError):
        return data
    return data


class HostKey(unittest.TestCase):
    def test_made_on_first_start_0600_and_kept(self):
        folder = tempfile.mkdtemp(prefix="skenzatron-key-")
        key = os.path.join(folder, "key")
        with Server(host_key=key) as server:
            made = server.wait_for_line(r"^made host key .* fingerprint=SHA256:")
        self.assertIsNotNone(made, server.lines)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        listed = subprocess.run(["ssh-keygen", "-l", "-f", key], capture_output=True, text=True)
        fingerprint = made.split("fingerprint=")[1]
        self.assertIn(fingerprint, listed.stdout)
        self.assertIn("ED25519", listed.stdout)
        with Server(host_key=key) as again:
            kept = again.wait_for_line(r"^host key .* fingerprint=")
        self.assertEqual(kept.split("fingerprint=")[1], fingerprint)
        self.assertEqual(sorted(os.listdir(folder)), ["key"])

    def test_a_key_others_may_read_is_refused(self):
        folder = tempfile.mkdtemp(prefix="skenzatron-key-")
        key = os.path.join(folder, "key")
        with Server(host_key=key):
            pass
        os.chmod(key, 0o644)
        result = subprocess.run([os.environ["SKENZATRON_SERVER"], "--listen", "127.0.0.1:0",
                                 "--host-key", key], capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn("others may read it", result.stderr)


class CommandLine(unittest.TestCase):
    def test_help(self):
        result = subprocess.run([os.environ["SKENZATRON_SERVER"], "--help"], capture_output=True,
                                text=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        self.assertIn("--per-source", result.stdout)

    def test_a_wrong_flag_is_an_error(self):
        result = subprocess.run([os.environ["SKENZATRON_SERVER"], "--per-source", "none"],
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 2)
        self.assertIn("bad value for --per-source", result.stderr)


class Refusals(unittest.TestCase):
    """Nothing but the show: each of these ends without running anything."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--per-source", "20")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_a_command(self):
        result = ssh(self.server.port, DESTINATION, "ls")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("exec request failed", result.stderr)
        self.assertEqual(result.stdout, "")

    def test_a_shell_without_a_terminal(self):
        result = ssh(self.server.port, "-T", DESTINATION, input="")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("shell request failed", result.stderr)

    def test_sftp(self):
        result = ssh(self.server.port, "-b", "-", DESTINATION, tool="sftp", input="ls\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("subsystem request failed", result.stderr)

    def test_scp_both_ways(self):
        folder = tempfile.mkdtemp(prefix="skenzatron-scp-")
        local = os.path.join(folder, "file")
        with open(local, "w") as f:
            f.write("x")
        target = os.path.join(folder, "copied")
        for protocol in ([], ["-O"]):  # sftp's, then the old rcp-like one
            result = ssh(self.server.port, *protocol, local, f"{DESTINATION}:{target}", tool="scp")
            self.assertNotEqual(result.returncode, 0, protocol)
            result = ssh(self.server.port, *protocol, f"{DESTINATION}:/etc/hostname", target,
                         tool="scp")
            self.assertNotEqual(result.returncode, 0, protocol)
        self.assertFalse(os.path.exists(target))

    def test_local_forwarding(self):
        # ssh listens on a socket of its own in a folder of the test's, not
        # on a port another test might take meanwhile.
        folder = tempfile.mkdtemp(prefix="skenzatron-forward-")
        path = os.path.join(folder, "forward")
        forward = subprocess.Popen(
            ["ssh", "-p", str(self.server.port), *ssh_options("INFO"), "-N",
             "-L", f"{path}:127.0.0.1:{self.server.port}", DESTINATION],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 10
            sock = None
            while sock is None and time.monotonic() < deadline and forward.poll() is None:
                try:
                    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    sock.connect(path)
                except OSError:
                    sock.close()
                    sock = None
                    time.sleep(0.05)
            self.assertIsNotNone(sock, "ssh never listened for the forwarding")
            data, closed = read_until_closed(sock, 10)
            sock.close()
            self.assertTrue(closed)
            self.assertEqual(data, b"")  # the server's banner would have come through
        finally:
            forward.terminate()
            _, errors = forward.communicate(timeout=10)
        self.assertIn("administratively prohibited", errors)

    def test_remote_forwarding(self):
        # Port 0: the server's choice, were it to listen at all.
        result = ssh(self.server.port, "-N", "-o", "ExitOnForwardFailure=yes",
                     "-R", "127.0.0.1:0:127.0.0.1:9", DESTINATION)
        self.assertEqual(result.returncode, 255)
        self.assertIn("remote port forwarding failed", result.stderr)
        # While such a visitor stays, nothing of the server (its listener,
        # the visitor's process) listens on any port but the server's own.
        forward = subprocess.Popen(
            ["ssh", "-p", str(self.server.port), *ssh_options("INFO"), "-N",
             "-R", "127.0.0.1:0:127.0.0.1:9", DESTINATION],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            said = b""
            deadline = time.monotonic() + 10
            while b"remote port forwarding failed" not in said and time.monotonic() < deadline:
                ready, _, _ = select.select([forward.stderr], [], [], deadline - time.monotonic())
                chunk = os.read(forward.stderr.fileno(), 4096) if ready else b""
                if not chunk:
                    break
                said += chunk
            self.assertIn(b"remote port forwarding failed", said)
            tree = process_tree(self.server.process.pid)
            self.assertGreater(len(tree), 1, "the visitor's process had gone")
            self.assertEqual(listening_ports(tree), {self.server.port})
        finally:
            forward.terminate()
            forward.communicate(timeout=10)

    def test_agent_forwarding(self):
        folder = tempfile.mkdtemp(prefix="skenzatron-agent-")
        path = os.path.join(folder, "agent")
        agent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        agent.bind(path)
        agent.listen(4)
        agent.settimeout(0.2)
        # The show waits for a key; the key ends it.
        result = play_show(self.server.port, "-o", f"ForwardAgent={path}")
        self.assertEqual(result.returncode, 0, result.stderr)
        with self.assertRaises(socket.timeout):
            agent.accept()  # nobody ever asked the visitor's agent anything
        agent.close()

    def test_the_log_names_how_each_ended(self):
        ssh(self.server.port, DESTINATION, "true")
        line = self.server.wait_for_line(r"^session .* ended=no-show ")
        self.assertIsNotNone(line, self.server.lines)
        self.assertRegex(line, r"^session source=127\.0\.0\.1:\d+ start=\S+Z end=\S+Z "
                               r"seconds=\d+\.\d{3} ended=no-show in=\d+ out=\d+$")


class HostileConnections(unittest.TestCase):
    """Bytes that are not SSH, or SSH that stops half-way: that connection
    ends, and a session at the same time goes on as if nothing happened."""

    def test_random_bytes_and_cut_packets_end_only_their_connection(self):
        with Server("--handshake-timeout", "2", "--per-source", "20") as server:
            # A visitor in the middle of the handshake all the while.
            steady = connect(server.port)
            self.assertTrue(ssh_banner(steady).startswith(b"SSH-2.0-"))
            steady.sendall(b"SSH-2.0-OpenSSH_9.2p1 steady\r\n")

            garbage = connect(server.port)
            ssh_banner(garbage)
            garbage.sendall(os.urandom(65536))
            _, closed = read_until_closed(garbage, 5)
            self.assertTrue(closed, "random bytes did not end the connection")

            after_banner = connect(server.port)
            ssh_banner(after_banner)
            after_banner.sendall(os.urandom(4096))  # no version line at all
            _, closed = read_until_closed(after_banner, 5)
            self.assertTrue(closed)

            cut = connect(server.port)
            ssh_banner(cut)
            # A version line, then a packet that says 1000 bytes and stops at 10.
            cut.sendall(b"SSH-2.0-OpenSSH_9.2p1 cut\r\n" + struct.pack(">I", 1000) + b"\x06" + bytes(9))
            started = time.monotonic()
            _, closed = read_until_closed(cut, 6)
            self.assertTrue(closed, "a cut packet held the connection past the timeout")
            self.assertGreater(time.monotonic() - started, 0.5)

            huge = connect(server.port)
            ssh_banner(huge)
            huge.sendall(b"SSH-2.0-OpenSSH_9.2p1 huge\r\n" + struct.pack(">I", 0x7FFFFFFF) + bytes(64))
            _, closed = read_until_closed(huge, 5)
            self.assertTrue(closed)

            # The address that cut its handshake short is refused for a while
            # (a visitor behind it is told why); the whole show still plays
            # to a visitor from elsewhere arriving now.
            self.assertIsNotNone(server.wait_for_line(r"ended=handshake-timeout"))
            again = connect(server.port)
            data, closed = read_until_closed(again, 5)
            self.assertTrue(closed)
            self.assertIn(b"connections from your address sent nothing", data)
            result = play_show(server.port, "-b", "127.0.0.5")
            self.assertEqual(result.returncode, 0, result.stderr)
            steady.close()
            for sock in (garbage, after_banner, cut, huge, again):
                sock.close()
            self.assertIsNotNone(server.wait_for_line(r"ended=finished status=0"))
            self.assertIsNone(server.wait_for_line(r"ended=crashed", timeout=0.5))

    def test_a_handshake_never_finished_is_closed_at_the_timeout(self):
        with Server("--handshake-timeout", "1") as server:
            silent = connect(server.port)
            started = time.monotonic()
            data, closed = read_until_closed(silent, 5)
            took = time.monotonic() - started
            self.assertTrue(closed)
            self.assertTrue(data.startswith(b"SSH-2.0-"))
            self.assertGreater(took, 0.8)
            self.assertLess(took, 3.0)
            self.assertIsNotNone(server.wait_for_line(r"^session .* ended=handshake-timeout "))


def refusal(sock, timeout=5.0):
    """What a refused connection reads: the line for a person, a version line,
    and a disconnect message; the line's text."""
    data, closed = read_until_closed(sock, timeout)
    if not closed or not data.startswith(b"skenzatron-server: "):
        return None
    line, version, packet = data.split(b"\r\n", 2)
    assert version == b"SSH-2.0-skenzatron", version
    length, padding, kind, reason, text_length = struct.unpack(">IBBII", packet[:14])
    assert (kind, reason) == (1, 12) and len(packet) == 4 + length, packet
    assert packet[14:14 + text_length] == line[len(b"skenzatron-server: "):]
    return line[len(b"skenzatron-server: "):].decode()


def send_past_the_window(port, megabytes):
    """A python3-asyncssh client that ignores the window the server gave
    its channel and sends `megabytes` of NULs at once."""
    import asyncio
    import warnings
    warnings.filterwarnings("ignore")
    import asyncssh

    async def run():
        async with asyncssh.connect("127.0.0.1", port, username="visitor", known_hosts=None,
                                    client_keys=None, agent_path=None,
                                    preferred_auth="none") as conn:
            channel, _ = await conn.create_session(asyncssh.SSHClientSession, term_type="xterm",
                                                   term_size=(80, 25), encoding=None)
            channel._send_window = 1 << 30  # asyncssh's own count of the window
            for _ in range(megabytes * 32):
                channel.write(b"\0" * 32768)
            await asyncio.wait_for(channel.wait_closed(), 30)
    asyncio.run(run())


class PastTheWindow(unittest.TestCase):
    def test_a_client_that_sends_past_its_window_is_cut_off(self):
        with Server() as server:
            send_past_the_window(server.port, 8)
            line = server.wait_for_line(r"^session ")
            self.assertIsNotNone(line, server.lines)
            self.assertIn(" ended=protocol-error ", line)
            # Cut once libssh holds 4 MB unread, not after all 8.
            self.assertLess(int(re.search(r" in=(\d+) ", line).group(1)), 6_000_000, line)


class Limits(unittest.TestCase):
    def test_per_source_limit_counts_each_loopback_address_on_its_own(self):
        with Server("--per-source", "2", "--handshake-timeout", "20") as server:
            held = [connect(server.port, "127.0.0.2") for _ in range(2)]
            for sock in held:
                self.assertTrue(ssh_banner(sock).startswith(b"SSH-2.0-"))
                sock.sendall(b"SSH-2.0-OpenSSH_9.2p1 held\r\n")
            third = connect(server.port, "127.0.0.2")
            self.assertIn("from your address", refusal(third))
            self.assertIsNotNone(server.wait_for_line(r"^refused source=127\.0\.0\.2:\d+ reason=\"per-source limit\""))
            # Another address is let in meanwhile, and the show plays to it.
            other = connect(server.port, "127.0.0.3")
            self.assertTrue(ssh_banner(other).startswith(b"SSH-2.0-"))
            other.close()
            result = play_show(server.port, "-b", "127.0.0.4")
            self.assertEqual(result.returncode, 0, result.stderr)
            # Once one of the two is gone, the address may come again.
            held.pop().close()
            self.assertIsNotNone(server.wait_for_line(r"^session source=127\.0\.0\.2:\d+ "))
            again = connect(server.port, "127.0.0.2")
            self.assertTrue(ssh_banner(again).startswith(b"SSH-2.0-"))
            again.close()
            for sock in held:
                sock.close()

    def test_sessions_in_all(self):
        with Server("--max-sessions", "2", "--per-source", "10") as server:
            held = [connect(server.port) for _ in range(2)]
            for sock in held:
                self.assertTrue(ssh_banner(sock).startswith(b"SSH-2.0-"))
                sock.sendall(b"SSH-2.0-OpenSSH_9.2p1 held\r\n")
            # The third is told at once, and OpenSSH's ssh shows why.
            started = time.monotonic()
            self.assertEqual(refusal(connect(server.port)),
                             "the server is full; please try again in a few minutes")
            self.assertLess(time.monotonic() - started, 1.0)
            result = ssh(server.port, DESTINATION, "ls")
            self.assertEqual(result.returncode, 255)
            self.assertIn("the server is full", result.stderr)
            held[0].close()
            self.assertIsNotNone(server.wait_for_line(r"^session "))
            waiting = connect(server.port)
            self.assertTrue(ssh_banner(waiting, timeout=5.0).startswith(b"SSH-2.0-"))
            for sock in held[1:] + [waiting]:
                sock.close()

    def test_a_network_counts_as_one_source_of_handshakes(self):
        with Server("--prefix-startups", "3", "--per-prefix", "5") as server:
            held = [connect(server.port, f"127.0.7.{n}") for n in range(1, 4)]
            for sock in held:
                self.assertTrue(ssh_banner(sock).startswith(b"SSH-2.0-"))
                sock.sendall(b"SSH-2.0-OpenSSH_9.2p1 held\r\n")
            # A fourth address of the same /24 is turned away; another /24 is not.
            self.assertIn("connecting at once", refusal(connect(server.port, "127.0.7.200")))
            self.assertTrue(ssh_banner(connect(server.port, "127.0.8.1")).startswith(b"SSH-2.0-"))
            for sock in held:
                sock.close()

    def test_a_silent_flood_from_many_networks_leaves_a_visitor_answered(self):
        # 60 silent connections, each from a /24 of its own, against 40
        # handshake slots that start dropping at 10: every newcomer is
        # answered at once, and once the silence limit has cut the flood a
        # visitor gets the show.
        with Server("--max-startups", "10:30:40", "--silence-limit", "1") as server:
            flood = []
            for n in range(60):
                sock = connect(server.port, f"127.{60 + n}.0.1")
                flood.append(sock)
            for attempt in range(3):
                # At once: well within the handshake timeout a full server
                # once made a newcomer wait (the margin is a loaded machine's).
                started = time.monotonic()
                answer = ssh_banner(connect(server.port, "127.59.0.1"), timeout=3.0)
                self.assertLess(time.monotonic() - started, 3.0)
                self.assertTrue(answer.startswith((b"SSH-2.0-", b"skenzatron-server: ")), answer)
            started = time.monotonic()
            while time.monotonic() - started < 10:
                lines = [line for line in server.session_lines() if "handshake-timeout" in line]
                if len(lines) >= 10:
                    break
                time.sleep(0.1)
            self.assertGreaterEqual(len(lines), 10)
            result = play_show(server.port, "-b", "127.59.0.2")
            self.assertEqual(result.returncode, 0, result.stderr)
            for sock in flood:
                sock.close()

    def test_a_silent_connection_is_cut_and_its_address_refused_a_while(self):
        with Server("--silence-limit", "1", "--handshake-timeout", "20") as server:
            silent = connect(server.port, "127.0.0.6")
            started = time.monotonic()
            data, closed = read_until_closed(silent, 5)
            self.assertTrue(closed)
            self.assertTrue(data.startswith(b"SSH-2.0-"))
            self.assertLess(time.monotonic() - started, 3.0)
            self.assertIsNotNone(server.wait_for_line(r"^session source=127\.0\.0\.6:.* ended=handshake-timeout"))
            self.assertIn("sent nothing", refusal(connect(server.port, "127.0.0.6")))
            # One that speaks at once is not cut at the silence limit.
            talking = connect(server.port, "127.0.0.7")
            talking.sendall(b"SSH-2.0-OpenSSH_9.2p1 talking\r\n")
            _, closed = read_until_closed(talking, 2.5)
            self.assertFalse(closed)
            talking.close()


def proxy_v2(source, source_port, destination="127.0.0.1", destination_port=2222):
    return (b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, 0x11]) + struct.pack(">H", 12) +
            socket.inet_aton(source) + socket.inet_aton(destination) +
            struct.pack(">HH", source_port, destination_port))


class ProxyProtocol(unittest.TestCase):
    def test_the_header_names_the_source_the_limit_counts(self):
        with Server("--proxy-from", "127.0.0.1", "--per-source", "1") as server:
            first = connect(server.port)
            first.sendall(proxy_v2("127.0.0.9", 40001) + b"SSH-2.0-OpenSSH_9.2p1 first\r\n")
            self.assertTrue(ssh_banner(first).startswith(b"SSH-2.0-"))
            second = connect(server.port)
            second.sendall(proxy_v2("127.0.0.9", 40002))
            self.assertIn("from your address", refusal(second))
            self.assertIsNotNone(server.wait_for_line(r"^refused source=127\.0\.0\.9:40002 reason=\"per-source limit\""))
            # The same balancer's connection for another visitor is let in.
            third = connect(server.port)
            third.sendall(proxy_v2("127.0.0.10", 40003))
            self.assertTrue(ssh_banner(third).startswith(b"SSH-2.0-"))
            first.close()
            self.assertIsNotNone(server.wait_for_line(r"^session source=127\.0\.0\.9:40001 "))
            third.close()

    def test_only_a_listed_balancer_names_the_visitor(self):
        with Server("--proxy-from", "127.0.0.2/32,::1", "--per-source", "1") as server:
            # From an address not listed, a header is not believed: closed.
            claim = connect(server.port, "127.0.0.3")
            claim.sendall(proxy_v2("192.0.2.1", 40001))
            data, closed = read_until_closed(claim, 5)
            self.assertTrue(closed)
            self.assertEqual(data, b"")
            self.assertIsNotNone(server.wait_for_line(r"^refused source=127\.0\.0\.3:\d+ reason=\"not a listed balancer\""))
            listed = connect(server.port, "127.0.0.2")
            listed.sendall(proxy_v2("192.0.2.1", 40002))
            self.assertTrue(ssh_banner(listed).startswith(b"SSH-2.0-"))
            listed.close()
            self.assertIsNotNone(server.wait_for_line(r"^session source=192\.0\.2\.1:40002 "))
        # Reading headers without naming who may send them is refused outright.
        result = subprocess.run([os.environ.get("SKENZATRON_SERVER", "skenzatron-server"),
                                 "--proxy-protocol"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--proxy-from", result.stderr)

    def test_a_connection_without_the_header_is_closed(self):
        with Server("--proxy-from", "127.0.0.0/8", "--handshake-timeout", "2") as server:
            plain = connect(server.port)
            plain.sendall(b"SSH-2.0-OpenSSH_9.2p1\r\n")
            data, closed = read_until_closed(plain, 5)
            self.assertTrue(closed)
            self.assertEqual(data, b"")
            self.assertIsNotNone(server.wait_for_line(r"reason=\"no PROXY v2 signature\""))
            silent = connect(server.port)
            data, closed = read_until_closed(silent, 5)
            self.assertTrue(closed)
            self.assertIsNotNone(server.wait_for_line(r"reason=\"no PROXY header within"))
            result = ssh(server.port, DESTINATION, "ls")
            self.assertEqual(result.returncode, 255)


class Visitors(unittest.TestCase):
    """What a visitor's own surroundings change, and a visitor that goes
    without a word."""

    def test_the_locale_sent_picks_the_characters(self):
        with Server() as server:
            for lang, ascii_only in (("C", True), ("C.UTF-8", False)):
                env = {**os.environ, "LANG": lang, "TERM": "xterm-256color"}
                env.pop("LC_ALL", None)
                env.pop("LC_CTYPE", None)
                done = play_show(server.port, "-o", "SendEnv=LANG", env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"press any key to continue", done.stdout)
                high = [byte for byte in done.stdout if byte >= 0x80]
                if ascii_only:
                    self.assertEqual(high, [], f"LANG={lang}: bytes outside ASCII")
                else:
                    self.assertNotEqual(high, [], f"LANG={lang}: no UTF-8 at all")

    def test_term_dumb_gets_the_dos_bytes(self):
        # As the show plays on such a terminal locally: nothing drawn, the
        # program's own bytes (code page 437, the title's ANSI sequences),
        # and its colours undone at the end.
        with Server() as server:
            done = play_show(server.port, env={**os.environ, "TERM": "dumb"})
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue(done.stdout.startswith(b"Stub exec failed:\r\ndos4gw.exe\r\n"),
                            done.stdout[:100])
            self.assertIn(b"\x1b[2J", done.stdout)
            self.assertIn(b"\xdb\xdb", done.stdout)  # the title's blocks, as DOS has them
            self.assertNotIn(b"\xe2\x96", done.stdout)  # none as UTF-8
            self.assertNotIn(b"\x1b]", done.stdout)  # no colour of the terminal's set
            self.assertIn(b"The doctor at vusk research says : ", done.stdout)
            self.assertTrue(done.stdout.endswith(b"\x18\x1b[0m"), done.stdout[-40:])
            self.assertIsNotNone(server.wait_for_line(r' ended=finished status=0 .* term="dumb" '))

    def test_a_flood_is_held_back_by_the_window(self):
        # ssh sends NULs as fast as the channel's window lets it: the show
        # takes a few KB a second, the window stays shut on the rest, and the
        # show plays to its end (the NULs typed ahead are its key).
        with Server() as server:
            with open("/dev/zero", "rb") as zero:
                done = subprocess.run(["ssh", "-tt", "-p", str(server.port), *ssh_options(),
                                       DESTINATION], stdin=zero, capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            line = server.wait_for_line(r"^session .* ended=finished status=0 ")
            self.assertIsNotNone(line, server.lines)
            taken = int(re.search(r" in=(\d+) ", line).group(1))
            # One window (libssh's 1.28 MB) and the handshake; unheld, ssh
            # sends some 10 MB a second.
            self.assertLess(taken, 2_000_000, line)

    def test_a_vanished_client_frees_its_slot(self):
        with Server("--keepalive", "1") as server:
            command = ["ssh", "-tt", "-p", str(server.port), *ssh_options(), DESTINATION]
            client = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
            try:
                output = b""
                deadline = time.monotonic() + 30
                while b"press any key to continue" not in output and time.monotonic() < deadline:
                    ready, _, _ = select.select([client.stdout], [], [], 1)
                    if ready:
                        output += os.read(client.stdout.fileno(), 65536)
                self.assertIn(b"press any key to continue", output)
                # A client that sends nothing but is there answers the
                # keepalive: three intervals of silence at the title end
                # nothing.
                self.assertIsNone(server.wait_for_line(r"^session ", timeout=3.5))
                # Its machine gone: the kernel still acknowledges, nothing
                # of the client answers.
                client.send_signal(signal.SIGSTOP)
                stopped = time.monotonic()
                line = server.wait_for_line(r"^session .* ended=vanished ", timeout=10)
                self.assertIsNotNone(line, server.lines)
                # Two silent intervals of one second, and the next look.
                self.assertLess(time.monotonic() - stopped, 5)
                self.assertEqual(process_tree(server.process.pid), [server.process.pid])
            finally:
                client.kill()
                client.wait()

    def test_sighup_rereads_the_host_key_and_never_stops(self):
        with Server() as server:
            first = server.wait_for_line(r"^made host key ")
            self.assertIsNotNone(first, server.lines)
            os.unlink(server.host_key)
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", server.host_key],
                           check=True)
            listed = subprocess.run(["ssh-keygen", "-l", "-f", server.host_key],
                                    capture_output=True, text=True, check=True).stdout.split()[1]
            server.process.send_signal(signal.SIGHUP)
            line = server.wait_for_line(r"^host key reread ")
            self.assertIsNotNone(line, server.lines)
            self.assertTrue(line.endswith(" fingerprint=" + listed), line)
            # A file that cannot be read leaves the key in use; nothing stops.
            with open(server.host_key, "w") as f:
                f.write("not a key\n")
            server.process.send_signal(signal.SIGHUP)
            self.assertIsNotNone(server.wait_for_line(r"^host key not reread, kept the old: "))
            done = play_show(server.port)
            self.assertEqual(done.returncode, 0, done.stderr)
            scanned = subprocess.run(["ssh-keyscan", "-p", str(server.port), "-t", "ed25519",
                                      "127.0.0.1"], capture_output=True, text=True, timeout=10)
            served = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input=scanned.stdout,
                                    capture_output=True, text=True).stdout.split()
            self.assertEqual(served[1:2], [listed], scanned.stdout)
            self.assertIsNone(server.process.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)


class Sandbox(unittest.TestCase):
    """A visitor's process as the machine sees it during the show: the other
    user when the server is started by root, an empty root, no capabilities,
    no new privileges, the allow-list."""

    def status(self, pid):
        fields = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                fields[name] = value.split()
        return fields

    def test_a_visitor_is_confined_for_the_whole_show(self):
        with Server() as server:
            described = server.wait_for_line(r"^sandbox for visitors:")
            self.assertIsNotNone(described, server.lines)
            command = ["ssh", "-tt", "-p", str(server.port), *ssh_options(), DESTINATION]
            visitor = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            try:
                output = b""
                deadline = time.monotonic() + 30
                while b"press any key to continue" not in output and time.monotonic() < deadline:
                    ready, _, _ = select.select([visitor.stdout], [], [], 1.0)
                    if ready:
                        chunk = os.read(visitor.stdout.fileno(), 65536)
                        if not chunk:
                            break
                        output += chunk
                self.assertIn(b"press any key to continue", output, server.lines)
                children = process_tree(server.process.pid)[1:]
                self.assertEqual(len(children), 1, children)
                fields = self.status(children[0])
                if os.geteuid() == 0:
                    nobody = pwd.getpwnam("nobody")
                    self.assertIn("user=nobody", described)
                    self.assertEqual(fields["Uid"], [str(nobody.pw_uid)] * 4)
                    self.assertEqual(fields["Gid"], [str(nobody.pw_gid)] * 4)
                    self.assertEqual(fields.get("Groups"), [])
                self.assertEqual(fields["CapEff"], ["0000000000000000"])
                self.assertEqual(fields["NoNewPrivs"], ["1"])
                self.assertEqual(fields["Seccomp"], ["2"])
                if "empty-root=" in described:
                    root = os.readlink(f"/proc/{children[0]}/root")
                    self.assertTrue(root.endswith(" (deleted)"), root)
                    self.assertEqual(os.listdir(f"/proc/{children[0]}/root"), [])
                visitor.stdin.write(b"x")
                visitor.stdin.flush()
                visitor.stdout.read()
                self.assertEqual(visitor.wait(timeout=60), 0)
            finally:
                if visitor.poll() is None:
                    visitor.kill()
                    visitor.wait()
            line = server.wait_for_line(r"^session .* ended=finished ")
            self.assertIsNotNone(line, server.lines)

    @unittest.skipUnless(os.geteuid() == 0, "only root drops visitors to another user")
    def test_started_by_root_it_needs_a_user_for_its_visitors(self):
        folder = tempfile.mkdtemp(prefix="skenzatron-sandbox-")
        for user in ("skenzatron-no-such-user", "root"):
            result = subprocess.run([os.environ["SKENZATRON_SERVER"], "--listen", "127.0.0.1:0",
                                     "--host-key", os.path.join(folder, "key"), "--user", user],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(f"user {user}", result.stderr)
            self.assertNotIn("listening on", result.stderr)
