#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_helper.h"
#include "child_process.h"
#include "unique_fd.h"
#include "wakeup.h"

namespace vantrel {

// The remote end of an SSH capture: [USER@]HOST[:IFACE]. Each part is checked so strictly that
// none can turn into an option of ssh or into shell code on the far side.
struct SshTarget {
    std::string user;   // empty: ssh's own choice (the local user name, or its configuration)
    std::string host;   // a host name, a dotted IPv4 address, or an IPv6 address (given in [])
    std::string iface;  // empty: tcpdump's default interface on the far side
};
std::optional<SshTarget> parse_ssh_target(std::string_view text, std::string* error);

// HOST[:PORT]; an IPv6 address is written in brackets, [::1]:57012.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port, std::string* error);

// The conventional port of PCAP-over-IP.
inline constexpr std::uint16_t kPcapOverIpPort = 57012;

// Settings of the SSH source that the command line does not offer: the client program and
// options placed before the destination (tests give a key and a known-hosts file this way).
struct SshSettings {
    std::string program = "/usr/bin/ssh";
    std::vector<std::string> extra_options;
    int connect_timeout_s = 10;
};

// The full argument vector of the ssh client, program first. The remote command is one word:
// it runs tcpdump through sh, with the interface passed as a quoted argument and a filter,
// built there from $SSH_CONNECTION, that leaves out the packets of this very SSH session; a
// non-empty `filter` (libpcap's syntax, checked by the caller) narrows it further.
std::vector<std::string> ssh_arguments(const SshTarget& target, const SshSettings& settings,
                                       const std::string& filter = {});

// The remote command of ssh_arguments: the one line the far side's login shell runs with -c. It
// means the same to sh, bash, zsh, ksh, csh, tcsh and fish, whatever `filter` holds.
std::string ssh_remote_command(std::string_view iface, std::string_view filter);

// Each byte of `text` as three octal digits: a word that every shell leaves as it is.
std::string octal_bytes(std::string_view text);

// Where a pcap stream comes from: a live device through the capture helper, a saved file,
// standard input, tcpdump on a remote host over SSH, or a PCAP-over-IP sensor. Open it, then read
// take_stream() with PcapStream, watching side_fd() meanwhile, and finish() it once the stream has
// ended; stop() from any thread ends an open that waits. Qt-free.
class StreamSource {
public:
    enum class Kind { live, file, standard_input, ssh, pcap_over_ip };

    // A live capture on `device` (empty: the default device) by the capture helper `program` (an
    // absolute path), which sets `filter` (libpcap's syntax) in the kernel.
    static std::unique_ptr<StreamSource> live(std::string program, std::string device, std::string filter = {});
    static std::unique_ptr<StreamSource> file(std::string path);  // "-": standard input

    // The process started with its standard input closed (descriptor 0 now reads /dev/null, put
    // there so that nothing else takes it): "-" then says so instead of reading nothing.
    static void set_standard_input_closed(bool closed) noexcept;
    // `filter` goes to the remote tcpdump (see ssh_arguments).
    static std::unique_ptr<StreamSource> ssh(SshTarget target, SshSettings settings = {}, std::string filter = {});
    static std::unique_ptr<StreamSource> pcap_over_ip(HostPort address, int connect_timeout_ms = 10000);

    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;
    ~StreamSource();

    Kind kind() const noexcept { return kind_; }
    // The packets arrive filtered already: by the kernel (live) or by the remote tcpdump.
    bool filters_itself() const noexcept { return kind_ == Kind::live || kind_ == Kind::ssh; }

    // Starts the capture helper or ssh, opens the file, or connects (name resolution included).
    // Blocks until then; false with the reason in error(), also when stop() came first.
    bool open();

    // The pcap stream, once, after a successful open().
    UniqueFd take_stream() { return std::move(data_); }

    // The words beside the stream (-1 for a source without any), to watch while the stream is
    // read: the capture helper's status lines, or what ssh and tcpdump write on standard error.
    // read_side() takes what waits there now, and returns false once the channel has closed.
    int side_fd() const noexcept;
    bool read_side();
    // Called on the reading thread with the kernel's drop count whenever a live capture reports it.
    using DropsCallback = CaptureHelper::DropsCallback;
    void set_drops_callback(DropsCallback on_drops) { on_drops_ = std::move(on_drops); }
    // A live source's capture helper (how it failed, where it captures); null for the others.
    const CaptureHelper* helper() const noexcept { return kind_ == Kind::live ? &helper_ : nullptr; }
    // A live source found no device to capture on (error() says why).
    bool no_device() const noexcept { return no_device_; }

    void stop() noexcept;
    bool stop_requested() const noexcept { return stopped_.load(std::memory_order_relaxed); }

    // After the stream has ended: the helper or ssh ended (waited for, killed if it lingers),
    // and what ssh and tcpdump said on standard error, the informative lines joined (empty for
    // the others). With `end_now` (or after stop()), the child is asked to end at once rather than
    // waited for (the capture was stopped, or its stream was no capture).
    std::string finish(bool end_now = false);
    // ssh's exit status once finish() has run: 255 for ssh's own failures, else the remote
    // command's; -1 when unknown or not an ssh source.
    int exit_status() const noexcept { return ssh_.exit_code(); }

    const std::string& error() const noexcept { return error_; }
    // Where the packets come from, for the analyst: the device, the file name, "stdin",
    // user@host:iface, host:port.
    std::string describe() const;

private:
    explicit StreamSource(Kind kind);

    bool open_live();
    bool open_file();
    bool open_ssh();
    bool open_tcp();
    // Waits until fd can be read (or written, for a connect); false on stop() or time-out.
    bool wait_for(int fd, short events, int timeout_ms);

    Kind kind_;
    std::string program_;  // live: the capture helper
    std::string device_;   // live: as named, or the default device once open
    CaptureHelper helper_;
    DropsCallback on_drops_;
    bool no_device_ = false;
    std::string path_;
    SshTarget target_;
    SshSettings settings_;
    std::string filter_;
    HostPort address_;
    int connect_timeout_ms_ = 10000;

    UniqueFd data_;
    UniqueFd stderr_;
    UniqueFd session_input_;  // ssh's standard input, closed at the end
    Wakeup wake_;  // signalled by stop()
    ChildProcess ssh_;
    std::atomic<bool> stopped_{false};
    std::string stderr_text_;
    std::string error_;
};

}  // namespace vantrel
