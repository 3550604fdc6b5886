// Paced traffic for the live benchmark: Ethernet/IPv4/UDP frames written straight onto one
// interface through an AF_PACKET socket, on an absolute-time schedule.
//
// Usage: sender IFACE RATE SECONDS [SOURCES [EVERY]]
// SOURCES (default 16) distinct source addresses take turns; past 16 they are 45.0.0.1 onwards.
// EVERY (default 0: none) marks frames 0, EVERY, 2*EVERY, ... of the run: they go to UDP port
// MARKED_PORT instead of PORT, the same size and schedule, so that a capture filter
// ("udp dst port MARKED_PORT") can keep exactly those; 1 marks every frame.
// Prints "ready" once the socket is set up, then waits for a line on standard input before the
// first frame, so that the caller can take its "before" readings right at the start. At the end
// prints one line of key=value pairs: sent, seconds, rate, start and end (CLOCK_MONOTONIC
// seconds), retries (batches refused for lack of buffer space), cpu (seconds used) and marked
// (marked frames among those sent).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kSources = 16, kMaxBatch = 64, kFrameBytes = 60 };

// Public-looking documentation addresses the program looks up (and caches) like any other
// source; the geolocation stand-in answers them all with a plain code.
#define SOURCE_NET 0xC6336400u  // 198.51.100.0
#define FIRST_SOURCE 200u
#define DESTINATION 0xC63364FAu  // 198.51.100.250
// Many sources: public addresses, each a lookup of its own.
#define MANY_SOURCES_NET 0x2D000000u  // 45.0.0.0
#define SOURCE_PORT 40000u
#define PORT 40001u
#define MARKED_PORT 40002u

// Not the capture interface's address: the receiving kernel drops the frames as "other host",
// so nothing answers them, while promiscuous captures still see every one.
static const uint8_t kDestinationMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
static const uint8_t kSourceMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int sig)
{
    (void)sig;
    stop_requested = 1;
}

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static uint16_t ipv4_checksum(const uint8_t* header)
{
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (uint32_t)(header[i] << 8 | header[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffffu) + (sum >> 16);
    return (uint16_t)~sum;
}

static void build_frame(uint8_t* frame, uint32_t source, uint16_t port)
{
    memset(frame, 0, kFrameBytes);
    memcpy(frame, kDestinationMac, 6);
    memcpy(frame + 6, kSourceMac, 6);
    frame[12] = 0x08;
    frame[13] = 0x00;

    uint8_t* ip = frame + 14;
    const uint16_t ip_length = kFrameBytes - 14;
    ip[0] = 0x45;
    ip[2] = (uint8_t)(ip_length >> 8);
    ip[3] = (uint8_t)ip_length;
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;    // TTL
    ip[9] = IPPROTO_UDP;
    const uint32_t src = htonl(source), dst = htonl(DESTINATION);
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    const uint16_t checksum = ipv4_checksum(ip);
    ip[10] = (uint8_t)(checksum >> 8);
    ip[11] = (uint8_t)checksum;

    uint8_t* udp = ip + 20;
    const uint16_t udp_length = ip_length - 20;
    udp[0] = (uint8_t)(SOURCE_PORT >> 8);
    udp[1] = (uint8_t)SOURCE_PORT;
    udp[2] = (uint8_t)(port >> 8);
    udp[3] = (uint8_t)port;
    udp[4] = (uint8_t)(udp_length >> 8);
    udp[5] = (uint8_t)udp_length;
    memcpy(udp + 8, "vantrel-bench", 13);  // checksum 0: none, valid for IPv4
}

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: %s IFACE RATE SECONDS [SOURCES [EVERY]]\n", argv[0]);
        return 2;
    }
    const unsigned sources = argc >= 5 ? (unsigned)atoi(argv[4]) : kSources;
    if (sources < 1 || sources > 65536) {
        fprintf(stderr, "sender: SOURCES must be 1 to 65536\n");
        return 2;
    }
    const long every = argc == 6 ? atol(argv[5]) : 0;
    if (every < 0) {
        fprintf(stderr, "sender: EVERY must be 0 (no marked frames) or more\n");
        return 2;
    }
    const char* iface = argv[1];
    const double rate = atof(argv[2]);
    const double seconds = atof(argv[3]);
    if (rate <= 0 || seconds <= 0) {
        fprintf(stderr, "sender: rate and seconds must be positive\n");
        return 2;
    }
    const uint64_t total = (uint64_t)(rate * seconds + 0.5);

    const int fd = socket(AF_PACKET, SOCK_RAW, 0);  // protocol 0: send only, receive nothing
    if (fd < 0) {
        perror("sender: socket(AF_PACKET)");
        return 1;
    }
    const unsigned ifindex = if_nametoindex(iface);
    if (ifindex == 0) {
        perror("sender: if_nametoindex");
        return 1;
    }
    struct sockaddr_ll address = {0};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = (int)ifindex;
    address.sll_halen = 6;
    memcpy(address.sll_addr, kDestinationMac, 6);
    if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("sender: bind");
        return 1;
    }
    // The veth has no queue worth going through; skipping it saves time per frame.
    const int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    const int sndbuf = 8 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    // The default 50 us of timer slack would blur a schedule of one batch every 50-1000 us.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    // frames[i] from source i to PORT, frames[sources + i] the same to MARKED_PORT.
    uint8_t(*frames)[kFrameBytes] = calloc(2 * (size_t)sources, kFrameBytes);
    if (!frames) {
        perror("sender: calloc");
        return 1;
    }
    for (unsigned i = 0; i < sources; ++i) {
        const uint32_t source = sources <= kSources ? (SOURCE_NET | (FIRST_SOURCE + i)) : MANY_SOURCES_NET + i + 1;
        build_frame(frames[i], source, PORT);
        build_frame(frames[sources + i], source, MARKED_PORT);
    }

    // Batches of about 50 us of traffic: few system calls at high rates, one frame per wake-up
    // at low ones.
    unsigned batch = (unsigned)(rate / 20000.0);
    if (batch < 1)
        batch = 1;
    if (batch > kMaxBatch)
        batch = kMaxBatch;

    struct iovec iov[kMaxBatch];
    struct mmsghdr messages[kMaxBatch];
    memset(messages, 0, sizeof messages);

    struct sigaction action = {0};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    printf("ready\n");
    fflush(stdout);
    char line[64];
    if (!fgets(line, sizeof line, stdin))
        return 1;

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double start_s = (double)start.tv_sec + (double)start.tv_nsec / 1e9;
    const double interval_ns = 1e9 / rate;

    uint64_t sent = 0;
    uint64_t errors = 0;
    while (sent < total && !stop_requested) {
        // Frame number `sent` is due at start + sent / rate; sleep until then (never drift).
        const double due_ns = (double)sent * interval_ns;
        struct timespec due = start;
        const long long whole = (long long)due_ns;
        due.tv_sec += whole / 1000000000LL;
        due.tv_nsec += whole % 1000000000LL;
        if (due.tv_nsec >= 1000000000L) {
            due.tv_sec += 1;
            due.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR && !stop_requested) {
        }

        unsigned n = batch;
        if (total - sent < n)
            n = (unsigned)(total - sent);
        for (unsigned i = 0; i < n; ++i) {
            const uint64_t number = sent + i;
            // Marked frames take the sources in turn too, not only those the period lands on.
            if (every > 0 && number % (uint64_t)every == 0)
                iov[i].iov_base = frames[sources + (number / (uint64_t)every) % sources];
            else
                iov[i].iov_base = frames[number % sources];
            iov[i].iov_len = kFrameBytes;
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int done = sendmmsg(fd, messages, n, 0);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            // Out of buffer space: the frame is not sent; try it again on the next wake-up.
            if (errno == ENOBUFS || errno == EAGAIN) {
                ++errors;
                const struct timespec pause = {0, 50000};
                nanosleep(&pause, NULL);
                continue;
            }
            perror("sender: sendmmsg");
            break;
        }
        sent += (uint64_t)done;
    }
    const double end_s = now_seconds();
    close(fd);
    free(frames);

    // Includes the kernel's delivery of each frame to the capture sockets, which veth mostly does
    // in the sender's own context.
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6
        + (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;

    const double took = end_s - start_s;
    // Frames 0, EVERY, 2*EVERY, ... below `sent`.
    const uint64_t marked = every > 0 ? (sent + (uint64_t)every - 1) / (uint64_t)every : 0;
    printf("sent=%llu seconds=%.6f rate=%.1f start=%.6f end=%.6f retries=%llu cpu=%.6f marked=%llu\n",
           (unsigned long long)sent, took, took > 0 ? (double)sent / took : 0.0, start_s, end_s,
           (unsigned long long)errors, cpu, (unsigned long long)marked);
    return sent == total ? 0 : 3;
}
