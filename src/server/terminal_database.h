// What the terminal database says of every terminal it describes, read once
// in the listener before any visitor's process is forked. The answers are
// kept in a mapping of their own, made read-only once filled: every
// visitor's process shares its pages with the listener for its whole life
// (a write to them, which would copy a page into each process, faults
// instead), and the listener's heap keeps none of it.
#pragma once

#include "terminal/terminfo.h"
#include "terminal_os/terminfo_database.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

class TerminalDatabase {
  public:
    // The longest name kept: a longer one is no visitor's plain terminal name.
    static constexpr std::size_t longest_name = 64;

    TerminalDatabase() = default;
    // The entries as given (a name twice: the first); names that are empty
    // or longer than `longest_name` are left out.
    explicit TerminalDatabase(
        std::vector<std::pair<std::string, terminal::TerminfoColours>> entries);
    ~TerminalDatabase();
    TerminalDatabase(TerminalDatabase&& other) noexcept;
    TerminalDatabase& operator=(TerminalDatabase&& other) noexcept;
    TerminalDatabase(const TerminalDatabase&) = delete;
    TerminalDatabase& operator=(const TerminalDatabase&) = delete;

    // Every entry in the folders ncurses reads (/etc/terminfo, /lib/terminfo,
    // /usr/share/terminfo).
    static TerminalDatabase read_installed();

    std::optional<terminal::TerminfoColours> find(std::string_view term) const;
    std::size_t size() const { return count_; }
    // The mapping the answers are kept in (empty when there are none).
    std::span<const std::byte> storage() const;

  private:
    struct Entry {
        std::uint32_t name_offset;
        std::uint32_t name_length;
        terminal::TerminfoColours colours;
    };
    std::string_view name_of(const Entry& entry) const;

    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::size_t count_ = 0;
};

} // namespace server
