/*
 * Tells whether a text holds a letter or digit; null, empty and "--" do not.
 */
#include "companyrules.h"

#include <cctype>

bool counts(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    for (const char* p = text; *p != '\0'; p++) {
        // The cast matters: isalnum is undefined for negative char values.
        if (isalnum(static_cast<unsigned char>(*p))) {
            return true;
        }
    }
    return false;
}
