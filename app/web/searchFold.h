// The one folding rule of the directory's search: a visitor's words and the
// stored texts are both folded by it, and a text matches when it holds each
// folded word.
//
// Folding: Unicode case folding (so "cafe", "CAFE" and "Cafe" meet, and "ß"
// meets "ss"), compatibility decomposition (full-width "Ａ" meets "A"), then
// the combining accents of the Latin, Greek and Cyrillic scripts are dropped
// ("É" meets "E", "Ü" meets "U"). Marks that change a letter of other
// scripts (the voicing mark of kana, the vowel signs of Indic scripts) stay,
// and Chinese is left as written: Traditional and Simplified characters do
// not meet. Bytes that are no UTF-8 are read as U+FFFD.
//
// Thread rule: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// `text` folded, as UTF-8.
std::string foldForSearch(std::string_view text);

// The folded words of a visitor's search text (split at blanks); none for a
// text of blanks alone.
std::vector<std::string> searchWords(std::string_view text);
