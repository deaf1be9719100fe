// The two languages of the directory's public pages and their texts:
// English, and Traditional Chinese for visitors whose browser asks for
// Chinese first. The language comes from the request's "lang" parameter
// ("en", "zh-Hant") when given, else from its Accept-Language header.
//
// Thread rule: any thread; the texts are constant.
#pragma once

#include <string_view>

enum class Language { en, zhHant };

// The language a visitor's Accept-Language header asks for first among
// ours (by its weights "q"; any "zh" tag is Traditional Chinese, since the
// directory has no other Chinese); English when it names neither.
Language languageOf(std::string_view acceptLanguage);
// "en" or "zh-Hant", for the lang attribute and the "lang" parameter.
const char* languageTag(Language language);

// The texts of one language. Entries with "%s" or "%d" are formats.
struct FrontTexts {
    const char* siteName;
    const char* skipLink;
    const char* otherLanguage;  // the name of the other language, in it
    const char* listingTitle;
    const char* searchLabel;
    const char* searchHint;
    const char* natureLabel;
    const char* locationLabel;
    const char* any;
    const char* sortLabel;
    const char* sortName;
    const char* sortVisits;
    const char* sortNewest;
    const char* searchButton;
    const char* foundNone;
    const char* foundOne;
    const char* foundMany;  // "%u companies found"
    const char* pageOf;     // "Page %lld of %lld"
    const char* pagesLabel;
    const char* firstPage;
    const char* previousPage;
    const char* nextPage;
    const char* lastPage;
    const char* jumpLabel;
    const char* jumpButton;
    const char* visits;  // "%d visits"
    const char* addCompany;
    const char* classicPages;
    const char* description;
    const char* contactPerson;
    const char* telephone;
    const char* fax;
    const char* address;
    const char* showOnMap;
    const char* website;
    const char* email;
    const char* joined;
    const char* visitCount;
    const char* addToContacts;
    const char* backToListing;
    const char* notFoundTitle;
    const char* notFoundText;
    const char* errorTitle;
    const char* errorText;
    const char* newTitle;
    const char* newIntro;
    const char* required;
    const char* otherNature;
    const char* otherLocation;
    const char* otherChoice;
    const char* chooseOne;
    const char* companyName;
    const char* telephoneHint;  // "For example %s"
    const char* submitButton;
    const char* problemsTitle;
    const char* insertedTitle;
    const char* insertedText;
    const char* viewCompany;
    const char* heldTitle;  // a company kept for the operator's approval
    const char* heldText;
    const char* closedTitle;  // the web takes no new companies
    const char* closedText;
    const char* tooManyTitle;  // the hourly quota is spent
    const char* tooManyText;
    const char* fullTitle;  // the database file is past its size
    const char* fullText;
};

const FrontTexts& textsOf(Language language);

// A refusal of the insertion form in the visitor's language: `item` is the
// shared rule's list item ("<LI>Invalid nature."); its English text without
// the list mark, or its translation.
const char* problemText(Language language, const char* item);
