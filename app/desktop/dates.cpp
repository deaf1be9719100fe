/*
 * Turns stored dates into the operator's text and back. Both directions take their format from
 * dateFormat(), so readDate() understands what dateText() shows; ISO is tried only when that
 * format does not fit.
 */
#include "dates.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QLocale>

namespace {

QString dateFormat(const QLocale& locale)
{
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // Without this test, a format that already has "yyyy" would have each "yy" in it doubled,
    // giving eight letters. "d/M/yy" becomes "d/M/yyyy".
    if (!format.contains(QLatin1String("yyyy"))) {
        format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    }
    return format;
}

}  // namespace

QString dateFormatText()
{
    return dateFormat(QLocale());
}

QString dateFormatsText()
{
    QString shown = dateFormatText().toUpper();
    if (shown == QLatin1String("YYYY-MM-DD")) {
        return shown;
    }
    return QCoreApplication::translate("dates", "%1 or YYYY-MM-DD").arg(shown);
}

QString dateText(dbDateTime date)
{
    if (!date.isValid()) {
        return QString();
    }
    QLocale locale;
    QDate day = QDateTime::fromSecsSinceEpoch(date.asTime_t()).date();
    return locale.toString(day, dateFormat(locale));
}

std::optional<dbDateTime> readDate(const QString& text)
{
    QLocale locale;
    QString written = text.trimmed();
    QDate day = locale.toDate(written, dateFormat(locale));
    if (!day.isValid()) {
        day = QDate::fromString(written, QStringLiteral("yyyy-MM-dd"));
    }
    if (!day.isValid()) {
        return std::nullopt;
    }
    dbDateTime date(day.year(), day.month(), day.day());
    // A real calendar day can still lie outside what a stored date holds.
    if (!date.isValid()) {
        return std::nullopt;
    }
    return date;
}
