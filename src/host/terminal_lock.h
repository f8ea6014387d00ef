// One show owns a terminal at a time. Two shows started on one terminal at
// once (`skenzatron | skenzatron`, or one in the background) would each save
// the other's raw modes or probe colours and put those back. The show takes
// an exclusive lock (flock(2)) on its controlling terminal's device before
// it touches the terminal; the kernel drops the lock when the show ends,
// however it ends. A show that finds the lock taken plays headless and
// leaves the terminal alone (see play.cpp).
#pragma once

#include "terminal_os/tty.h"

#include <optional>
#include <utility>

namespace host {

class TerminalLock {
  public:
    enum class Outcome {
        taken,     // this show owns the terminal
        held,      // another show owns it
        not_found, // the terminal's device could not be found: no lock
    };

    // Tries to lock the process's controlling terminal without waiting.
    static std::pair<Outcome, std::optional<TerminalLock>> take();

  private:
    explicit TerminalLock(terminal::UniqueFd fd) : fd_(std::move(fd)) {}
    terminal::UniqueFd fd_;
};

} // namespace host
