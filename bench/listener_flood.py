#!/usr/bin/python3
"""Floods skenzatron-server with silent connections from many addresses and
has OpenSSH's ssh visit it meanwhile, as a stranger would try it: how soon
the visitor is answered, and what the flood got.

  bench/listener_flood.py --server build/skenzatron-server --shape spread --addresses 300

Shapes: `spread` gives each flooding address a /24 of its own
(127.1.0.1, 127.1.1.1, ...), so that only the handshake slots stand in its
way; `block` packs them into few /24s (127.3.0.1-250, 127.3.1.1-250, ...);
`v6` takes them all from one IPv6 /64 (2001:db8:5::/64, routed to lo in a
network namespace of its own: the script runs itself again under
`unshare -n`, or `unshare -rn` when not root). The flood keeps every
connection open, sends nothing, and connects again at once whenever the
server closes one. The server runs with its default limits.
"""

import argparse
import collections
import os
import pty
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

SSH = ["ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
       "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-tt"]


# The show's first words (its loader's error), as the visitor's terminal gets them.
SHOW_BEGINS = b"Stub exec failed"


def flood_addresses(shape, count):
    if shape == "spread":
        return [f"127.{1 + i // 256}.{i % 256}.1" for i in range(count)]
    if shape == "block":
        return [f"127.3.{i // 250}.{1 + i % 250}" for i in range(count)]
    return [f"2001:db8:5::{i + 1:x}" for i in range(count)]


class Flood:
    """Silent connections, one an address, reopened as soon as closed."""

    def __init__(self, family, port, addresses):
        self.family, self.port, self.addresses = family, port, addresses
        self.connects = 0
        self.answered_with = collections.Counter()
        self.stop = False
        self.open = {}
        self.thread = threading.Thread(target=self.run, daemon=True)

    def connect(self, address):
        sock = socket.socket(self.family, socket.SOCK_STREAM)
        sock.setblocking(False)
        if self.family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, 75, 1)  # IPV6_FREEBIND
        try:
            sock.bind((address, 0))
            sock.connect_ex((self.host, self.port))
        except OSError:
            sock.close()
            return
        self.connects += 1
        self.open[sock.fileno()] = (sock, address, b"")

    def run(self):
        self.host = "127.0.0.1" if self.family == socket.AF_INET else "::1"
        poller = select.poll()
        for address in self.addresses:
            self.connect(address)
        registered = set()
        while not self.stop:
            for fd in list(self.open):
                if fd not in registered:
                    poller.register(fd, select.POLLIN)
                    registered.add(fd)
            for fd, _ in poller.poll(50):
                sock, address, seen = self.open.get(fd, (None, None, None))
                if sock is None:
                    continue
                try:
                    data = sock.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data and not seen:
                    kind = "refused" if data.startswith(b"skenzatron-server:") else "banner"
                    self.answered_with[kind] += 1
                if data:
                    self.open[fd] = (sock, address, seen + data[:64])
                    continue
                poller.unregister(fd)
                registered.discard(fd)
                del self.open[fd]
                sock.close()
                self.connect(address)
        for sock, _, _ in self.open.values():
            sock.close()


def visit(port, host, source):
    """OpenSSH's ssh on a pty: seconds to its first answer, and what it was."""
    controller, terminal = pty.openpty()
    started = time.monotonic()
    process = subprocess.Popen(SSH + ["-b", source, "-p", str(port), f"visitor@{host}"],
                               stdin=terminal, stdout=terminal, stderr=terminal,
                               start_new_session=True)
    os.close(terminal)
    seen = b""
    answered = None
    deadline = started + 15
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 0.05)
        if not ready:
            if process.poll() is not None:
                break
            continue
        try:
            data = os.read(controller, 4096)
        except OSError:
            break
        if not data:
            break
        if answered is None:
            answered = time.monotonic() - started
        seen += data
        if SHOW_BEGINS in seen or len(seen) > 4096:
            break
    process.kill()
    process.wait()
    os.close(controller)
    text = seen.decode("latin-1")
    if "disconnect" in text.lower() or "skenzatron-server" in text:
        outcome = "refused: " + re.sub(r"\s+", " ", text.strip())[:90]
    elif SHOW_BEGINS in seen:
        outcome = "the show"
    elif seen:
        outcome = "other: " + re.sub(r"\s+", " ", text.strip())[:90]
    else:
        outcome = "nothing"
    return answered, outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default="build/skenzatron-server")
    parser.add_argument("--shape", choices=["spread", "block", "v6"], default="spread")
    parser.add_argument("--addresses", type=int, default=300)
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds of flood before the first try")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("extra", nargs="*", help="more server options, after --")
    args = parser.parse_args()
    if args.shape == "v6" and not args.in_namespace:
        # As root, a network namespace alone (in a user namespace of its own
        # the server could not drop its visitors to their user).
        own = ["-n"] if os.geteuid() == 0 else ["-rn"]
        os.execvp("unshare", ["unshare", *own, sys.executable, *sys.argv, "--in-namespace"])
    if args.in_namespace:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "-6", "route", "add", "local", "2001:db8:5::/64", "dev", "lo"],
                       check=True)
        # The visitor's own address, from another /64 (ssh binds it plainly).
        subprocess.run(["ip", "-6", "addr", "add", "2001:db8:9::1/128", "dev", "lo", "nodad"],
                       check=True)
    v6 = args.shape == "v6"
    listen = "[::1]:0" if v6 else "127.0.0.1:0"
    folder = tempfile.mkdtemp(prefix="listener-flood-")
    server = subprocess.Popen([args.server, "--listen", listen, "--host-key",
                               os.path.join(folder, "key"), *args.extra],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    lines = []
    port_line = threading.Event()

    def read_log():
        for line in server.stderr:
            lines.append(line.rstrip("\n"))
            if line.startswith("listening on"):
                port_line.set()

    threading.Thread(target=read_log, daemon=True).start()
    if not port_line.wait(60):
        sys.exit("the server did not start:\n" + "\n".join(lines))
    port = int(re.search(r":(\d+)(?:\s|$)",
                         next(l for l in lines if l.startswith("listening"))).group(1))
    flood = Flood(socket.AF_INET6 if v6 else socket.AF_INET, port,
                  flood_addresses(args.shape, args.addresses))
    flood.thread.start()
    time.sleep(args.settle)
    print(f"skenzatron-server with {' '.join(args.extra) or 'its default limits'}; "
          f"{args.addresses} silent flooding addresses, shape {args.shape}, reconnecting at once")
    results = []
    for attempt in range(args.tries):
        source = "2001:db8:9::1" if v6 else "127.250.0.1"
        answered, outcome = visit(port, "::1" if v6 else "127.0.0.1", source)
        results.append((answered, outcome))
        shown = f"{answered * 1000:7.0f} ms" if answered is not None else "   never"
        print(f"  try {attempt + 1}: OpenSSH ssh from {source} answered after {shown}: {outcome}")
        time.sleep(1.0)
    flood.stop = True
    flood.thread.join()
    elapsed = args.settle + args.tries * 1.0
    reasons = collections.Counter(re.search(r'reason="([^"]*)"', line).group(1)
                                  for line in lines if line.startswith("refused "))
    cut = sum(1 for line in lines if line.startswith("session ") and "handshake-timeout" in line)
    print(f"  the flood connected {flood.connects} times in about {elapsed:.0f} s; first bytes it "
          f"got: {dict(flood.answered_with)}")
    print(f"  refused by the listener: {dict(reasons)}; cut by the silence limit: {cut}")
    served = sum(1 for answered, outcome in results
                 if answered is not None and answered <= 1.5 and outcome == "the show")
    print(f"  the show within 1.5 s: {served} of {args.tries} tries")
    server.terminate()
    server.wait(10)


if __name__ == "__main__":
    main()
