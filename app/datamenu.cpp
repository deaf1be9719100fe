/*
 * Adds the export, import and backup commands to a menu and runs them. Each command asks for a
 * path through `files`, does nothing more when the user cancels, leaves the work to
 * exportCompanies, importCompanies or copyDatabase, and reports the outcome through `prompts`.
 * After a successful import the window's refresh callback runs before the message appears.
 */
#include "datamenu.h"

#include "companycsv.h"
#include "dbcopy.h"

#include <QAction>
#include <QApplication>
#include <QDate>
#include <QFileDialog>
#include <QMenu>
#include <QProgressDialog>
#include <fstream>
#include <sstream>

namespace {

const char* const csvFilter = "CSV files (*.csv);;All files (*)";

// Qt's dialogs return an empty name when the user cancels; both methods turn that into nullopt,
// which the commands take as a request to stop quietly.
class QtFileChooser : public FileChooser {
  public:
    std::optional<QString> openFile(QWidget* parent, const QString& title, const QString& filter) override
    {
        QString name = QFileDialog::getOpenFileName(parent, title, QString(), filter);
        return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    }
    std::optional<QString> saveFile(QWidget* parent, const QString& title, const QString& suggested,
                                    const QString& filter) override
    {
        QString name = QFileDialog::getSaveFileName(parent, title, suggested, filter);
        return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    }
};

// At most this many refused rows are listed in the summary; the rest are counted.
const size_t listedRefusals = 15;

QString importSummary(const CsvImport& result)
{
    // The error comes first because a file can have refused rows and then fail as a whole, and
    // then the list would be incomplete. The full stop is added here, so error texts are written
    // without one.
    if (!result.error.empty()) {
        return QStringLiteral("Nothing was imported: %1.").arg(QString::fromStdString(result.error));
    }
    if (result.cancelled) {
        return QStringLiteral("The import was cancelled; nothing was imported.");
    }
    if (!result.refused.empty()) {
        QString text = QStringLiteral("Nothing was imported: %1 rows were refused.\n").arg(result.refused.size());
        for (size_t i = 0; i < result.refused.size() && i < listedRefusals; i++) {
            text += QStringLiteral("\nLine %1: %2")
                        .arg(result.refused[i].line)
                        .arg(QString::fromStdString(result.refused[i].reason));
        }
        // With 20 refused rows, 15 are listed and this line says 5 more.
        if (result.refused.size() > listedRefusals) {
            text += QStringLiteral("\n... and %1 more.").arg(result.refused.size() - listedRefusals);
        }
        return text;
    }
    return QStringLiteral("Imported: %1.").arg(QString::fromStdString(importCounts(result)));
}

}  // namespace

DataMenu::DataMenu(QMenu* systemMenu, zelvoDatabase& database, Prompts& userPrompts, QWidget* parentWindow,
                   std::function<void()> refreshWindow)
    : QObject(parentWindow),
      db(database),
      prompts(userPrompts),
      window(parentWindow),
      refresh(std::move(refreshWindow)),
      qtFiles(std::make_unique<QtFileChooser>()),
      files(qtFiles.get())
{
    setObjectName(QStringLiteral("DataMenu"));
    // The last action present before the additions. Each new item goes in front of it, so they
    // appear in the order added, with the separator between them and it. In an empty menu it is
    // null, and insertAction then appends.
    QAction* before = systemMenu->actions().isEmpty() ? nullptr : systemMenu->actions().back();
    auto add = [&](const char* name, const QString& text, void (DataMenu::*handler)()) {
        // The menu is the action's parent and deletes it.
        QAction* action = new QAction(text, systemMenu);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, handler);
        systemMenu->insertAction(before, action);
    };
    add("ExportCompanies1", QStringLiteral("&Export Companies..."), &DataMenu::ExportCompanies1Click);
    add("ImportCompanies1", QStringLiteral("&Import Companies..."), &DataMenu::ImportCompanies1Click);
    add("BackUpDatabase1", QStringLiteral("&Back Up Database..."), &DataMenu::BackUpDatabase1Click);
    systemMenu->insertSeparator(before);
}

DataMenu::~DataMenu() = default;

void DataMenu::ExportCompanies1Click()
{
    std::optional<QString> path =
        files->saveFile(window, QStringLiteral("Export Companies"), QStringLiteral("companies.csv"), csvFilter);
    if (!path) {
        return;
    }
    // The whole CSV is built in memory first, so a failed export is reported before any output
    // file is created.
    std::ostringstream text;
    std::string error;
    if (!exportCompanies(db, text, error)) {
        prompts.message(window, QStringLiteral("The export failed: %1.").arg(QString::fromStdString(error)));
        return;
    }
    std::string data = text.str();
    OutputFile out;
    // Each step runs only if the one before gave no error, so `e` keeps the first failure and
    // commit() is not reached after a failed write.
    ToolError e = out.create(path->toStdString(), true);
    if (!e) {
        e = out.write(data.data(), data.size());
    }
    if (!e) {
        e = out.commit();
    }
    if (e) {
        prompts.message(window, QStringLiteral("The export failed: %1.").arg(QString::fromStdString(e.message)));
        return;
    }
    prompts.message(window, QStringLiteral("The companies were exported to %1.").arg(*path));
}

void DataMenu::ImportCompanies1Click()
{
    std::optional<QString> path = files->openFile(window, QStringLiteral("Import Companies"), csvFilter);
    if (!path) {
        return;
    }
    // Binary mode passes the bytes on unchanged, so CsvReader sees the line breaks as they are in
    // the file and can seek back to the start.
    std::ifstream in(path->toStdString(), std::ios::binary);
    if (!in) {
        prompts.message(window, QStringLiteral("Nothing was imported: %1 cannot be read.").arg(*path));
        return;
    }
    std::unique_ptr<QProgressDialog> progress;
    CsvImport result = importCompanies(db, in, [&](size_t done, size_t total) {
        // Short imports run without a dialog; returning true lets them go on.
        if (total <= longImport) {
            return true;
        }
        // The dialog is made at the first report, since the total is known only after all rows
        // were checked.
        if (!progress) {
            progress = std::make_unique<QProgressDialog>(QStringLiteral("Importing companies..."),
                                                         QStringLiteral("Cancel"), 0, int(total), window);
            progress->setObjectName(QStringLiteral("ImportProgress"));
            progress->setWindowModality(Qt::WindowModal);
            // Qt would otherwise wait four seconds before showing the dialog.
            progress->setMinimumDuration(0);
        }
        progress->setValue(int(done));
        // The import runs on this thread, so a click on Cancel is noticed only when events are
        // processed here. wasCanceled() then makes importCompanies roll back.
        QApplication::processEvents();
        return !progress->wasCanceled();
    });
    // Removes the dialog before the message is shown.
    progress.reset();
    // In the other cases nothing was stored, so there is nothing new to show.
    if (result.ok()) {
        refresh();
    }
    prompts.message(window, importSummary(result));
}

void DataMenu::BackUpDatabase1Click()
{
    // The current day in the suggested name keeps backups of different days apart.
    QString suggested = QStringLiteral("firmbook-%1.zdb").arg(QDate::currentDate().toString(Qt::ISODate));
    std::optional<QString> path =
        files->saveFile(window, QStringLiteral("Back Up Database"), suggested, QStringLiteral("Databases (*.zdb)"));
    if (!path) {
        return;
    }
    CopyOptions options;
    options.replace = true;  // the file dialog asked
    ToolError e = copyDatabase(db, path->toStdString(), options);
    if (e) {
        prompts.message(window, QStringLiteral("The backup failed: %1.").arg(QString::fromStdString(e.message)));
        return;
    }
    prompts.message(window, QStringLiteral("The database was backed up to %1.").arg(*path));
}
