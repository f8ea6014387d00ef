#include "host/plain_keyboard.h"

#include <array>

namespace host {

using terminal::SignalGuard;
using terminal::Tty;

PlainKeyboard::PlainKeyboard(vpc::Machine& machine, Tty& tty) : machine_(machine), tty_(tty) {}

PlainKeyboard::~PlainKeyboard() {
    if (tty_.taken()) {
        give_back();
    }
}

void PlainKeyboard::start() {
    take();
    machine_.on_retrace([this](long long) { on_retrace(); });
}

void PlainKeyboard::finish() {
    if (!tty_.taken()) {
        return;
    }
    handle_signals();
    give_back();
    machine_.on_retrace({});
    if (const int signal = signals_.take().terminate; signal != 0) {
        SignalGuard::die_by(signal);
    }
}

void PlainKeyboard::take() {
    tty_.take();
    // Nothing is drawn, so nothing but the modes is to be put back.
    signals_.set_emergency(tty_.fd(), tty_.saved_modes(), {});
}

void PlainKeyboard::give_back() {
    signals_.clear_emergency();
    tty_.give_back();
}

void PlainKeyboard::on_retrace() {
    handle_signals();
    std::array<std::uint8_t, 64> bytes{};
    const std::size_t got = tty_.read_some(bytes, 0, -1);
    for (std::size_t i = 0; i < got; ++i) {
        machine_.keyboard().press(vpc::keys::character(bytes[i]), machine_.now());
    }
}

void PlainKeyboard::handle_signals() {
    const SignalGuard::Events events = signals_.take();
    if (events.terminate != 0) {
        give_back();
        SignalGuard::die_by(events.terminate);
    }
    if (events.stop) {
        give_back();
        SignalGuard::stop_now();
        signals_.take();
        take();
        return;
    }
    if (events.resumed) {
        // Continued after a stop not its own (SIGSTOP): the shell may have
        // set its own modes meanwhile.
        take();
    }
}

} // namespace host
