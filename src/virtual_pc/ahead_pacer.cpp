#include "virtual_pc/ahead_pacer.h"

#include <algorithm>

namespace vpc {

namespace {

std::optional<Nanos> earliest(std::optional<Nanos> a, std::optional<Nanos> b) {
    if (!a) {
        return b;
    }
    if (!b) {
        return a;
    }
    return std::min(*a, *b);
}

} // namespace

AheadPacer::AheadPacer(Machine& machine, PacedClock& clock, PaceHost& host, Nanos how_far)
    : machine_(machine), clock_(clock), host_(host), how_far_(how_far) {
    clock_.set_driven(true);
}

AheadPacer::~AheadPacer() { clock_.set_driven(false); }

void AheadPacer::key_awaited(bool awaited) {
    if (awaited != key_awaited_) {
        key_awaited_ = awaited;
        host_.key_awaited(awaited);
    }
}

void AheadPacer::polled(std::uint16_t port, Nanos now, Nanos steady_until) {
    key_awaited(false);
    std::optional<Nanos> rest = pacing_.rest_after(port, now, steady_until);
    if (!rest) {
        return;
    }
    const std::optional<Nanos> change = host_.next_change(now);
    if (*rest == steady_until) {
        // The timer's output pin holds until the count reloads, however
        // many retraces come first: those up to the pin's flip pass late,
        // all at once, when none of them would show anything new.
        const Nanos edge = port == Pit::channel0_port && machine_.pit().status_latched()
                               ? machine_.pit().output_steady_until(now)
                               : steady_until;
        rest = std::max(steady_until, change ? std::min(edge, *change) : edge);
    }
    wait_until(*rest, change);
    pacing_.rested_until(clock_.now());
}

void AheadPacer::blocked(Nanos now, Nanos until) {
    key_awaited(false);
    wait_until(until, host_.next_change(now));
}

void AheadPacer::output(Nanos now) {
    // The host shows what the program writes as it writes it: not before
    // its time, however often a key ends the rest.
    while (clock_.host_time() < now) {
        rest_until(now);
        host_.look();
    }
}

void AheadPacer::wait_until(Nanos until, std::optional<Nanos> change) {
    // Nothing the program does is seen before the next retrace, nor before
    // the next change of what the host shows.
    const bool unseen = until <= clock_.host_time() + how_far_ &&
                        (until < machine_.next_retrace() || !change || until < *change);
    if (unseen) {
        clock_.run_ahead_to(until);
    } else {
        rest_until(until);
    }
    host_.look();
}

void AheadPacer::rest_until(Nanos until) {
    while (clock_.host_time() < until) {
        ++rests_;
        if (!host_.rest(until)) {
            // Something came: the machine looks at it, and asks again.
            clock_.follow_host(until);
            return;
        }
    }
    clock_.run_ahead_to(until);
}

void AheadPacer::awaiting_key(Nanos now, Nanos until) {
    key_awaited(true);
    std::optional<Nanos> change = host_.next_change(now);
    if (change && *change <= until) {
        // What the program wrote before it began to wait is shown first.
        rest_until(until);
        host_.look();
        return;
    }
    // Nothing shown changes before `change`, if ever: the host rests until a
    // key, or that change, and the retraces meanwhile pass when it wakes.
    host_.key_wait();
    change = earliest(host_.next_change(now), machine_.keyboard().next_arrival());
    ++rests_;
    host_.await_key(change);
    clock_.follow_host(change);
    host_.look();
}

} // namespace vpc
