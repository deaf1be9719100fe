#include "wordMatch.h"

#include "searchFold.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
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
    for (size_t i = 0; i < 2 && i < word.size(); i++) {
        memset(leading[2 * i], word[i], 16);
        memset(leading[2 * i + 1], caseBits[i], 16);
    }
}

namespace {

// Whether the text at `t` begins with the ASCII word `w` of `m` characters
// (`c` its case bits), letter case aside. It stops at the first difference,
// so at the text's NUL at the latest: a NUL equals no character of a word.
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

#if defined(__SSE2__)
// Sixteen bytes at a time from the 16-byte boundary at or before the text's
// start up to the block of its NUL, so that no strlen() comes first: an
// aligned load never crosses into another page, so the bytes it reads
// beside the text can always be read, and they are masked out. (Hence no
// address sanitizing here: those bytes may lie outside the text's
// allocation.) The places where the word's first character stands, followed
// by its second (or at a block's end, where the second lies in the next
// block), are checked whole, letter by letter; a check stops at the NUL,
// which matches no character of a word.
bool SearchedText::holdsAsIs(const SearchWord& word)
{
    return blockSize == 64 ? holdsAsIs64(word) : blockSize == 32 ? holdsAsIs32(word) : holdsAsIs16(word);
}

__attribute__((no_sanitize_address)) bool SearchedText::holdsAsIs16(const SearchWord& word)
{
    const auto* w = reinterpret_cast<const unsigned char*>(word.word.data());
    const auto* c = reinterpret_cast<const unsigned char*>(word.caseBits.data());
    const size_t m = word.word.size();
    if (m == 0) {
        return true;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(word.leading[0]));
    const __m128i firstCase = _mm_load_si128(reinterpret_cast<const __m128i*>(word.leading[1]));
    const __m128i second = _mm_load_si128(reinterpret_cast<const __m128i*>(word.leading[2]));
    const __m128i secondCase = _mm_load_si128(reinterpret_cast<const __m128i*>(word.leading[3]));
    const uintptr_t from = reinterpret_cast<uintptr_t>(start);
    const auto* block = reinterpret_cast<const unsigned char*>(from & ~uintptr_t(15));
    unsigned valid = 0xFFFFu << (from & 15);  // the text's bytes of this block
    unsigned high = 0;
    for (;; block += 16, valid = 0xFFFFu) {
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        unsigned nul = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & valid;
        if (nul != 0) {
            valid &= (nul & -nul) - 1;  // up to the NUL
        }
        high |= unsigned(_mm_movemask_epi8(v)) & valid;
        unsigned hits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, firstCase), first))) & valid;
        if (m > 1) {
            unsigned seconds = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, secondCase), second)));
            hits &= (seconds >> 1) | 0x8000u;
        }
        for (; hits != 0; hits &= hits - 1) {
            if (isWordAt(block + __builtin_ctz(hits) + 1, w + 1, c + 1, m - 1)) {
                return true;
            }
        }
        if (nul != 0) {
            other = high != 0 ? yes : no;
            if (other == yes) {  // only such a text is folded: it needs its length
                text = std::string_view(
                    start, size_t(block + __builtin_ctz(nul) - reinterpret_cast<const unsigned char*>(start)));
                measured = true;
            }
            return false;
        }
    }
}
// The same, 32 bytes at a time from the 32-byte boundary at or before the
// text's start (an aligned load of 32 bytes never crosses a page either).
__attribute__((target("avx2"), no_sanitize_address)) bool SearchedText::holdsAsIs32(const SearchWord& word)
{
    const auto* w = reinterpret_cast<const unsigned char*>(word.word.data());
    const auto* c = reinterpret_cast<const unsigned char*>(word.caseBits.data());
    const size_t m = word.word.size();
    if (m == 0) {
        return true;
    }
    const __m256i zero = _mm256_setzero_si256();
    const __m256i first = _mm256_set1_epi8(char(word.leading[0][0]));
    const __m256i firstCase = _mm256_set1_epi8(char(word.leading[1][0]));
    const __m256i second = _mm256_set1_epi8(char(word.leading[2][0]));
    const __m256i secondCase = _mm256_set1_epi8(char(word.leading[3][0]));
    const uintptr_t from = reinterpret_cast<uintptr_t>(start);
    const auto* block = reinterpret_cast<const unsigned char*>(from & ~uintptr_t(31));
    uint32_t valid = 0xFFFFFFFFu << (from & 31);  // the text's bytes of this block
    uint32_t high = 0;
    for (;; block += 32, valid = 0xFFFFFFFFu) {
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(block));
        uint32_t nul = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero))) & valid;
        if (nul != 0) {
            valid &= (nul & -nul) - 1;  // up to the NUL
        }
        high |= uint32_t(_mm256_movemask_epi8(v)) & valid;
        uint32_t hits =
            uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(v, firstCase), first))) & valid;
        if (m > 1) {
            uint32_t seconds =
                uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(v, secondCase), second)));
            hits &= (seconds >> 1) | 0x80000000u;
        }
        for (; hits != 0; hits &= hits - 1) {
            if (isWordAt(block + __builtin_ctz(hits) + 1, w + 1, c + 1, m - 1)) {
                return true;
            }
        }
        if (nul != 0) {
            other = high != 0 ? yes : no;
            if (other == yes) {  // only such a text is folded: it needs its length
                text = std::string_view(
                    start, size_t(block + __builtin_ctz(nul) - reinterpret_cast<const unsigned char*>(start)));
                measured = true;
            }
            return false;
        }
    }
}
// The same, 64 bytes at a time from the 64-byte boundary at or before the
// text's start (a cache line: never across a page).
__attribute__((target("avx512bw"), no_sanitize_address)) bool SearchedText::holdsAsIs64(const SearchWord& word)
{
    const auto* w = reinterpret_cast<const unsigned char*>(word.word.data());
    const auto* c = reinterpret_cast<const unsigned char*>(word.caseBits.data());
    const size_t m = word.word.size();
    if (m == 0) {
        return true;
    }
    const __m512i zero = _mm512_setzero_si512();
    const __m512i first = _mm512_set1_epi8(char(word.leading[0][0]));
    const __m512i firstCase = _mm512_set1_epi8(char(word.leading[1][0]));
    const __m512i second = _mm512_set1_epi8(char(word.leading[2][0]));
    const __m512i secondCase = _mm512_set1_epi8(char(word.leading[3][0]));
    const uintptr_t from = reinterpret_cast<uintptr_t>(start);
    const auto* block = reinterpret_cast<const unsigned char*>(from & ~uintptr_t(63));
    uint64_t valid = ~uint64_t(0) << (from & 63);  // the text's bytes of this block
    uint64_t high = 0;
    for (;; block += 64, valid = ~uint64_t(0)) {
        __m512i v = _mm512_load_si512(block);
        uint64_t nul = _mm512_cmpeq_epi8_mask(v, zero) & valid;
        if (nul != 0) {
            valid &= (nul & -nul) - 1;  // up to the NUL
        }
        high |= _mm512_movepi8_mask(v) & valid;
        uint64_t hits = _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, firstCase), first) & valid;
        if (m > 1) {
            uint64_t seconds = _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, secondCase), second);
            hits &= (seconds >> 1) | (uint64_t(1) << 63);
        }
        for (; hits != 0; hits &= hits - 1) {
            if (isWordAt(block + __builtin_ctzll(hits) + 1, w + 1, c + 1, m - 1)) {
                return true;
            }
        }
        if (nul != 0) {
            other = high != 0 ? yes : no;
            if (other == yes) {  // only such a text is folded: it needs its length
                text = std::string_view(
                    start, size_t(block + __builtin_ctzll(nul) - reinterpret_cast<const unsigned char*>(start)));
                measured = true;
            }
            return false;
        }
    }
}
#else
bool SearchedText::holdsAsIs(const SearchWord& word)
{
    if (!measured) {
        text = std::string_view(start);
        measured = true;
    }
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const auto* w = reinterpret_cast<const unsigned char*>(word.word.data());
    const auto* c = reinterpret_cast<const unsigned char*>(word.caseBits.data());
    const size_t m = word.word.size();
    for (size_t i = 0; i + m <= text.size(); i++) {
        if (isWordAt(t + i, w, c, m)) {
            return true;
        }
    }
    other = hasOtherThanAscii(text) ? yes : no;
    return false;
}
#endif

bool SearchedText::holdsFolded(const SearchWord& word)
{
    if (!measured) {
        text = std::string_view(start);
        measured = true;
    }
    if (other == unknown) {
        other = hasOtherThanAscii(text) ? yes : no;
    }
    if (other == no) {
        return false;  // a text of ASCII alone folds into its lower case, searched as it lies
    }
    if (foldedText == nullptr) {
        foldedText = std::make_unique<const std::string>(foldForSearch(text));
    }
    return foldedText->find(word.folded()) != std::string::npos;
}
