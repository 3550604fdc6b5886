// vantrel-geod: answers GET /json/{address} with the address's country and autonomous system from
// local databases, in the terms of the public geolocation service, on a Unix socket (the one
// systemd passes, or --socket PATH) or, with --port, on 127.0.0.1. SIGHUP reads the databases
// again; SIGTERM and SIGINT stop it. The first line on standard output says where it listens.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "as_database.h"
#include "country_database.h"
#include "listen_socket.h"
#include "service.h"

namespace {

struct Options {
    std::string database = VANTREL_GEOD_DATABASE;
    std::string database_ipv6 = VANTREL_GEOD_DATABASE_IPV6;
    std::string database_asn = VANTREL_GEOD_DATABASE_ASN;
    std::string socket_path;
    std::optional<std::uint16_t> port;
};

constexpr const char* kUsage =
    "usage: vantrel-geod [--database FILE] [--database-ipv6 FILE] [--database-asn FILE]\n"
    "                    [--socket PATH | --port PORT]\n"
    "  --database FILE  country database in MaxMind DB format (default " VANTREL_GEOD_DATABASE ")\n"
    "  --database-ipv6 FILE  asked about IPv6 addresses that the first does not place; an empty FILE:\n"
    "                   none (default " VANTREL_GEOD_DATABASE_IPV6 ")\n"
    "  --database-asn FILE  autonomous systems of both families: address ranges in CSV\n"
    "                   (first,last,number,name; plain or gzip) or a MaxMind DB ASN database; an\n"
    "                   empty FILE: none (default " VANTREL_GEOD_DATABASE_ASN ")\n"
    "  --socket PATH    listen on a new Unix socket at PATH (default " VANTREL_GEOD_SOCKET
    ", or the socket systemd passes)\n"
    "  --port PORT      listen on 127.0.0.1:PORT instead (0: any free port)\n";

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name(argv[i]);
        if (i + 1 >= argc)
            return std::nullopt;
        const std::string_view value(argv[++i]);
        if (name == "--database") {
            options.database = value;
        } else if (name == "--database-ipv6") {
            options.database_ipv6 = value;
        } else if (name == "--database-asn") {
            options.database_asn = value;
        } else if (name == "--socket") {
            options.socket_path = value;
        } else if (name == "--port") {
            std::uint16_t port = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size())
                return std::nullopt;
            options.port = port;
        } else {
            return std::nullopt;
        }
    }
    if (options.port && !options.socket_path.empty())
        return std::nullopt;
    return options;
}

std::vector<std::string> database_files(const Options& options)
{
    std::vector<std::string> files{options.database};
    if (!options.database_ipv6.empty())
        files.push_back(options.database_ipv6);
    return files;
}

std::string database_names(const Options& options)
{
    return options.database_ipv6.empty() ? options.database : options.database + " and " + options.database_ipv6;
}

// An administrator's own database (GeoLite2, DB-IP, IPinfo) answers both families; the IPv6 file
// answers what it does not place.
std::shared_ptr<const vantrel::geo::CountryDatabase> open_database(const Options& options, std::string& error)
{
    auto db = vantrel::geo::CountryDatabase::open(database_files(options), error);
    if (!db)
        return nullptr;
    return std::make_shared<const vantrel::geo::CountryDatabase>(std::move(*db));
}

// The AS data, or none when no file is named; false with `error` set when the file is unusable.
// What the file held that was left out is said on standard error.
bool open_as_database(const Options& options, std::shared_ptr<const vantrel::geo::AsDatabase>& as_db,
                      std::string& error)
{
    as_db.reset();
    if (options.database_asn.empty())
        return true;
    vantrel::geo::AsDatabase::Notes notes;
    auto db = vantrel::geo::AsDatabase::open(options.database_asn, error, &notes);
    if (!db)
        return false;
    as_db = std::make_shared<const vantrel::geo::AsDatabase>(std::move(*db));
    db.reset();
    // What reading took besides the data goes back to the system.
    malloc_trim(0);
    if (notes.kind == "MaxMind DB")
        return true;
    std::string said = "vantrel-geod: AS database " + options.database_asn + " (" + notes.kind + "): "
        + std::to_string(notes.ranges4) + " IPv4 and " + std::to_string(notes.ranges6) + " IPv6 ranges";
    if (notes.skipped_lines > 0)
        said += "; skipped " + std::to_string(notes.skipped_lines) + " malformed line(s) (line "
            + std::to_string(notes.first_skipped_line) + ": " + notes.first_skipped_reason + ")";
    if (notes.overlapping > 0)
        said += "; " + std::to_string(notes.overlapping) + " range(s) overlapping one that starts before keep only "
            + "the addresses of their own (the first: " + notes.first_overlapping + ")";
    std::fprintf(stderr, "%s\n", said.c_str());
    return true;
}

std::string as_database_name(const Options& options)
{
    return options.database_asn.empty() ? std::string("no AS database") : "AS data from " + options.database_asn;
}

// Peers' users are told apart only when this user namespace maps them all: in one that maps a few
// (systemd's PrivateUsers=, unshare -U), every other user is the overflow user.
bool all_users_seen()
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> map(std::fopen("/proc/self/uid_map", "re"), &std::fclose);
    if (!map)
        return true;  // no way to tell; the initial namespace has no other
    unsigned long inside = 0, outside = 0, count = 0;
    return std::fscanf(map.get(), "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 && outside == 0
        && count == 4294967295ul;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Large blocks (the pieces and arrays the AS data is read into) are mapped on their own, so
    // that freeing them gives the memory back whatever was freed before; glibc would otherwise
    // raise this limit as it frees such blocks and keep later ones in its heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Signals are taken by this thread with sigwait; the server's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto db = open_database(*options, error);
    if (!db) {
        std::fprintf(stderr, "vantrel-geod: cannot open the country database %s: %s\n", database_names(*options).c_str(),
                     error.c_str());
        return 1;
    }
    std::shared_ptr<const vantrel::geo::AsDatabase> as_db;
    if (!open_as_database(*options, as_db, error)) {
        std::fprintf(stderr, "vantrel-geod: cannot open the AS database %s: %s\n", options->database_asn.c_str(),
                     error.c_str());
        return 1;
    }

    using vantrel::geo::ListenSocket;
    std::optional<ListenSocket> socket;
    std::string where;
    std::optional<vantrel::geo::SocketFile> created;
    if (options->port) {
        socket = vantrel::geo::listen_loopback_tcp(*options->port, error);
        if (socket)
            where = std::to_string(socket->port);
    } else if (options->socket_path.empty() && (socket = vantrel::geo::systemd_socket(error))) {
        where = socket->kind == vantrel::geo::SocketKind::tcp ? std::to_string(socket->port) : "systemd socket";
    } else if (error.empty()) {
        const std::string path = options->socket_path.empty() ? VANTREL_GEOD_SOCKET : options->socket_path;
        socket = vantrel::geo::listen_unix(path, error);
        if (socket) {
            where = path;
            created = vantrel::geo::socket_file(path);
        }
    }
    if (!socket) {
        std::fprintf(stderr, "vantrel-geod: cannot listen: %s\n", error.c_str());
        return 1;
    }

    auto service = vantrel::geo::GeoService::start(std::move(*socket), db, as_db, vantrel::geo::ServiceLimits{}, error);
    if (!service) {
        std::fprintf(stderr, "vantrel-geod: %s\n", error.c_str());
        if (created)
            vantrel::geo::remove_socket_file(*created);
        return 1;
    }
    if (!all_users_seen())
        std::fputs("vantrel-geod: this user namespace does not map every user: all unmapped users count as one "
                   "(uid 65534) in the per-user connection limit\n",
                   stderr);
    std::printf("%s\n", where.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "vantrel-geod: answering GET /json/{address} on %s from %s, %s\n", where.c_str(),
                 database_names(*options).c_str(), as_database_name(*options).c_str());

    for (;;) {
        int signal_number = 0;
        if (sigwait(&signals, &signal_number) != 0)
            continue;
        if (signal_number != SIGHUP)
            break;
        // A new file (geoipupdate replaces it) is read whole before it takes over; a bad one
        // leaves the one in use answering.
        auto fresh = open_database(*options, error);
        if (fresh) {
            service->replace_database(std::move(fresh));
            std::fprintf(stderr, "vantrel-geod: reloaded the country database %s\n", database_names(*options).c_str());
        } else {
            std::fprintf(stderr, "vantrel-geod: cannot reload the country database %s: %s; still answering from the one loaded before\n",
                         database_names(*options).c_str(), error.c_str());
        }
        // The AS data on its own: one bad file does not hold the other back.
        std::shared_ptr<const vantrel::geo::AsDatabase> fresh_as;
        if (open_as_database(*options, fresh_as, error)) {
            if (fresh_as) {
                service->replace_as_database(std::move(fresh_as));
                std::fprintf(stderr, "vantrel-geod: reloaded the AS database %s\n", options->database_asn.c_str());
            }
        } else {
            std::fprintf(stderr, "vantrel-geod: cannot reload the AS database %s: %s; still answering from the one loaded before\n",
                         options->database_asn.c_str(), error.c_str());
        }
    }
    service.reset();
    if (created)
        vantrel::geo::remove_socket_file(*created);
    return 0;
}
