#!/usr/bin/python3
"""Thousands of visitors leaving skenzatron-server at the same moment, and
whether the log says of each how it really ended.

Each visitor (Debian's python3-asyncssh, in a few client processes) plays
the show to the title and waits; once all are there, half press a key (the
verdict, exit status 0) and half drop their connection, all at once. The
bench starts the server itself (loopback only), and prints:

  - how many visitors reached the title and left;
  - how many session lines the log has, and how many say something other
    than what the visitor did (ended=, status=, no bytes, wrong TERM, size or
    client), with the first few;
  - the time from the moment they all left until the last line came.

  bench/server_endings.py --server build/skenzatron-server --visitors 2000 --rate 100
"""

import argparse
import collections
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server"))
from leaving_crowd import compare, run_crowd  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default="build/skenzatron-server")
    parser.add_argument("--visitors", type=int, default=2000)
    parser.add_argument("--rate", type=float, default=100, help="new visitors a second")
    parser.add_argument("--workers", type=int, default=8, help="client processes")
    parser.add_argument("--timeout", type=float, default=240)
    args = parser.parse_args()
    if not 1 <= args.visitors <= 5000 or not 0 < args.rate <= 500:
        parser.error("at most 5,000 visitors, at most 500 a second")
    os.environ["SKENZATRON_SERVER"] = os.path.abspath(args.server)
    from server_harness import Server  # reads SKENZATRON_SERVER as it is imported
    limit = str(args.visitors + 10)
    # All from 127.0.0.1: the limits by address and by network raised.
    with Server("--per-source", limit, "--per-prefix", limit, "--prefix-startups", limit,
                "--max-sessions", limit, "--max-waiting", limit, "--idle-limit", "900",
                "--session-limit", "1200") as server:
        records, left_at = run_crowd(server.port, args.visitors, args.rate, args.workers,
                                     args.timeout)
        last_line_at = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if len(server.session_lines()) >= args.visitors:
                last_line_at = time.monotonic()
                break
            server.wait_for_line(r"^session ", timeout=0.1, after=len(server.lines))
        lines = server.session_lines()
        wrong = compare(records, lines)
        at_title = sum(1 for r in records if r.get("at_title"))
        endings = collections.Counter(re.search(r" ended=(\S+)", line).group(1) for line in lines)
        print(f"visitors: {len(records)}, at the title and left at once: {at_title}")
        print(f"session lines: {len(lines)} ({dict(endings)})")
        print(f"logged otherwise than it was: {len(wrong)}")
        for index, what, *rest in wrong[:10]:
            print(f"  visitor {index}: {what}")
        if last_line_at is not None:
            print(f"from leaving to the last line: {last_line_at - left_at:.2f} s")
    return 0 if not wrong and len(lines) == args.visitors else 1


if __name__ == "__main__":
    sys.exit(main())
