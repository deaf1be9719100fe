// Text as the directory stores it: UTF-8, in the web pages and the desktop
// alike. The two sides use these rules and nothing else, so that the same
// typed text is stored as the same bytes whichever side took it, and a search
// from either side finds what either side stored.
//
// Upper case: every character that has a simple upper-case mapping in the
// Unicode character database is replaced by that one character (a-z, é to É,
// ω to Ω, ǆ to Ǆ, ᾳ to ᾼ); characters without one (Chinese, Japanese kana,
// digits, ß, ﬁ) stay. A text therefore keeps its number of characters. The
// mappings are those of the C library's built-in C.UTF-8 locale, which
// follows the Unicode character database of its release.
//
// Letter or digit: a character the C.UTF-8 locale classifies as alphanumeric,
// in any script: A-Z, é, 中, あ, 한, ٣, Ａ (combining marks of Indic scripts
// count as letters too); blanks, punctuation, symbols and emoji do not.
//
// Bytes that are no UTF-8 (a stray 0xE9 stored long ago) are never changed by
// upper-casing and never count as a letter.
//
// Thread rule: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

// `text` with every character raised to its simple upper-case mapping.
std::string upperText(std::string_view text);

// Whether `text` holds at least one letter or digit of any script.
bool hasLetterOrDigit(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF). The one validator of the program: whatever
// checks text from outside as UTF-8 asks this.
bool isUtf8(std::string_view text);

// Whether `text` can be stored exactly as a text of the directory: well-formed
// UTF-8 without a NUL (a stored text ends at its first NUL).
bool isStorableText(std::string_view text);

// Text received from a browser, as UTF-8: well-formed UTF-8 stays as it is;
// every byte that starts no well-formed sequence is read as windows-1252, the
// character set browsers fall back to for a page that declares none.
std::string receivedText(std::string_view text);

// Text for a page that declares UTF-8: every byte that starts no well-formed
// sequence becomes U+FFFD, as a browser would show it.
std::string displayText(std::string_view text);
