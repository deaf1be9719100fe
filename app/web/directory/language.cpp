/*
 * Chooses between the two page languages and supplies their words. The result of languageOf, or of
 * the "lang" parameter, selects a tag in languageTag, a constant table in textsOf and the wording
 * of a form problem in problemText. Nothing here is written to after start-up, so the functions
 * share no changing state. The two tables are filled by position, so they and FrontTexts have to
 * change together.
 */
#include "language.h"

#include "headerList.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Matched to the fields of FrontTexts by order alone. Since all are strings, two swapped lines
// still compile and put the wrong words on the pages. Formats must keep the conversions their
// callers fill in.
const FrontTexts english = {
    "Firmbook company directory",
    "Skip to the content",
    "中文",
    "Find a company",
    "Search",
    "Words in the name, description or contact person",
    "Business nature",
    "Location",
    "Any",
    "Sort by",
    "Name",
    "Most visited",
    "Newest",
    "Search",
    "No company found.",
    "1 company found.",
    "%u companies found.",
    "Page %lld of %lld",
    "Pages",
    "First page",
    "Previous page",
    "Next page",
    "Last page",
    "Go to page",
    "Go",
    "%d visits",
    "Add your company",
    "Classic pages",
    "Description",
    "Contact person",
    "Telephone",
    "Fax",
    "Address",
    "Show on a map (OpenStreetMap)",
    "Website",
    "E-mail",
    "Joined",
    "Visits",
    "Add to contacts (vCard)",
    "Back to the directory",
    "Company not found",
    "There is no company at this address. It may have been removed.",
    "Something went wrong",
    "The directory could not answer this request. Please try again later.",
    "Add your company",
    "Fields marked with * must be filled. Choose the business nature and location from the lists, or choose "
    "Other and type a new one.",
    "required",
    "Other business nature",
    "Other location",
    "Other",
    "Choose…",
    "Company name",
    "For example %s",
    "Submit",
    "There is a problem",
    "Company added",
    "Your company is now in the directory.",
    "See its page",
    "The company has been received",
    "It will be listed in the directory once it has been approved.",
    "New companies are not taken",
    "New companies are not taken on the web.",
    "Too many new companies",
    "Too many new companies have been sent from your address; please try again later.",
    "The directory is full",
    "The directory is full: it takes no more new companies from the web. It can still be browsed.",
};

// Needs the same entries in the same order as `english`; one left out would shift those after it
// and leave the last field null.
const FrontTexts chinese = {
    "Firmbook 公司名錄",
    "跳至主要內容",
    "English",
    "搜尋公司",
    "搜尋",
    "公司名稱、簡介或聯絡人中的字詞",
    "業務性質",
    "地區",
    "全部",
    "排序",
    "名稱",
    "瀏覽次數最多",
    "最新加入",
    "搜尋",
    "找不到公司。",
    "找到 1 間公司。",
    "找到 %u 間公司。",
    "第 %lld 頁，共 %lld 頁",
    "頁數",
    "第一頁",
    "上一頁",
    "下一頁",
    "最後一頁",
    "跳至頁數",
    "前往",
    "瀏覽 %d 次",
    "加入你的公司",
    "經典版頁面",
    "簡介",
    "聯絡人",
    "電話",
    "傳真",
    "地址",
    "在地圖上顯示（OpenStreetMap）",
    "網站",
    "電郵",
    "加入日期",
    "瀏覽次數",
    "加入通訊錄（vCard）",
    "返回公司名錄",
    "找不到公司",
    "此網址沒有公司資料，可能已被刪除。",
    "發生錯誤",
    "名錄暫時無法處理這個要求，請稍後再試。",
    "加入你的公司",
    "標有 * 的欄位必須填寫。請從清單選擇業務性質及地區，或選擇「其他」並輸入新的名稱。",
    "必填",
    "其他業務性質",
    "其他地區",
    "其他",
    "請選擇…",
    "公司名稱",
    "例如 %s",
    "提交",
    "資料有誤",
    "已加入公司",
    "你的公司已加入名錄。",
    "查看公司頁面",
    "已收到你的公司資料",
    "公司資料經審核批准後便會列入名錄。",
    "暫停接受新公司",
    "名錄目前不經網頁接受新公司。",
    "提交的新公司過多",
    "你的網絡位址已提交太多新公司，請稍後再試。",
    "名錄已滿",
    "名錄已滿，不再經網頁接受新公司，但仍可瀏覽。",
};

struct Translation {
    // Compared with strcmp, so the blank after "<LI>" and the spelling of the item are part of the
    // key.
    const char* item;
    // The text shown instead of the item; in englishFixes it is English.
    const char* chinese;
};

// The shared rules' list items, in the visitor's words.
const Translation problems[] = {
    {"<LI>Invalid business nature.", "請選擇業務性質。"},
    {"<LI>You must sepcify other natures.", "請輸入其他業務性質。"},
    {"<LI>Invalid nature.", "業務性質無效。"},
    {"<LI>Invalid Location.", "請選擇地區。"},
    {"<LI>You must sepcify other location.", "請輸入其他地區。"},
    {"<LI>Invalid location.", "地區無效。"},
    {"<LI> Company name cannot be empty.", "公司名稱不可留空。"},
    {"<LI> Description cannot be empty.", "簡介不可留空。"},
    {"<LI> Contact person cannot be empty.", "聯絡人不可留空。"},
    {"<LI> Telephone cannot be empty.", "電話不可留空。"},
    {"<LI>This company is already in the directory.", "此公司已在名錄中。"},
    {"<LI> Other nature is longer than 100 characters.", "其他業務性質不可超過 100 個字元。"},
    {"<LI> Other location is longer than 100 characters.", "其他地區不可超過 100 個字元。"},
    {"<LI> Company name is longer than 300 characters.", "公司名稱不可超過 300 個字元。"},
    {"<LI> Description is longer than 4000 characters.", "簡介不可超過 4000 個字元。"},
    {"<LI> Contact person is longer than 100 characters.", "聯絡人不可超過 100 個字元。"},
    {"<LI> Telephone is longer than 40 characters.", "電話不可超過 40 個字元。"},
    {"<LI> Fax is longer than 40 characters.", "傳真不可超過 40 個字元。"},
    {"<LI> Address is longer than 400 characters.", "地址不可超過 400 個字元。"},
    {"<LI> Website is longer than 300 characters.", "網站不可超過 300 個字元。"},
    {"<LI> Email is longer than 200 characters.", "電郵不可超過 200 個字元。"},
};

// English texts of the items that the classic page spells wrong.
const Translation englishFixes[] = {
    {"<LI>You must sepcify other natures.", "Type the other business nature."},
    {"<LI>You must sepcify other location.", "Type the other location."},
    {"<LI>Invalid business nature.", "Choose a business nature."},
    {"<LI>Invalid Location.", "Choose a location."},
};

}  // namespace

Language languageOf(std::string_view header)
{
    double best = 0;
    Language chosen = Language::en;
    forEachListItem(header, [&](std::string_view item) {
        size_t semi = item.find(';');
        std::string_view tag = trimBlanks(item.substr(0, semi));
        // An item without a weight counts as 1, the default in HTTP.
        double q = 1;
        // Without a semicolon `semi` is npos and the loop is skipped. Otherwise `at` stands on the
        // semicolon before each parameter in turn, and the last weight found holds.
        for (size_t at = semi; at != std::string_view::npos;) {  // the parameters: "q" (or "Q") is the weight
            size_t next = item.find(';', at + 1);
            std::string_view param =
                trimBlanks(item.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                // Copied because strtod needs a terminating null, which a view into the header
                // lacks. Text that is not a number gives 0, which rules the item out below.
                q = strtod(std::string(param.substr(2)).c_str(), nullptr);
            }
            at = next;
        }
        auto startsWith = [&](const char* prefix) {
            size_t n = strlen(prefix);
            // The size test comes first so that the comparison stays inside the tag.
            if (tag.size() < n || strncasecmp(tag.data(), prefix, n) != 0) {
                return false;
            }
            // The prefix must be the whole tag or end at a hyphen: "en" and "en-GB" are English,
            // "eng" is not.
            return tag.size() == n || tag[n] == '-';
        };
        bool zh = startsWith("zh");
        bool en = startsWith("en");
        // Strictly greater, so equal weights keep the earlier item and a weight of 0 cannot win.
        // For "zh-TW;q=0.8, en;q=0.9" best goes from 0 to 0.8 and then 0.9, and English is chosen.
        if ((zh || en) && q > best) {
            best = q;
            chosen = zh ? Language::zhHant : Language::en;
        }
        // Goes on to the end of the header, since a later item may weigh more.
        return true;
    });
    return chosen;
}

const char* languageTag(Language language)
{
    return language == Language::zhHant ? "zh-Hant" : "en";
}

const FrontTexts& textsOf(Language language)
{
    return language == Language::zhHant ? chinese : english;
}

const char* problemText(Language language, const char* item)
{
    if (language == Language::zhHant) {
        for (const Translation& t : problems) {
            if (strcmp(t.item, item) == 0) {
                return t.chinese;
            }
        }
    } else {
        // Only items that need other words are listed; the rest fall through to their own text
        // below.
        for (const Translation& t : englishFixes) {
            if (strcmp(t.item, item) == 0) {
                return t.chinese;
            }
        }
    }
    // Reached when no entry matched, so an item without a translation appears in English even on a
    // Chinese page. "<LI> Telephone cannot be empty." loses its mark and blank and becomes
    // "Telephone cannot be empty."
    const char* text = item;
    if (strncasecmp(text, "<LI>", 4) == 0) {
        text += 4;
    }
    while (*text == ' ') {
        text++;
    }
    // Points into `item`, so it is valid only as long as the caller's string.
    return text;
}
