"""Many visitors leaving at once: every ending logged as it was (the log
once took sessions that ended well for crashed ones under such bursts)."""

import unittest

from leaving_crowd import compare, run_crowd
from server_harness import Server

VISITORS = 300


class LeavingAtOnce(unittest.TestCase):
    def test_every_ending_is_logged_as_it_was(self):
        # All from 127.0.0.1: the limits by address and by network raised;
        # on a loaded machine some may wait for their turn, none is turned away.
        room = str(VISITORS + 10)
        with Server("--per-source", room, "--per-prefix", room, "--prefix-startups", room,
                    "--max-sessions", room, "--max-waiting", room, "--idle-limit", "600",
                    "--session-limit", "900") as server:
            records, _ = run_crowd(server.port, VISITORS, rate=60, timeout=100)
            self.assertEqual(len(records), VISITORS)
            # Every process has ended once it is logged; wait for the last.
            for _ in range(600):
                if len(server.session_lines()) >= VISITORS:
                    break
                server.wait_for_line(r"^session ", timeout=0.1, after=len(server.lines))
            wrong = compare(records, server.session_lines())
            self.assertEqual(wrong, [], "\n".join(server.session_lines()[:5]))
            self.assertEqual(len(server.session_lines()), VISITORS)


if __name__ == "__main__":
    unittest.main(verbosity=2)
