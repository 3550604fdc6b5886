// vantrel-capture: the only file of Vantrel that may carry a capability (cap_net_raw).
//
// It opens one live capture, gives up every privilege for good, checks that it did, and only then
// reads packets, which it writes to standard output as a standard pcap stream (what `tcpdump -w -`
// writes). Status lines for the window go to the descriptor named by --status-fd:
//
//   started IFACE        the capture runs on IFACE
//   drops N              the kernel has dropped N packets in all (sent each time the total grows)
//   error KIND REASON    the capture could not start or stopped; KIND is no_permission, no_device,
//                        stopped, bad_filter or failed
//
// With -f EXPR (libpcap's filter syntax, at most kMaxFilterBytes), the kernel keeps only the
// packets that pass it: compiled and set once every privilege is gone, as setting a filter on an
// open capture needs none.
//
// Its caller may be any member of the group allowed to run it, so the environment is thrown away,
// the arguments are checked strictly, and only network interfaces are opened (capture_interface.h).
// Deliberately small: no Qt, no libcurl, nothing of the window's; it does load the C++ runtime
// (libstdc++, libgcc_s, libm) and libpcap with libpcap's own dependencies (libdbus, libsystemd, libgcrypt and the
// compression libraries among them), whose initialisers run while the capability is held.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "capture_interface.h"

namespace {

constexpr int kSnapLength = 256;                // as the window's own dissector needs
// The kernel's ring for bursts: about 48,000 frames of 256 bytes (352 bytes a slot), 120 ms at
// 400,000 frames/s, while this process reads it every millisecond; 8 MiB was not enough on a busy
// machine. Pinned kernel memory, outside the user's own limits.
constexpr int kBufferBytes = 16 * 1024 * 1024;
// Captures one user may run at once (each pins its ring); root is not limited.
constexpr int kHelpersPerUser = 4;
// The name every helper gives its own process as it starts, whatever path or link it was started
// through: the kernel names a process after the file name executed, which the caller chooses, but
// only the process itself may rename it. The limit above counts this name.
constexpr const char* kProcessName = "vantrel-capture";
// Root's capture runs as this system user, which the package creates. Without it, as a user id
// that no account has, of the range 60578-61183 that systemd leaves unused (one per process id,
// modulo its size): shared with no service and with no other user's process.
constexpr const char* kCaptureUser = "vantrel-capture";
constexpr uid_t kFallbackFirstId = 60578;
constexpr uid_t kFallbackIds = 606;
constexpr int kStatsIntervalMs = 250;           // drop count, read also while no packet arrives
// Packets wait in our buffer no longer than this (the window draws at most every 33 ms): under a
// heavy flow the pipe then carries few large writes instead of one per round of packets, which
// leaves the window's threads the processor time.
constexpr long kFlushIntervalMs = 10;
constexpr int kPipeBytes = 1024 * 1024;         // the pipe to the window, where the kernel allows
constexpr int kPacketsPerRound = 4096;
// While packets flow, the kernel's ring is read at most every millisecond: each wake-up then takes
// a batch instead of one or two packets, which leaves the window most of the processor. The
// ring holds far more than a millisecond of traffic.
constexpr long kBatchPauseNs = 1000000;

struct PcapClose {
    void operator()(pcap_t* handle) const noexcept { pcap_close(handle); }
};
struct DumperClose {
    void operator()(pcap_dumper_t* dumper) const noexcept { pcap_dump_close(dumper); }
};
// A compiled filter, freed once the kernel has its copy.
struct CompiledFilter {
    bpf_program program{};
    bool owned = false;
    CompiledFilter() = default;
    CompiledFilter(const CompiledFilter&) = delete;
    CompiledFilter& operator=(const CompiledFilter&) = delete;
    ~CompiledFilter()
    {
        if (owned)
            pcap_freecode(&program);
    }
};

volatile std::sig_atomic_t g_stop = 0;
pcap_t* g_handle = nullptr;
int g_status_fd = -1;

void on_stop_signal(int)
{
    g_stop = 1;
    if (g_handle)
        pcap_breakloop(g_handle);
}

void status_line(const std::string& line)
{
    if (g_status_fd < 0)
        return;
    const std::string text = line + '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(g_status_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the window no longer listens; the packet stream tells it the rest
        done += static_cast<std::size_t>(n);
    }
}

// Failures: one line on standard error and, when the window listens, one status line.
[[noreturn]] void fail(const char* kind, const std::string& reason, const std::string& device = {})
{
    std::string clean = reason;
    for (char& c : clean) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    std::fprintf(stderr, "vantrel-capture: %s%s%s\n", device.c_str(), device.empty() ? "" : ": ", clean.c_str());
    status_line(std::string("error ") + kind + ' ' + clean);
    std::exit(1);
}

[[noreturn]] void usage_error(const std::string& what)
{
    std::fprintf(stderr, "vantrel-capture: %s (usage: vantrel-capture [-i INTERFACE] [-f FILTER] [--status-fd N])\n",
                 what.c_str());
    std::exit(2);
}

// The number of processes of this real user running this program, this one included. Each helper
// names itself before it counts, so of helpers that start together only the first kHelpersPerUser
// pass. A process of the user's own that takes the same name only lowers that user's limit.
int helpers_of_this_user()
{
    const std::string_view own_name = kProcessName;
    const std::string uid_field = std::to_string(getuid());
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    int count = 0;
    while (const dirent* entry = proc ? readdir(proc.get()) : nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string line;
        bool same_program = false;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) {
                const std::size_t name = line.find_first_not_of(" \t", 5);
                same_program = name != std::string::npos && line.compare(name, std::string::npos, own_name) == 0;
            } else if (line.rfind("Uid:", 0) == 0) {
                std::istringstream ids(line.substr(4));
                std::string real;
                ids >> real;
                count += same_program && real == uid_field ? 1 : 0;
                break;
            }
        }
    }
    return count;
}

int capget_sets(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return static_cast<int>(syscall(SYS_capget, &header, data));
}

struct Identity {
    uid_t uid;
    gid_t gid;
};

// Whom root's capture becomes (see kCaptureUser).
Identity capture_identity_for_root()
{
    errno = 0;
    if (const passwd* user = getpwnam(kCaptureUser)) {
        if (user->pw_uid == 0 || user->pw_gid == 0)
            fail("failed", std::string("the user ") + kCaptureUser + " must not be root or in root's group");
        return {user->pw_uid, user->pw_gid};
    }
    for (uid_t step = 0; step < kFallbackIds; ++step) {
        const uid_t id = kFallbackFirstId + (static_cast<uid_t>(getpid()) + step) % kFallbackIds;
        if (!getpwuid(id) && !getgrgid(id))
            return {id, id};
    }
    fail("failed", "no free user id to capture as (create the system user vantrel-capture)");
}

// Gives up every privilege for good: root's account (see capture_identity_for_root), every
// capability in every set, and any way back (no new privileges through exec). The identity left
// to when started as root.
std::optional<Identity> drop_privileges()
{
    std::optional<Identity> left_to;
    if (getuid() == 0 || geteuid() == 0) {
        // While still allowed to: nothing this process could ever start may regain a capability.
        for (int cap = 0; cap <= 63; ++cap) {
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL)
                break;  // past the last capability this kernel knows
        }
        const Identity to = capture_identity_for_root();
        if (setgroups(0, nullptr) != 0 || setresgid(to.gid, to.gid, to.gid) != 0 || setresuid(to.uid, to.uid, to.uid) != 0)
            fail("failed", std::string("cannot leave the root account: ") + std::strerror(errno));
        left_to = to;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        fail("failed", std::string("cannot clear the ambient capabilities: ") + std::strerror(errno));
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &header, none) != 0)
        fail("failed", std::string("cannot give up the capabilities: ") + std::strerror(errno));
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail("failed", std::string("cannot forbid new privileges: ") + std::strerror(errno));
    // Leaving root's account set dumpability to the system's default: off again.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return left_to;
}

// Reads back what the kernel says this process holds; anything left means we stop here. The
// system calls decide: /proc may be missing, or be the proc of another PID namespace (a chroot
// whose /proc was mounted from elsewhere), where /proc/self names no process. Where it does name
// this one, what it says must agree.
void verify_no_privileges(const std::optional<Identity>& left_to)
{
    // Nobody may attach to this process, nor take the capture socket from it (pidfd_getfd).
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
        fail("failed", "the process can still be attached to (dumpable)");
    __user_cap_data_struct data[2] = {};
    if (capget_sets(data) != 0)
        fail("failed", std::string("cannot read the capabilities back: ") + std::strerror(errno));
    for (const auto& set : data) {
        if (set.effective || set.permitted || set.inheritable)
            fail("failed", "a capability is still held after giving them up");
    }
    for (int cap = 0; cap <= 63; ++cap) {
        const int held = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (held < 0 && errno == EINVAL)
            break;  // past the last capability this kernel knows
        if (held != 0)
            fail("failed", "an ambient capability is still held: " + std::to_string(cap));
    }
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1)
        fail("failed", "new privileges are still allowed");
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        for (const char* field : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
            if (line.rfind(field, 0) == 0 && std::strtoull(line.c_str() + std::strlen(field), nullptr, 16) != 0)
                fail("failed", "the kernel reports a capability still held: " + line);
        }
        if (line.rfind("NoNewPrivs:", 0) == 0 && std::strtol(line.c_str() + 11, nullptr, 10) != 1)
            fail("failed", "new privileges are still allowed");
    }
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    if (left_to && (ruid != left_to->uid || euid != left_to->uid || suid != left_to->uid || rgid != left_to->gid
                    || egid != left_to->gid || sgid != left_to->gid))
        fail("failed", "still running as root after giving it up");
}

long elapsed_ms(const timespec& since)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before anything else: until it has given up its capability, no process of the caller's may
    // attach to this one or take its descriptors; after, none may take the capture socket.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Counted by this name (see kProcessName), not by the one the caller's path gave us.
    prctl(PR_SET_NAME, kProcessName, 0, 0, 0);

    // Whoever started us chose the environment: nothing of it is used, nor kept.
    for (char** variable = environ; variable && *variable; ++variable)
        std::memset(*variable, 0, std::strlen(*variable));
    clearenv();

    std::string device;
    std::string bad_device;
    std::optional<std::string> filter;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "-i" || arg == "--interface") && i + 1 < argc && device.empty() && bad_device.empty()) {
            const std::string_view name = argv[++i];
            (vantrel::classify_interface_name(name) == vantrel::InterfaceName::malformed ? bad_device : device) =
                name.substr(0, 32);
        } else if ((arg == "-f" || arg == "--filter") && i + 1 < argc && !filter) {
            const std::string_view expression = argv[++i];
            if (expression.size() > vantrel::kMaxFilterBytes)
                usage_error("the filter is longer than " + std::to_string(vantrel::kMaxFilterBytes) + " bytes");
            filter = std::string(expression);
        } else if (arg == "--status-fd" && i + 1 < argc && g_status_fd < 0) {
            const std::string_view value = argv[++i];
            int fd = 0;
            for (const char c : value)
                fd = (c >= '0' && c <= '9' && fd >= 0 && fd < 100000) ? fd * 10 + (c - '0') : -1;
            if (value.empty() || fd < 3 || fd > 1023 || fcntl(fd, F_GETFD) < 0)
                usage_error("--status-fd needs an open descriptor from 3 to 1023");
            g_status_fd = fd;
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        } else {
            usage_error("unknown or repeated option: '" + std::string(arg.substr(0, 32)) + "'");
        }
    }
    if (!bad_device.empty())
        fail("no_device", "not an interface name: '" + bad_device + "'");

    // Never outlive the window: a signal when its thread that started us ends, and a check that it
    // had not ended already.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (parent == 1 || getppid() != parent)
        return 0;

    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    // A reader that goes away shows as EPIPE on write, and ends us cleanly.
    std::signal(SIGPIPE, SIG_IGN);

    if (device.empty()) {
        std::string why;
        device = vantrel::default_capture_device(&why);
        if (device.empty())
            fail("no_device", why);
    }
    if (const std::string problem = vantrel::capture_interface_problem(device); !problem.empty())
        fail("no_device", problem, device);
    if (getuid() != 0 && helpers_of_this_user() > kHelpersPerUser)
        fail("failed", "this user runs " + std::to_string(kHelpersPerUser) + " captures already", device);

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    const std::unique_ptr<pcap_t, PcapClose> owned_handle(pcap_create(device.c_str(), errbuf));
    pcap_t* const handle = owned_handle.get();
    // The stop signal's handler must not reach the handle once it is being closed.
    struct ForgetHandle {
        ~ForgetHandle() { g_handle = nullptr; }
    } const forget_handle;
    if (!handle)
        fail("failed", errbuf, device);
    pcap_set_snaplen(handle, kSnapLength);
    pcap_set_promisc(handle, 1);
    pcap_set_immediate_mode(handle, 1);
    pcap_set_buffer_size(handle, kBufferBytes);
    pcap_set_timeout(handle, kStatsIntervalMs);
    const int rc = pcap_activate(handle);
    if (rc < 0) {
        const std::string why = pcap_geterr(handle);
        if (rc == PCAP_ERROR_PERM_DENIED || rc == PCAP_ERROR_PROMISC_PERM_DENIED)
            fail("no_permission", why, device);
        if (rc == PCAP_ERROR_NO_SUCH_DEVICE)
            fail("no_device", why, device);
        fail("failed", why, device);
    }
    // Whatever took the name, only a network interface's capture goes on.
    if (const int link_type = pcap_datalink(handle); !vantrel::is_expected_link_type(link_type))
        fail("no_device", "not a network interface (link type " + std::to_string(link_type) + ")", device);

    verify_no_privileges(drop_privileges());
    // Leaving root's account clears the parent-death signal: ask for it again, and make sure the
    // window did not end in between.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() != parent)
        return 0;

    // From here on nothing runs with a privilege: the filter's text is read only now. Packets the
    // kernel queued before it was set are filtered by libpcap as they are read.
    if (filter && !filter->empty()) {
        bpf_u_int32 network = 0, netmask = PCAP_NETMASK_UNKNOWN;
        if (pcap_lookupnet(device.c_str(), &network, &netmask, errbuf) != 0)
            netmask = PCAP_NETMASK_UNKNOWN;
        CompiledFilter compiled;
        if (pcap_compile(handle, &compiled.program, filter->c_str(), 1, netmask) != 0)
            fail("bad_filter", pcap_geterr(handle), device);
        compiled.owned = true;
        if (pcap_setfilter(handle, &compiled.program) != 0)
            fail("bad_filter", pcap_geterr(handle), device);
    }
    g_handle = handle;
    if (pcap_setnonblock(handle, 1, errbuf) != 0)
        fail("failed", errbuf, device);
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes);  // not a pipe, or above the limit: keep as is
    static char out_buffer[256 * 1024];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    const std::unique_ptr<pcap_dumper_t, DumperClose> owned_dumper(pcap_dump_fopen(handle, stdout));
    pcap_dumper_t* const dumper = owned_dumper.get();
    if (!dumper)
        fail("failed", std::string("cannot write the packet stream: ") + pcap_geterr(handle));
    if (std::fflush(stdout) != 0)
        return 0;  // the reader is gone before the first packet
    status_line("started " + device);

    pollfd capture{pcap_get_selectable_fd(handle), POLLIN, 0};
    timespec first_unflushed{}, last_stats{};
    clock_gettime(CLOCK_MONOTONIC, &last_stats);
    bool unflushed = false;
    int error_wakeups = 0;
    u_int last_drop = 0;
    std::uint64_t dropped = 0;
    while (!g_stop) {
        const int n = pcap_dispatch(handle, kPacketsPerRound, pcap_dump, reinterpret_cast<u_char*>(dumper));
        if (n == PCAP_ERROR_BREAK || g_stop)
            break;
        if (n < 0) {
            status_line(std::string("error stopped ") + pcap_geterr(handle));
            std::fprintf(stderr, "vantrel-capture: %s: %s\n", device.c_str(), pcap_geterr(handle));
            std::fflush(stdout);
            return 1;
        }
        if (n > 0) {
            error_wakeups = 0;
            if (!unflushed)
                clock_gettime(CLOCK_MONOTONIC, &first_unflushed);
            unflushed = true;
        }
        // A full buffer is written at once by stdio; what is left, once it has waited long enough.
        if (unflushed && elapsed_ms(first_unflushed) >= kFlushIntervalMs) {
            if (std::fflush(stdout) != 0)
                return 0;  // the reader went away: nothing more to do
            unflushed = false;
        }
        if (std::ferror(stdout))
            return 0;
        if (elapsed_ms(last_stats) >= kStatsIntervalMs) {
            if (getppid() != parent)
                break;  // the window is gone, whatever became of its signal
            clock_gettime(CLOCK_MONOTONIC, &last_stats);
            pcap_stat stats{};
            if (pcap_stats(handle, &stats) == 0 && stats.ps_drop != last_drop) {
                dropped += static_cast<u_int>(stats.ps_drop - last_drop);  // the kernel's count wraps
                last_drop = stats.ps_drop;
                status_line("drops " + std::to_string(dropped));
            }
        }
        if (n > 0 && n < kPacketsPerRound) {
            const timespec pause{0, kBatchPauseNs};
            nanosleep(&pause, nullptr);  // a signal cuts it short; the loop then sees it
        } else if (n == 0) {
            // Nothing waiting: sleep until packets come, a signal, the next flush or drop count.
            const long flush_in = unflushed ? std::max(0L, kFlushIntervalMs - elapsed_ms(first_unflushed)) : kStatsIntervalMs;
            if (poll(&capture, 1, static_cast<int>(std::min<long>(flush_in, kStatsIntervalMs))) < 0 && errno != EINTR)
                break;
            // A device that went away wakes us at once; libpcap's next read says why, but never
            // spin on a socket that only reports an error.
            if ((capture.revents & (POLLERR | POLLHUP | POLLNVAL)) && ++error_wakeups > 100) {
                status_line("error stopped the capture device reports an error");
                std::fflush(stdout);
                return 1;
            }
        }
    }
    std::fflush(stdout);
    return 0;
}
