/*
 * Runs the System menu's data commands along one path: ask the FileChooser for a name, do the
 * work, report through Prompts. A cancelled file dialog ends a command silently. Both exports
 * build their whole text in memory before an output file is created, so a failure while reading
 * the database touches no file. An import calls back with its row counts, which drives the
 * progress dialog and carries a cancel the other way; importSummary() then words its result.
 */
#include "datamenu.h"

#include "companycsv.h"
#include "dbcopy.h"
#include "vcard.h"

#include <QAction>
#include <QApplication>
#include <QDate>
#include <QFileDialog>
#include <QMenu>
#include <QProgressDialog>
#include <fstream>
#include <sstream>

namespace {

// Only marked for translation here; tr() looks it up when a dialog opens, by which time a
// translation can be installed.
const char* const csvFilter = QT_TRANSLATE_NOOP("DataMenu", "CSV files (*.csv);;All files (*)");

// Qt's dialogs return an empty name when cancelled; both methods turn that into nullopt, the one
// form of "no file" the commands test for.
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

// The import's problems that the CSV rules word without the row's own values,
// marked for the translation tools; reasonText() looks them up. A problem
// that quotes a value (a date, a count) has no translation and keeps the
// rules' English words.
[[maybe_unused]] const char* const fixedProblems[] = {
    QT_TRANSLATE_NOOP("DataMenu", "Company name cannot be empty."),
    QT_TRANSLATE_NOOP("DataMenu", "Description cannot be empty."),
    QT_TRANSLATE_NOOP("DataMenu", "Contact person cannot be empty."),
    QT_TRANSLATE_NOOP("DataMenu", "Telephone cannot be empty."),
    QT_TRANSLATE_NOOP("DataMenu", "Invalid business nature."),
    QT_TRANSLATE_NOOP("DataMenu", "Invalid Location."),
    QT_TRANSLATE_NOOP("DataMenu", "the file cannot be read"),
    QT_TRANSLATE_NOOP("DataMenu", "the file is empty: it needs a header row naming the fields"),
    QT_TRANSLATE_NOOP("DataMenu", "the database could not take the companies"),
};

// `problems` ("; "-separated) in the operator's language where it has them.
QString reasonText(const std::string& problems)
{
    // Each problem is looked up separately, and translate() returns a text it does not know
    // unchanged. So of "Invalid Location.; joinDate ... is not a date" the first part is
    // translated, the second stays English, and the translated separator joins them again.
    QStringList parts;
    for (const QString& part : QString::fromStdString(problems).split(QStringLiteral("; "))) {
        parts << QCoreApplication::translate("DataMenu", part.toUtf8().constData());
    }
    return parts.join(QCoreApplication::translate("DataMenu", "; "));
}

// At most this many refused rows are listed in the summary; the rest are counted.
const size_t listedRefusals = 15;

// `n` things: `one` when there is one, otherwise `many` with the count.
QString counted(size_t n, const QString& one, const QString& many)
{
    // Zero takes the plural: "0 new natures".
    return n == 1 ? one : many.arg(n);
}

// The outcomes are tested from the widest down: an error of the whole file, then a cancel, then
// refused rows. The counts at the end are reached only when none of these applies.
QString importSummary(const CsvImport& result)
{
    if (!result.error.empty()) {
        return QCoreApplication::translate("DataMenu", "Nothing was imported: %1.").arg(reasonText(result.error));
    }
    if (result.cancelled) {
        return QCoreApplication::translate("DataMenu", "The import was cancelled; nothing was imported.");
    }
    if (!result.refused.empty()) {
        QString text =
            QCoreApplication::translate("DataMenu", "Nothing was imported: %1.\n")
                .arg(counted(result.refused.size(), QCoreApplication::translate("DataMenu", "1 row was refused"),
                             QCoreApplication::translate("DataMenu", "%1 rows were refused")));
        // With 17 refused rows, 15 are listed and the line after the loop says "... and 2 more.";
        // with exactly 15 that line is left out.
        for (size_t i = 0; i < result.refused.size() && i < listedRefusals; i++) {
            // The line number goes in before the reason. A reason can quote the row's own values,
            // and a percent sign in them must not be taken for a place marker by a later arg().
            text += QCoreApplication::translate("DataMenu", "\nLine %1: %2")
                        .arg(result.refused[i].line)
                        .arg(reasonText(result.refused[i].reason));
        }
        if (result.refused.size() > listedRefusals) {
            text += QCoreApplication::translate("DataMenu", "\n... and %1 more.")
                        .arg(result.refused.size() - listedRefusals);
        }
        return text;
    }
    // After three single arg() calls %4 and %5 are left; the last call fills both in one pass,
    // each with a phrase that counted() has already completed.
    return QCoreApplication::translate("DataMenu", "Imported: %1 added, %2 updated, %3 unchanged (%4, %5).")
        .arg(result.added)
        .arg(result.updated)
        .arg(result.unchanged)
        .arg(counted(result.naturesCreated, QCoreApplication::translate("DataMenu", "1 new nature"),
                     QCoreApplication::translate("DataMenu", "%1 new natures")),
             counted(result.locationsCreated, QCoreApplication::translate("DataMenu", "1 new location"),
                     QCoreApplication::translate("DataMenu", "%1 new locations")));
}

}  // namespace

// `files` starts out pointing at the chooser owned by `qtFiles`, which therefore has to stay
// declared before it in the class. The parent window owns this object, while the database and the
// prompts are held by reference and must outlive it.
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
    // Every insertion goes before this same action, so the commands appear in the order of the
    // add() calls, with the separator between them and the last action. In an empty menu it is
    // null and Qt appends instead.
    QAction* before = systemMenu->actions().isEmpty() ? nullptr : systemMenu->actions().back();
    auto add = [&](const char* name, const QString& text, void (DataMenu::*handler)()) {
        QAction* action = new QAction(text, systemMenu);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, handler);
        systemMenu->insertAction(before, action);
    };
    add("ExportCompanies1", tr("&Export Companies..."), &DataMenu::ExportCompanies1Click);
    add("ExportContacts1", tr("Export &Contacts..."), &DataMenu::ExportContacts1Click);
    add("ImportCompanies1", tr("&Import Companies..."), &DataMenu::ImportCompanies1Click);
    add("BackUpDatabase1", tr("&Back Up Database..."), &DataMenu::BackUpDatabase1Click);
    systemMenu->insertSeparator(before);
}

DataMenu::~DataMenu() = default;

void DataMenu::ExportCompanies1Click()
{
    std::optional<QString> path =
        files->saveFile(window, tr("Export Companies"), QStringLiteral("companies.csv"), tr(csvFilter));
    if (!path) {
        return;
    }
    std::ostringstream text;
    std::string error;
    if (!exportCompanies(db, text, error)) {
        prompts.message(window, tr("The export failed: %1.").arg(QString::fromStdString(error)));
        return;
    }
    std::string data = text.str();
    OutputFile out;
    // A ToolError converts to true when it holds a failure. Each step runs only if the one before
    // succeeded, so commit() is never reached after a failed write.
    ToolError e = out.create(path->toStdString(), true);
    if (!e) {
        e = out.write(data.data(), data.size());
    }
    if (!e) {
        e = out.commit();
    }
    if (e) {
        prompts.message(window, tr("The export failed: %1.").arg(QString::fromStdString(e.message)));
        return;
    }
    prompts.message(window, tr("The companies were exported to %1.").arg(*path));
}

void DataMenu::ImportCompanies1Click()
{
    std::optional<QString> path = files->openFile(window, tr("Import Companies"), tr(csvFilter));
    if (!path) {
        return;
    }
    // Binary mode hands the line ends to the CSV reader as they are in the file on every platform.
    std::ifstream in(path->toStdString(), std::ios::binary);
    if (!in) {
        prompts.message(window, tr("Nothing was imported: %1 cannot be read.").arg(*path));
        return;
    }
    std::unique_ptr<QProgressDialog> progress;
    // The callback answers whether to go on; false cancels the import. Up to 1000 rows it returns
    // at once, so no dialog appears and no events are processed; with 1001 the first call creates
    // the dialog.
    CsvImport result = importCompanies(db, in, [&](size_t done, size_t total) {
        if (total <= longImport) {
            return true;
        }
        if (!progress) {
            progress =
                std::make_unique<QProgressDialog>(tr("Importing companies..."), tr("Cancel"), 0, int(total), window);
            progress->setObjectName(QStringLiteral("ImportProgress"));
            // Events are processed while the import is still under way. Window modality keeps the
            // operator from starting another command in the main window meanwhile.
            progress->setWindowModality(Qt::WindowModal);
            // Without this, Qt would hold the dialog back until it had estimated a long enough
            // duration.
            progress->setMinimumDuration(0);
        }
        progress->setValue(int(done));
        // Lets the dialog repaint and a click on Cancel arrive before wasCanceled() is asked.
        QApplication::processEvents();
        return !progress->wasCanceled();
    });
    // The dialog is taken down first, and the lists are refreshed before the message, so the
    // operator reads the summary over a window that already shows the new companies.
    progress.reset();
    if (result.ok()) {
        refresh();
    }
    prompts.message(window, importSummary(result));
}

void DataMenu::BackUpDatabase1Click()
{
    // The ISO date makes names such as firmbook-2024-05-07.zdb, which sort by day.
    QString suggested = QStringLiteral("firmbook-%1.zdb").arg(QDate::currentDate().toString(Qt::ISODate));
    std::optional<QString> path = files->saveFile(window, tr("Back Up Database"), suggested, tr("Databases (*.zdb)"));
    if (!path) {
        return;
    }
    CopyOptions options;
    options.replace = true;  // the file dialog asked
    ToolError e = copyDatabase(db, path->toStdString(), options);
    if (e) {
        prompts.message(window, tr("The backup failed: %1.").arg(QString::fromStdString(e.message)));
        return;
    }
    prompts.message(window, tr("The database was backed up to %1.").arg(*path));
}

void DataMenu::ExportContacts1Click()
{
    std::optional<QString> path =
        files->saveFile(window, tr("Export Contacts"), QStringLiteral("contacts.vcf"),
                        tr("vCard files (*.vcf);;All files (*)"));
    if (!path) {
        return;
    }
    std::ostringstream cards;
    std::string error;
    // The export's own error text is wrapped in a ToolError so that it travels down the same chain
    // as the file errors. Each following line keeps an earlier failure and skips its own step,
    // leaving one place to report from.
    ToolError e = exportVCards(db, cards, error) ? ToolError{} : ToolError::refused(error);
    OutputFile out;
    std::string data = cards.str();
    e = e ? e : out.create(path->toStdString(), true);
    e = e ? e : out.write(data.data(), data.size());
    e = e ? e : out.commit();
    if (e) {
        prompts.message(window, tr("The export failed: %1.").arg(QString::fromStdString(e.message)));
        return;
    }
    prompts.message(window, tr("The contacts were exported to %1.").arg(*path));
}
