/*
 * Serves the lookups over HTTP with libmicrohttpd, which runs the callbacks here on its own
 * thread, beside a reaper thread that cuts off slow connections. on_connection registers a
 * connection and counts it against its user; on_request_line creates a Request, on_request judges
 * and answers it, and on_completed frees it and restarts the connection's clock. GeoService::State
 * is shared between these threads and the caller's, with separate mutexes for the databases, the
 * connections and the stop flag. It must outlive both the daemon and the reaper.
 */
#include "service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <unordered_set>

#include "answer.h"

namespace vantrel::geo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json; charset=utf-8";

const char* failure_message(unsigned status)
{
    switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request too large";
    case 414: return "request target too long";
    default: return "request refused";
    }
}

struct DaemonStop {
    void operator()(MHD_Daemon* daemon) const noexcept { MHD_stop_daemon(daemon); }
};
using DaemonHandle = std::unique_ptr<MHD_Daemon, DaemonStop>;

// Gives up this code's reference only: the library keeps a queued response alive until it is done
// with it.
struct ResponseDestroy {
    void operator()(MHD_Response* response) const noexcept { MHD_destroy_response(response); }
};
using ResponseHandle = std::unique_ptr<MHD_Response, ResponseDestroy>;

// One accepted connection, from MHD's start notification to its close notification.
struct Connection {
    int fd = -1;
    std::optional<uid_t> user;  // Unix socket peers
    // Stays false for a connection refused over the limit, so that its close does not give back a
    // slot it never took.
    bool counted = false;       // holds one of its user's slots
    bool ended = false;         // shut down by the service
    Clock::time_point since;    // connected, or last answered
};

// One request, from its request line on.
struct Request {
    std::string target;  // as sent: undecoded, with its query
    // Set on the first call to on_request, even while a good answer still waits in `pending`, so
    // that later calls do not judge the request again.
    bool answered = false;
    // A good request is answered on the library's second call: an answer queued on the first,
    // before the request is known to be complete, closes the connection.
    std::optional<Answer> pending;
};

// Host and Content-Length are counted because a repeated one is itself a reason to refuse.
// `content_length` points into the library's memory and is used only within the same on_request
// call.
struct HeaderScan {
    int hosts = 0;
    int content_lengths = 0;
    std::string_view content_length;
    bool transfer_encoding = false;
    bool oversized = false;
};

MHD_Result scan_header(void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
                       std::size_t value_size)
{
    auto* scan = static_cast<HeaderScan*>(cls);
    const std::string_view name(key, key_size);
    // Only ASCII letters are folded, and only on the header's side, so `wanted` must be given in
    // lower case.
    const auto is = [name](std::string_view wanted) {
        return name.size() == wanted.size()
            && std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
    };
    if (is("host"))
        ++scan->hosts;
    if (is("content-length")) {
        ++scan->content_lengths;
        scan->content_length = std::string_view(value ? value : "", value ? value_size : 0);
    } else if (is("transfer-encoding")) {
        scan->transfer_encoding = true;
    }
    if (key_size + value_size > kMaxHeaderValue)
        scan->oversized = true;
    return MHD_YES;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path of a request target: the query cut off, %XX sequences decoded (a decoded NUL or line
// break stays in, for the address check to refuse).
std::string decoded_path(std::string_view target)
{
    // The query is cut before decoding, so an encoded question mark (%3F) stays part of the path.
    target = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        // Decoding happens once: "%2541" gives "%41", not "A". For "%38", high is 3 and low is 8,
        // and 3 << 4 | 8 is 56, the character '8'. A sequence that is cut short or has a non-hex
        // digit is copied as it stands.
        if (target[i] == '%' && i + 2 < target.size()) {
            const int high = hex_value(target[i + 1]);
            const int low = hex_value(target[i + 2]);
            if (high >= 0 && low >= 0) {
                path += static_cast<char>(high << 4 | low);
                i += 2;
                continue;
            }
        }
        path += target[i];
    }
    return path;
}

// Case matters, as it does for HTTP methods: "POST" leads to 405 with an Allow header, "post" or
// an unlisted method to 400.
bool is_known_method(std::string_view method)
{
    for (const std::string_view known : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        if (method == known)
            return true;
    }
    return false;
}

}  // namespace

struct GeoService::State {
    SocketKind kind = SocketKind::unix_stream;
    ServiceLimits limits;

    std::mutex database_mutex;
    std::shared_ptr<const CountryDatabase> database;
    std::shared_ptr<const AsDatabase> as_database;

    // Connections, for the per-user limit and the request deadline; the close notification comes
    // before MHD closes the descriptor, so a descriptor found here under the lock is still ours.
    std::mutex connections_mutex;
    std::unordered_set<Connection*> connections;
    std::map<uid_t, unsigned> per_user;

    std::mutex reaper_mutex;
    std::condition_variable reaper_wake;
    bool stopping = false;
    std::thread reaper;

    DaemonHandle daemon;

    std::pair<std::shared_ptr<const CountryDatabase>, std::shared_ptr<const AsDatabase>> current_databases()
    {
        // The copies keep both databases alive for the request that took them, even if a
        // replacement arrives meanwhile; the lock is held only while copying.
        const std::lock_guard lock(database_mutex);
        return {database, as_database};
    }

    void reap()
    {
        std::unique_lock wait_lock(reaper_mutex);
        // An overdue connection is noticed up to about one period late. A request_time of 10 s is
        // checked every 1.25 s; for 80 ms an eighth would be 10 ms, so the floor of 20 ms applies.
        const auto period = std::max(std::chrono::milliseconds(20), limits.request_time / 8);
        while (!reaper_wake.wait_for(wait_lock, period, [this] { return stopping; })) {
            const Clock::time_point deadline = Clock::now() - limits.request_time;
            const std::lock_guard lock(connections_mutex);
            for (Connection* connection : connections) {
                // `since` moves only on connecting and when a request completes, so bytes that
                // trickle in do not postpone the deadline. shutdown leaves the descriptor open for
                // the library to close.
                if (!connection->ended && connection->since < deadline) {
                    connection->ended = true;
                    ::shutdown(connection->fd, SHUT_RDWR);
                }
            }
        }
    }
};

namespace {

void on_connection(void* cls, MHD_Connection* mhd_connection, void** socket_context, MHD_ConnectionNotificationCode code)
{
    auto* state = static_cast<GeoService::State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto connection = std::make_unique<Connection>();
        const MHD_ConnectionInfo* info = MHD_get_connection_info(mhd_connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        connection->fd = info ? info->connect_fd : -1;
        connection->since = Clock::now();
        if (state->kind == SocketKind::unix_stream) {
            ucred peer{};
            socklen_t length = sizeof peer;
            // The uid comes from the kernel, as it was when the peer connected. If it cannot be
            // read, the connection is not counted against any user.
            if (::getsockopt(connection->fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
                connection->user = peer.uid;
        }
        const std::lock_guard lock(state->connections_mutex);
        if (connection->user) {
            // A new user starts at 0. With a limit of 2, the first two connections raise `held` to
            // 1 and 2, and the third is shut down uncounted.
            unsigned& held = state->per_user[*connection->user];
            if (held >= state->limits.connections_per_client) {
                // One user's connections may not crowd out the others': this one ends unanswered.
                connection->ended = true;
                ::shutdown(connection->fd, SHUT_RDWR);
            } else {
                ++held;
                connection->counted = true;
            }
        }
        // A refused connection is registered too, so that its close takes the same path as the
        // others.
        state->connections.insert(connection.get());
        *socket_context = connection.release();
        return;
    }
    auto* connection = static_cast<Connection*>(*socket_context);
    if (!connection)
        return;
    {
        const std::lock_guard lock(state->connections_mutex);
        state->connections.erase(connection);
        if (connection->counted) {
            const auto held = state->per_user.find(*connection->user);
            if (held != state->per_user.end() && --held->second == 0)
                state->per_user.erase(held);
        }
    }
    // Deleted only after it has left the set under the lock, so the reaper can no longer reach it.
    delete connection;
    *socket_context = nullptr;
}

void* on_request_line(void*, const char* uri, MHD_Connection*)
{
    // The library passes the returned pointer on as *request_context to on_request and
    // on_completed, and the latter deletes it.
    auto request = std::make_unique<Request>();
    request->target = uri ? uri : "";
    return request.release();
}

void on_completed(void* cls, MHD_Connection* mhd_connection, void** request_context, MHD_RequestTerminationCode)
{
    // This runs however the request ended, so a Request whose pending answer was never sent is
    // freed as well.
    delete static_cast<Request*>(*request_context);
    *request_context = nullptr;
    // The next request's time starts now.
    auto* state = static_cast<GeoService::State*>(cls);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(mhd_connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info && info->socket_context) {
        const std::lock_guard lock(state->connections_mutex);
        static_cast<Connection*>(info->socket_context)->since = Clock::now();
    }
}

MHD_Result send_answer(MHD_Connection* connection, unsigned status, const std::string& body, bool close,
                       const char* allow = nullptr)
{
    // The library must copy the body, since the caller's string may be gone before the response
    // has been sent.
    const ResponseHandle response(
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY));
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, kJson);
    if (allow)
        MHD_add_response_header(response.get(), MHD_HTTP_HEADER_ALLOW, allow);
    // A refused request may be followed by bytes that were meant as its body: none of them may be
    // read as a request of its own.
    if (close)
        MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONNECTION, "close");
    return MHD_queue_response(connection, status, response.get());
}

MHD_Result send_failure(MHD_Connection* connection, unsigned status, const char* message = nullptr,
                        const char* allow = nullptr)
{
    return send_answer(connection, status, failure_body(message ? message : failure_message(status)), true, allow);
}

// For a good request the first call runs the checks and stores the answer, and a later call
// without upload data queues it. Returning MHD_YES with nothing queued asks the library to call
// again; MHD_NO drops the connection. Each failed check returns at once, so their order decides
// which status a request with several faults gets.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method_text,
                      const char* version, const char*, std::size_t* upload_data_size, void** request_context)
{
    auto* request = static_cast<Request*>(*request_context);
    if (!request)
        return MHD_NO;
    if (request->pending && *upload_data_size == 0) {
        const Answer answer = *std::exchange(request->pending, std::nullopt);
        return send_answer(connection, static_cast<unsigned>(answer.status), answer.body, false);
    }
    if (request->answered) {
        // Body bytes after a refusal are dropped with the connection.
        *upload_data_size = 0;
        return MHD_YES;
    }
    request->answered = true;

    HeaderScan scan;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &scan_header, &scan);
    const std::string_view method(method_text ? method_text : "");
    const bool read_method = method == "GET" || method == "HEAD";

    if (scan.oversized)
        return send_failure(connection, 400);
    // HTTP/1.1 asks for exactly one Host header (RFC 9112, section 3.2). The library's own refusal
    // of a missing one is a malformed answer, so the check is made here.
    const bool http_1_1 = version && std::string_view(version) == MHD_HTTP_VERSION_1_1;
    if (scan.hosts > 1 || (http_1_1 && scan.hosts == 0))
        return send_failure(connection, 400);
    if (request->target.size() > kMaxRequestTarget)
        return send_failure(connection, 414);
    if (scan.transfer_encoding || scan.content_lengths > 1)
        return send_failure(connection, 400, read_method ? "a GET request carries no body" : nullptr);
    if (scan.content_lengths == 1) {
        std::uint64_t declared = 0;
        const std::string_view length = scan.content_length;
        const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
        // Size is judged before form: a number beyond 64 bits or above kMaxRequestBody gives 413
        // even with other characters after it. "0x" parses as 0 but stops short of the end, so it
        // gives 400, as do an empty value and "-1".
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > kMaxRequestBody))
            return send_failure(connection, 413);
        if (length.empty() || ec != std::errc() || end != length.data() + length.size())
            return send_failure(connection, 400);
        if (declared > 0 && read_method)
            return send_failure(connection, 400, "a GET request carries no body");
    }
    if (!read_method) {
        if (is_known_method(method))
            return send_failure(connection, 405, nullptr, "GET, HEAD");
        return send_failure(connection, 400);
    }

    const std::string path = decoded_path(request->target);
    constexpr std::string_view prefix = "/json/";
    // Compared after decoding, so "/%6Ason/" matches as well; a path shorter than the prefix
    // compares unequal and gives 404.
    if (path.compare(0, prefix.size(), prefix) != 0)
        return send_failure(connection, 404);

    // One snapshot serves the whole request. The country database is used unchecked and must not
    // be null; the AS database may be, and then its lookups find nothing.
    const auto databases = static_cast<GeoService::State*>(cls)->current_databases();
    const std::shared_ptr<const CountryDatabase>& db = databases.first;
    const std::shared_ptr<const AsDatabase>& as_db = databases.second;
    Answer answer = answer_for(
        std::string_view(path).substr(prefix.size()), [&db](std::uint32_t address) { return db->country(address); },
        [&db](const Ipv6Address& address) { return db->country(address); },
        [&as_db](std::uint32_t address) { return as_db ? as_db->as(address) : std::nullopt; },
        [&as_db](const Ipv6Address& address) { return as_db ? as_db->as(address) : std::nullopt; });
    if (answer.status != 200)
        return send_answer(connection, static_cast<unsigned>(answer.status), answer.body, true);
    request->pending = std::move(answer);
    return MHD_YES;
}

}  // namespace

GeoService::GeoService(std::unique_ptr<State> state) : state_(std::move(state)) {}

GeoService::~GeoService()
{
    {
        // The flag changes under the mutex so that the reaper cannot test it, miss the change and
        // then sleep through the notification.
        const std::lock_guard lock(state_->reaper_mutex);
        state_->stopping = true;
    }
    state_->reaper_wake.notify_all();
    if (state_->reaper.joinable())
        state_->reaper.join();
    // Stopped while State still exists, because closing the remaining connections calls
    // on_connection, which uses its mutex and maps.
    state_->daemon.reset();
}

std::unique_ptr<GeoService> GeoService::start(ListenSocket socket, std::shared_ptr<const CountryDatabase> db,
                                              std::shared_ptr<const AsDatabase> as_db, const ServiceLimits& limits,
                                              std::string& error)
{
    // Filled in before the daemon starts, because callbacks may run before MHD_start_daemon
    // returns.
    auto state = std::make_unique<State>();
    state->kind = socket.kind;
    state->limits = limits;
    state->database = std::move(db);
    state->as_database = std::move(as_db);

    // TCP peers carry no uid, so the library limits them by address. For a Unix socket 0 turns
    // that limit off, and on_connection counts by user instead.
    const unsigned per_address = socket.kind == SocketKind::tcp ? limits.connections_per_client : 0;
    // Whole seconds, rounded down but at least 1: 1500 ms gives 1, and 500 ms would give 0, which
    // the library takes as no timeout.
    const auto request_seconds = static_cast<unsigned>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.request_time).count()));
    // The descriptor passes to the daemon, which closes it when stopped; if no daemon starts, it
    // is closed below.
    const int listen_fd = socket.fd.release();
    state->daemon.reset(MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &on_request, state.get(),
        MHD_OPTION_LISTEN_SOCKET, listen_fd,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connection_memory,
        MHD_OPTION_CONNECTION_LIMIT, limits.connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, per_address,
        // Idle time: the reaper also ends requests that trickle in.
        MHD_OPTION_CONNECTION_TIMEOUT, request_seconds,
        MHD_OPTION_NOTIFY_CONNECTION, &on_connection, state.get(),
        MHD_OPTION_URI_LOG_CALLBACK, &on_request_line, nullptr,
        // Not strict: the strict library closes a request line with a blank in its target without
        // an answer, and answers a request without Host with its status line twice.
        MHD_OPTION_STRICT_FOR_CLIENT, 0,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, state.get(),
        MHD_OPTION_END));
    if (!state->daemon) {
        ::close(listen_fd);
        error = "the HTTP server could not start";
        return nullptr;
    }
    // The State keeps its address when its unique_ptr moves into the GeoService, so this pointer
    // stays valid.
    State* raw = state.get();
    state->reaper = std::thread([raw] { raw->reap(); });
    return std::unique_ptr<GeoService>(new GeoService(std::move(state)));
}

void GeoService::replace_database(std::shared_ptr<const CountryDatabase> db)
{
    // Requests under way keep the database they copied; the old one is freed when its last holder
    // lets go.
    const std::lock_guard lock(state_->database_mutex);
    state_->database = std::move(db);
}

void GeoService::replace_as_database(std::shared_ptr<const AsDatabase> as_db)
{
    // The two databases are replaced in separate steps, so a request between them may pair a new
    // one with an old one.
    const std::lock_guard lock(state_->database_mutex);
    state_->as_database = std::move(as_db);
}

}  // namespace vantrel::geo
