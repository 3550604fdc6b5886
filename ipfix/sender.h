#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "destination.h"
#include "unique_fd.h"

namespace vantrel::ipfix {

// Carries whole IPFIX messages to the collector. UDP: one datagram each, sent at once. TCP: a
// stream that may be down: connections are made without waiting (the caller's poll does), a
// refused or broken one is tried again later, each time after a longer pause, and messages wait
// in a bounded queue of bytes meanwhile. Nothing here ever blocks for long.
class Sender {
public:
    using Clock = std::chrono::steady_clock;
    // Says what the analyst should know of the connection ("IPFIX: tcp://...: ...").
    using Say = std::function<void(const std::string&)>;

    Sender(Destination destination, Say say);

    // Finds the collector's address and opens the socket (UDP) or starts the first connection
    // (TCP). False, with the reason in *error, when the name is unknown or no socket can be made.
    bool open(std::string* error);

    // Whether a message given now would be sent or queued: UDP always; TCP once connected and
    // while its queue has room.
    bool can_take() const;
    // A TCP connection is up (UDP: always).
    bool connected() const { return state_ == State::connected; }
    // True once after each new TCP connection: the next message must carry the templates.
    bool take_new_session();
    // One whole message holding `records` records.
    void give(std::span<const std::uint8_t> message, std::size_t records);

    // What poll should watch (fd -1: nothing), and when tick() wants to run again.
    int fd() const;
    short events() const;
    std::optional<Clock::time_point> due() const;
    // After poll: writes what the socket takes, finishes a connection or notices it broke.
    void handle(short revents);
    // Retries a connection whose pause has passed.
    void tick(Clock::time_point now);
    // At the end: a TCP collector that is down is tried once more at once.
    void hurry();
    // Nothing waits to be written.
    bool idle() const { return queued_ == sent_; }
    // Gives up what still waits (at the end): those records are lost, and counted.
    void abandon();

    std::uint64_t messages_sent() const { return messages_sent_; }
    std::uint64_t records_sent() const { return records_sent_; }
    std::uint64_t records_lost() const { return records_lost_; }
    const Destination& destination() const { return destination_; }

    // The pauses between TCP attempts: 1 s, doubled each failure, at most 30 s.
    static constexpr std::chrono::seconds kFirstPause{1};
    static constexpr std::chrono::seconds kLongestPause{30};
    // Bytes a TCP connection may have waiting before no more messages are taken.
    static constexpr std::size_t kQueueBytes = 1 << 20;

private:
    enum class State { waiting, connecting, connected };
    void connect_now();
    void on_connected();
    void broken(int error);
    void write_out();
    void say_once(const std::string& text);

    Destination destination_;
    Say say_;
    sockaddr_storage address_{};
    socklen_t address_length_ = 0;
    UniqueFd socket_;
    State state_ = State::waiting;
    bool new_session_ = false;
    Clock::time_point retry_at_{};
    std::chrono::seconds pause_ = kFirstPause;
    std::string last_said_;
    // TCP: the bytes given and not yet written (from sent_ on), with where each message ends.
    std::vector<std::uint8_t> queue_;
    std::size_t queued_ = 0;
    std::size_t sent_ = 0;
    struct Message {
        std::size_t end;
        std::size_t records;
    };
    std::deque<Message> messages_;
    std::uint64_t messages_sent_ = 0;
    std::uint64_t records_sent_ = 0;
    std::uint64_t records_lost_ = 0;
};

}  // namespace vantrel::ipfix
