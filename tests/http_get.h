#pragma once

// A plain GET outside the client under test, for a test's or a benchmark's own requests to a
// local server (its counters, its switches) and for a trusted TLS fetch.

#include <cstddef>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "geo_client.h"

inline std::size_t http_get_append(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

inline std::optional<std::string> http_get(const std::string& url, const std::string& ca_file = {})
{
    const vantrel::CurlHandle curl(curl_easy_init());
    if (!curl)
        return std::nullopt;
    std::string body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &http_get_append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (!ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    if (curl_easy_perform(c) != CURLE_OK)
        return std::nullopt;
    return body;
}
