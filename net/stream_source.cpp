#include "stream_source.h"

#include "capture_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

namespace vantrel {

namespace {

std::atomic<bool> g_standard_input_closed{false};

// What ssh and tcpdump said is kept up to this size (the end of it).
constexpr std::size_t kStderrKeep = 8192;

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS name or a dotted IPv4 address: labels of letters, digits and inner hyphens.
bool valid_host_name(std::string_view host)
{
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            if (label == 0 || host[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        if (!is_alnum(c) && !(c == '-' && label > 0))
            return false;
        if (++label > 63)
            return false;
    }
    return label > 0 && host.back() != '-';
}

bool valid_ipv6(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    in6_addr address{};
    return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// Host part of HOST[:REST] or [IPV6][:REST]; *rest gets what follows the colon, if any.
std::optional<std::string> split_host(std::string_view text, std::optional<std::string_view>* rest, std::string* error)
{
    std::string_view host = text;
    *rest = std::nullopt;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            *error = "falta el ']' de la dirección IPv6";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                *error = "tras ']' solo puede venir ':'";
                return std::nullopt;
            }
            *rest = after.substr(1);
        }
        if (!valid_ipv6(host)) {
            *error = "dirección IPv6 no válida: " + std::string(host);
            return std::nullopt;
        }
        return std::string(host);
    }
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        *rest = text.substr(colon + 1);
        if (rest->value().find(':') != std::string_view::npos) {
            *error = "una dirección IPv6 se escribe entre corchetes, [::1]";
            return std::nullopt;
        }
    }
    if (!valid_host_name(host)) {
        *error = host.empty() ? std::string("falta el host") : "nombre de host no válido: " + std::string(host);
        return std::nullopt;
    }
    return std::string(host);
}

// A user or interface name we pass on: letters, digits, '.', '_' and '-', not starting with '-'.
bool plain_word(std::string_view word, std::size_t longest)
{
    return !word.empty() && word.size() <= longest && word.front() != '-'
        && std::all_of(word.begin(), word.end(), [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// An IPv6 address in brackets, as it is written before a port.
std::string bracketed(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::optional<SshTarget> parse_ssh_target(std::string_view text, std::string* error)
{
    SshTarget target;
    std::string_view rest = text;
    if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
        const std::string_view user = text.substr(0, at);
        rest = text.substr(at + 1);
        if (!plain_word(user, 32)) {
            *error = "nombre de usuario no válido: " + std::string(user);
            return std::nullopt;
        }
        target.user = user;
    }
    std::optional<std::string_view> iface;
    const std::optional<std::string> host = split_host(rest, &iface, error);
    if (!host)
        return std::nullopt;
    target.host = *host;
    if (iface) {
        // Linux interface names: at most 15 bytes; we take the plain ones only.
        if (!plain_word(*iface, 15)) {
            *error = "nombre de interfaz no válido: " + std::string(*iface);
            return std::nullopt;
        }
        target.iface = *iface;
    }
    return target;
}

std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port, std::string* error)
{
    std::optional<std::string_view> port_text;
    const std::optional<std::string> host = split_host(text, &port_text, error);
    if (!host)
        return std::nullopt;
    HostPort result{*host, default_port};
    if (port_text) {
        unsigned long port = 0;
        const bool digits = !port_text->empty() && port_text->size() <= 5
            && std::all_of(port_text->begin(), port_text->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits)
            port = std::stoul(std::string(*port_text));
        if (!digits || port == 0 || port > 65535) {
            *error = "puerto no válido: " + std::string(*port_text);
            return std::nullopt;
        }
        result.port = static_cast<std::uint16_t>(port);
    }
    return result;
}

std::string octal_bytes(std::string_view text)
{
    std::string digits;
    digits.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        digits += static_cast<char>('0' + (byte >> 6));
        digits += static_cast<char>('0' + ((byte >> 3) & 7));
        digits += static_cast<char>('0' + (byte & 7));
    }
    return digits;
}

std::string ssh_remote_command(std::string_view iface, std::string_view filter)
{
    // Runs under sh whatever the remote user's shell is. $1 is the interface (maybe empty); the
    // words after it the filter as three octal digits a byte (none for no filter), which no shell
    // reads as anything but words of digits, turned back into its bytes here and handed to
    // tcpdump as one argument. $SSH_CONNECTION is "client-address client-port server-address
    // server-port".
    //
    // The login shell reads the script inside single quotes, and shells differ there: fish takes a
    // doubled backslash and a backslash before a quote as escapes, csh a backslash before "!" or
    // a line break. The script holds none of these: the backslash printf wants before each byte's
    // digits comes from tr, as octal 134 after a lone backslash, which every shell leaves alone.
    // csh refuses a word over 8 KiB, so the digits come in words of at most 3000.
    static constexpr const char* kScript =
        "i=$1; shift; f=$(printf \"$(printf %s \"$@\" | sed \"s/[0-7][0-7][0-7]/x&/g\" | tr x \"\\134\")\"); "
        "PATH=\"$PATH:/usr/sbin:/sbin\"; set -- $SSH_CONNECTION; "
        "[ $# -eq 4 ] || { echo \"vantrel: SSH_CONNECTION is not set on $(hostname)\" >&2; exit 2; }; "
        "e=\"not (tcp and ((src host $1 and src port $2 and dst host $3 and dst port $4) or "
        "(src host $3 and src port $4 and dst host $1 and dst port $2)))\"; "
        "[ -z \"$f\" ] || e=\"($e) and ($f)\"; "
        "exec 3<&0; "
        "tcpdump -U -n -w - ${i:+-i \"$i\"} \"$e\" </dev/null 3<&- & t=$!; "
        // The session's input carries nothing; it ends when the session does (the window closed,
        // ssh gone), and tcpdump with it, rather than at its next write.
        "{ cat <&3 >/dev/null; kill $t; } </dev/null >/dev/null 2>&1 & w=$!; exec 3<&-; "
        "wait $t; s=$?; kill $w 2>/dev/null; exit $s";
    // The interface passed validation (no quote in it); quoted anyway for the remote shell.
    std::string command = std::string("sh -c '") + kScript + "' vantrel '" + std::string(iface) + "'";
    constexpr std::size_t kBytesPerWord = 1000;
    for (std::size_t at = 0; at < filter.size(); at += kBytesPerWord)
        command += ' ' + octal_bytes(filter.substr(at, kBytesPerWord));
    return command;
}

std::vector<std::string> ssh_arguments(const SshTarget& target, const SshSettings& settings, const std::string& filter)
{
    const std::string command = ssh_remote_command(target.iface, filter);

    std::vector<std::string> args = {
        settings.program,
        "-T", "-x", "-a", "-e", "none",
        "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=yes",
        "-o", "ConnectTimeout=" + std::to_string(settings.connect_timeout_s),
        "-o", "ServerAliveInterval=15",
        "-o", "ServerAliveCountMax=3",
        "-o", "ClearAllForwardings=yes",
        "-o", "PermitLocalCommand=no",
    };
    args.insert(args.end(), settings.extra_options.begin(), settings.extra_options.end());
    if (!target.user.empty()) {
        args.push_back("-l");
        args.push_back(target.user);
    }
    args.push_back("--");
    args.push_back(target.host);
    args.push_back(command);
    return args;
}

StreamSource::StreamSource(Kind kind) : kind_(kind) {}

std::unique_ptr<StreamSource> StreamSource::live(std::string program, std::string device, std::string filter)
{
    std::unique_ptr<StreamSource> source(new StreamSource(Kind::live));
    source->program_ = std::move(program);
    source->device_ = std::move(device);
    source->filter_ = std::move(filter);
    return source;
}

std::unique_ptr<StreamSource> StreamSource::file(std::string path)
{
    std::unique_ptr<StreamSource> source(new StreamSource(path == "-" ? Kind::standard_input : Kind::file));
    source->path_ = std::move(path);
    return source;
}

std::unique_ptr<StreamSource> StreamSource::ssh(SshTarget target, SshSettings settings, std::string filter)
{
    std::unique_ptr<StreamSource> source(new StreamSource(Kind::ssh));
    source->target_ = std::move(target);
    source->settings_ = std::move(settings);
    source->filter_ = std::move(filter);
    return source;
}

std::unique_ptr<StreamSource> StreamSource::pcap_over_ip(HostPort address, int connect_timeout_ms)
{
    std::unique_ptr<StreamSource> source(new StreamSource(Kind::pcap_over_ip));
    source->address_ = std::move(address);
    source->connect_timeout_ms_ = connect_timeout_ms;
    return source;
}

StreamSource::~StreamSource()
{
    if (ssh_.running() || helper_.pid() > 0) {
        stop();
        finish();
    }
}

std::string StreamSource::describe() const
{
    switch (kind_) {
    case Kind::live: return helper_.interface().empty() ? device_ : helper_.interface();
    case Kind::file: return path_;
    case Kind::standard_input: return "stdin";
    case Kind::ssh: {
        std::string text = target_.user.empty() ? std::string() : target_.user + "@";
        text += bracketed(target_.host);
        if (!target_.iface.empty())
            text += ":" + target_.iface;
        return text;
    }
    case Kind::pcap_over_ip: return bracketed(address_.host) + ":" + std::to_string(address_.port);
    }
    return {};
}

bool StreamSource::open()
{
    if (!wake_.valid()) {
        error_ = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    bool opened = false;
    switch (kind_) {
    case Kind::live: opened = open_live(); break;
    case Kind::file:
    case Kind::standard_input: opened = open_file(); break;
    case Kind::ssh: opened = open_ssh(); break;
    case Kind::pcap_over_ip: opened = open_tcp(); break;
    }
    if (opened && stop_requested()) {
        error_ = "stopped";
        return false;
    }
    return opened;
}

void StreamSource::set_standard_input_closed(bool closed) noexcept
{
    g_standard_input_closed.store(closed);
}

// The helper opens the device with the one capability needed for it, gives that up, and sends
// the packets here as a pcap stream; this process never holds a capability.
bool StreamSource::open_live()
{
    if (device_.empty()) {
        device_ = default_capture_device(&error_);
        if (device_.empty()) {
            no_device_ = true;
            return false;
        }
    }
    if (stop_requested())
        return false;
    if (!helper_.start(program_, device_, filter_)) {
        error_ = helper_.reason();
        return false;
    }
    data_ = helper_.take_stream();
    return true;
}

bool StreamSource::open_file()
{
    if (kind_ == Kind::standard_input && g_standard_input_closed.load()) {
        error_ = "está cerrada (el programa se inició sin ella)";
        return false;
    }
    if (kind_ == Kind::standard_input) {
        data_.reset(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    } else {
        // Not blocking: a named pipe opens at once and is waited on like the other streams.
        data_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    }
    if (!data_) {
        error_ = std::strerror(errno);
        return false;
    }
    if (kind_ == Kind::file) {
        const int flags = fcntl(data_.get(), F_GETFL);
        fcntl(data_.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return true;
}

bool StreamSource::open_ssh()
{
    UniqueFd out_read, out_write, err_read, err_write, in_read, in_write;
    // ssh's input: nothing is written to it, and closing it tells the far side the session is over.
    if (!open_pipe(out_read, out_write) || !open_pipe(err_read, err_write) || !open_pipe(in_read, in_write)) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    ChildProcess::Launch launch;
    launch.argv = ssh_arguments(target_, settings_, filter_);
    // ssh is the user's own client: it keeps the user's environment (agent, home, configuration).
    launch.environment = ChildProcess::this_environment();
    launch.descriptors = {{STDIN_FILENO, in_read.get()}, {STDOUT_FILENO, out_write.get()}, {STDERR_FILENO, err_write.get()}};
    // ssh ends with the thread that reads it, and with this process.
    launch.end_with_parent_thread = true;
    if (!ssh_.start(launch)) {
        error_ = ssh_.error();
        return false;
    }
    session_input_ = std::move(in_write);
    data_ = std::move(out_read);
    stderr_ = std::move(err_read);
    fcntl(stderr_.get(), F_SETFL, fcntl(stderr_.get(), F_GETFL) | O_NONBLOCK);
    return true;
}

namespace {

// One name resolution on a thread of its own: getaddrinfo cannot be interrupted, so whoever
// waits for it may give up and leave; the thread then frees the answer when it comes.
struct Resolution {
    Wakeup done;
    std::mutex mutex;  // guards the answer
    addrinfo* found = nullptr;
    int rc = 0;
    int error_number = 0;
    ~Resolution()
    {
        if (found)
            freeaddrinfo(found);
    }
};

}  // namespace

bool StreamSource::open_tcp()
{
    auto resolution = std::make_shared<Resolution>();
    if (!resolution->done.valid()) {
        error_ = std::strerror(errno);
        return false;
    }
    try {
        std::thread([resolution, host = address_.host, port = std::to_string(address_.port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
            const int error_number = errno;
            {
                const std::lock_guard lock(resolution->mutex);
                resolution->found = found;
                resolution->rc = rc;
                resolution->error_number = error_number;
            }
            resolution->done.signal();
        }).detach();
    } catch (const std::system_error& e) {
        error_ = e.what();
        return false;
    }
    if (!wait_for(resolution->done.fd(), POLLIN, -1)) {
        error_ = "stopped";
        return false;
    }
    resolution->done.clear();
    const std::lock_guard lock(resolution->mutex);
    if (const int rc = resolution->rc; rc != 0) {
        error_ = rc == EAI_SYSTEM ? std::strerror(resolution->error_number) : gai_strerror(rc);
        return false;
    }
    const addrinfo* found = resolution->found;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(connect_timeout_ms_);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        UniqueFd sock(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!sock) {
            error_ = std::strerror(errno);
            continue;
        }
        if (connect(sock.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                error_ = std::strerror(errno);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (!wait_for(sock.get(), POLLOUT, static_cast<int>(std::max<long long>(left, 0)))) {
                error_ = stop_requested() ? std::string("stopped")
                                          : "sin respuesta en " + std::to_string(connect_timeout_ms_ / 1000) + " s";
                if (stop_requested())
                    return false;
                continue;
            }
            int so_error = 0;
            socklen_t length = sizeof so_error;
            getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &length);
            if (so_error != 0) {
                error_ = std::strerror(so_error);
                continue;
            }
        }
        fcntl(sock.get(), F_SETFL, fcntl(sock.get(), F_GETFL) & ~O_NONBLOCK);
        // The sensor only sends; nothing goes the other way.
        shutdown(sock.get(), SHUT_WR);
        data_ = std::move(sock);
        return true;
    }
    return false;
}

bool StreamSource::wait_for(int fd, short events, int timeout_ms)
{
    pollfd fds[2] = {{fd, events, 0}, {wake_.fd(), POLLIN, 0}};
    for (;;) {
        const int rc = poll(fds, 2, timeout_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
}

int StreamSource::side_fd() const noexcept
{
    return kind_ == Kind::live ? helper_.status_fd() : stderr_.get();
}

bool StreamSource::read_side()
{
    if (kind_ == Kind::live)
        return helper_.read_status(on_drops_);
    if (!stderr_)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(stderr_.get(), buffer, sizeof buffer);
        if (got > 0) {
            stderr_text_.append(buffer, static_cast<std::size_t>(got));
            if (stderr_text_.size() > kStderrKeep)
                stderr_text_.erase(0, stderr_text_.size() - kStderrKeep);
            continue;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN))
            stderr_.reset();
        if (got < 0 && errno == EINTR)
            continue;
        return static_cast<bool>(stderr_);
    }
}

void StreamSource::stop() noexcept
{
    stopped_.store(true, std::memory_order_relaxed);
    wake_.signal();
}

std::string StreamSource::finish(bool end_now)
{
    if (kind_ == Kind::live) {
        data_.reset();
        // The helper's last status lines (its drop count, why it stopped) are read as it ends.
        if (helper_.pid() > 0)
            helper_.finish(on_drops_, end_now || stop_requested());
        return {};
    }
    if (ssh_.running()) {
        data_.reset();           // the far side's tcpdump ends on its broken pipe,
        session_input_.reset();  // or when its session's input ends, whichever comes first
        if (stop_requested() || end_now)
            ssh_.signal(SIGTERM);
        // ssh closes its standard error as it ends; what it says last is the reason.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (stderr_ && Clock::now() < deadline) {
            pollfd fd{stderr_.get(), POLLIN, 0};
            if (poll(&fd, 1, 100) > 0)
                read_side();
        }
        // Then it has a second to end on its own, and another once asked.
        if (!ssh_.wait(1000))
            ssh_.end(1000);
        stderr_.reset();
    }

    // The informative lines: not tcpdump's greeting nor the notice that output is suppressed.
    std::istringstream lines(stderr_text_);
    std::string line, words;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty() || line.find("listening on ") != std::string::npos
            || line.find("verbose output suppressed") != std::string::npos)
            continue;
        words += (words.empty() ? "" : " · ") + line;
    }
    constexpr std::size_t kMaxWords = 400;
    if (words.size() > kMaxWords) {
        std::size_t from = words.size() - kMaxWords;
        while (from < words.size() && (static_cast<unsigned char>(words[from]) & 0xc0) == 0x80)
            ++from;  // not inside a UTF-8 character
        words = "…" + words.substr(from);
    }
    return words;
}

}  // namespace vantrel
