/*
 * Provides the one listening stream socket the service accepts on: inherited from systemd, bound
 * to a Unix path, or bound to 127.0.0.1. Each source yields a socket that is already listening, or
 * nullopt. Only systemd_socket returns nullopt with `error` left alone, which means that nothing
 * was passed and lets the caller go on to listen_unix. For a Unix path, socket_file records the
 * inode after binding, and remove_socket_file compares it again before it unlinks anything.
 */
#include "listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vantrel::geo {

namespace {

// As deep as the kernel allows, as systemd's own sockets are: a local user who floods the socket
// with connections must not fill the queue that the program's lookups wait in.
constexpr int kBacklog = SOMAXCONN;
// sd_listen_fds(3): passed sockets start at descriptor 3.
constexpr int kFirstPassedFd = 3;

// Takes the whole text or nothing: "12" gives 12, while "12x", " 12" and an unset variable give
// nullopt.
std::optional<long> parse_number(const char* text)
{
    if (!text)
        return std::nullopt;
    const std::string_view view(text);
    long value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (view.empty() || ec != std::errc() || end != view.data() + view.size())
        return std::nullopt;
    return value;
}

std::string os_error(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool fill_unix_address(const std::string& path, sockaddr_un& address, std::string& error)
{
    // Zeroing also supplies the NUL that ends the path, which the memcpy below does not copy, so a
    // path must be shorter than sun_path. On Linux that field has 108 bytes and the longest path
    // accepted has 107.
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "socket path empty or longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// True when a service accepts connections at `address`.
bool answering(const sockaddr_un& address)
{
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::optional<ListenSocket> systemd_socket(std::string& error)
{
    const std::optional<long> pid = parse_number(std::getenv("LISTEN_PID"));
    const std::optional<long> count = parse_number(std::getenv("LISTEN_FDS"));
    // Child processes inherit these variables, so they count only when LISTEN_PID names this very
    // process.
    if (!pid || *pid != static_cast<long>(::getpid()) || !count)
        return std::nullopt;
    // Not for the processes this one might start.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (*count != 1) {
        error = "systemd passed " + std::to_string(*count) + " sockets; one is expected";
        return std::nullopt;
    }
    UniqueFd fd(kFirstPassedFd);
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    int type = 0;
    int listening = 0;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    socklen_t int_length = sizeof type;
    // getsockopt writes a size back through its length argument, so int_length is set again before
    // the second call. SO_ACCEPTCONN is nonzero only after listen(), so a socket that is merely
    // bound is refused.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &int_length) != 0 || type != SOCK_STREAM
        || (int_length = sizeof listening, ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &int_length)) != 0
        || !listening || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = "the socket systemd passed is not a listening stream socket";
        return std::nullopt;
    }
    ListenSocket socket{std::move(fd), SocketKind::unix_stream, 0};
    if (address.ss_family == AF_INET) {
        socket.kind = SocketKind::tcp;
        socket.port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    } else if (address.ss_family != AF_UNIX) {
        error = "the socket systemd passed is neither a Unix nor an IPv4 socket";
        return std::nullopt;
    }
    return socket;
}

std::optional<ListenSocket> listen_unix(const std::string& path, std::string& error)
{
    sockaddr_un address{};
    if (!fill_unix_address(path, address, error))
        return std::nullopt;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = os_error("socket");
        return std::nullopt;
    }
    // Read and write for everyone (0666) from the start: who may connect is decided by the directory.
    const mode_t old_mask = ::umask(0111);
    int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (bound != 0 && errno == EADDRINUSE) {
        struct stat info {};
        // The umask belongs to the whole process, so this early return has to restore it as well.
        if (answering(address)) {
            ::umask(old_mask);
            error = path + " is in use by a service that answers";
            return std::nullopt;
        }
        // lstat does not follow a symbolic link, and S_ISSOCK keeps an ordinary file from being
        // deleted. If one of these steps fails, errno is put back to EADDRINUSE, because the probe
        // or these calls may have overwritten it.
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && ::unlink(path.c_str()) == 0)
            bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        else
            errno = EADDRINUSE;
    }
    ::umask(old_mask);
    if (bound != 0) {
        error = os_error(path.c_str());
        return std::nullopt;
    }
    if (::listen(fd.get(), kBacklog) != 0) {
        // The message is built before unlink, which could change errno. The file is removed
        // because bind has already created it.
        error = os_error("listen");
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return ListenSocket{std::move(fd), SocketKind::unix_stream, 0};
}

std::optional<SocketFile> socket_file(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return std::nullopt;
    return SocketFile{path, info.st_dev, info.st_ino};
}

void remove_socket_file(const SocketFile& file)
{
    // A missing path or one that is not a socket gives nullopt, and nothing is removed. Inode
    // numbers are unique only within one file system, hence the device.
    const std::optional<SocketFile> now = socket_file(file.path);
    if (now && now->device == file.device && now->inode == file.inode)
        ::unlink(file.path.c_str());
}

std::optional<ListenSocket> listen_loopback_tcp(std::uint16_t port, std::string& error)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = os_error("socket");
        return std::nullopt;
    }
    // Not SO_REUSEPORT: a second service must not be able to share the port.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // The chain stops at the first failure, so errno belongs to the call that failed. getsockname
    // overwrites `address` with what was bound: for port 0 the kernel might pick 40123, and that
    // is the port returned.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd.get(), kBacklog) != 0
        || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = os_error(("127.0.0.1:" + std::to_string(port)).c_str());
        return std::nullopt;
    }
    return ListenSocket{std::move(fd), SocketKind::tcp, ntohs(address.sin_port)};
}

}  // namespace vantrel::geo
