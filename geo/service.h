#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "as_database.h"
#include "country_database.h"
#include "listen_socket.h"

namespace vantrel::geo {

// Largest request body announced before the answer is "request too large"; GET requests carry none.
constexpr std::size_t kMaxRequestBody = 1024;
// Longest request target, and longest header value, that is read at all.
constexpr std::size_t kMaxRequestTarget = 8 * 1024;
constexpr std::size_t kMaxHeaderValue = 8 * 1024;

// What one client, or all of them, may hold of the service. A client is a user on the Unix
// socket (its peer credentials) and an address on TCP.
struct ServiceLimits {
    // Request line and headers of one connection: a larger head is refused and its connection closed.
    std::size_t connection_memory = 32 * 1024;
    unsigned connections = 256;
    unsigned connections_per_client = 16;
    // From its connection or the previous answer, a request has this long to be complete; a
    // connection that sends nothing in that time is closed as well.
    std::chrono::milliseconds request_time{2000};
};

// Answers GET /json/{address} from a country database, and the AS data when there is any, on a
// listening socket, with one event-driven thread: a slow client holds a connection slot, never a
// thread. Either can be replaced while requests are answered; each request uses those it started with.
class GeoService {
public:
    // Takes `socket` over; nullptr with `error` set when the HTTP server cannot start. Without
    // `as_db`, answers name no autonomous system ("as" is empty).
    static std::unique_ptr<GeoService> start(ListenSocket socket, std::shared_ptr<const CountryDatabase> db,
                                             std::shared_ptr<const AsDatabase> as_db, const ServiceLimits& limits,
                                             std::string& error);
    ~GeoService();
    GeoService(const GeoService&) = delete;
    GeoService& operator=(const GeoService&) = delete;

    void replace_database(std::shared_ptr<const CountryDatabase> db);
    void replace_as_database(std::shared_ptr<const AsDatabase> as_db);

    struct State;

private:
    explicit GeoService(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vantrel::geo
