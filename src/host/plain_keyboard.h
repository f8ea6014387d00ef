// The terminal as the virtual PC's keyboard alone, where nothing of the show
// is drawn on it (TERM=dumb, or a terminal on standard input that is not the
// controlling one): the bytes typed go into the BIOS keyboard buffer as they
// come, and the terminal's modes are given back on every way out, as the
// front end gives them back.
#pragma once

#include "terminal/signals.h"
#include "terminal/tty.h"
#include "virtual_pc/machine.h"

namespace host {

class PlainKeyboard {
  public:
    PlainKeyboard(vpc::Machine& machine, terminal::Tty& tty);
    ~PlainKeyboard();
    PlainKeyboard(const PlainKeyboard&) = delete;
    PlainKeyboard& operator=(const PlainKeyboard&) = delete;

    // Takes the terminal. Call before the run.
    void start();
    // Gives it back.
    void finish();

  private:
    void take();
    void give_back();
    // At every retrace: signals handled, the keys typed since the last one
    // put into the buffer.
    void on_retrace();
    void handle_signals();

    vpc::Machine& machine_;
    terminal::Tty& tty_;
    terminal::SignalGuard signals_;
};

} // namespace host
