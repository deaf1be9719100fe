#include "companyrules.h"

#include "utf8Text.h"

bool counts(const char* text)
{
    return text != nullptr && hasLetterOrDigit(receivedText(text));
}
