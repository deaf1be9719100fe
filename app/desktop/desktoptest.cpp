/*
 * Drives the real main window in tests and checks both what it shows and what it stores. The
 * fixture enters a fresh folder, so the relative name "firmbook" leads the seeding object, the
 * window and the second process to the same database. A test creates any second process and seeds
 * first, then opens the window, and only then uses the helpers that look up widgets or read stored
 * records. Lock checks after window actions and at the end catch a transaction left open. The
 * second process takes job numbers through one pipe and answers through another.
 */
#include "desktoptest.h"

#include "lsan_suppressions.h"
#include "zelvoCursor.h"

#include <QApplication>
#include <QMenuBar>
#include <QTest>
#include <cstdlib>
#include <map>
#include <unistd.h>

// LeakSanitizer reads its suppressions from here (app/desktop/lsan.supp).
extern "C" const char* __lsan_default_suppressions()
{
    return firmbookLsanSuppressions;
}

void ensureApplication()
{
    if (QApplication::instance() == nullptr) {
        // Set before QApplication is constructed, which is when the platform is chosen; the 1
        // overrides a value from the environment.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Static because QApplication keeps referring to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "firmbook-test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives as long as the process
        // Comes after the constructor, which on Unix adopts the environment's locale and would
        // undo an earlier call.
        setlocale(LC_NUMERIC, "C");
    }
}

WatchedDatabase::WatchedDatabase() : zelvoDatabase(dbAllAccess, initialSize, extensionQuantum, initialIndexSize, 1)
{}

DesktopTest::DesktopTest()
{
    ensureApplication();
    char cwd[4096];
    previousFolder = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (chdir(dir.str().c_str()) != 0) {
        ADD_FAILURE() << "cannot enter " << dir.str();
    }
    prompts.lockProbe = [this] { return db.holdsLock(); };
}

DesktopTest::~DesktopTest()
{
    // The form refers to db and prompts, so it goes before the database is closed.
    form.reset();
    // A test that closed the window has already had its database closed by FormClose.
    if (db.isOpen()) {
        db.close();
    }
    if (chdir(previousFolder.c_str()) != 0) {
        ADD_FAILURE() << "cannot return to " << previousFolder;
    }
}

void DesktopTest::TearDown()
{
    EXPECT_FALSE(prompts.anyPromptUnderLock()) << "a prompt waited for the operator while a lock was held";
    EXPECT_EQ(prompts.unanswered, 0) << "a prompt came that the test did not expect";
    EXPECT_FALSE(db.holdsLock());
}

// Each nature or location name is inserted once per call and its reference reused: two companies
// with nature "Bank" share one Nature record. A failed open returns from here only, so the test
// itself goes on.
void DesktopTest::seed(const std::vector<SeedCompany>& companies)
{
    zelvoDatabase seeder(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                         zelvoDatabase::initialIndexSize, 1);
    ASSERT_TRUE(seeder.open("firmbook"));
    std::map<std::string, dbReference<Nature>> natures;
    std::map<std::string, dbReference<Location>> locations;
    for (const SeedCompany& s : companies) {
        Company c;
        c.companyName = s.name;
        c.telephone = s.telephone;
        c.description = s.description;
        c.visitNo = s.visitNo;
        c.joinTime = s.joinTime;
        if (s.nature != nullptr) {
            if (!natures.count(s.nature)) {
                Nature n;
                n.name = s.nature;
                natures[s.nature] = insert(n);
            }
            c.nature = natures[s.nature];
        }
        if (s.location != nullptr) {
            if (!locations.count(s.location)) {
                Location l;
                l.name = s.location;
                locations[s.location] = insert(l);
            }
            c.location = locations[s.location];
        }
        insert(c);
    }
    seeder.commit();
    seeder.close();
}

// The form's constructor opens the database, and ends the process if that fails. It also shows the
// first company, and the lock check proves that this read was ended.
TFirmbookForm& DesktopTest::openWindow()
{
    form = std::make_unique<TFirmbookForm>(db, prompts);
    form->show();
    EXPECT_FALSE(db.holdsLock());
    return *form;
}

void DesktopTest::click(const char* name)
{
    QAbstractButton* b = button(name);
    if (b != nullptr) {
        // Runs the slot before returning, so the check below sees the state after the whole
        // command, its prompts included.
        b->click();
    }
    EXPECT_FALSE(db.holdsLock()) << name << " left its transaction open";
}

void DesktopTest::triggerMenu(const char* actionName)
{
    QAction* action = form->findChild<QAction*>(QString::fromLatin1(actionName));
    ASSERT_NE(action, nullptr) << actionName;
    action->trigger();
    EXPECT_FALSE(db.holdsLock()) << actionName << " left its transaction open";
}

// The lookup gives no name and relies on the record label being the first QLabel the form creates
// in the bar. At the first of three companies the text is "Record: 1/3"; with no company it is
// empty.
QString DesktopTest::status()
{
    QStatusBar* bar = widget<QStatusBar>("StatusBar1");
    QLabel* panel = bar->findChild<QLabel*>();
    return panel != nullptr ? panel->text() : QString();
}

QStringList DesktopTest::entries(const char* listName)
{
    QComboBox* l = list(listName);
    QStringList texts;
    for (int i = 0; i < l->count(); i++) {
        texts << l->itemText(i);
    }
    return texts;
}

// The panel and the read-only flags are switched by separate methods of the form, so both must
// agree.
bool DesktopTest::editing()
{
    return widget<QWidget>("SavePanel")->isVisible() && !edit("companyName")->isReadOnly();
}

std::vector<std::string> DesktopTest::storedCompanies(const char* condition)
{
    zelvoCursor<Company> companies;
    std::vector<std::string> names;
    if (companies.select(condition) > 0) {
        for (Company* c = companies.get(); c != nullptr; c = companies.next()) {
            names.push_back(c->companyName);
        }
    }
    // Ends the transaction the select began; otherwise the next lock check would blame the window
    // for it.
    db.commit();
    return names;
}

std::vector<std::string> DesktopTest::storedNatures()
{
    zelvoCursor<Nature> natures;
    std::vector<std::string> names;
    if (natures.select("") > 0) {
        for (Nature* n = natures.get(); n != nullptr; n = natures.next()) {
            names.push_back(n->name);
        }
    }
    db.commit();
    return names;
}

// Real key events keep the edit's own rules in force: a read-only edit stays unchanged.
void DesktopTest::type(const char* editName, const char* text)
{
    QLineEdit* e = edit(editName);
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Delete);
    QTest::keyClicks(e, QString::fromUtf8(text));
}

// ---- The other process ----

namespace {
// Shares the pipe with the job numbers, so it can't serve as one.
const uint32_t stopChild = 0xffffffff;
}

OtherProcess::OtherProcess(std::vector<Job> jobs)
{
    // The child works on its own copy of this frame, so jobs stays valid there after the
    // constructor has returned in the parent.
    pid = forkChild([this, &jobs]() -> int {
        zelvoDatabase other(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                            zelvoDatabase::initialIndexSize, 1);
        if (!other.open("firmbook")) {
            return 1;
        }
        toParent.send(0);
        uint32_t n;
        while (toChild.receive(n, 120000) && n != stopChild) {
            // An unknown job number answers 0, just like a job that found nothing.
            uint32_t result = n < jobs.size() ? jobs[n](other) : 0;
            // Committed before the answer goes out, so a test that has the result can rely on the
            // change being stored.
            other.commit();
            toParent.send(result);
        }
        other.close();
        return 0;
    });
    // Starts as 1 so that only the child's own 0, sent once its database is open, counts as ready.
    uint32_t ready = 1;
    if (!toParent.receive(ready) || ready != 0) {
        ADD_FAILURE() << "the other process could not open the database";
    }
}

OtherProcess::~OtherProcess()
{
    toChild.send(stopChild);
    EXPECT_EQ(waitChild(pid), 0);
}

uint32_t OtherProcess::run(size_t n)
{
    start(n);
    return result();
}

// Lets the test act in the window while the job runs. Answers queue in one pipe, so each start
// needs its own result(), or a later call reads the wrong answer.
void OtherProcess::start(size_t n)
{
    toChild.send(uint32_t(n));
}

uint32_t OtherProcess::result()
{
    uint32_t value = 0;
    EXPECT_TRUE(toParent.receive(value)) << "the other process did not answer";
    return value;
}

OtherProcess::Job setTelephone(std::string name, std::string telephone)
{
    return [name, telephone](zelvoDatabase&) -> uint32_t {
        zelvoCursor<Company> companies(dbCursorForUpdate);
        // Exactly one match is required: a name held by two companies changes neither and gives 0.
        if (companies.select(("companyName='" + name + "'").c_str()) != 1) {
            return 0;
        }
        companies.get()->telephone = telephone.c_str();
        companies.updateCurrent();
        return 1;
    };
}

OtherProcess::Job countVisit(std::string name)
{
    return [name](zelvoDatabase&) -> uint32_t {
        zelvoCursor<Company> companies(dbCursorForUpdate);
        if (companies.select(("companyName='" + name + "'").c_str()) != 1) {
            return 0;
        }
        // A visit counted during an update is no conflict for the window: if the operator leaves 5
        // alone and this makes it 6, Save keeps 6.
        companies.get()->visitNo += 1;
        companies.updateCurrent();
        return 1;
    };
}

OtherProcess::Job addCompany(std::string name)
{
    return [name](zelvoDatabase&) -> uint32_t {
        Company c;
        c.companyName = name.c_str();
        return insert(c).isNull() ? 0 : 1;
    };
}

OtherProcess::Job removeCompany(std::string name)
{
    return [name](zelvoDatabase&) -> uint32_t {
        zelvoCursor<Company> companies(dbCursorForUpdate);
        if (companies.select(("companyName='" + name + "'").c_str()) != 1) {
            return 0;
        }
        companies.removeCurrent();
        return 1;
    };
}

OtherProcess::Job addNature(std::string name)
{
    return [name](zelvoDatabase&) -> uint32_t {
        Nature n;
        n.name = name.c_str();
        return insert(n).isNull() ? 0 : 1;
    };
}

// Answers with the count itself rather than a found flag; an empty condition counts the whole
// table.
OtherProcess::Job countCompanies(std::string condition)
{
    return [condition](zelvoDatabase&) -> uint32_t {
        zelvoCursor<Company> companies;
        return companies.select(condition.c_str());
    };
}
