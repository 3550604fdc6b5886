/*
 * Splits a single system clock reading into local calendar fields and microseconds, so both
 * describe one instant.
 */
#include "report_clock.h"

#include <chrono>
#include <ctime>

LocalTimestamp local_now()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
            local.tm_min,         local.tm_sec,     static_cast<int>(micros % 1'000'000)};
}
