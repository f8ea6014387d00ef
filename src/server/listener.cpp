#include "server/listener.h"

#include "server/proxy_header.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace server {

namespace {

// The process is killed this long after its session limit, should it not
// have ended by itself.
constexpr std::chrono::seconds limit_grace{10};

std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int listen_on(const std::string& host, int port, int& bound_port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        status != 0) {
        throw std::runtime_error("listen address " + host + ": " + ::gai_strerror(status));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw system_error("socket");
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (found->ai_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
        const std::runtime_error error = system_error("listen on " + host + ":" + service);
        ::close(fd);
        throw error;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    bound_port = address_of(local).value_or(Address{}).port;
    return fd;
}

} // namespace

void log_line(const std::string& line) {
    const std::string whole = line + "\n";
    std::size_t written = 0;
    while (written < whole.size()) {
        const ssize_t n = ::write(STDERR_FILENO, whole.data() + written, whole.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

Listener::Listener(const Options& options, VisitorMain visitor)
    : options_(options), visitor_(std::move(visitor)) {
    listen_fd_ = listen_on(options_.listen_host, options_.listen_port, port_);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) {
        throw system_error("signalfd");
    }
    std::array<int, 2> pair{};
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
        throw system_error("socketpair");
    }
    report_read_ = pair[0];
    report_write_ = pair[1];
    // The listener only reads reports, each with its sender's process id
    // as the kernel gives it.
    const int flags = 1;
    ::ioctl(report_read_, FIONBIO, &flags);
    ::setsockopt(report_read_, SOL_SOCKET, SO_PASSCRED, &flags, sizeof flags);
}

Listener::~Listener() {
    for (Pending& pending : pending_) {
        close_fd(pending.fd);
    }
    close_fd(listen_fd_);
    close_fd(signal_fd_);
    close_fd(report_read_);
    close_fd(report_write_);
}

int Listener::in_handshake() const {
    int count = static_cast<int>(pending_.size());
    for (const auto& [pid, child] : children_) {
        if (!child.report) {
            ++count;
        }
    }
    return count;
}

int Listener::from(const std::string& host) const {
    const auto found = per_source_.find(host);
    return found == per_source_.end() ? 0 : found->second;
}

void Listener::run() {
    std::vector<pollfd> fds;
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        expire_pending(now);
        enforce_session_limits(now);
        fds.clear();
        const bool room =
            static_cast<int>(children_.size() + pending_.size()) < options_.max_sessions &&
            in_handshake() < options_.max_startups;
        // At a limit the listener stops accepting: new connections wait in
        // the kernel's backlog instead of being taken and dropped.
        fds.push_back({room ? listen_fd_ : -1, POLLIN, 0});
        fds.push_back({signal_fd_, POLLIN, 0});
        fds.push_back({report_read_, POLLIN, 0});
        for (const Pending& pending : pending_) {
            fds.push_back({pending.fd, POLLIN, 0});
        }
        Clock::time_point wake = now + std::chrono::seconds(1);
        for (const Pending& pending : pending_) {
            wake = std::min(wake, pending.deadline);
        }
        const auto timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(timeout, 0))) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw system_error("poll");
        }
        if ((fds[2].revents & POLLIN) != 0) {
            read_reports();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (::read(signal_fd_, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGHUP) {
                    if (reload_) {
                        reload_();
                    }
                } else if (info.ssi_signo != SIGCHLD) {
                    stopping_ = true;
                    stop_signal_ = static_cast<int>(info.ssi_signo);
                }
            }
            read_reports();
            reap();
        }
        // Headers first, then new connections (the vector may grow).
        for (std::size_t i = fds.size(); i-- > 3;) {
            if (fds[i].revents != 0) {
                read_header(i - 3);
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            accept_all();
        }
    }
    stop_all(stop_signal_);
}

void Listener::accept_all() {
    for (;;) {
        if (static_cast<int>(children_.size() + pending_.size()) >= options_.max_sessions ||
            in_handshake() >= options_.max_startups) {
            return;
        }
        sockaddr_storage peer_address{};
        socklen_t length = sizeof peer_address;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer_address), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // EAGAIN, or out of descriptors: try again at the next poll.
            return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const Address peer = address_of(peer_address).value_or(Address{});
        const auto start = std::chrono::system_clock::now();
        if (options_.proxy_protocol) {
            pending_.push_back({fd, peer, Clock::now() + options_.handshake_timeout, start,
                                std::make_unique<ProxyHeaderReader>()});
        } else {
            admit(fd, peer, start);
        }
    }
}

void Listener::read_header(std::size_t index) {
    Pending& pending = pending_[index];
    if (pending.local) {
        std::uint8_t first = 0;
        const ssize_t n = ::recv(pending.fd, &first, 1, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        const int fd = pending.fd;
        const Address peer = pending.peer;
        const auto start = pending.start;
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
        if (n > 0) {
            admit(fd, peer, start);
        } else {
            ::close(fd);
        }
        return;
    }
    std::array<std::uint8_t, ProxyHeaderReader::longest> buffer{};
    const ssize_t n = ::recv(pending.fd, buffer.data(), pending.header->wanted(), 0);
    bool finished = false;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        // Gone before its header ended (a balancer's plain TCP check).
        ::close(pending.fd);
        finished = true;
    } else {
        const auto state = pending.header->feed({buffer.data(), static_cast<std::size_t>(n)});
        if (state == ProxyHeaderReader::State::refused) {
            refuse(pending.fd, pending.peer, pending.header->reason());
            finished = true;
        } else if (state == ProxyHeaderReader::State::done && !pending.header->source()) {
            pending.local = true;
            return;
        } else if (state == ProxyHeaderReader::State::done) {
            const Address source = pending.header->source().value_or(pending.peer);
            const int fd = pending.fd;
            const auto start = pending.start;
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
            admit(fd, source, start);
            return;
        }
    }
    if (finished) {
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void Listener::expire_pending(Clock::time_point now) {
    std::erase_if(pending_, [&](Pending& pending) {
        if (now < pending.deadline) {
            return false;
        }
        if (pending.local) {
            ::close(pending.fd); // a balancer's connection that said nothing
        } else {
            refuse(pending.fd, pending.peer, "no PROXY header within the handshake timeout");
        }
        return true;
    });
}

void Listener::refuse(int fd, const Address& source, std::string_view reason) {
    ::close(fd);
    log_line("refused source=" + source.text() + " reason=\"" + std::string(reason) + "\"");
}

void Listener::admit(int fd, const Address& source, std::chrono::system_clock::time_point start) {
    const std::string host = source.host();
    if (from(host) >= options_.per_source) {
        refuse(fd, source, "per-source limit");
        return;
    }
    if (static_cast<int>(children_.size()) >= options_.max_sessions) {
        refuse(fd, source, "session limit");
        return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        refuse(fd, source, std::string("fork: ") + std::strerror(errno));
        return;
    }
    if (pid == 0) {
        // The visitor's process: nothing of the listener's but the report
        // socket's writing end, and signals as a fresh process has them.
        ::close(listen_fd_);
        ::close(signal_fd_);
        ::close(report_read_);
        for (const Pending& pending : pending_) {
            ::close(pending.fd);
        }
        // The signals the listener blocks stay blocked until the visitor
        // takes them (none may keep its default action while a show has a
        // visitor's terminal).
        ::signal(SIGPIPE, SIG_IGN);
        // Non-blocking was the listener's; libssh sets what it needs.
        const int off = 0;
        ::ioctl(fd, FIONBIO, &off);
        visitor_(fd, source, report_write_);
        ::_exit(0);
    }
    ::close(fd);
    ++per_source_[host];
    children_[pid] =
        Child{source, start,
              Clock::now() + options_.session_limit + options_.handshake_timeout + limit_grace,
              std::nullopt, false};
}

void Listener::read_reports() {
    for (;;) {
        Report report;
        iovec data{&report, sizeof report};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(report_read_, &message, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return;
        }
        // Whose report it is, the kernel says: a visitor's process (a
        // stranger's input runs in it) cannot speak for another.
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (n != static_cast<ssize_t>(sizeof report) || header == nullptr ||
            header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) {
            continue; // not a report: ignored
        }
        ucred sender{};
        std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        const auto found = children_.find(sender.pid);
        if (found == children_.end()) {
            continue;
        }
        report.pid = sender.pid;
        found->second.report = report;
    }
}

void Listener::reap() {
    // Every process that has ended first, then the reports: a process
    // sends its last report before it ends, so once waitpid has seen it
    // end, its report is in the socket's queue. Reports read before the
    // waitpid (at the wake-up) could miss one sent just after.
    std::vector<std::pair<pid_t, int>> ended;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            break;
        }
        ended.emplace_back(pid, status);
    }
    if (ended.empty()) {
        return;
    }
    read_reports();
    for (const auto& [pid, status] : ended) {
        const auto found = children_.find(pid);
        if (found == children_.end()) {
            continue;
        }
        log_line(session_line(record_of(found->second, status)));
        const std::string host = found->second.source.host();
        if (--per_source_[host] <= 0) {
            per_source_.erase(host);
        }
        children_.erase(found);
    }
}

SessionRecord Listener::record_of(const Child& child, int status) const {
    SessionRecord record;
    record.source = child.source.text();
    record.start = child.start;
    record.end = std::chrono::system_clock::now();
    if (child.report) {
        record.facts = child.report->facts;
        if (child.report->facts.columns == 0) {
            record.facts.reset(); // ended before the show: nothing was told
        }
    }
    if (child.report && child.report->kind == Report::Kind::ended) {
        record.ending = child.report->ending;
        if (child.report->exit_status >= 0) {
            record.exit_status = child.report->exit_status;
        }
        record.bytes_in = child.report->bytes_in;
        record.bytes_out = child.report->bytes_out;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM && !child.report) {
        // The process's own alarm: the handshake's hard limit.
        record.ending = Ending::handshake_timeout;
    } else if (child.killed_for_limit) {
        record.ending = Ending::killed;
    } else if (stopping_) {
        record.ending = Ending::stopped;
    } else {
        record.ending = Ending::crashed;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGALRM) {
        record.signal = WTERMSIG(status);
    }
    return record;
}

void Listener::enforce_session_limits(Clock::time_point now) {
    for (auto& [pid, child] : children_) {
        if (!child.killed_for_limit && now >= child.deadline) {
            child.killed_for_limit = true;
            ::kill(pid, SIGKILL);
        }
    }
}

void Listener::stop_all(int signal) {
    close_fd(listen_fd_);
    for (Pending& pending : pending_) {
        close_fd(pending.fd);
    }
    pending_.clear();
    // Connections still in their handshake have no show to finish.
    for (const auto& [pid, child] : children_) {
        if (!child.report) {
            ::kill(pid, SIGTERM);
        }
    }
    if (signal == SIGTERM && options_.stop_grace.count() > 0 && !children_.empty()) {
        log_line("stopping: " + std::to_string(children_.size()) +
                 " sessions may run on for up to " + std::to_string(options_.stop_grace.count()) +
                 " s");
        const Clock::time_point give_up = Clock::now() + options_.stop_grace;
        while (!children_.empty() && Clock::now() < give_up) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
            if (wait_for_endings(static_cast<int>(std::min<long long>(left.count() + 1, 100))) !=
                0) {
                break; // asked again: at once
            }
        }
    }
    // Each process ends its show at SIGTERM, the terminal given back; those
    // still there after a while are killed.
    for (const auto& [pid, child] : children_) {
        ::kill(pid, SIGTERM);
    }
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
    bool killed = false;
    while (!children_.empty()) {
        if (!killed && Clock::now() >= give_up) {
            killed = true;
            for (const auto& [pid, child] : children_) {
                ::kill(pid, SIGKILL);
            }
        }
        wait_for_endings(100);
    }
}

int Listener::wait_for_endings(int timeout_ms) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {report_read_, POLLIN, 0}};
    ::poll(fds, 2, std::max(timeout_ms, 0));
    int stop = 0;
    signalfd_siginfo info{};
    while (::read(signal_fd_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
            stop = static_cast<int>(info.ssi_signo);
        } else if (info.ssi_signo == SIGHUP && reload_) {
            reload_();
        }
    }
    read_reports();
    reap();
    return stop;
}

} // namespace server
