/*
 * Sorts a TTL and TCP window into one of four guesses, which two functions word as the same
 * labels.
 */
#include "os_guess.h"

namespace {

enum class Guess { macos, linux, windows, net_device };

Guess guess(int ttl, int window)
{
    // Each hop lowers the TTL, so ranges are tested: 57 with window 65535 gives macos, with window
    // 0 linux.
    if (ttl <= 64)
        return window > 50000 ? Guess::macos : Guess::linux;
    if (ttl <= 128)
        return Guess::windows;
    return Guess::net_device;
}

}  // namespace

QString detectar_os(int ttl, int window)
{
    switch (guess(ttl, window)) {
    case Guess::macos: return QStringLiteral("macOS/iOS");
    case Guess::linux: return QStringLiteral("Linux/Android");
    case Guess::windows: return QStringLiteral("Windows");
    case Guess::net_device: break;
    }
    return QStringLiteral("Net-Device");
}

std::string_view os_guess_text(int ttl, int window)
{
    switch (guess(ttl, window)) {
    case Guess::macos: return "macOS/iOS";
    case Guess::linux: return "Linux/Android";
    case Guess::windows: return "Windows";
    case Guess::net_device: break;
    }
    return "Net-Device";
}
