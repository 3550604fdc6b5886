#include "os_guess.h"

QString detectar_os(int ttl, int window)
{
    if (ttl <= 64)
        return window > 50000 ? QStringLiteral("macOS/iOS") : QStringLiteral("Linux/Android");
    if (ttl <= 128)
        return QStringLiteral("Windows");
    return QStringLiteral("Net-Device");
}
