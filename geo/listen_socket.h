#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "unique_fd.h"

namespace vantrel::geo {

enum class SocketKind { unix_stream, tcp };

struct ListenSocket {
    UniqueFd fd;
    SocketKind kind = SocketKind::unix_stream;
    std::uint16_t port = 0;  // TCP only: the port bound
};

// The socket systemd passed (LISTEN_PID/LISTEN_FDS): nullopt when none was passed; `error` set when
// one was passed but is unusable (not exactly one, or not a listening stream socket).
std::optional<ListenSocket> systemd_socket(std::string& error);

// A Unix stream socket at `path`, which every local user may connect to: who may reach it is
// decided by the directory it is in. A socket file left by a service that no longer answers is
// replaced; one that answers is not.
std::optional<ListenSocket> listen_unix(const std::string& path, std::string& error);

// The socket file a service made, known by its inode: at the end it removes that file only, not
// whatever another program has put at the path since.
struct SocketFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};
std::optional<SocketFile> socket_file(const std::string& path);
void remove_socket_file(const SocketFile& file);

// A TCP socket on 127.0.0.1; port 0 takes any free one.
std::optional<ListenSocket> listen_loopback_tcp(std::uint16_t port, std::string& error);

}  // namespace vantrel::geo
