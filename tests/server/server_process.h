// The built skenzatron-server for a test: started on loopback on a port of
// the kernel's choice, its log lines read as they come, stopped at the end
// (and any sanitizer's report on its standard error makes the test fail).
#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace server_test {

class ServerProcess {
  public:
    explicit ServerProcess(std::vector<std::string> arguments = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& host_key() const { return host_key_; }
    // A known_hosts file that names this server's key: ssh checks it
    // strictly and says nothing of it.
    const std::string& known_hosts() const { return known_hosts_; }
    // The first log line from `after` on that matches, waiting up to `timeout`.
    std::optional<std::string> wait_for_line(const std::string& pattern,
                                             std::chrono::milliseconds timeout,
                                             std::size_t after = 0);
    const std::vector<std::string>& lines();
    // OpenSSH's ssh with a terminal for the show: the command line.
    std::vector<std::string> ssh_command(const std::vector<std::string>& extra = {}) const;

  private:
    void read_lines(int timeout_ms);

    std::string folder_;
    std::string host_key_;
    std::string known_hosts_;
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    int port_ = 0;
    std::string partial_;
    std::vector<std::string> lines_;
};

} // namespace server_test
