/*
 * Turns a path into a HostKey, either by parsing the file there or by generating a key and saving
 * it first. Both routes end the same way: the libssh key goes into an owning Key, and the
 * fingerprint is worked out from its public half. Failures to read, parse, make or save the key
 * leave as one exception type carrying the path and a reason. A key is handed back only once its
 * file has been written and synced, so a later start can load the same one.
 */
#include "server/host_key.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

constexpr std::size_t longest_key_file = 16 * 1024;

[[noreturn]] void fail(const std::string& path, std::string_view what) {
    throw std::runtime_error("host key " + path + ": " + std::string(what));
}

std::string errno_text() { return std::strerror(errno); }

// Gives an empty string when libssh cannot derive or hash the public half; the callers keep the
// key all the same, as nothing here throws for it.
std::string fingerprint_of(ssh_key key) {
    ssh_key public_key = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(key, &public_key) != SSH_OK) {
        return {};
    }
    Key owned(public_key);
    unsigned char* hash = nullptr;
    std::size_t length = 0;
    if (ssh_get_publickey_hash(public_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0) {
        return {};
    }
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    std::string fingerprint = text != nullptr ? text : "";
    ssh_string_free_char(text);
    return fingerprint;
}

// The checks use the open descriptor, not the path, so they hold for the very file that is read,
// even if the path is replaced meanwhile.
std::string read_key_file(const std::string& path, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        fail(path, errno_text());
    }
    if (!S_ISREG(info.st_mode)) {
        fail(path, "not a regular file");
    }
    // Any permission bit for group or others refuses the file: 0640 & 0077 leaves 0040, while 0600
    // and 0400 leave 0.
    if ((info.st_mode & 0077) != 0) {
        fail(path, "others may read it (chmod 600)");
    }
    if (info.st_size > static_cast<off_t>(longest_key_file)) {
        fail(path, "too long for a key");
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    // A read may return less than asked, so it goes on to the size fstat gave; a 0 before that
    // means the file shrank.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(path, n < 0 ? errno_text() : "shorter than it was");
        }
        got += static_cast<std::size_t>(n);
    }
    return text;
}

HostKey make_key(const std::string& path) {
    ssh_key made = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &made) != SSH_OK) {
        fail(path, "could not make an ed25519 key");
    }
    Key key(made);
    char* text = nullptr;
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &text) != SSH_OK) {
        fail(path, "could not write the key out");
    }
    const std::string contents = text;
    ssh_string_free_char(text);
    // O_EXCL: a file that appeared meanwhile is never written over.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        fail(path, "cannot be made: " + errno_text());
    }
    // The mode asked for may be narrowed by the umask, never widened; make
    // it exactly 0600 whatever the umask was.
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Taken before close and unlink, which may change errno.
            const std::string reason = errno_text();
            ::close(fd);
            ::unlink(path.c_str());
            fail(path, "cannot be written: " + reason);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        fail(path, "cannot be written: " + errno_text());
    }
    HostKey host_key{std::move(key), {}, true};
    // Read through host_key, since the move above left the local key empty.
    host_key.fingerprint = fingerprint_of(host_key.key.get());
    return host_key;
}

} // namespace

HostKey load_or_make_host_key(const std::string& path) {
    // Only a missing file leads to a new key; any other failure goes on to load_host_key, which
    // throws with its reason.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return make_key(path);
    }
    return load_host_key(path);
}

HostKey load_host_key(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        fail(path, errno_text());
    }
    std::string text;
    try {
        text = read_key_file(path, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    ssh_key imported = nullptr;
    const int status =
        ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &imported);
    // The key's text is a secret: not left in freed memory.
    explicit_bzero(text.data(), text.size());
    if (status != SSH_OK) {
        fail(path, "not a private key libssh reads");
    }
    Key key(imported);
    if (ssh_key_type(key.get()) != SSH_KEYTYPE_ED25519) {
        fail(path, "not an ed25519 key");
    }
    HostKey host_key{std::move(key), {}, false};
    host_key.fingerprint = fingerprint_of(host_key.key.get());
    return host_key;
}

} // namespace server
