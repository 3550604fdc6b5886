/*
 * Sends finished messages to one destination over UDP or TCP and counts messages and records sent
 * or lost. open comes first, since later attempts reuse the address it resolves. Over UDP, give
 * sends a datagram at once; over TCP it queues the bytes, and write_out sends what the socket
 * accepts. The TCP side moves between waiting, connecting and connected without blocking, driven
 * by a caller that polls fd for events, passes the result to handle, and calls tick when due has
 * passed.
 */
#include "sender.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrel::ipfix {

namespace {

std::string error_text(int error)
{
    return std::strerror(error);
}

}  // namespace

Sender::Sender(Destination destination, Say say) : destination_(std::move(destination)), say_(std::move(say)) {}

bool Sender::open(std::string* error)
{
    const bool tcp = destination_.transport == Destination::Transport::tcp;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(destination_.port);
    if (const int failed = ::getaddrinfo(destination_.host.c_str(), port.c_str(), &hints, &found); failed != 0) {
        *error = destination_.host + ": " + ::gai_strerror(failed);
        return false;
    }
    // Only the first address found is used, and it is copied because the list is freed next.
    std::memcpy(&address_, found->ai_addr, found->ai_addrlen);
    address_length_ = found->ai_addrlen;
    ::freeaddrinfo(found);
    if (tcp) {
        // A TCP collector that is down is no failure of open: broken plans another attempt and the
        // result is still true.
        connect_now();
        return true;
    }
    socket_.reset(::socket(address_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_) {
        *error = error_text(errno);
        return false;
    }
    // Room for bursts of messages while the collector's host is busy.
    const int room = 1 << 20;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // Connected, so that a collector that is not listening is reported (ICMP port unreachable).
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address_), address_length_) != 0) {
        *error = error_text(errno);
        return false;
    }
    state_ = State::connected;
    return true;
}

bool Sender::can_take() const
{
    if (destination_.transport == Destination::Transport::udp)
        return state_ == State::connected;
    // Counts the bytes not yet sent. give does not test the limit itself, so the caller asks here
    // first; the last message accepted may go past it.
    return state_ == State::connected && queue_.size() - sent_ < kQueueBytes;
}

bool Sender::take_new_session()
{
    // True once per TCP connection, as reading it clears it. A collector needs the templates again
    // on a new connection.
    return std::exchange(new_session_, false);
}

void Sender::give(std::span<const std::uint8_t> message, std::size_t records)
{
    if (message.empty())
        return;
    if (destination_.transport == Destination::Transport::udp) {
        for (;;) {
            // MSG_NOSIGNAL turns a broken connection into an error code instead of a SIGPIPE that
            // would end the process.
            if (::send(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0) {
                ++messages_sent_;
                records_sent_ += records;
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == ENOBUFS) {
                // The socket's buffer is full for a moment: wait for room, briefly.
                pollfd room{socket_.get(), POLLOUT, 0};
                // Waits at most 100 ms for room each time; if none comes, the message is counted
                // lost.
                if (::poll(&room, 1, 100) > 0)
                    continue;
            }
            break;
        }
        records_lost_ += records;
        say_once("IPFIX: " + destination_.text() + ": " + error_text(errno)
                 + (errno == ECONNREFUSED ? " (el colector no escucha)" : ""));
        return;
    }
    if (state_ != State::connected) {
        records_lost_ += records;
        return;
    }
    queue_.insert(queue_.end(), message.begin(), message.end());
    // `end` is the offset in queue_ just past the message: 200 bytes added to a queue of 300 give
    // 500, and the message counts as sent once sent_ reaches 500.
    messages_.push_back(Message{queue_.size(), records});
    queued_ = queue_.size();
    write_out();
}

int Sender::fd() const
{
    if (destination_.transport == Destination::Transport::udp)
        return -1;
    return state_ == State::waiting ? -1 : socket_.get();
}

short Sender::events() const
{
    // A connection attempt that ends, well or badly, shows as writable.
    if (state_ == State::connecting)
        return POLLOUT;
    // A collector closing its end shows as readable (end of file).
    return static_cast<short>(POLLIN | (idle() ? 0 : POLLOUT));
}

std::optional<Sender::Clock::time_point> Sender::due() const
{
    // Lets the caller limit its poll: while waiting there is no descriptor to wake it.
    if (destination_.transport == Destination::Transport::tcp && state_ == State::waiting)
        return retry_at_;
    return std::nullopt;
}

void Sender::connect_now()
{
    socket_.reset(::socket(address_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_) {
        broken(errno);
        return;
    }
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address_), address_length_) == 0) {
        on_connected();
        return;
    }
    // The usual answer of a non-blocking socket: handle learns the outcome later.
    if (errno == EINPROGRESS) {
        state_ = State::connecting;
        return;
    }
    broken(errno);
}

void Sender::on_connected()
{
    state_ = State::connected;
    new_session_ = true;
    pause_ = kFirstPause;
    // Says it only if a failure was told before. last_said_ is cleared afterwards, as say_once
    // sets it, so that the next failure is told even if it is the same.
    if (!last_said_.empty())
        say_once("IPFIX: conectado a " + destination_.text());
    last_said_.clear();
}

void Sender::broken(int error)
{
    socket_.reset();
    // What was on its way is lost with the connection; whole messages only are counted sent.
    for (const Message& message : messages_)
        records_lost_ += message.records;
    // The queue must go too: a new connection has to begin at the start of a message, not in the
    // middle of one. A message sent in part is still in messages_ and was counted lost above.
    messages_.clear();
    queue_.clear();
    queued_ = sent_ = 0;
    state_ = State::waiting;
    retry_at_ = Clock::now() + pause_;
    say_once("IPFIX: " + destination_.text() + ": " + error_text(error) + "; nuevo intento en "
             + std::to_string(pause_.count()) + " s");
    // Doubled after use: a pause of 4 is waited and told as 4, and the next is 8, or kLongestPause
    // if that is less.
    pause_ = std::min(pause_ * 2, kLongestPause);
}

void Sender::say_once(const std::string& text)
{
    // The pause grows at every failure: its words are said once per kind of failure.
    const std::string kind = text.substr(0, text.find("; nuevo intento"));
    // "...; nuevo intento en 2 s" and "... 4 s" are cut to the same words, so the second is not
    // said. A text without that part is compared whole.
    if (kind == last_said_)
        return;
    last_said_ = kind;
    if (say_)
        say_(text);
}

void Sender::handle(short revents)
{
    if (state_ == State::connecting) {
        if (!(revents & (POLLOUT | POLLERR | POLLHUP)))
            return;
        // Being writable does not mean connected: SO_ERROR holds the result of the attempt, 0 for
        // success.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            broken(error);
            return;
        }
        on_connected();
        return;
    }
    if (state_ != State::connected)
        return;
    if (revents & POLLIN) {
        // Collectors send nothing back: this is the end of the connection, or bytes to ignore.
        char ignored[512];
        // Reads up to 512 bytes a call; what is left makes the socket readable again at the next
        // poll.
        const ssize_t n = ::recv(socket_.get(), ignored, sizeof ignored, MSG_DONTWAIT);
        if (n == 0) {
            broken(ECONNRESET);
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            broken(errno);
            return;
        }
    }
    if (revents & (POLLERR | POLLHUP)) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        // A hang-up may carry no error code, and is then told as a reset.
        broken(error != 0 ? error : ECONNRESET);
        return;
    }
    if (revents & POLLOUT)
        write_out();
}

void Sender::write_out()
{
    while (sent_ < queue_.size()) {
        const ssize_t n = ::send(socket_.get(), queue_.data() + sent_, queue_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            // One send may finish several messages or part of one; only those wholly handed to the
            // socket are counted.
            while (!messages_.empty() && messages_.front().end <= sent_) {
                ++messages_sent_;
                records_sent_ += messages_.front().records;
                messages_.pop_front();
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The socket is full: the rest stays queued until handle sees POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        broken(n < 0 ? errno : EPIPE);
        // broken has already emptied the queue and reset the offsets, so nothing below may run.
        return;
    }
    if (sent_ == queue_.size()) {
        queue_.clear();
        sent_ = 0;
        for (Message& message : messages_)
            message.end = 0;
    } else if (sent_ > (1u << 16)) {
        // Erasing moves all the remaining bytes, so it waits until more than 65536 are sent. With
        // 70000 sent of 100000, 30000 stay and an `end` of 80000 becomes 10000.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(sent_));
        for (Message& message : messages_)
            message.end -= sent_;
        sent_ = 0;
    }
    queued_ = queue_.size();
}

void Sender::tick(Clock::time_point now)
{
    if (destination_.transport == Destination::Transport::tcp && state_ == State::waiting && now >= retry_at_)
        connect_now();
}

// Tries at once, without regard to retry_at_; a failure still lengthens the pause.
void Sender::hurry()
{
    if (destination_.transport == Destination::Transport::tcp && state_ == State::waiting)
        connect_now();
}

// Counts what is still queued as lost. The socket and state_ stay as they are.
void Sender::abandon()
{
    for (const Message& message : messages_)
        records_lost_ += message.records;
    messages_.clear();
    queue_.clear();
    queued_ = sent_ = 0;
}

}  // namespace vantrel::ipfix
