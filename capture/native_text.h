#pragma once

#include <string>

#include <QString>

// Names from the command line (paths) are bytes that need not be UTF-8. native_text decodes the
// UTF-8 in them and keeps every other byte as a lone surrogate (U+DC80 to U+DCFF, which valid
// UTF-8 never yields); native_bytes gives the same bytes back.
QString native_text(const std::string& bytes);
std::string native_bytes(const QString& text);
