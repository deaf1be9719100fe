/*
 * Folds text for matching and splits it into folded words. Pure ASCII takes a short path that only
 * lowers A to Z; other text goes through ICU: case folding, decomposition, dropping accents, then
 * a second case folding. Splitting runs on the folded text, so words compare directly with folded
 * stored texts.
 */
#include "searchFold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace {

bool isAscii(std::string_view text)
{
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass as ASCII without
        // the cast.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// The blocks of combining marks that accent Latin, Greek and Cyrillic letters.
bool isAccent(UChar32 c)
{
    // The kana voicing mark U+3099 lies outside these ranges, so it stays.
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF)
        || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

}  // namespace

std::string foldForSearch(std::string_view text)
{
    if (isAscii(text)) {  // most stored texts: the same result without ICU's cost
        std::string folded(text);
        for (char& c : folded) {
            if (c >= 'A' && c <= 'Z') {
                c = char(c - 'A' + 'a');
            }
        }
        return folded;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    s.foldCase();
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(s, status) : s;
    if (U_FAILURE(status)) {
        // If ICU fails, the text is still case-folded but not decomposed.
        decomposed = s;
    }
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        if (!isAccent(c)) {
            kept.append(c);
        }
        // Code points above U+FFFF take two UTF-16 units.
        i += U16_LENGTH(c);
    }
    // Folding once more: a decomposition can bring back a capital (Ⅸ to IX).
    kept.foldCase();
    std::string folded;
    kept.toUTF8String(folded);
    return folded;
}

std::vector<std::string> searchWords(std::string_view text)
{
    std::vector<std::string> words;
    std::string folded = foldForSearch(text);
    size_t i = 0;
    while (i < folded.size()) {
        // A full-width space (U+3000) splits too: decomposition has already made it a plain space.
        size_t start = folded.find_first_not_of(" \t\r\n\f\v", i);
        if (start == std::string::npos) {
            break;
        }
        size_t end = folded.find_first_of(" \t\r\n\f\v", start);
        if (end == std::string::npos) {
            end = folded.size();
        }
        words.push_back(folded.substr(start, end - start));
        i = end;
    }
    return words;
}
