#pragma once

#include <httplib.h>

#include "country_database.h"

namespace vantrel::geo {

// Largest request body taken in; GET requests carry none.
constexpr std::size_t kMaxRequestBody = 1024;

// Sets up `server` to answer GET /json/{address} from `db` and every other request with a 4xx and
// a JSON body. `db` must outlive the server.
void configure_service(httplib::Server& server, const CountryDatabase& db);

}  // namespace vantrel::geo
