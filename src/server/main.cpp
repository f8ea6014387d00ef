// skenzatron-server: the show over SSH, for anyone who connects.
#include "server/host_key.h"
#include "server/listener.h"
#include "server/options.h"
#include "server/show_runner.h"
#include "server/visitor.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <libssh/server.h>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    server::keep_standard_descriptors_open();
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const server::Command command = server::parse_command_line(arguments);
    if (command.kind == server::Command::Kind::help) {
        std::fputs(server::usage().c_str(), stdout);
        return 0;
    }
    if (command.kind == server::Command::Kind::error) {
        std::fprintf(stderr, "skenzatron-server: %s\nTry 'skenzatron-server --help'.\n",
                     command.error.c_str());
        return 2;
    }
    const server::Options& options = command.options;
    try {
        // libssh on libgcrypt, whose random generator starts afresh in each
        // process forked from here.
        ssh_init();
        // Read once here, for every visitor's process: the local time zone
        // (the show's clock is the local one) and the terminal database.
        ::tzset();
        server::prepare_show();
        server::HostKey host_key = server::load_or_make_host_key(options.host_key);
        server::log_line(std::string(host_key.made ? "made host key " : "host key ") +
                         options.host_key + " fingerprint=" + host_key.fingerprint);
        ssh_bind bind = ssh_bind_new();
        bool process_config = false;
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
        // The bind takes the key.
        if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, host_key.key.release()) !=
            SSH_OK) {
            throw std::runtime_error(std::string("libssh takes no host key: ") +
                                     ssh_get_error(bind));
        }
        const server::Sandbox sandbox = server::Sandbox::prepare(options.user);
        server::log_line(sandbox.description());
        server::Listener listener(options,
                                  [&](int fd, const server::Address& source, int report_fd) {
                                      server::serve_visitor(bind, options, sandbox, fd, source,
                                                            report_fd, server::play_show_to);
                                  });
        // SIGHUP (systemctl reload): the host key read again. A key that
        // cannot be read leaves the one in use.
        listener.on_reload([&] {
            try {
                server::HostKey reread = server::load_host_key(options.host_key);
                const std::string fingerprint = reread.fingerprint;
                // The bind takes the key, and frees the one it had (on a
                // failure it may have freed the new one: not touched again).
                if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, reread.key.release()) ==
                    SSH_OK) {
                    server::log_line("host key reread " + options.host_key +
                                     " fingerprint=" + fingerprint);
                } else {
                    server::log_line("host key reread: libssh takes no host key; kept the old");
                }
            } catch (const std::exception& error) {
                server::log_line(std::string("host key not reread, kept the old: ") + error.what());
            }
        });
        server::log_line("listening on " + options.listen_host + ":" +
                         std::to_string(listener.port()) +
                         (options.proxy_protocol() ? " behind a PROXY v2 balancer" : ""));
        listener.run();
        server::log_line("stopped");
        ssh_bind_free(bind);
        ssh_finalize();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "skenzatron-server: %s\n", error.what());
        return 1;
    }
    return 0;
}
