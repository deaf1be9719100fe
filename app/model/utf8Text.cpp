#include "utf8Text.h"

#include <cstdint>
#include <locale.h>
#include <wctype.h>

namespace {

// UTF-8 forms (RFC 3629):
//   U+0000..U+007F     0xxxxxxx
//   U+0080..U+07FF     110xxxxx 10xxxxxx
//   U+0800..U+FFFF     1110xxxx 10xxxxxx 10xxxxxx   (not U+D800..U+DFFF)
//   U+10000..U+10FFFF  11110xxx 10xxxxxx 10xxxxxx 10xxxxxx
// A character must use its shortest form.
struct Decoded {
    char32_t code;
    size_t length;  // 0: the byte at the start begins no well-formed sequence
};

Decoded decode(std::string_view text, size_t at)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b = byte(at);
    if (b < 0x80) {
        return {b, 1};
    }
    size_t length;
    char32_t code;
    char32_t least;
    if ((b & 0xE0) == 0xC0) {
        length = 2, code = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, code = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, code = b & 0x07, least = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() - at < length) {
        return {0, 0};
    }
    for (size_t i = 1; i < length; i++) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return {0, 0};
        }
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {0, 0};
    }
    return {code, length};
}

void encode(char32_t code, std::string& out)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | code >> 6);
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | code >> 12);
        out += char(0x80 | (code >> 6 & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | code >> 18);
        out += char(0x80 | (code >> 12 & 0x3F));
        out += char(0x80 | (code >> 6 & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// The C library's C.UTF-8 locale (built into glibc since 2.35), made once and
// kept for the life of the process. Null only when the C library cannot make
// it; the rules then fall back to ASCII.
locale_t unicodeLocale()
{
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

char32_t upperOf(char32_t code)
{
    if (locale_t locale = unicodeLocale()) {
        return char32_t(towupper_l(wint_t(code), locale));
    }
    return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code;
}

bool isLetterOrDigit(char32_t code)
{
    if (locale_t locale = unicodeLocale()) {
        return iswalnum_l(wint_t(code), locale) != 0;
    }
    return (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9');
}

// windows-1252 at 0x80..0x9F; the rest of 0xA0..0xFF is Latin-1. The five
// bytes it leaves undefined read as the C1 controls of the same number.
const char16_t windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Copies `text`, handing every character to `character` and every byte that
// begins no well-formed sequence to `stray`.
template <class OnCharacter, class OnStray>
std::string rewrite(std::string_view text, OnCharacter character, OnStray stray)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        Decoded d = decode(text, at);
        if (d.length == 0) {
            stray(static_cast<unsigned char>(text[at]), out);
            at += 1;
        } else {
            character(d.code, text.substr(at, d.length), out);
            at += d.length;
        }
    }
    return out;
}

void keepCharacter(char32_t, std::string_view bytes, std::string& out)
{
    out += bytes;
}

}  // namespace

std::string upperText(std::string_view text)
{
    return rewrite(
        text,
        [](char32_t code, std::string_view bytes, std::string& out) {
            char32_t upper = upperOf(code);
            if (upper == code) {
                out += bytes;
            } else {
                encode(upper, out);
            }
        },
        [](unsigned char b, std::string& out) { out += char(b); });
}

bool hasLetterOrDigit(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        Decoded d = decode(text, at);
        if (d.length != 0 && isLetterOrDigit(d.code)) {
            return true;
        }
        at += d.length == 0 ? 1 : d.length;
    }
    return false;
}

bool isUtf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        Decoded d = decode(text, at);
        if (d.length == 0) {
            return false;
        }
        at += d.length;
    }
    return true;
}

bool isStorableText(std::string_view text)
{
    return text.find('\0') == std::string_view::npos && isUtf8(text);
}

std::string receivedText(std::string_view text)
{
    return rewrite(text, keepCharacter, [](unsigned char b, std::string& out) {
        encode(b < 0xA0 ? char32_t(windows1252High[b - 0x80]) : char32_t(b), out);
    });
}

std::string displayText(std::string_view text)
{
    return rewrite(text, keepCharacter, [](unsigned char, std::string& out) { encode(0xFFFD, out); });
}
