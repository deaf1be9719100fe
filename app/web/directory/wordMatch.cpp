#include "wordMatch.h"

#include "searchFold.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

SearchWord::SearchWord(std::string folded) : word(std::move(folded))
{
    caseBits.reserve(word.size());
    for (char c : word) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
        }
        caseBits += c >= 'a' && c <= 'z' ? '\x20' : '\0';
    }
}

namespace {

// Whether `t` (an ASCII word's length of text from here) is the word,
// letter case aside.
bool isWordAt(const unsigned char* t, const unsigned char* w, const unsigned char* c, size_t m)
{
    for (size_t j = 0; j < m; j++) {
        if ((t[j] | c[j]) != w[j]) {
            return false;
        }
    }
    return true;
}

bool hasOtherThanAscii(std::string_view text)
{
    unsigned char any = 0;
    for (char c : text) {  // a loop the compiler takes many bytes at a time
        any |= static_cast<unsigned char>(c);
    }
    return (any & 0x80) != 0;
}

}  // namespace

bool SearchedText::holdsAsIs(const SearchWord& word)
{
    const size_t n = text.size();
    const size_t m = word.word.size();
    if (m == 0) {
        return true;
    }
    if (m > n) {
        other = hasOtherThanAscii(text) ? yes : no;
        return false;
    }
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const auto* w = reinterpret_cast<const unsigned char*>(word.word.data());
    const auto* c = reinterpret_cast<const unsigned char*>(word.caseBits.data());
    const size_t last = n - m;  // the last place the word may start
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen places at a time: those where the word's first and last
    // characters stand are checked whole. Every load lies within the text.
    if (last >= 15) {
        __m128i seen = _mm_setzero_si128();  // every byte loaded, for its high bit
        const __m128i first = _mm_set1_epi8(char(w[0]));
        const __m128i firstCase = _mm_set1_epi8(char(c[0]));
        const __m128i end = _mm_set1_epi8(char(w[m - 1]));
        const __m128i endCase = _mm_set1_epi8(char(c[m - 1]));
        auto block = [&](size_t at) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at + m - 1));
            seen = _mm_or_si128(seen, _mm_or_si128(a, b));
            __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, firstCase), first),
                                         _mm_cmpeq_epi8(_mm_or_si128(b, endCase), end));
            for (unsigned mask = unsigned(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
                size_t k = at + size_t(__builtin_ctz(mask));
                if (m <= 2 || isWordAt(t + k + 1, w + 1, c + 1, m - 2)) {
                    return true;
                }
            }
            return false;
        };
        for (; i + 15 <= last; i += 16) {
            if (block(i)) {
                return true;
            }
        }
        // The places left: one more block that ends at the last.
        if (block(last - 15)) {
            return true;
        }
        // The loads read places 0 to the last, and m - 1 to the end: every
        // byte when these meet.
        if (m - 1 <= last + 1) {
            other = _mm_movemask_epi8(seen) != 0 ? yes : no;
        }
        return false;
    }
#endif
    for (; i <= last; i++) {
        if (isWordAt(t + i, w, c, m)) {
            return true;
        }
    }
    other = hasOtherThanAscii(text) ? yes : no;
    return false;
}

bool SearchedText::holds(const SearchWord& word)
{
    if (!measured) {
        text = std::string_view(start);
        measured = true;
    }
    if (word.isAscii() && holdsAsIs(word)) {
        return true;
    }
    if (other == unknown) {
        other = hasOtherThanAscii(text) ? yes : no;
    }
    if (other == no) {
        return false;  // a text of ASCII alone folds into its lower case, searched as it lies
    }
    if (!folded) {
        foldedText = foldForSearch(text);
        folded = true;
    }
    return foldedText.find(word.folded()) != std::string::npos;
}
