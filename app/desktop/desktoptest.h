// What the window tests share: a Qt application on the offscreen platform, a
// fixture that opens the real main window over a real database in a fresh
// working folder with scripted prompts, and a second process working on the
// same database.
#pragma once

#include "company.h"
#include "firmbookform.h"
#include "scriptedprompts.h"
#include "testkit/testkit.h"
#include "zelvoDatabase.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <functional>
#include <ostream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Texts as gtest prints them.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '{';
    for (const QString& s : list) {
        *os << (&s == &list.front() ? "" : ", ") << '"' << s.toStdString() << '"';
    }
    *os << '}';
}

// The process's Qt application on the offscreen platform (made on first use).
void ensureApplication();

// The database object of a window under test, with the program's parameters.
class WatchedDatabase : public zelvoDatabase {
  public:
    WatchedDatabase();
};

struct SeedCompany {
    const char* name;
    const char* nature = nullptr;    // made when new; none for no nature
    const char* location = nullptr;  // likewise
    const char* telephone = "";
    const char* description = "";
    int32_t visitNo = 0;
    dbDateTime joinTime = dbDateTime::currentDate();
};

class DesktopTest : public testing::Test {
  protected:
    DesktopTest();
    ~DesktopTest() override;
    void TearDown() override;

    // Stores natures, locations and companies in firmbook.zdb before the window
    // opens (through a database object of its own, closed again).
    void seed(const std::vector<SeedCompany>& companies);
    TFirmbookForm& openWindow();

    template <class W>
    W* widget(const char* name)
    {
        W* w = form->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QAbstractButton* button(const char* name) { return widget<QAbstractButton>(name); }
    QLineEdit* edit(const char* name) { return widget<QLineEdit>(name); }
    QComboBox* list(const char* name) { return widget<QComboBox>(name); }
    QString text(const char* name) { return edit(name)->text(); }
    // Clicks the button as the operator does (nothing happens when it is
    // disabled or hidden); afterwards the window must hold no lock.
    void click(const char* name);
    void triggerMenu(const char* actionName);
    QString status();
    QStringList entries(const char* listName);
    bool editing();
    // The names of the stored companies in table order, read in a transaction of their own.
    std::vector<std::string> storedCompanies(const char* condition = "");
    std::vector<std::string> storedNatures();
    // Types into the focused edit like the keyboard does.
    void type(const char* editName, const char* text);

    TempDir dir;
    std::string previousFolder;
    WatchedDatabase db;
    ScriptedPrompts prompts;
    std::unique_ptr<TFirmbookForm> form;
};

// A second process on the same firmbook.zdb: it opens the database itself and
// runs the jobs it was given, one at a time when asked, committing after each.
// A job's result goes back to the test. Create it while this process has no
// database open, so that the child attaches the tables to its own.
class OtherProcess {
  public:
    using Job = std::function<uint32_t(zelvoDatabase&)>;
    explicit OtherProcess(std::vector<Job> jobs);
    ~OtherProcess();
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    // Runs job `n` and waits for its result.
    uint32_t run(size_t n);
    // Starts job `n`; result() waits for it.
    void start(size_t n);
    uint32_t result();

  private:
    Pipe toChild, toParent;
    pid_t pid;
};

// Jobs of the other process.
// Sets the telephone of the company named `name`; 1 when found.
OtherProcess::Job setTelephone(std::string name, std::string telephone);
// Counts a visit of the company named `name`, as its web page does; 1 when found.
OtherProcess::Job countVisit(std::string name);
// Stores a new company named `name`.
OtherProcess::Job addCompany(std::string name);
// Removes the company named `name`; 1 when found.
OtherProcess::Job removeCompany(std::string name);
// Stores a new nature.
OtherProcess::Job addNature(std::string name);
// Counts the companies that `condition` selects.
OtherProcess::Job countCompanies(std::string condition);
