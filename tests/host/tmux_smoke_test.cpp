// One run of the show inside tmux, read back with capture-pane.
#include "support/missing_tool.h"
#include "support/vterm_session.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace skenzatron_test {
namespace {

using namespace std::chrono_literals;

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

// A tmux server of the test's own with one pane, "show". Whatever the pane
// prints is also piped into a FIFO, so that waiting for a text wakes when
// the pane's output changes instead of polling by time.
class Tmux {
  public:
    Tmux()
        : socket_("skenzatron-test-" + std::to_string(::getpid())),
          fifo_(testing::TempDir() + socket_ + ".fifo") {
        ::unlink(fifo_.c_str());
        ::mkfifo(fifo_.c_str(), 0600);
        // Read and write: a FIFO with a writer of its own never reads as ended.
        fifo_fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~Tmux() {
        run(tmux() + " kill-server 2>/dev/null");
        ::close(fifo_fd_);
        ::unlink(fifo_.c_str());
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    std::string tmux() const { return "tmux -f /dev/null -L " + socket_; }
    // Starts `command` in the pane, which stays (dead) once it has ended.
    bool start(const std::string& command) const {
        const std::string line =
            tmux() + " new-session -d -s show -x 80 -y 25 \"" + command +
            "\" \\; set-option -t show remain-on-exit on \\; pipe-pane -t show " + "'cat >> " +
            fifo_ + "'";
        return std::system(line.c_str()) == 0;
    }
    std::string capture() const { return run(tmux() + " capture-pane -p -t show"); }
    bool wait_for(const std::string& text, std::chrono::seconds timeout = 15s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (capture().find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            // The pane's next output (or, should it be missed, the deadline).
            pollfd fd{fifo_fd_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) {
                std::array<char, 4096> drained{};
                while (::read(fifo_fd_, drained.data(), drained.size()) > 0) {
                }
            }
        }
        return true;
    }

  private:
    std::string socket_;
    std::string fifo_;
    int fifo_fd_ = -1;
};

TEST(TmuxSmoke, TheShowPlaysInAPane) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
        SKIP_FOR_MISSING_TOOL("tmux is not installed");
    }
    Tmux tmux;
    ASSERT_TRUE(tmux.start(skenzatron_path() + "; echo exit=\\$?"));
    ASSERT_TRUE(tmux.wait_for("Stub exec failed:"));
    ASSERT_TRUE(tmux.wait_for("hehe just kidding :)"));
    ASSERT_TRUE(tmux.wait_for("press any key to continue"));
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
