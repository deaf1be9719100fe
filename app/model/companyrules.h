// The rules a new company must meet, shared by every way one enters the
// directory from outside (the web's insertion form, the CSV import), so that
// they accept and refuse the same things with the same words.
#pragma once

// Whether a text counts as given: not null and holding at least one letter
// or digit (blanks and punctuation alone do not).
bool counts(const char* text);

// A text every company must give, and the problem when it does not count.
struct RequiredText {
    const char* field;
    const char* problem;
};

// In the order they are checked.
inline constexpr RequiredText requiredTexts[] = {
    {"companyName", "Company name cannot be empty."},
    {"description", "Description cannot be empty."},
    {"contactPerson", "Contact person cannot be empty."},
    {"telephone", "Telephone cannot be empty."},
};
inline constexpr const RequiredText& requiredCompanyName = requiredTexts[0];
inline constexpr const RequiredText& requiredDescription = requiredTexts[1];
inline constexpr const RequiredText& requiredContactPerson = requiredTexts[2];
inline constexpr const RequiredText& requiredTelephone = requiredTexts[3];

// A company needs a business nature and a location.
inline constexpr const char* missingNature = "Invalid business nature.";
inline constexpr const char* missingLocation = "Invalid Location.";
