// The server's ed25519 host key: read from its file, or made and written
// there (mode 0600, never over an existing file) on the first start.
#pragma once

#include <libssh/libssh.h>
#include <memory>
#include <string>

namespace server {

struct KeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

struct HostKey {
    Key key;
    std::string fingerprint; // "SHA256:..." as ssh-keygen -l prints it
    bool made = false;       // written on this start
};

// The key at `path`, made there if there is no file. Throws
// std::runtime_error with the reason when it can be neither read nor made,
// or when the file is not an ed25519 key or others may read it.
HostKey load_or_make_host_key(const std::string& path);
// The key at `path`, never made: as load_or_make_host_key throws, and when
// there is no file.
HostKey load_host_key(const std::string& path);

} // namespace server
