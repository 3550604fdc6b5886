// Paced IPFIX traffic for the collector's benchmarks: the datagrams ipfix_datagrams.cpp wrote,
// sent over UDP to one collector at a fixed rate of records, on an absolute-time schedule.
//
// Usage: ipfix_sender FILE HOST PORT RATE RECORDS [SEQUENCE [SOURCE_PORT]]
// HOST is an IPv4 literal, RATE data records per second, RECORDS how many to send (whole
// datagrams: the last one may take it a little past). The template datagrams go first, and again
// about once a second as UDP exporters do; then the data datagrams in turn, over and over. Each
// message gets the current export time and its sequence number (data records sent before it,
// from SEQUENCE, default 0), so that the collector sees one exporter's continuous stream;
// SOURCE_PORT (default: any) keeps the same exporter from one run of this sender to the next.
// Prints "ready" once the socket is set up, then waits for a line on standard input before the
// first datagram. At the end prints one line of key=value pairs: sent (data records),
// datagrams, templates (template datagrams among them), seconds, rate (records/s), start and end
// (CLOCK_MONOTONIC seconds), retries (batches refused for lack of buffer space), refused (sends
// refused because nothing listened), cpu (seconds used) and sequence (where a next run goes on).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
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

enum { kMaxBatch = 64, kHeader = 16 };

struct datagram {
    uint32_t length;
    uint32_t records;
    uint8_t* bytes;
};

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

static void put32(uint8_t* at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

// Reads the whole file; *count datagrams, each checked to be an IPFIX message of its stated length.
static struct datagram* load(const char* path, size_t* count, size_t* largest)
{
    FILE* file = fopen(path, "rb");
    if (!file) {
        perror("ipfix_sender: fopen");
        return NULL;
    }
    struct datagram* all = NULL;
    size_t used = 0, room = 0;
    *largest = 0;
    uint32_t head[2];
    int ok = 1;
    while (fread(head, sizeof head, 1, file) == 1) {
        if (head[0] < kHeader || head[0] > 65507) {
            fprintf(stderr, "ipfix_sender: %s: a datagram of %u bytes\n", path, head[0]);
            ok = 0;
            break;
        }
        if (used == room) {
            room = room ? 2 * room : 1024;
            struct datagram* grown = realloc(all, room * sizeof *all);
            if (!grown) {
                ok = 0;
                break;
            }
            all = grown;
        }
        uint8_t* bytes = malloc(head[0]);
        if (!bytes || fread(bytes, 1, head[0], file) != head[0]) {
            fprintf(stderr, "ipfix_sender: %s: truncated\n", path);
            free(bytes);
            ok = 0;
            break;
        }
        if (bytes[0] != 0 || bytes[1] != 10 || ((uint32_t)bytes[2] << 8 | bytes[3]) != head[0]) {
            fprintf(stderr, "ipfix_sender: %s: datagram %zu is no IPFIX message of its length\n", path, used);
            free(bytes);
            ok = 0;
            break;
        }
        all[used].length = head[0];
        all[used].records = head[1];
        all[used].bytes = bytes;
        ++used;
        if (head[0] > *largest)
            *largest = head[0];
    }
    fclose(file);
    if (ok && used == 0)
        fprintf(stderr, "ipfix_sender: %s holds no datagram\n", path);
    if (!ok || used == 0) {
        for (size_t i = 0; i < used; ++i)
            free(all[i].bytes);
        free(all);
        return NULL;
    }
    *count = used;
    return all;
}

int main(int argc, char** argv)
{
    if (argc < 6 || argc > 8) {
        fprintf(stderr, "usage: %s FILE HOST PORT RATE RECORDS [SEQUENCE [SOURCE_PORT]]\n", argv[0]);
        return 2;
    }
    const double rate = atof(argv[4]);
    const long long wanted = atoll(argv[5]);
    const int port = atoi(argv[3]);
    const int source_port = argc == 8 ? atoi(argv[7]) : 0;
    uint32_t sequence = argc >= 7 ? (uint32_t)strtoul(argv[6], NULL, 10) : 0;
    if (rate <= 0 || wanted < 1 || port < 1 || port > 65535 || source_port < 0 || source_port > 65535) {
        fprintf(stderr, "ipfix_sender: RATE and RECORDS must be positive, the ports 1 to 65535\n");
        return 2;
    }
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) {
        fprintf(stderr, "ipfix_sender: %s is no IPv4 address\n", argv[2]);
        return 2;
    }

    size_t count = 0, largest = 0;
    struct datagram* all = load(argv[1], &count, &largest);
    if (!all)
        return 1;
    // Templates (no records) apart from the data, which is sent in turn.
    size_t templates = 0, data = 0;
    struct datagram* template_list = calloc(count, sizeof *template_list);
    struct datagram* data_list = calloc(count, sizeof *data_list);
    if (!template_list || !data_list) {
        perror("ipfix_sender: calloc");
        return 1;
    }
    uint64_t pool_records = 0;
    for (size_t i = 0; i < count; ++i) {
        if (all[i].records == 0) {
            template_list[templates++] = all[i];
        } else {
            data_list[data++] = all[i];
            pool_records += all[i].records;
        }
    }
    if (data == 0) {
        fprintf(stderr, "ipfix_sender: %s holds no data records\n", argv[1]);
        return 1;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("ipfix_sender: socket");
        return 1;
    }
    const int sndbuf = 8 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (source_port) {
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in from = {0};
        from.sin_family = AF_INET;
        from.sin_port = htons((uint16_t)source_port);
        if (bind(fd, (struct sockaddr*)&from, sizeof from) != 0) {
            perror("ipfix_sender: bind");
            return 1;
        }
    }
    if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
        perror("ipfix_sender: connect");
        return 1;
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    // Batches of about 200 us of traffic: a wake-up can cost more than the datagrams it sends (on a
    // virtual machine, 50 us batches took most of a core at 1 M records/s), and exporters send in
    // bursts anyway.
    const double per_datagram = (double)pool_records / (double)data;
    const double datagram_rate = rate / per_datagram;
    unsigned batch = (unsigned)(datagram_rate / 5000.0);
    if (batch < 1)
        batch = 1;
    if (batch > kMaxBatch)
        batch = kMaxBatch;
    // The templates again about once a second of traffic.
    const uint64_t template_every = datagram_rate > 1 ? (uint64_t)datagram_rate : 1;

    uint8_t* slots = malloc((size_t)kMaxBatch * largest);
    if (!slots) {
        perror("ipfix_sender: malloc");
        return 1;
    }
    struct iovec iov[kMaxBatch];
    struct mmsghdr messages[kMaxBatch];
    uint32_t batch_records[kMaxBatch];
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
    const double ns_per_record = 1e9 / rate;

    uint64_t sent = 0, datagrams = 0, template_datagrams = 0, retries = 0, refused = 0;
    size_t next_data = 0, next_template = 0;
    uint64_t data_since_templates = 0;
    int templates_due = templates > 0;
    while (sent < (uint64_t)wanted && !stop_requested) {
        // The datagram that takes the count past record `sent` is due at start + sent / rate.
        const long long due_ns = (long long)((double)sent * ns_per_record);
        struct timespec due = start;
        due.tv_sec += due_ns / 1000000000LL;
        due.tv_nsec += due_ns % 1000000000LL;
        if (due.tv_nsec >= 1000000000L) {
            due.tv_sec += 1;
            due.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR && !stop_requested) {
        }

        const uint32_t export_time = (uint32_t)time(NULL);
        unsigned n = 0;
        uint64_t in_batch = 0;
        while (n < batch && sent + in_batch < (uint64_t)wanted) {
            const struct datagram* d;
            if (templates_due) {
                d = &template_list[next_template++];
                if (next_template == templates) {
                    next_template = 0;
                    templates_due = 0;
                    data_since_templates = 0;
                }
            } else {
                d = &data_list[next_data];
                next_data = (next_data + 1) % data;
                if (++data_since_templates >= template_every && templates > 0)
                    templates_due = 1;
            }
            uint8_t* slot = slots + (size_t)n * largest;
            memcpy(slot, d->bytes, d->length);
            put32(slot + 4, export_time);
            put32(slot + 8, sequence + (uint32_t)in_batch);
            in_batch += d->records;
            batch_records[n] = d->records;
            iov[n].iov_base = slot;
            iov[n].iov_len = d->length;
            messages[n].msg_hdr.msg_iov = &iov[n];
            messages[n].msg_hdr.msg_iovlen = 1;
            ++n;
        }
        unsigned done = 0;
        while (done < n && !stop_requested) {
            const int got = sendmmsg(fd, messages + done, n - done, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == ECONNREFUSED) {
                    // Nothing listened when an earlier one came; the error is reported once.
                    ++refused;
                    continue;
                }
                if (errno == ENOBUFS || errno == EAGAIN) {
                    ++retries;
                    const struct timespec pause = {0, 50000};
                    nanosleep(&pause, NULL);
                    continue;
                }
                perror("ipfix_sender: sendmmsg");
                stop_requested = 1;
                break;
            }
            for (int i = 0; i < got; ++i) {
                const uint32_t records = batch_records[done + (unsigned)i];
                sent += records;
                sequence += records;
                ++datagrams;
                template_datagrams += records == 0;
            }
            done += (unsigned)got;
        }
    }
    const double end_s = now_seconds();
    close(fd);

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6
        + (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    const double took = end_s - start_s;
    printf("sent=%llu datagrams=%llu templates=%llu seconds=%.6f rate=%.1f start=%.6f end=%.6f retries=%llu "
           "refused=%llu cpu=%.6f sequence=%u\n",
           (unsigned long long)sent, (unsigned long long)datagrams, (unsigned long long)template_datagrams, took,
           took > 0 ? (double)sent / took : 0.0, start_s, end_s, (unsigned long long)retries,
           (unsigned long long)refused, cpu, sequence);
    for (size_t i = 0; i < count; ++i)
        free(all[i].bytes);
    free(all);
    free(template_list);
    free(data_list);
    free(slots);
    return sent >= (uint64_t)wanted ? 0 : 3;
}
