// Whether a stored text holds a word of a search, as searchFold.h defines
// it (the text folded holds the folded word), found without folding most
// texts.
//
// Why it may skip the fold: folding changes an ASCII character into its
// lower case alone and never moves it, so a run of ASCII characters of the
// text reads, folded, as the same run in lower case. A word of ASCII alone
// is therefore looked for in the text as it lies, letter case aside; only
// when it is not found there and the text holds other characters (which may
// fold into ASCII: "É" into "e", "ß" into "ss") is the text folded. A word
// with other characters can only stand in a text with other characters.
//
// Thread rule: a SearchWord is read-only once made; a SearchedText belongs
// to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class SearchWord {
  public:
    // `folded`: one of searchWords()'s words.
    explicit SearchWord(std::string folded);

    const std::string& folded() const { return word; }
    bool isAscii() const { return ascii; }

  private:
    friend class SearchedText;
    std::string word;
    bool ascii = true;
    // For each character of an ASCII word: 0x20 when it is a letter (a text
    // byte with bit 0x20 set then equals it in either case), else 0.
    std::string caseBits;
    // The word's first and second characters (0 past its end) and their
    // case bits, each sixteen times: what the matcher compares sixteen text
    // bytes with, made once for every text searched.
    alignas(16) unsigned char leading[4][16] = {};
};

class SearchedText {
  public:
    // `stored`: a NUL-terminated text that stays valid while this lives.
    // `blockBytes`: how many bytes of it are read at a time, 16, or 32 or 64
    // where the processor can (the same answers).
    explicit SearchedText(const char* stored, int blockBytes = widestBlocks()) : start(stored), blockSize(blockBytes) {}

    // The most bytes the processor reads at a time: 64 (AVX-512BW), 32
    // (AVX2) or 16.
    static int widestBlocks()
    {
#if defined(__x86_64__)
        static const int widest = __builtin_cpu_supports("avx512bw") ? 64 : __builtin_cpu_supports("avx2") ? 32 : 16;
        return widest;
#else
        return 16;
#endif
    }

    // The common case inline (an ASCII word found as the text lies, or a
    // text of ASCII alone that does not hold it), as a search asks it of
    // every text of every company.
    bool holds(const SearchWord& word)
    {
        if (word.isAscii()) {
            if (holdsAsIs(word)) {
                return true;
            }
            if (other == no) {
                return false;  // a text of ASCII alone folds into its lower case, searched as it lies
            }
        }
        return holdsFolded(word);
    }

  private:
    // The rest of holds(): the text folded, once.
    bool holdsFolded(const SearchWord& word);
    // Looks for an ASCII word as the text lies; when it is not there, notes
    // whether the text holds other characters than ASCII.
    bool holdsAsIs(const SearchWord& word);
    bool holdsAsIs16(const SearchWord& word);
    bool holdsAsIs32(const SearchWord& word);
    bool holdsAsIs64(const SearchWord& word);

    const char* start;
    int blockSize;  // bytes read at a time
    std::string_view text;
    bool measured = false;
    enum { unknown, no, yes } other = unknown;
    std::unique_ptr<const std::string> foldedText;  // made once, when needed: most texts are never folded
};
