// The confinement of every visitor's process, as OpenSSH's pre-authentication
// child has one: a stranger's bytes are parsed by a process that can reach
// nothing of the machine's.
//
// The listener prepares it once, at start, while it can still read what it
// needs (the user's entry, a directory to make the empty root of):
//   - started by root: the visitors' processes run as a user of their own
//     (`--user`, default "skenzatron", which the Debian package creates) in
//     an empty root (chroot);
//   - started by anyone else: they keep the server's user, and get the empty
//     root in a user namespace of their own, where the kernel allows one.
// The empty root is a directory made and removed at once, held open: a
// removed directory can hold nothing, not even for root.
//
// Each visitor's process then, in this order:
//   confine()  at its start, while it has one thread (a user namespace takes
//              a process of one thread): the empty root, the user, no new
//              privileges, no core dump (the host key is in its memory), not
//              to be traced by others of its user, and limits on files, CPU
//              time and memory.
//   lock()     on the thread that serves the visitor, before the first byte
//              of the visitor's is read: no new processes, and a seccomp
//              allow-list for every thread of the calls the key exchange, the
//              requests before the show and the show make. From then on no
//              file can be opened (open and its kind fail with EPERM), and a
//              call off the list kills the process (SIGSYS).
// In a build with AddressSanitizer a call off the list fails with EPERM
// instead, and memory is not limited: the sanitizer's runtime maps terabytes
// of shadow and makes calls of its own when it reports.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <sys/types.h>

namespace server {

// Opens /dev/null on each of the standard descriptors that is closed, so
// that no socket of the server's ever gets one of their numbers: the
// visitors' processes may not read them, nor write but standard error.
void keep_standard_descriptors_open();

class Sandbox {
  public:
    // Limits every visitor's process gets.
    static constexpr int open_files = 64; // descriptors below this number only
    // A whole show costs some 0.05 s of CPU time; a process past this is
    // spinning: SIGXCPU, a second later SIGKILL.
    static constexpr std::uint64_t cpu_seconds = 60;
    // Address space above what the process has when it is confined.
    static constexpr std::uint64_t memory_headroom = 512ULL * 1024 * 1024;

    // What the listener found it can do, by doing it once in a child
    // process. Throws std::runtime_error when started by root and `user`
    // has no entry (or is root's), or when a visitor's process could not
    // be confined at all: visitors never run as root, nor unconfined.
    static Sandbox prepare(const std::string& user);

    Sandbox(Sandbox&& other) noexcept;
    Sandbox& operator=(Sandbox&& other) noexcept;
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    // In the visitor's process, before any other thread: false (errno set)
    // when a step the listener found possible fails, and the process must
    // then serve nothing. Every descriptor but the standard three and
    // `kept` is closed: whatever the server was started with stays out of
    // a stranger's reach.
    bool confine(std::initializer_list<int> kept) const;
    // On the visitor's thread, after confine(): false when the allow-list
    // was not installed though the listener found it could be.
    bool lock() const;

    // For the log, once: what visitors' processes get, and what they do not
    // and why.
    std::string description() const;

  private:
    // What a trial in a child process came to: the first step that failed
    // and its errno.
    struct Trial {
        enum class Step { none, confine, lock } failed = Step::none;
        int error = 0;
    };

    Sandbox() = default;
    Trial try_out() const;

    bool as_root_ = false;        // drop to uid_/gid_
    bool user_namespace_ = false; // not root: the empty root in a namespace
    bool seccomp_ = false;        // the kernel takes the allow-list
    int empty_root_fd_ = -1;      // -1: no empty root
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string user_;
    std::string missing_; // what could not be done, for the log
};

} // namespace server
