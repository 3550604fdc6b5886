#pragma once

#include <string_view>

#include <QString>

// Guess of the sender's operating system from its IPv4 time-to-live and TCP window.
QString detectar_os(int ttl, int window);

// The same guess as plain text with static storage, for what is exported beside the rows.
std::string_view os_guess_text(int ttl, int window);
