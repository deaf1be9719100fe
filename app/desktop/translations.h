// The desktop in the operator's language: the program's own texts from the
// translations compiled into it (translations/firmbook_<locale>.ts), and Qt's
// standard texts (Yes, No, Cancel, ...) from Qt's translations where they are
// installed. The texts in the code are the English ones, which need none.
//
// Ownership: installed into the application for the object's life.
#pragma once

#include <QLocale>
#include <QTranslator>

class Translations {
  public:
    // Chooses by `locale` (the system's, for the program): a translation of
    // its language and territory, or of its language; Chinese written in
    // traditional characters takes zh_TW.
    explicit Translations(const QLocale& locale);
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

    // Whether the program's own texts are translated.
    bool loaded() const { return ownLoaded; }

  private:
    QTranslator own;
    QTranslator qt;
    bool ownLoaded = false;
    bool qtLoaded = false;
};
