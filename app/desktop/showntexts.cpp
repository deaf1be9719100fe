/*
 * Keeps the stored bytes and shown text per widget pointer, and returns the bytes only while the
 * current text equals the shown one.
 */
#include "showntexts.h"

void ShownTexts::remember(const QObject* field, std::string stored, QString shown)
{
    // A second call for the same field replaces its entry.
    fields.insert(field, Field{std::move(stored), std::move(shown)});
}

std::optional<std::string> ShownTexts::unchanged(const QObject* field, const QString& current) const
{
    auto it = fields.constFind(field);
    if (it == fields.constEnd() || it->shown != current) {
        return std::nullopt;
    }
    return it->stored;
}
