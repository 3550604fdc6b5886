/*
 * Carries byte strings through QString and back unchanged, even where they are not valid UTF-8.
 * native_text decodes each valid sequence and turns any other byte into a lone low surrogate,
 * which native_bytes recognises and turns back into that byte.
 */
#include "native_text.h"

#include <string_view>

namespace {

// The length of the valid UTF-8 sequence at the start of `bytes` (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view bytes, char32_t& code)
{
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Reads the first byte unchecked, so the caller must pass at least one.
    const unsigned char first = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (first < 0x80) {
        code = first;
        return 1;
    } else if ((first & 0xe0) == 0xc0) {
        length = 2, code = first & 0x1f, minimum = 0x80;
    } else if ((first & 0xf0) == 0xe0) {
        length = 3, code = first & 0x0f, minimum = 0x800;
    } else if ((first & 0xf8) == 0xf0) {
        length = 4, code = first & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (byte(i) & 0x3f);
    }
    // The bytes c1 81 decode to 0x41, below the two-byte minimum of 0x80, and are refused.
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

}  // namespace

QString native_text(const std::string& bytes)
{
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    std::string_view rest(bytes);
    while (!rest.empty()) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(rest, code);
        if (length == 0) {
            // ASCII always decodes, so only bytes from 0x80 up get here: 0xff becomes U+DCFF.
            // Dropping just one byte lets decoding resume at the next.
            text += QChar(static_cast<char16_t>(0xdc00 + static_cast<unsigned char>(rest.front())));
            rest.remove_prefix(1);
            continue;
        }
        text += QString::fromUcs4(&code, 1);
        rest.remove_prefix(length);
    }
    return text;
}

std::string native_bytes(const QString& text)
{
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    qsizetype start = 0;
    const auto flush = [&](qsizetype end) {
        if (end > start)
            bytes += text.mid(start, end - start).toStdString();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        // A low surrogate after a high one is half of a real character, such as D800 DC80 for
        // U+10080, and must stay in the text.
        const bool lone = unit >= 0xdc80 && unit <= 0xdcff && (i == 0 || !text.at(i - 1).isHighSurrogate());
        if (!lone)
            continue;
        flush(i);
        bytes += static_cast<char>(unit - 0xdc00);
        start = i + 1;
    }
    // Writes what follows the last lone surrogate, or the whole text if there was none.
    flush(text.size());
    return bytes;
}
