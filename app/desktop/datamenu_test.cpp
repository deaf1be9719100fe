// The System menu's data commands on the real main window (offscreen), with
// scripted file dialogs and prompts.
#include "datamenu.h"
#include "desktoptest.h"
#include "toolrun.h"
#include "translations.h"

#include <QMenu>
#include <QProgressDialog>
#include <QTest>
#include <QTimer>
#include <deque>
#include <fstream>

namespace {

// Stands in for the file dialogs. Each dialog, for opening or saving, takes the next answer from
// the front of the queue.
class ScriptedFiles : public FileChooser {
  public:
    std::deque<std::optional<QString>> answers;
    std::optional<QString> openFile(QWidget*, const QString&, const QString&) override { return next(); }
    std::optional<QString> saveFile(QWidget*, const QString&, const QString&, const QString&) override
    {
        return next();
    }

  private:
    // An empty queue answers like a cancelled dialog, so a command that asks more often than a
    // test expects stops without a message instead of blocking.
    std::optional<QString> next()
    {
        std::optional<QString> a = answers.empty() ? std::nullopt : answers.front();
        if (!answers.empty()) {
            answers.pop_front();
        }
        return a;
    }
};

// Fourteen columns; the rows in the tests below keep to this order and leave optional fields empty
// between their commas.
const std::string header =
    "companyName,nature,location,description,contactPerson,telephone,fax,address,website,email,joinDate,expireDate,"
    "visitNo,validEmail\r\n";

class DataMenuTest : public DesktopTest {
  protected:
    // Opens the window and puts the scripted chooser in place of Qt's. The menu keeps only a
    // pointer to it, which is why `files` is a member of the fixture and not a local.
    TFirmbookForm& open()
    {
        TFirmbookForm& f = openWindow();
        f.findChild<DataMenu*>(QStringLiteral("DataMenu"))->setFileChooser(&files);
        return f;
    }
    QString path(const char* name) { return QString::fromStdString(dir.path(name)); }
    // Written in binary so that the \r\n in the rows reaches the file unchanged.
    void write(const char* name, const std::string& text) { std::ofstream(dir.path(name), std::ios::binary) << text; }
    ScriptedFiles files;
};

TEST_F(DataMenuTest, TheCommandsStandInTheSystemMenuBeforeExit)
{
    open();
    QStringList names;
    for (QAction* a : widget<QMenu>("System1")->actions()) {
        names << a->objectName();
    }
    // The separator has no object name and shows up as the empty string before Exit1.
    EXPECT_EQ(names.mid(names.size() - 6),
              (QStringList{"ExportCompanies1", "ExportContacts1", "ImportCompanies1", "BackUpDatabase1", "", "Exit1"}));
}

TEST_F(DataMenuTest, ExportsTheContactsAsVCards)
{
    seed({{"ACME", "TRADING", "CENTRAL", "123", "WIDGETS"}, {"香港公司", "TRADING", "CENTRAL", "456", "貿易"}});
    open();
    files.answers = {path("contacts.vcf")};
    triggerMenu("ExportContacts1");
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The contacts were exported to " + path("contacts.vcf") + "."});
    std::string cards = readWholeFile(dir.path("contacts.vcf"));
    // A match at position 0 also proves that nothing, such as a byte order mark, comes before the
    // first card.
    EXPECT_EQ(0u, cards.find("BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:org\r\nFN:ACME\r\n")) << cards;
    EXPECT_NE(std::string::npos, cards.find("FN:香港公司\r\n")) << cards;
    EXPECT_NE(std::string::npos, cards.find("NOTE:貿易\r\n")) << cards;

    // The folder does not exist, so the cards are built but the file cannot be created. Only the
    // start of the message is compared, since the rest depends on the system.
    files.answers = {path("missing/contacts.vcf")};
    triggerMenu("ExportContacts1");
    QStringList failed = prompts.takeMessages();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].startsWith("The export failed: ")) << failed[0].toStdString();
    EXPECT_FALSE(prompts.anyPromptUnderLock());
}

TEST_F(DataMenuTest, ExportsImportsAndReportsWhatCameOfIt)
{
    seed({{"ACME", "TRADING", "CENTRAL", "123", "WIDGETS"}});
    open();
    files.answers = {path("out.csv")};
    triggerMenu("ExportCompanies1");
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The companies were exported to " + path("out.csv") + "."});
    std::string exported = readWholeFile(dir.path("out.csv"));
    // Unlike the vCards, the CSV file opens with the UTF-8 byte order mark, directly followed by
    // the header.
    EXPECT_EQ(0u, exported.find("\xEF\xBB\xBF" + header));
    EXPECT_NE(std::string::npos, exported.find("ACME,TRADING,CENTRAL,WIDGETS,"));

    write("in.csv",
          header + "BETA,TRADING,KOWLOON,GADGETS,MS B,456,,,,,2001-03-15,,0,false\r\n"
              + "GAMMA,NEW TRADE,KOWLOON,TOOLS,MR C,789,,,,,,,,\r\n");
    files.answers = {path("in.csv")};
    triggerMenu("ImportCompanies1");
    // TRADING is there from the seed, so NEW TRADE is the one new nature; KOWLOON counts once
    // although both rows name it.
    EXPECT_EQ(prompts.takeMessages(),
              QStringList{"Imported: 2 added, 0 updated, 0 unchanged (1 new nature, 1 new location)."});
    EXPECT_EQ(storedCompanies(), (std::vector<std::string>{"ACME", "BETA", "GAMMA"}));
    EXPECT_TRUE(entries("nature").contains("NEW TRADE")) << "the lists show the new nature";
    // The same file again must match the stored companies: nothing is added or updated, and the
    // total stays at three.
    files.answers = {path("in.csv")};
    triggerMenu("ImportCompanies1");
    EXPECT_EQ(prompts.takeMessages(),
              QStringList{"Imported: 0 added, 0 updated, 2 unchanged (0 new natures, 0 new locations)."});
    EXPECT_EQ(storedCompanies().size(), 3u);

    write("bad.csv", header + "DELTA,TRADING,KOWLOON,,MR D,1,,,,,,,,\r\nEPSILON,TRADING,,X,MR E,1,,,,,,,,\r\n");
    files.answers = {path("bad.csv")};
    triggerMenu("ImportCompanies1");
    EXPECT_EQ(prompts.takeMessages(),
              QStringList{"Nothing was imported: 2 rows were refused.\n\nLine 2: Description cannot be empty."
                          "\nLine 3: Invalid Location."});
    // A single refused row checks the singular wording.
    write("bad1.csv", header + "EPSILON,TRADING,,X,MR E,1,,,,,,,,\r\n");
    files.answers = {path("bad1.csv")};
    triggerMenu("ImportCompanies1");
    EXPECT_EQ(prompts.takeMessages(),
              QStringList{"Nothing was imported: 1 row was refused.\n\nLine 2: Invalid Location."});
    EXPECT_EQ(storedCompanies().size(), 3u);

    files.answers = {std::nullopt};  // the dialog cancelled
    triggerMenu("ImportCompanies1");
    EXPECT_TRUE(prompts.takeMessages().isEmpty());
    EXPECT_FALSE(prompts.anyPromptUnderLock());
}

TEST_F(DataMenuTest, ALongImportShowsItsProgressAndCanBeCancelled)
{
    open();
    std::string text = header;
    // 1500 rows, well past the limit of 1000, so the progress dialog has to appear.
    for (size_t i = 0; i < DataMenu::longImport + 500; i++) {
        text += "CO " + std::to_string(i) + ",TRADING,CENTRAL,D,C,1,,,,,,,,\r\n";
    }
    write("long.csv", text);
    files.answers = {path("long.csv")};
    bool shown = false;
    // The import runs inside triggerMenu(), so the timer is set beforehand and fires when the
    // progress callback processes events. If no dialog is found then, `shown` stays false and the
    // test fails.
    QTimer::singleShot(0, form.get(), [&] {
        if (QProgressDialog* p = form->findChild<QProgressDialog*>(QStringLiteral("ImportProgress"))) {
            shown = p->isVisible();
            p->cancel();
        }
    });
    triggerMenu("ImportCompanies1");
    EXPECT_TRUE(shown);
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The import was cancelled; nothing was imported."});
    EXPECT_TRUE(storedCompanies().empty());
    // TRADING, which the cancelled rows needed, must be gone along with the companies; a lone
    // OTHER is accepted.
    EXPECT_TRUE(storedNatures().empty() || storedNatures() == std::vector<std::string>{"OTHER"});

    // The same file without a cancel goes in whole. It reports a new nature and location again,
    // which confirms that the first attempt left none behind.
    files.answers = {path("long.csv")};
    triggerMenu("ImportCompanies1");
    EXPECT_EQ(prompts.takeMessages(),
              QStringList{"Imported: 1500 added, 0 updated, 0 unchanged (1 new nature, 1 new location)."});
}

// The window follows other processes' commits from its event loop, which runs
// while the progress shows: a commit that comes meanwhile must not make it
// commit the import's unfinished transaction.
TEST_F(DataMenuTest, ALongImportStaysWholeOrNothingWhileOthersCommit)
{
    OtherProcess other({addCompany("THEIRS")});
    open();
    std::string text = header;
    for (size_t i = 0; i < DataMenu::longImport + 500; i++) {
        text += "CO " + std::to_string(i) + ",TRADING,CENTRAL,D,C,1,,,,,,,,\r\n";
    }
    write("long.csv", text);
    auto* watch = form->findChild<QTimer*>(QStringLiteral("commitWatch"));
    ASSERT_NE(watch, nullptr);
    watch->setInterval(0);  // it looks at every turn of the progress's event loop
    // The other process adds its company after the window opened and before the import starts, so
    // the watch timer has a foreign commit to find while the progress dialog is up.
    ASSERT_EQ(other.run(0), 1u);
    files.answers = {path("long.csv")};
    QTimer::singleShot(0, form.get(), [&] {
        if (QProgressDialog* p = form->findChild<QProgressDialog*>(QStringLiteral("ImportProgress"))) {
            p->cancel();
        }
    });
    triggerMenu("ImportCompanies1");
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The import was cancelled; nothing was imported."});
    // Any CO row here would mean that part of the cancelled import had been committed on the way.
    EXPECT_EQ(storedCompanies(), std::vector<std::string>{"THEIRS"});
    // Following the other commit is allowed to wait until the import is over, but must then
    // happen: the window shows THEIRS as its one record.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == "Record: 1/1"; }, 5000)) << status().toStdString();
}

TEST_F(DataMenuTest, RefusedRowsAreReportedInTheOperatorsLanguage)
{
    Translations zh(QLocale(QStringLiteral("zh_TW")));
    ASSERT_TRUE(zh.loaded());
    open();
    // EPSILON has two problems, an empty location and a month 13. The first has a translation; the
    // second quotes the value and stays in English, joined by the translated separator.
    write("bad.csv",
          header + "DELTA,TRADING,KOWLOON,,MR D,1,,,,,,,,\r\nEPSILON,TRADING,,X,MR E,1,,,,,1999-13-45,,,\r\n");
    files.answers = {path("bad.csv")};
    triggerMenu("ImportCompanies1");
    EXPECT_EQ(prompts.takeMessages(),
              QStringList{QString::fromUtf8(
                  "沒有匯入任何資料：有 2 列被拒絕。\n\n第 2 行：簡介不可留空。\n第 3 行：地區無效。；"
                  "joinDate \"1999-13-45\" is not a date (YYYY-MM-DD, YYYY/MM/DD, D/M/YYYY "
                  "or M/D/YYYY)")});
    // A file without even a header is an error of the whole file, so the summary names the reason
    // and lists no lines.
    write("empty.csv", "");
    files.answers = {path("empty.csv")};
    triggerMenu("ImportCompanies1");
    EXPECT_EQ(prompts.takeMessages(),
              QStringList{QString::fromUtf8("沒有匯入任何資料：檔案是空的：需要一列標題列，寫出各欄位的名稱。")});
}

TEST_F(DataMenuTest, BacksUpTheOpenDatabaseToACleanCopy)
{
    seed({{"ACME", "TRADING", "CENTRAL", "123", "WIDGETS"}});
    open();
    // One answer for each of the two backups triggered below; the second names a folder that does
    // not exist.
    files.answers = {path("backup.zdb"), path("no/such/folder/backup.zdb")};
    triggerMenu("BackUpDatabase1");
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The database was backed up to " + path("backup.zdb") + "."});
    // The copy is examined by a separate program, which has to open the file on its own and find
    // it in order.
    ToolRun check = runTool({ZELVO_CHECK_PATH, dir.path("backup.zdb")});
    EXPECT_EQ(0, check.status) << check.out;
    EXPECT_NE(std::string::npos, check.out.find(", clean")) << check.out;

    triggerMenu("BackUpDatabase1");
    QStringList failed = prompts.takeMessages();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].startsWith("The backup failed: cannot create a file in ")) << failed[0].toStdString();
}

}  // namespace
