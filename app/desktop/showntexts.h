// The stored bytes behind the texts the main window shows, so that Save
// writes back every field the operator left alone exactly as it was stored,
// whatever it holds. A stored text is shown decoded as UTF-8; bytes that are
// no UTF-8 (written long ago by another program) show as U+FFFD, and an
// upper-case edit shows its text raised. Taking the shown text back would
// replace those bytes; only a field whose shown text changed is taken from
// the form.
#pragma once

#include <QHash>
#include <QString>
#include <optional>
#include <string>

class QObject;

class ShownTexts {
  public:
    // Forgets every field (the form was emptied or reset).
    void clear() { fields.clear(); }
    // `field` now shows `shown` for the stored bytes `stored`.
    void remember(const QObject* field, std::string stored, QString shown);
    // The stored bytes of `field` when it still shows what it showed for
    // them; none when the operator changed it or nothing was shown.
    std::optional<std::string> unchanged(const QObject* field, const QString& current) const;

  private:
    struct Field {
        std::string stored;
        QString shown;
    };
    QHash<const QObject*, Field> fields;
};
