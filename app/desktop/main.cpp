// Firmbook's entry point: the process's one database object, then the main
// window over it until the operator exits. The program takes no arguments of
// its own beyond --help and --version; Qt's standard options go to Qt.
#include "commandline.h"
#include "firmbookform.h"
#include "qtprompts.h"
#include "staticFiles.h"
#include "translations.h"

#include <QApplication>
#include <QMessageBox>
#include <clocale>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Read-write, 4 MB to start, growing by 4 MB at least, room for 65536
// objects, one thread. Constructed before the GUI starts; never closed by its
// destructor (the main window closes it when the operator exits).
zelvoDatabase database(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                       zelvoDatabase::initialIndexSize, 1);

const char* const usage = "usage: firmbook [Qt option...]\n"
                          "  The Firmbook desktop program over firmbook.zdb in the current folder\n"
                          "  (created when missing). It takes Qt's standard options, such as\n"
                          "  -platform NAME, -style NAME, -display DISPLAY or -reverse.\n"
                          "Exit status: 0 when the operator exits, 1 bad arguments, 255 the database\n"
                          "cannot be opened.\n";

}  // namespace

int main(int argc, char** argv)
{
    // Before the application object: --help needs no display.
    if (std::optional<int> end =
            readCommonOptions(argc, argv, "firmbook", usage,
                              {"-platform=", "-platformpluginpath=", "-platformtheme=", "-plugin=", "-qwindowgeometry=",
                               "-qwindowicon=", "-qwindowtitle=", "-reverse",
                               "-session=", "-style=", "-stylesheet=", "-widgetcount", "-display=", "-geometry="})) {
        return *end;
    }
    // Qt reads an option's value from the next argument only: "-style=fusion"
    // is given to it as "-style" "fusion".
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++) {
        std::string_view arg = argv[i];
        size_t equals = arg.find('=');
        bool option = i > 0 && arg.size() > 1 && arg[0] == '-';
        arguments.emplace_back(arg.substr(0, option ? equals : arg.npos));
        if (option && equals != arg.npos) {
            arguments.emplace_back(arg.substr(equals + 1));
        }
    }
    std::vector<char*> qtArguments;
    for (std::string& arg : arguments) {
        qtArguments.push_back(arg.data());
    }
    int qtCount = int(qtArguments.size());
    qtArguments.push_back(nullptr);
    for (const std::string& problem : copyStaticFiles(installedStaticFolder(), ".")) {
        fprintf(stderr, "firmbook: %s\n", problem.c_str());
    }
    QApplication app(qtCount, qtArguments.data());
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
