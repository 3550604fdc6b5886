#include "service.h"

#include <sys/socket.h>

#include <charconv>
#include <string>
#include <system_error>

#include "answer.h"

namespace vantrel::geo {

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

const char* failure_message(int status)
{
    switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request too large";
    case 414: return "request target too long";
    case 500: return "internal error";
    default: return "request refused";
    }
}

// The library reads no body for GET, so a request that announces one is refused instead of
// answered as if the body were not there.
httplib::Server::HandlerResponse refuse_unread_body(const httplib::Request& req, httplib::Response& res)
{
    if (req.method != "GET" && req.method != "HEAD")
        return httplib::Server::HandlerResponse::Unhandled;
    const std::string length = req.get_header_value("Content-Length");
    std::size_t declared = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    const bool numeric = !length.empty() && ec == std::errc() && end == length.data() + length.size();
    const bool chunked = req.has_header("Transfer-Encoding");
    if (!chunked && (length.empty() || (numeric && declared == 0)))
        return httplib::Server::HandlerResponse::Unhandled;
    // A length too large to read as a number is too large all the same.
    const bool too_large = declared > kMaxRequestBody || ec == std::errc::result_out_of_range;
    res.status = too_large ? 413 : 400;
    res.set_content(failure_body(too_large ? failure_message(413) : "a GET request carries no body"), kJson);
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

void configure_service(httplib::Server& server, const CountryDatabase& db)
{
    // The library's default also sets SO_REUSEPORT, which would let a second service share the
    // port and take half of the connections; a second start must fail instead.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(kMaxRequestBody);
    // Answers go out in two writes; without this each one waits for the client's delayed ACK.
    server.set_tcp_nodelay(true);
    // The program keeps one connection; a short idle time lets the service stop without waiting.
    server.set_keep_alive_max_count(10000);
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(2);
    server.set_write_timeout(2);

    // [\s\S] rather than '.': a decoded line break must reach the address check, not fall to 404.
    server.Get(R"(/json/([\s\S]*))", [&db](const httplib::Request& req, httplib::Response& res) {
        const Answer answer =
            answer_for(req.matches[1].str(), [&db](std::uint32_t address) { return db.country(address); });
        res.status = answer.status;
        res.set_content(answer.body, kJson);
    });
    server.set_pre_routing_handler(refuse_unread_body);

    // Everything the library turns away itself (unparsable, too long, no route) gets a JSON body
    // too; answers that already carry one are left alone. Only GET and HEAD have routes, so a
    // request of another method that found none was refused for its method.
    using Handled = httplib::Server::HandlerResponse;
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty())
                return Handled::Unhandled;
            if (res.status == 404 && req.method != "GET" && req.method != "HEAD") {
                res.status = 405;
                res.set_header("Allow", "GET, HEAD");
            }
            res.set_content(failure_body(failure_message(res.status)), kJson);
            return Handled::Handled;
        }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(failure_body(failure_message(500)), kJson);
    });
}

}  // namespace vantrel::geo
