// Dates as the operator reads and types them: the desktop locale's short date
// format, with the year always written with four digits, so that a date
// shown in an edit reads back as the same day (a two-digit year would read
// back in the wrong century).
#pragma once

#include "zelvo/datetime.h"

#include <QString>
#include <optional>

// The format dates are written in, as the operator reads it ("dd/MM/yyyy").
QString dateFormatText();
// The formats a date may be typed in, for a hint or a message:
// "DD/MM/YYYY or YYYY-MM-DD".
QString dateFormatsText();
// The local date of `date`; empty for no date (-1).
QString dateText(dbDateTime date);
// The day written in `text` (blanks around it allowed) in the format dates
// are shown in, or as ISO YYYY-MM-DD (how the CSV files and the web pages
// write dates), at 00:00:00 local time; none when the text is neither or the
// day lies outside the range a stored date can hold.
std::optional<dbDateTime> readDate(const QString& text);
