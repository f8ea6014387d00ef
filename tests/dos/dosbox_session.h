// One headless DOSBox run: a fresh folder mounted as C:, the programs and
// input files copied in, a batch of commands, and the files it left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dosbox {

// The dosbox executable on PATH, if any.
std::optional<std::filesystem::path> find_dosbox();

// Seconds since 1970 (UTC) read from the host clock.
std::int64_t host_seconds();

struct RunWindow {
    std::int64_t started; // host seconds just before DOSBox was launched
    std::int64_t ended;   // host seconds just after it ended
};

class Session {
  public:
    explicit Session(std::filesystem::path dosbox);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Copies a host file into C:\ under an 8.3 name.
    void copy_in(const std::filesystem::path& from, const std::string& dos_name);
    void write_file(const std::string& dos_name, const std::string& bytes);
    // Runs the commands after `@echo off` and ends DOSBox; false if it had to
    // be killed.
    bool run(const std::vector<std::string>& commands, int timeout_seconds = 60);
    std::optional<std::string> read_file(const std::string& dos_name) const;
    // DOSBox sets the DOS clock from the host's local time at boot: a POSIX
    // time zone ("UTC" unless told) sets the clock a run starts from.
    void set_time_zone(std::string zone) { time_zone_ = std::move(zone); }
    const RunWindow& window() const { return window_; }
    // The host folder that is C:, also a scratch place for host-side runs.
    const std::filesystem::path& drive() const { return drive_; }
    // What DOSBox printed on the host side, for failure messages.
    std::string log() const;

  private:
    std::filesystem::path dosbox_;
    std::filesystem::path root_;
    std::filesystem::path drive_;
    std::string time_zone_ = "UTC";
    RunWindow window_{};
};

} // namespace dosbox
