#!/usr/bin/env python3
"""Stretches of seconds that all give one verdict, for dosbox_test.cpp.

The generator and the walk round the ring written out again from their
definition, apart from the program's code: the seed's 32-bit mix, xorshift32
(13, 17, 5) keeping its top 15 bits, the draw d * 11 >> 15, and a walk that
stops where the draw equals the position. Prints the longest stretches of
consecutive seeds with one verdict, each with two seeds before it and two
after, as the test's tables hold them.
"""

MASK = 0xFFFFFFFF


def mix(x):
    x ^= x >> 16
    x = (x * 0x7FEB352D) & MASK
    x ^= x >> 15
    x = (x * 0x846CA68B) & MASK
    x ^= x >> 16
    return x


def verdict(seed):
    state = mix(0x9E3779B9 ^ seed) or 0x9E3779B9
    position = 0
    while True:
        state ^= (state << 13) & MASK
        state ^= state >> 17
        state ^= (state << 5) & MASK
        if ((state >> 17) * 11) >> 15 == position:
            return position
        position = 0 if position == 10 else position + 1


def main():
    table = [verdict(seed) for seed in range(1 << 16)]
    stretches = []
    start = 0
    for seed in range(1, (1 << 16) + 1):
        if seed == 1 << 16 or table[seed] != table[start]:
            stretches.append((seed - start, start))
            start = seed
    for length, first in sorted(stretches, reverse=True)[:8]:
        around = range(max(first - 2, 0), min(first + length + 2, 1 << 16))
        print(f"{length} seconds of verdict {table[first]} from seed {first}:",
              ", ".join(f"{s}:{table[s]}" for s in around))


if __name__ == "__main__":
    main()
