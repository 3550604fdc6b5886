#pragma once

#include <QString>

// Guess of the sender's operating system from its IPv4 time-to-live and TCP window.
QString detectar_os(int ttl, int window);
