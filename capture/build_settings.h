#pragma once

// Addresses fixed when the program is built; the program reads no configuration at run time.
namespace vantrel::settings {
extern const char* const geo_base_url;     // geolocation service: GET {base}/json/{address}
extern const char* const shodan_base_url;  // Shodan web site: {base}/host/{address}
extern const char* const capture_helper;   // absolute path of the capture helper vantrel-capture
}  // namespace vantrel::settings
