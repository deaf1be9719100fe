/*
 * Loads the translators for a locale, installs them into the application and removes on
 * destruction just those that were installed.
 */
#include "translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

Translations::Translations(const QLocale& locale)
{
    QLocale chosen = locale;
    // Hong Kong's Chinese, for example, becomes zh_TW here, since its own fallback names would not
    // lead to that translation.
    if (locale.language() == QLocale::Chinese && locale.script() == QLocale::TraditionalChineseScript) {
        chosen = QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
    }
    ownLoaded = own.load(chosen, QStringLiteral("firmbook"), QStringLiteral("_"), QStringLiteral(":/i18n"));
    if (ownLoaded) {
        QCoreApplication::installTranslator(&own);
        // Tried only after the program's own texts loaded, so Qt's buttons are not translated in
        // an otherwise English window.
        qtLoaded = qt.load(chosen, QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath));
        if (qtLoaded) {
            QCoreApplication::installTranslator(&qt);
        }
    }
}

Translations::~Translations()
{
    if (qtLoaded) {
        QCoreApplication::removeTranslator(&qt);
    }
    if (ownLoaded) {
        QCoreApplication::removeTranslator(&own);
    }
}
