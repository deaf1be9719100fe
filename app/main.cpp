// Firmbook's entry point: the process's one database object, then the main
// window over it until the operator exits. The program takes no arguments of
// its own.
#include "firmbookform.h"
#include "qtprompts.h"
#include "translations.h"

#include <QApplication>
#include <QMessageBox>
#include <clocale>
#include <exception>

namespace {

// Read-write, 4 MB to start, growing by 4 MB at least, room for 65536
// objects, one thread. Constructed before the GUI starts; never closed by its
// destructor (the main window closes it when the operator exits).
zelvoDatabase database(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                       zelvoDatabase::initialIndexSize, 1);

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Firmbook"));
    QApplication::setWindowIcon(TFirmbookForm::applicationIcon());
    // Qt takes the desktop's locale for the C library too; the query language
    // reads numbers with the C library and needs its decimal point.
    setlocale(LC_NUMERIC, "C");
    Translations translations{QLocale::system()};
    QtPrompts prompts;
    try {
        TFirmbookForm form(database, prompts);
        form.show();
        app.exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), QString::fromUtf8(e.what()));
    }
    return 0;
}
