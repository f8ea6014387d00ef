// One run of the show inside tmux, read back with capture-pane.
#include "vterm_session.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace skenzatron_test {
namespace {

using namespace std::chrono_literals;

// Starts the show in a detached 80 by 25 tmux session and follows it by polling the pane's text.
// Shell commands go through one helper that reads their standard output to its end and gives an
// empty string if the pipe can't be opened. The test waits for the screens in the order they
// appear, presses a key, then reads the exit status off the pane.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), got);
    }
    ::pclose(pipe);
    return out;
}

class Tmux {
  public:
    // The process id in the socket name keeps this server apart from the user's own and from that
    // of another test process.
    Tmux() : socket_("skenzatron-test-" + std::to_string(::getpid())) {}
    // Runs also when a failed assertion leaves the test early, so the session does not linger.
    ~Tmux() { run(tmux() + " kill-server 2>/dev/null"); }
    std::string tmux() const { return "tmux -f /dev/null -L " + socket_; }
    std::string capture() const { return run(tmux() + " capture-pane -p -t show"); }
    bool wait_for(const std::string& text, std::chrono::seconds timeout = 15s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (capture().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

  private:
    std::string socket_;
};

TEST(TmuxSmoke, TheShowPlaysInAPane) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tmux is not installed";
    }
    Tmux tmux;
    // The backslash keeps the outer shell from expanding $?, so the pane's shell prints the show's
    // own status. The sleep holds the pane open for captures after the show has ended.
    const std::string command = tmux.tmux() + " new-session -d -s show -x 80 -y 25 \"" +
                                skenzatron_path() + "; echo exit=\\$?; sleep 30\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(tmux.wait_for("Stub exec failed:"));
    ASSERT_TRUE(tmux.wait_for("hehe just kidding :)"));
    ASSERT_TRUE(tmux.wait_for("press any key to continue"));
    // One capture serves the three checks, so they judge the same moment.
    const std::string title = tmux.capture();
    EXPECT_EQ(title.find("Stub exec failed:"), std::string::npos) << "the blank left the error";
    EXPECT_NE(title.find("Skenzatron"), std::string::npos);
    EXPECT_EQ(title.find("The doctor"), std::string::npos);
    run(tmux.tmux() + " send-keys -t show x");
    ASSERT_TRUE(tmux.wait_for("exit=0"));
    EXPECT_NE(tmux.capture().find("The doctor at vusk research says : "), std::string::npos);
}

} // namespace
} // namespace skenzatron_test
