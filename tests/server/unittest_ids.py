"""Prints the id of every test in the named modules, one a line: CMake
registers each as a test of its own, so that ctest runs them side by side.
A module that does not load prints the id of a test that reports why."""

import sys
import unittest


def ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from ids(test)
        else:
            yield test.id()


if __name__ == "__main__":
    for name in sys.argv[1:]:
        for test_id in ids(unittest.defaultTestLoader.loadTestsFromName(name)):
            print(test_id)
