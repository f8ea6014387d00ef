/*
 * Runs the server as a child process with its standard error on a pipe, and turns that stream into
 * log lines a test can query. The constructor has to see the listening line first, since the port
 * in it goes into the known_hosts file that ssh_command points ssh at. No thread reads the pipe:
 * bytes move only inside read_lines, first into partial_ and then, line by line, into lines_. The
 * destructor stops the child and searches the collected lines for sanitizer reports.
 */
#include "server_process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace server_test {

namespace {

std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        out += buffer.data();
    }
    ::pclose(pipe);
    return out;
}

} // namespace

// A failed start is recorded as a test failure, not thrown, and leaves port_ at 0 for the test to
// check.
ServerProcess::ServerProcess(std::vector<std::string> arguments) {
    std::string folder_template = "/tmp/skenzatron-server-test-XXXXXX";
    folder_ = ::mkdtemp(folder_template.data());
    host_key_ = folder_ + "/host-key";
    known_hosts_ = folder_ + "/known_hosts";
    std::array<int, 2> pipe_ends{};
    if (::pipe(pipe_ends.data()) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    std::vector<std::string> command = {SKENZATRON_SERVER_PATH, "--listen", "127.0.0.1:0",
                                        "--host-key", host_key_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (::geteuid() == 0 &&
        std::find(arguments.begin(), arguments.end(), "--user") == arguments.end()) {
        // Started by root, the server drops its visitors to a user of their
        // own: the one every Debian system has, for the tests.
        command.insert(command.end(), {"--user", "nobody"});
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_ends[1], STDERR_FILENO);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        std::vector<char*> argv;
        for (std::string& argument : command) {
            argv.push_back(argument.data());
        }
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    stderr_fd_ = pipe_ends[0];
    const auto listening =
        wait_for_line("^listening on 127\\.0\\.0\\.1:([0-9]+)", std::chrono::seconds(20));
    if (!listening) {
        ADD_FAILURE() << "the server did not start";
        return;
    }
    port_ = std::atoi(listening->substr(listening->rfind(':') + 1).c_str());
    // Nothing here writes the key, so the server has to have made it by the time it listens.
    const std::string public_key = output_of("ssh-keygen -y -f " + host_key_);
    std::ofstream(known_hosts_) << "[127.0.0.1]:" << port_ << " " << public_key;
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Read after the child is reaped, so that what it logged while stopping is checked too.
        read_lines(0);
        for (const std::string& line : lines_) {
            EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
            EXPECT_EQ(line.find("runtime error:"), std::string::npos) << line;
        }
    }
    if (stderr_fd_ >= 0) {
        ::close(stderr_fd_);
    }
    // The files go first: rmdir removes only an empty folder.
    std::remove(known_hosts_.c_str());
    std::remove(host_key_.c_str());
    ::rmdir(folder_.c_str());
}

// Waits up to timeout_ms for the first bytes, then takes only what is already there.
void ServerProcess::read_lines(int timeout_ms) {
    pollfd fd{stderr_fd_, POLLIN, 0};
    while (::poll(&fd, 1, timeout_ms) > 0) {
        std::array<char, 4096> buffer{};
        const ssize_t n = ::read(stderr_fd_, buffer.data(), buffer.size());
        // At end of file poll keeps reporting the pipe as ready, so without this return the loop
        // would spin.
        if (n <= 0) {
            return;
        }
        partial_.append(buffer.data(), static_cast<std::size_t>(n));
        // With "ab\ncd" in partial_, "ab" becomes a line and "cd" waits for its newline in a later
        // read.
        for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        timeout_ms = 0;
    }
}

const std::vector<std::string>& ServerProcess::lines() {
    read_lines(0);
    return lines_;
}

std::optional<std::string> ServerProcess::wait_for_line(const std::string& pattern,
                                                        std::chrono::milliseconds timeout,
                                                        std::size_t after) {
    const std::regex wanted(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (std::size_t i = after; i < lines_.size(); ++i) {
            if (std::regex_search(lines_[i], wanted)) {
                return lines_[i];
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Tested after the search, so lines already held are looked at even with a timeout of 0.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // Short waits bring each new line to the search soon: 2500 ms left waits at most 100, 40
        // left at most 40.
        read_lines(static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

// The null configuration files keep the machine's own ssh settings out of the test, and BatchMode
// makes ssh fail where it would otherwise prompt. Options in extra have to come before the
// destination.
std::vector<std::string> ServerProcess::ssh_command(const std::vector<std::string>& extra) const {
    std::vector<std::string> command = {"ssh", "-tt",
                                        "-p",  std::to_string(port_),
                                        "-F",  "/dev/null",
                                        "-o",  "StrictHostKeyChecking=yes",
                                        "-o",  "UserKnownHostsFile=" + known_hosts_,
                                        "-o",  "GlobalKnownHostsFile=/dev/null",
                                        "-o",  "BatchMode=yes",
                                        "-o",  "IdentityAgent=none"};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back("anyone@127.0.0.1");
    return command;
}

} // namespace server_test
