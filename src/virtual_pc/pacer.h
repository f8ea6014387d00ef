// How a machine on the host's own clock gives the host its time back.
//
// On real time the program runs as fast as the host lets it, and much of
// what it does is wait: it polls input status #1 for the next retrace, reads
// the timer until a pause is over, or blocks on a key. A real PC burns those
// cycles; a host should not. The machine cannot know what the program waits
// for, but it knows when an answer can next change, and it says so to its
// pacer, which decides whether and how long the host rests. The machine
// itself never sleeps, and the program sees every answer at the time the
// pacer returns, so resting changes how long a wait takes on the host, never
// what the program learns.
//
// A machine on simulated time has no pacer: its clock jumps. On a real host
// the one pacer (virtual_pc/ahead_pacer.h) lets the machine's clock on, and
// rests the host in a poll on its terminal or by handing control back to
// the page.
#pragma once

#include "virtual_pc/clock.h"

#include <cstdint>

namespace vpc {

class Pacer {
  public:
    virtual ~Pacer() = default;

    // The program read `port` at `now`, a port whose answer only time
    // changes, and the answer stays the same until `steady_until`: the next
    // edge of the vertical retrace bit for input status #1; for the timer,
    // the next flip of its output pin when the program reads the status,
    // or `now` when it reads the count, which moves with every clock. A
    // `steady_until` is never later than the next retrace, whose frame a
    // viewer shows. The pacer may rest for as long as it likes, past
    // `steady_until` too: the machine answers at the time it returns, and
    // passes the retraces due then, late. A pacer that never rests is
    // correct, only wasteful.
    virtual void polled(std::uint16_t port, Nanos now, Nanos steady_until) = 0;

    // The program cannot go on before `until` (it waits for a key or for
    // redirected input, which the host may deliver only at a retrace, or for
    // the console to finish a write). Return at `until` or as soon after as
    // the host allows; the machine then passes the retraces due and asks
    // again if it must.
    virtual void blocked(Nanos now, Nanos until) = 0;

    // The program waits for a key, which a viewer feeds in at a retrace; the
    // next one is at `until`. A pacer that knows its viewer's picture will
    // not change may rest on past `until` until the host has a key: the
    // machine then passes the retraces due, late, and the key arrives.
    virtual void awaiting_key(Nanos now, Nanos until) { blocked(now, until); }

    // The program writes, at `now`, what the host shows as it comes (DOS
    // output to a file, a pipe or a terminal of its own): a pacer that lets
    // the machine run ahead of the host brings the host's time there first.
    virtual void output(Nanos /*now*/) {}
};

} // namespace vpc
