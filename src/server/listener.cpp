#include "server/listener.h"

#include "server/proxy_header.h"
#include "server/tcp_facts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace server {

namespace {

// The process is killed this long after its session limit, should it not
// have ended by itself.
constexpr std::chrono::seconds limit_grace{10};

// How long a refused connection is read before it is closed all the same,
// and how many such are kept at once (past that the oldest is just closed).
constexpr std::chrono::seconds closing_time{2};
constexpr std::size_t most_closing = 512;

// Visitors let in from the waiting line, at most one this often (a crowd's
// pace): a start too many shows in the lateness within a few of these.
constexpr std::chrono::milliseconds let_in_spacing{25};
// The shows' CPU time is sampled this often, this many a round: a few
// hundred reads of a small file a second.
constexpr std::chrono::milliseconds load_round{250};
constexpr int samples_a_round = 32;

// The cores this process may run on: the shows' processes inherit them.
double allowed_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&allowed));
}

// Places in line are told again at most this often (each telling wakes
// every visitor in line).
constexpr std::chrono::milliseconds places_spacing{500};

// The first time an address is refused for leaving a connection silent,
// the most, how long a spent record is kept to double the next, and how many
// addresses are remembered (past that, no new one is: a flood from more
// addresses than this meets the handshake slots' limits alone).
constexpr std::chrono::seconds first_penalty{30};
constexpr std::chrono::seconds longest_penalty{600};
constexpr std::chrono::seconds penalty_memory{600};
constexpr std::size_t most_penalties = 65'536;

// What a refused visitor reads, in the words of each limit.
constexpr std::string_view words_busy =
    "too many visitors are connecting at once; please try again in a minute";
constexpr std::string_view words_address =
    "too many connections from your address; please try again when one has ended";
constexpr std::string_view words_network =
    "too many connections from your network; please try again when one has ended";
constexpr std::string_view words_penalty =
    "connections from your address sent nothing; please try again in a few minutes";
constexpr std::string_view words_full = "the server is full; please try again in a few minutes";

// A refusal before the handshake: a line for a person (which SSH allows
// before the version line, RFC 4253 section 4.2), the version line, and
// SSH_MSG_DISCONNECT (RFC 4253 section 11.1; reason 12, too many
// connections, RFC 4250 section 4.2.2) as a packet before any key exchange:
// no encryption, no MAC, padded to a multiple of 8 with at least 4 bytes
// (RFC 4253 section 6).
std::string last_words(std::string_view why) {
    std::string words = "skenzatron-server: " + std::string(why) + "\r\nSSH-2.0-skenzatron\r\n";
    std::string payload;
    const auto add_u32 = [&payload](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            payload.push_back(static_cast<char>((value >> shift) & 0xFF));
        }
    };
    payload.push_back(1); // SSH_MSG_DISCONNECT
    add_u32(12);
    add_u32(static_cast<std::uint32_t>(why.size()));
    payload.append(why);
    add_u32(0); // no language tag
    std::size_t padding = 8 - (5 + payload.size()) % 8;
    if (padding < 4) {
        padding += 8;
    }
    const auto packet_length = static_cast<std::uint32_t>(1 + payload.size() + padding);
    for (int shift = 24; shift >= 0; shift -= 8) {
        words.push_back(static_cast<char>((packet_length >> shift) & 0xFF));
    }
    words.push_back(static_cast<char>(padding));
    words.append(payload);
    words.append(padding, '\0');
    return words;
}

// As many descriptors as the system lets this process have: each visitor
// in their handshake takes one here for a while, and each refusal one.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool send_turn(pid_t pid, int answer) {
    sigval value{};
    value.sival_int = answer;
    return ::sigqueue(pid, turn_signal(), value) == 0;
}

// Reads errno, so call it straight after the failed call, before anything else can change it.
std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Resets the descriptor to -1, so closing twice does nothing. stop_all and the destructor both
// rely on this.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Returns a non-blocking listening socket that the caller owns, and sets bound_port to the port
// the kernel reports, which differs from `port` when that is 0.
int listen_on(const std::string& host, int port, int& bound_port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: no name lookup takes place, so a host such as "localhost" is an error here
    // rather than a DNS query.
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
        // The error is built before close, which could overwrite the errno that bind or listen
        // left.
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

// Hands the line and its newline to write in one piece, so that lines from several processes
// sharing standard error are less likely to mix. A short write goes on from where it stopped; any
// failure but EINTR drops the rest silently, as there is nowhere left to report it.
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
    : options_(options), visitor_(std::move(visitor)), line_(options.max_waiting),
      load_(allowed_cores()), random_(std::random_device{}()) {
    raise_descriptor_limit();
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
    for (Closing& closing : closing_) {
        close_fd(closing.fd);
    }
    for (auto& [pid, child] : children_) {
        close_fd(child.watch_fd);
    }
    close_fd(listen_fd_);
    close_fd(signal_fd_);
    close_fd(report_read_);
    close_fd(report_write_);
}

int Listener::in_handshake() const {
    int count = static_cast<int>(pending_.size());
    for (const auto& [pid, child] : children_) {
        if (child.stage == Child::Stage::handshake) {
            ++count;
        }
    }
    return count;
}

int Listener::count(const std::map<std::string, int>& counts, const std::string& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

void Listener::run() {
    std::vector<pollfd> fds;
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        expire_pending(now);
        enforce_session_limits(now);
        check_silence(now);
        forget_penalties(now);
        sample_load(now);
        let_waiting_in();
        fds.clear();
        fds.push_back({now >= accept_again_ ? listen_fd_ : -1, POLLIN, 0});
        fds.push_back({signal_fd_, POLLIN, 0});
        fds.push_back({report_read_, POLLIN, 0});
        constexpr std::size_t first_pending = 3;
        for (const Pending& pending : pending_) {
            fds.push_back({pending.fd, POLLIN, 0});
        }
        const std::size_t first_closing = fds.size();
        for (const Closing& closing : closing_) {
            fds.push_back({closing.fd, POLLIN, 0});
        }
        Clock::time_point wake = now + std::chrono::seconds(1);
        for (const Pending& pending : pending_) {
            wake = std::min(wake, pending.deadline);
        }
        if (!closing_.empty()) {
            wake = std::min(wake, closing_.front().deadline);
        }
        for (const auto& [pid, child] : children_) {
            if (child.watch_fd >= 0) {
                wake = std::min(wake, child.silence_deadline);
            }
        }
        if (accept_again_ > now) {
            wake = std::min(wake, accept_again_);
        }
        if (!line_.waiting().empty() || places_changed_) {
            // The line moves as the lateness reported ages.
            wake = std::min(wake, now + let_in_spacing);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(wake - now, Clock::duration::zero()));
        const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                               static_cast<long>(wait.count() % 1'000'000'000)};
        const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        if (ready < 0) {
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
        drain_closing(Clock::now(), fds, first_closing);
        // Headers first, then new connections (the vector may grow).
        for (std::size_t i = first_closing; i-- > first_pending;) {
            if (fds[i].revents != 0) {
                read_header(i - first_pending);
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
        sockaddr_storage peer_address{};
        socklen_t length = sizeof peer_address;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer_address), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the kernel's queue; a poll now
                // would only wake again at once.
                accept_again_ = Clock::now() + std::chrono::milliseconds(100);
            }
            return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const Address peer = address_of(peer_address).value_or(Address{});
        const auto start = std::chrono::system_clock::now();
        const int drop = options_.max_startups.drop_percent(in_handshake());
        if (drop >= 100 || (drop > 0 && static_cast<int>(random_() % 100) < drop)) {
            refuse(fd, peer, drop >= 100 ? "handshakes full" : "early drop", words_busy);
        } else if (!options_.proxy_protocol()) {
            admit(fd, peer, start);
        } else if (std::none_of(
                       options_.proxy_from.begin(), options_.proxy_from.end(),
                       [&peer](const Network& network) { return network.contains(peer); })) {
            // Not a balancer: nothing it would say is believed.
            refuse(fd, peer, "not a listed balancer");
        } else {
            const auto limit = std::min(options_.silence_limit, options_.handshake_timeout);
            pending_.push_back(
                {fd, peer, Clock::now() + limit, start, std::make_unique<ProxyHeaderReader>()});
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
        const auto header_bytes = pending.header_bytes;
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
        if (n > 0) {
            admit(fd, peer, start, header_bytes);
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
        pending.header_bytes += static_cast<std::uint64_t>(n);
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
            const auto header_bytes = pending.header_bytes;
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
            admit(fd, source, start, header_bytes);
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
            refuse(pending.fd, pending.peer, "no PROXY header within the silence limit");
        }
        return true;
    });
}

void Listener::refuse(int fd, const Address& source, std::string_view reason,
                      std::string_view words) {
    log_line("refused source=" + source.text() + " reason=\"" + std::string(reason) + "\"");
    if (words.empty()) {
        ::close(fd);
        return;
    }
    // A fresh socket's buffer takes it all; what does not fit is not sent.
    const std::string bytes = last_words(words);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    add_closing(fd);
}

void Listener::add_closing(int fd) {
    if (closing_.size() >= most_closing) {
        ::close(closing_.front().fd);
        closing_.erase(closing_.begin());
    }
    closing_.push_back({fd, Clock::now() + closing_time});
}

void Listener::drain_closing(Clock::time_point now, const std::vector<pollfd>& fds,
                             std::size_t first) {
    // fds[first + i] is closing_[i] as the poll saw it; entries added since
    // are at the end, past those.
    // Nothing allocated when there is nothing to do: each page of its heap
    // the listener writes is copied for every visitor's process that still
    // shares it.
    if (closing_.empty()) {
        return;
    }
    const std::size_t polled = std::min(closing_.size(), fds.size() - first);
    std::vector<bool> done(closing_.size(), false);
    for (std::size_t i = 0; i < closing_.size(); ++i) {
        Closing& closing = closing_[i];
        if (now >= closing.deadline) {
            done[i] = true;
        } else if (i < polled && fds[first + i].revents != 0) {
            std::array<char, 4096> sink{};
            const ssize_t n = ::recv(closing.fd, sink.data(), sink.size(), MSG_DONTWAIT);
            done[i] = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
    }
    std::size_t i = 0;
    std::erase_if(closing_, [&](Closing& closing) {
        const bool finished = done[i++];
        if (finished) {
            ::close(closing.fd);
        }
        return finished;
    });
}

void Listener::close_in_child() {
    ::close(listen_fd_);
    ::close(signal_fd_);
    ::close(report_read_);
    for (const Pending& pending : pending_) {
        ::close(pending.fd);
    }
    for (const Closing& closing : closing_) {
        ::close(closing.fd);
    }
    for (const auto& [pid, child] : children_) {
        if (child.watch_fd >= 0) {
            ::close(child.watch_fd);
        }
    }
}

void Listener::admit(int fd, const Address& source, std::chrono::system_clock::time_point start,
                     std::uint64_t header_bytes) {
    const std::string host = source.host();
    const std::string prefix = source.prefix();
    if (penalised(host, Clock::now())) {
        refuse(fd, source, "silence penalty", words_penalty);
        return;
    }
    if (count(per_source_, host) >= options_.per_source) {
        refuse(fd, source, "per-source limit", words_address);
        return;
    }
    if (count(per_prefix_, prefix) >= options_.per_prefix) {
        refuse(fd, source, "per-prefix limit", words_network);
        return;
    }
    if (count(prefix_startups_, prefix) >= options_.prefix_startups) {
        refuse(fd, source, "per-prefix handshakes", words_busy);
        return;
    }
    if (static_cast<int>(children_.size()) >= options_.max_sessions) {
        refuse(fd, source, "session limit", words_full);
        return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        refuse(fd, source, std::string("fork: ") + std::strerror(errno), words_full);
        return;
    }
    if (pid == 0) {
        // The visitor's process: nothing of the listener's but the report
        // socket's writing end, and signals as a fresh process has them.
        close_in_child();
        // The signals the listener blocks stay blocked until the visitor
        // takes them (none may keep its default action while a show has a
        // visitor's terminal); so does the listener's answer, which waits
        // until it is read.
        ::signal(SIGPIPE, SIG_IGN);
        sigset_t turn;
        sigemptyset(&turn);
        sigaddset(&turn, turn_signal());
        ::sigprocmask(SIG_BLOCK, &turn, nullptr);
        // Non-blocking was the listener's; libssh sets what it needs.
        const int off = 0;
        ::ioctl(fd, FIONBIO, &off);
        visitor_(fd, source, report_write_);
        ::_exit(0);
    }
    ++per_source_[host];
    ++per_prefix_[prefix];
    ++prefix_startups_[prefix];
    Child child;
    child.source = source;
    child.start = start;
    child.deadline =
        Clock::now() + options_.session_limit + options_.handshake_timeout + limit_grace;
    // Kept to see the client's first bytes come (past the PROXY header),
    // unless the kernel cannot say.
    if (tcp_bytes_received(fd) && options_.silence_limit < options_.handshake_timeout) {
        child.watch_fd = fd;
        child.header_bytes = header_bytes;
        child.silence_deadline = Clock::now() + options_.silence_limit;
    } else {
        ::close(fd);
    }
    children_[pid] = child;
}

void Listener::check_silence(Clock::time_point now) {
    for (auto& [pid, child] : children_) {
        if (child.watch_fd < 0 || now < child.silence_deadline) {
            continue;
        }
        const auto received = tcp_bytes_received(child.watch_fd);
        if (received && *received <= child.header_bytes && child.stage == Child::Stage::handshake) {
            child.cut_for_silence = true;
            ::kill(pid, SIGKILL);
        }
        close_fd(child.watch_fd);
    }
}

bool Listener::on_time() {
    return playing_ == 0 ||
           (lateness_.on_time(Clock::now(), playing_) && load_.room_for_one_more(playing_));
}

void Listener::sample_load(Clock::time_point now) {
    if (playing_ == 0 || now - load_sampled_ < load_round) {
        return;
    }
    load_sampled_ = now;
    int sampled = 0;
    auto at = children_.upper_bound(last_sampled_);
    for (std::size_t seen = 0; seen < children_.size() && sampled < samples_a_round; ++seen) {
        if (at == children_.end()) {
            at = children_.begin();
        }
        if (at->second.stage == Child::Stage::playing) {
            if (const auto cpu = process_cpu_time(at->first)) {
                load_.sample(at->first, *cpu, now);
                ++sampled;
            }
        }
        last_sampled_ = at->first;
        ++at;
    }
    load_.end_round();
}

void Listener::answer_ready(pid_t pid, Child& child) {
    if (child.stage != Child::Stage::handshake) {
        return;
    }
    close_fd(child.watch_fd);
    const int answer = line_.arrive(pid, on_time());
    if (answer == turn_go && send_turn(pid, turn_go)) {
        end_handshake(child, Child::Stage::playing);
        child.playing_since = Clock::now();
        ++playing_;
        return;
    }
    if (answer == turn_go) {
        // The answer could not be queued: the visitor waits first in line.
        line_.arrive(pid, false);
        end_handshake(child, Child::Stage::waiting);
        return;
    }
    send_turn(pid, answer);
    end_handshake(child, answer == turn_full ? Child::Stage::turned_away : Child::Stage::waiting);
}

void Listener::let_waiting_in() {
    const Clock::time_point now = Clock::now();
    if (!line_.waiting().empty() && now - last_let_in_ >= let_in_spacing && on_time()) {
        const pid_t pid = line_.waiting().front();
        if (send_turn(pid, turn_go)) {
            line_.next();
            last_let_in_ = now;
            const auto found = children_.find(pid);
            if (found != children_.end()) {
                end_handshake(found->second, Child::Stage::playing);
                found->second.playing_since = now;
                ++playing_;
            }
            places_changed_ = true;
        }
    }
    if (places_changed_ && now - places_told_ >= places_spacing) {
        tell_places();
        places_told_ = now;
        places_changed_ = false;
    }
}

void Listener::tell_places() {
    int place = 0;
    for (const pid_t pid : line_.waiting()) {
        send_turn(pid, ++place);
    }
}

void Listener::penalise(const std::string& host) {
    const Clock::time_point now = Clock::now();
    const auto found = penalties_.find(host);
    if (found == penalties_.end()) {
        if (penalties_.size() < most_penalties) {
            penalties_[host] = {now + first_penalty, first_penalty};
        }
        return;
    }
    Penalty& penalty = found->second;
    penalty.length = std::min<Clock::duration>(penalty.length * 2, longest_penalty);
    penalty.until = std::max(penalty.until, now + penalty.length);
}

bool Listener::penalised(const std::string& host, Clock::time_point now) {
    const auto found = penalties_.find(host);
    return found != penalties_.end() && now < found->second.until;
}

void Listener::forget_penalties(Clock::time_point now) {
    if (now - penalties_swept_ < std::chrono::seconds(1)) {
        return;
    }
    penalties_swept_ = now;
    std::erase_if(penalties_,
                  [now](const auto& entry) { return now > entry.second.until + penalty_memory; });
}

void Listener::count_down(std::map<std::string, int>& counts, const std::string& key) {
    if (--counts[key] <= 0) {
        counts.erase(key);
    }
}

void Listener::end_handshake(Child& child, Child::Stage next) {
    if (child.stage == Child::Stage::handshake) {
        count_down(prefix_startups_, child.source.prefix());
    }
    child.stage = next;
}

void Listener::forget(Child& child) {
    count_down(per_source_, child.source.host());
    count_down(per_prefix_, child.source.prefix());
    if (child.stage == Child::Stage::playing) {
        --playing_;
    }
    end_handshake(child, Child::Stage::turned_away);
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
        if (report.kind == Report::Kind::late) {
            // Counted at most once each 100 ms a show, as it sends them.
            Child& child = found->second;
            const Clock::time_point now = Clock::now();
            if (child.stage == Child::Stage::playing &&
                now - child.last_late >= std::chrono::milliseconds(100)) {
                child.last_late = now;
                lateness_.note_late(now);
            }
            continue;
        }
        found->second.report = report;
        if (report.kind == Report::Kind::show_started) {
            answer_ready(found->first, found->second);
        }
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
        rusage usage{};
        const pid_t pid = ::wait4(-1, &status, WNOHANG, &usage);
        if (pid <= 0) {
            break;
        }
        ended.emplace_back(pid, status);
        // A show's whole CPU time, for the shows' cost where /proc does not
        // show the listener its visitors' processes (another user's, under
        // systemd's ProtectProc=invisible).
        const auto found = children_.find(pid);
        if (found != children_.end() && found->second.stage == Child::Stage::playing) {
            const auto cpu =
                std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
            load_.ended(cpu, Clock::now() - found->second.playing_since);
        }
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
        Child& child = found->second;
        close_fd(child.watch_fd);
        if (line_.leave(pid)) {
            places_changed_ = true;
        }
        load_.forget(pid);
        const SessionRecord record = record_of(child, status);
        if (record.ending == Ending::handshake_timeout) {
            // Silent, or too slow to finish (a byte at a time): either
            // holds a slot that a visitor could have had.
            penalise(child.source.host());
        }
        log_line(session_line(record));
        forget(child);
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
    } else if (child.cut_for_silence) {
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

// The flag keeps the signal from being sent twice and tells reap why the process died. The entry
// stays until reap collects it.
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
    for (Closing& closing : closing_) {
        close_fd(closing.fd);
    }
    closing_.clear();
    for (auto& [pid, child] : children_) {
        close_fd(child.watch_fd);
    }
    // Connections still in their handshake, or waiting in line, have no
    // show to finish.
    for (const auto& [pid, child] : children_) {
        if (child.stage != Child::Stage::playing) {
            ::kill(pid, SIGTERM);
        }
    }
    const auto shows = std::count_if(children_.begin(), children_.end(), [](const auto& entry) {
        return entry.second.stage == Child::Stage::playing;
    });
    if (signal == SIGTERM && options_.stop_grace.count() > 0 && shows > 0) {
        log_line("stopping: " + std::to_string(shows) + " shows may run on for up to " +
                 std::to_string(options_.stop_grace.count()) + " s");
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
