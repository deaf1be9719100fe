// The main window on the real widgets (offscreen) over a real database file:
// start-up, browsing, editing, deleting, conflicts with a second process, and
// leaving. Every prompt is answered by script; the fixture checks that no
// prompt ever waited while the window held a lock, and every click that the
// window ended its transaction.
#include "conflictform.h"
#include "dates.h"
#include "desktoptest.h"
#include "storage/lock.h"

#include <QDialog>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The buttons that need a company to act on. The empty-state checks want the whole list disabled;
// InsertButton is left out because it stays enabled when the directory has no company.
const char* const browsingButtons[] = {"FirstButton",  "PreviousButton", "NextButton",   "LastButton",
                                       "SearchButton", "GotoButton",     "DeleteButton", "UpdateButton"};

using FirmbookForm = DesktopTest;

// Nothing is seeded, so the window itself has to create the database file. The first Save then
// takes the path for a new company and the second the path for a changed one, both starting from
// the empty state.
TEST_F(FirmbookForm, EmptyFolderGivesTheEmptyStateAndTakesTheFirstCompany)
{
    openWindow();
    EXPECT_TRUE(QFile::exists(QString::fromStdString(dir.path("firmbook.zdb"))));
    EXPECT_EQ(form->windowTitle(), "Firmbook");
    for (const char* name : browsingButtons) {
        EXPECT_FALSE(button(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(button("InsertButton")->isEnabled());
    // With no nature or location stored, each list still holds OTHER. It stands at index 0 and
    // means no reference: a company saved with it and no other text has a null nature or location.
    EXPECT_EQ(entries("nature"), QStringList{"OTHER"});
    EXPECT_EQ(entries("location"), QStringList{"OTHER"});
    EXPECT_TRUE(edit("companyName")->isReadOnly());

    click("InsertButton");
    EXPECT_TRUE(editing());
    EXPECT_FALSE(widget<QWidget>("NavPanel")->isVisible());
    EXPECT_FALSE(widget<QWidget>("ActionPanel")->isVisible());
    EXPECT_EQ(text("joinTime"), dateText(dbDateTime::currentDate()));
    EXPECT_EQ(text("expireTime"), dateText(dbDateTime::currentDate()));
    EXPECT_EQ(text("visitNo"), "0");
    // A new company starts with OTHER picked in both lists, so the panels for typing a nature or
    // location that is not listed are open at once.
    EXPECT_TRUE(widget<QWidget>("natureOtherPanel")->isVisible());
    EXPECT_TRUE(widget<QWidget>("locationOtherPanel")->isVisible());
    // Letters are raised while they are typed, before any Save, so the form already shows what
    // will be stored. The e-mail field is exempt.
    type("companyName", "acme ltd");
    EXPECT_EQ(text("companyName"), "ACME LTD");
    type("email", "Sales@Acme.example");
    EXPECT_EQ(text("email"), "Sales@Acme.example") << "the e-mail address keeps its letter case";

    click("SaveButton");
    EXPECT_FALSE(editing());
    EXPECT_TRUE(widget<QWidget>("NavPanel")->isVisible());
    EXPECT_EQ(status(), "Record: 1/1");
    EXPECT_EQ(text("companyName"), "ACME LTD");
    EXPECT_EQ(storedCompanies(), std::vector<std::string>{"ACME LTD"});
    // The first company is at once there to search, update and delete.
    for (const char* name : browsingButtons) {
        // A selection of one is first and last at the same time, so the four moving buttons stay
        // disabled. Goto is enabled even though 1 is the single position it can take.
        bool wanted = QByteArray(name) == "SearchButton" || QByteArray(name) == "GotoButton"
            || QByteArray(name) == "DeleteButton" || QByteArray(name) == "UpdateButton";
        EXPECT_EQ(button(name)->isEnabled(), wanted) << name;
    }
    click("UpdateButton");
    EXPECT_TRUE(editing());
    type("fax", "1");
    click("SaveButton");
    // The condition picks companies by the new fax, and the result is the one known name: the Save
    // changed the stored company. A lost fax would give an empty list here.
    EXPECT_EQ(storedCompanies("fax='1'"), std::vector<std::string>{"ACME LTD"});
    EXPECT_EQ(prompts.takeMessages(), QStringList());
}

// Positions are shown from 1 but remembered from 0. The moves here check both the text shown and
// the remembered position, because a move that updates one without the other goes wrong only at
// the next click.
TEST_F(FirmbookForm, MovesThroughTheSelectionAndRefusesPositionsOutside)
{
    seed({{"ALPHA"}, {"BRAVO"}, {"CHARLIE"}, {"DELTA"}, {"ECHO"}});
    openWindow();
    EXPECT_EQ(text("companyName"), "ALPHA");
    EXPECT_EQ(status(), "Record: 1/5");
    EXPECT_FALSE(button("FirstButton")->isEnabled());
    EXPECT_FALSE(button("PreviousButton")->isEnabled());
    EXPECT_TRUE(button("NextButton")->isEnabled());

    click("NextButton");
    EXPECT_EQ(text("companyName"), "BRAVO");
    EXPECT_EQ(status(), "Record: 2/5");
    click("LastButton");
    EXPECT_EQ(text("companyName"), "ECHO");
    EXPECT_EQ(status(), "Record: 5/5");
    EXPECT_FALSE(button("NextButton")->isEnabled());
    EXPECT_FALSE(button("LastButton")->isEnabled());
    EXPECT_TRUE(button("FirstButton")->isEnabled());
    click("PreviousButton");
    EXPECT_EQ(text("companyName"), "DELTA");

    // The answer is queued before the click because the prompt opens and is answered while the
    // click is still running.
    prompts.inputs.push_back(QString("3"));
    click("GotoButton");
    EXPECT_EQ(prompts.log.back().title, "Position");
    EXPECT_EQ(prompts.log.back().text, "Enter the position (1-5):");
    EXPECT_EQ(text("companyName"), "CHARLIE");
    EXPECT_EQ(status(), "Record: 3/5");
    // Goto 3 must leave the remembered position at 2, counted from 0. Previous then goes to 1,
    // which is BRAVO. Had Goto changed the display alone, Previous would still count from DELTA
    // and show CHARLIE.
    click("PreviousButton");
    EXPECT_EQ(text("companyName"), "BRAVO");
    prompts.inputs.push_back(QString("3"));
    click("GotoButton");
    click("NextButton");
    EXPECT_EQ(text("companyName"), "DELTA");
    EXPECT_EQ(status(), "Record: 4/5");

    // A typed value that is no number from 1 to 5 earns one message; nullopt is a cancelled prompt
    // and must end silently, which an empty message list expresses.
    struct Case {
        std::optional<QString> typed;
        QStringList messages;
    } cases[] = {
        {QString("0"), {"Enter a number from 1 to 5."}},
        {QString("6"), {"Enter a number from 1 to 5."}},
        {QString("-1"), {"Enter a number from 1 to 5."}},
        {QString("three"), {"Enter a number from 1 to 5."}},
        {std::nullopt, {}},  // cancelled
    };
    // Empties the message list first, because each round compares the whole list and not just its
    // last entry.
    prompts.takeMessages();
    for (const Case& c : cases) {
        prompts.inputs.push_back(c.typed);
        click("GotoButton");
        EXPECT_EQ(prompts.takeMessages(), c.messages) << c.typed.value_or("(cancelled)").toStdString();
        EXPECT_EQ(text("companyName"), "DELTA");
        EXPECT_EQ(status(), "Record: 4/5");
    }
    // The text shown cannot reveal a position spoilt by a refused Goto, but a further move can:
    // from DELTA at position 3, counted from 0, Next must reach ECHO at 4.
    click("NextButton");
    EXPECT_EQ(text("companyName"), "ECHO") << "the position stayed where it was";
}

// After a deletion the company before the deleted one is shown, or the new first if there was none
// before it. With four companies: deleting ALPHA shows BRAVO 1/3, deleting CHARLIE shows BRAVO
// 1/2, deleting DELTA shows BRAVO 1/1, and deleting BRAVO leaves the empty state.
TEST_F(FirmbookForm, DeletingShowsTheCompanyBeforeOrTheNewFirstOrTheEmptyState)
{
    seed({{"ALPHA"}, {"BRAVO"}, {"CHARLIE"}, {"DELTA"}});
    openWindow();
    prompts.confirmations = {false};
    click("DeleteButton");
    // The question names the company, so the operator can see what Yes would remove. The first
    // answer is No, and the count of four shows that nothing was deleted.
    EXPECT_EQ(prompts.log.back().text, "Delete the current record (ALPHA)?");
    EXPECT_EQ(storedCompanies().size(), 4u);

    prompts.confirmations = {true};
    click("DeleteButton");  // the first
    EXPECT_EQ(text("companyName"), "BRAVO");
    EXPECT_EQ(status(), "Record: 1/3");
    // Moves to CHARLIE, so that the next deletion has a neighbour on both sides and must choose
    // the one before, BRAVO, and not DELTA.
    click("NextButton");
    prompts.confirmations = {true};
    click("DeleteButton");  // one in the middle
    EXPECT_EQ(text("companyName"), "BRAVO");
    EXPECT_EQ(status(), "Record: 1/2");
    click("LastButton");
    prompts.confirmations = {true};
    click("DeleteButton");  // the last
    EXPECT_EQ(text("companyName"), "BRAVO");
    EXPECT_EQ(status(), "Record: 1/1");
    prompts.confirmations = {true};
    click("DeleteButton");  // the only one
    EXPECT_EQ(text("companyName"), "");
    for (const char* name : browsingButtons) {
        EXPECT_FALSE(button(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(button("InsertButton")->isEnabled());
    // With no company left the status text is empty; it does not read as a record 0 of 0.
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(storedCompanies().empty());
}

// A text typed under OTHER is looked up among the stored entries first and stored as a new one
// only if it is missing. Both the stored natures and the list on the form are checked, since a
// duplicate could arise in either.
TEST_F(FirmbookForm, OtherNatureIsCreatedOnceAndAppendedOnce)
{
    seed({{"KITCHEN", "FOOD", "SOUTH"}});
    openWindow();
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "FOOD"}));
    // Runs one whole insertion. It never touches the two lists and so relies on Insert starting
    // with OTHER picked; otherwise the typed texts would not count. An empty text leaves that
    // reference null.
    auto insertCompany = [&](const char* name, const char* otherNature, const char* otherLocation) {
        click("InsertButton");
        type("companyName", name);
        type("otherNature", otherNature);
        type("otherLocation", otherLocation);
        click("SaveButton");
        EXPECT_FALSE(editing()) << name;
    };
    // The typed text is raised to ELECTRONICS and stored under that spelling, so the next company,
    // typed in capitals, finds this entry instead of adding a second one.
    insertCompany("ONE", "electronics", "");
    EXPECT_EQ(list("nature")->currentText(), "ELECTRONICS");
    EXPECT_EQ(list("location")->currentText(), "OTHER");
    insertCompany("TWO", "ELECTRONICS", "");
    // An entry made by Save is appended at the end of the list, here after FOOD. Refresh fills the
    // lists anew and may place it elsewhere.
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "FOOD", "ELECTRONICS"}));
    EXPECT_EQ(storedNatures(), (std::vector<std::string>{"FOOD", "ELECTRONICS"}));
    EXPECT_EQ(storedCompanies("nature.name='ELECTRONICS'"), (std::vector<std::string>{"ONE", "TWO"}));
    EXPECT_EQ(storedCompanies("location is null"), (std::vector<std::string>{"ONE", "TWO"}));

    // A quote is part of the name, not of the query.
    insertCompany("THREE", "o'hara", "O'HARA");
    insertCompany("FOUR", "O'HARA", "O'HARA");
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "FOOD", "ELECTRONICS", "O'HARA"}));
    EXPECT_EQ(entries("location"), (QStringList{"OTHER", "SOUTH", "O'HARA"}));
    // Inside a query text a quote is written twice, so 'O''HARA' matches the stored name O'HARA.
    // Two companies in the result mean that the second insertion found the same nature and
    // location again.
    EXPECT_EQ(storedCompanies("nature.name='O''HARA' and location.name='O''HARA'"),
              (std::vector<std::string>{"THREE", "FOUR"}));
    EXPECT_EQ(storedNatures(), (std::vector<std::string>{"FOOD", "ELECTRONICS", "O'HARA"}));

    // A picked entry wins over a text left in the Other edit.
    click("InsertButton");
    type("companyName", "FIVE");
    // Index 1 is FOOD, as OTHER holds index 0. Picking a listed entry closes the panel for typing
    // another one, and the company gets the reference to the entry picked.
    list("nature")->setCurrentIndex(1);
    EXPECT_FALSE(widget<QWidget>("natureOtherPanel")->isVisible());
    click("SaveButton");
    EXPECT_EQ(storedCompanies("nature.name='FOOD'"), (std::vector<std::string>{"KITCHEN", "FIVE"}));
    EXPECT_EQ(prompts.takeMessages(), QStringList());
}

TEST_F(FirmbookForm, UpdateAndSaveStoreTheFormAsShown)
{
    dbDateTime joined(2001, 3, 15, 14, 30, 0);
    // The values are name, nature, location, telephone, description, visits and join time. The
    // time of day and the spaces around the description are there to be lost or kept by the saves
    // that follow.
    seed({{"ACME", "TRADE", "NORTH", "2345 6789", "  old text  ", 7, joined}});
    openWindow();
    // The form shows the date without its time, so 14:30 cannot come back from it: a Save reads
    // the date as midnight, even when the operator did not touch the field.
    EXPECT_EQ(text("joinTime"), dateText(dbDateTime(2001, 3, 15)));
    EXPECT_EQ(text("visitNo"), "7");
    EXPECT_EQ(list("nature")->currentText(), "TRADE");
    EXPECT_FALSE(widget<QWidget>("natureOtherPanel")->isVisible());

    // Unchanged: stored again with its dates at midnight; every text the
    // operator left alone keeps its stored bytes.
    click("UpdateButton");
    EXPECT_TRUE(editing());
    EXPECT_FALSE(widget<QWidget>("natureOtherPanel")->isVisible()) << "a nature is picked";
    click("SaveButton");
    EXPECT_FALSE(editing());
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    {
        // The cursor reads through the same database object as the window, so its select opens a
        // transaction there. The commit at the end of the block closes it; left open, the window's
        // next command would start with a lock already held. The fields are read before that
        // commit.
        zelvoCursor<Company> companies;
        ASSERT_EQ(companies.select(""), 1u);
        Company* c = companies.get();
        EXPECT_EQ(c->joinTime.asTime_t(), dbDateTime(2001, 3, 15).asTime_t());
        // The description was not edited, so its outer spaces and small letters survive. The
        // trimming and raising checked further down apply to an edited text only.
        EXPECT_STREQ(c->description, "  old text  ");
        EXPECT_EQ(c->visitNo, 7);
        db.commit();
    }

    // Changed: every field as typed; a description in lower case with
    // trailing empty lines is stored trimmed and in upper case.
    click("UpdateButton");
    type("telephone", "9999 0000");
    type("visitNo", "8");
    type("joinTime", dateText(dbDateTime(2002, 4, 1)).toUtf8().constData());
    // The leading spaces and the trailing empty lines must go, the line break in the middle must
    // stay, and é has to become É, which a rule for ASCII letters alone would miss.
    widget<QPlainTextEdit>("description")->setPlainText("  new line one\nline two café\n\n\n");
    // Index 0 is OTHER. With nothing typed beside it the location is stored as null, while the
    // nature, which was not touched, has to keep its reference.
    list("location")->setCurrentIndex(0);
    EXPECT_TRUE(widget<QWidget>("locationOtherPanel")->isVisible());
    widget<QAbstractButton>("validEmail")->click();
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_EQ(status(), "Record: 1/1");
    EXPECT_EQ(widget<QPlainTextEdit>("description")->toPlainText(), "NEW LINE ONE\nLINE TWO CAFÉ");
    zelvoCursor<Company> companies;
    ASSERT_EQ(companies.select(""), 1u);
    Company* c = companies.get();
    EXPECT_STREQ(c->telephone, "9999 0000");
    EXPECT_EQ(c->visitNo, 8);
    EXPECT_EQ(c->joinTime.asTime_t(), dbDateTime(2002, 4, 1).asTime_t());
    EXPECT_STREQ(c->description, "NEW LINE ONE\nLINE TWO CAFÉ");
    EXPECT_TRUE(c->location.isNull());
    EXPECT_FALSE(c->nature.isNull());
    EXPECT_TRUE(c->validEmail);
    db.commit();
}

TEST_F(FirmbookForm, VisitsCountedBetweenUpdateAndSaveAreNoConflict)
{
    seed({{"ACME", nullptr, nullptr, "111", "old", 7}});
    // The jobs are handed over as a list and run later by index. One job may be run more than
    // once, as this visit is, and the number it returns is checked against 1 to make sure that it
    // took effect.
    OtherProcess other({countVisit("ACME")});
    openWindow();

    click("UpdateButton");
    type("telephone", "222");
    widget<QPlainTextEdit>("description")->setPlainText("new");
    ASSERT_EQ(other.run(0), 1u);  // a visitor reads the company's page
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_FALSE(editing());
    // The form still held 7 when Save was clicked, while the visitor had made the stored count 8.
    // As the operator had not changed the count, the stored 8 stays and 7 is not written back.
    EXPECT_EQ(text("visitNo"), "8");
    EXPECT_EQ(storedCompanies("telephone='222' and description='NEW' and visitNo=8"), std::vector<std::string>{"ACME"});

    // A count the operator typed wins over the visits.
    click("UpdateButton");
    // Update began with 8 shown and the visitor raises the stored count to 9. The typed 100
    // differs from the 8 shown at the start, so it is the operator's own value and is stored.
    type("visitNo", "100");
    ASSERT_EQ(other.run(0), 1u);
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_EQ(storedCompanies("visitNo=100"), std::vector<std::string>{"ACME"});
}

// Save compares the stored company with the copy taken when Update began. Four edits go through
// the outcomes: a difference too small to ask about, Keep Editing, Save Mine and Take Theirs.
TEST_F(FirmbookForm, CompanyChangedByAnotherProcessShowsBothVersionsAndTheOperatorChooses)
{
    seed({{"ACME", nullptr, nullptr, "tel-a"}, {"BETA"}});
    // The jobs run in this order, one per edit. The first differs from the seeded telephone in
    // letter case alone; the later ones give values not used before, so each is a real change
    // against the copy the window holds.
    OtherProcess other({setTelephone("ACME", "TEL-A"), setTelephone("ACME", "999"), setTelephone("ACME", "777"),
                        setTelephone("ACME", "555")});
    openWindow();

    // A change in letter case only is not noticed.
    click("UpdateButton");
    type("fax", "123");
    ASSERT_EQ(other.run(0), 1u);
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_EQ(storedCompanies("telephone='tel-a' and fax='123'"), std::vector<std::string>{"ACME"});

    // Their change, field by field, and the answer the operator gives.
    QList<QStringList> rowsSeen;
    // Queues the reply to the next dialog; it runs later, inside the click on Save. The button
    // name is therefore captured by value, while rowsSeen is held by reference and must outlive
    // the click. The rows are read before the button is pressed, because pressing it ends the
    // dialog.
    auto answer = [&](const char* buttonName) {
        prompts.dialogs.push_back([&rowsSeen, buttonName](QDialog& d) {
            // The cast shows that the dialog opened is the conflict dialog, and not another one
            // that happens to have a button of the same name.
            auto* conflict = dynamic_cast<TConflictForm*>(&d);
            EXPECT_NE(conflict, nullptr);
            auto* table = d.findChild<QTableWidget*>("fields");
            for (int r = 0; table != nullptr && r < table->rowCount(); r++) {
                rowsSeen << QStringList{table->item(r, 0)->text(), table->item(r, 1)->text(),
                                        table->item(r, 2)->text()};
            }
            d.findChild<QAbstractButton*>(buttonName)->click();
            return d.result() == QDialog::Accepted;
        });
    };

    click("UpdateButton");
    type("fax", "456");
    ASSERT_EQ(other.run(1), 1u);
    answer("KeepEditingButton");
    click("SaveButton");
    // The columns are the field, the other process's value and the value in the form. Fax is
    // missing although 456 was typed over 123: only fields the other process changed are listed.
    EXPECT_EQ(rowsSeen, (QList<QStringList>{{"Telephone", "999", "tel-a"}}));
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_TRUE(editing()) << "the edit stays as typed";
    EXPECT_EQ(text("fax"), "456");
    EXPECT_EQ(storedCompanies("telephone='999' and fax='123'"), std::vector<std::string>{"ACME"});
    // After the question the window compares with the version it showed there, telephone 999, and
    // no longer with the one from the start of Update. The stored company still matches that, so
    // this Save asks nothing.
    type("telephone", "999");
    click("SaveButton");  // their change has been seen: no second question
    EXPECT_FALSE(editing());
    EXPECT_EQ(storedCompanies("telephone='999' and fax='456'"), std::vector<std::string>{"ACME"});

    // Forgets the rows of the previous question, because the next check compares the whole list.
    rowsSeen.clear();
    click("UpdateButton");
    type("fax", "789");
    ASSERT_EQ(other.run(2), 1u);
    answer("SaveMineButton");
    click("SaveButton");
    EXPECT_EQ(rowsSeen, (QList<QStringList>{{"Telephone", "777", "999"}}));
    EXPECT_FALSE(editing());
    // Save Mine writes the whole form: telephone goes back from their 777 to the 999 the form
    // held, together with the typed fax 789.
    EXPECT_EQ(storedCompanies("telephone='999' and fax='789'"), std::vector<std::string>{"ACME"});

    click("UpdateButton");
    type("fax", "000");
    ASSERT_EQ(other.run(3), 1u);
    answer("TakeTheirsButton");
    click("SaveButton");
    EXPECT_FALSE(editing());
    // Take Theirs ends the edit and shows the stored company. The typed fax 000 is dropped, and
    // 789 from the previous Save returns.
    EXPECT_EQ(text("telephone"), "555") << "the stored values are shown";
    EXPECT_EQ(text("fax"), "789");
    EXPECT_EQ(status(), "Record: 1/2");
    EXPECT_EQ(storedCompanies("telephone='555' and fax='789'"), std::vector<std::string>{"ACME"});
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    // Moving on shows that the place in the selection survived the conflict: from 1/2, Next
    // reaches BETA.
    click("NextButton");
    EXPECT_EQ(text("companyName"), "BETA");
}

// Their change names a nature made since the window filled its lists: the
// question names it all the same, and the operator's pick stays.
TEST_F(FirmbookForm, ConflictNamesANatureMadeSinceTheListsWereFilled)
{
    seed({{"ACME", "FOOD"}});
    // The nature is inserted first because the company needs its reference. The cursor is opened
    // for update, as updateCurrent requires. A return of 0 reports that the job could not do its
    // work, and the ASSERT on run() then stops the test before it draws wrong conclusions.
    OtherProcess other({[](zelvoDatabase&) -> uint32_t {
        Nature bakery;
        bakery.name = "BAKERY";
        dbReference<Nature> ref = insert(bakery);
        zelvoCursor<Company> companies(dbCursorForUpdate);
        if (ref.isNull() || companies.select("companyName='ACME'") != 1) {
            return 0;
        }
        companies.get()->nature = ref;
        companies.updateCurrent();
        return 1;
    }});
    openWindow();
    click("UpdateButton");
    type("fax", "1");
    ASSERT_EQ(other.run(0), 1u);
    QList<QStringList> rows;
    prompts.dialogs.push_back([&rows](QDialog& d) {
        auto* table = d.findChild<QTableWidget*>("fields");
        for (int r = 0; table != nullptr && r < table->rowCount(); r++) {
            rows << QStringList{table->item(r, 0)->text(), table->item(r, 1)->text(), table->item(r, 2)->text()};
        }
        // False stands for a dialog closed without choosing a button. It has to count as Keep
        // Editing, the one outcome that neither stores anything nor discards the edit.
        return false;  // closed: Keep Editing
    });
    click("SaveButton");
    // BAKERY is not in the window's list yet, so its name has to come from the database. The list
    // itself stays on FOOD, the operator's pick.
    EXPECT_EQ(rows, (QList<QStringList>{{"Nature", "BAKERY", "FOOD"}}));
    EXPECT_TRUE(editing());
    EXPECT_EQ(list("nature")->currentText(), "FOOD");
    EXPECT_EQ(text("fax"), "1");
}

// The first Save is answered No and must leave the edit as typed; the second is answered Yes and
// stores the form as a new company.
TEST_F(FirmbookForm, CompanyRemovedDuringAnUpdateCanBeSavedAsANewCompany)
{
    seed({{"ALPHA", "FOOD"}, {"BRAVO"}});
    OtherProcess other({removeCompany("ALPHA")});
    openWindow();
    click("UpdateButton");
    type("telephone", "123");
    ASSERT_EQ(other.run(0), 1u);
    prompts.confirmations = {false};
    click("SaveButton");
    EXPECT_TRUE(prompts.log.back().text.startsWith("This company has been deleted by another user"));
    EXPECT_TRUE(editing()) << "No keeps the edit";
    EXPECT_EQ(text("telephone"), "123");

    prompts.confirmations = {true};
    click("SaveButton");
    EXPECT_FALSE(editing());
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    // The company is stored anew and not restored in place: it now follows BRAVO in the selection,
    // which is why the window shows it as record 2 of 2. Its nature comes from the pick still in
    // the form.
    EXPECT_EQ(storedCompanies(), (std::vector<std::string>{"BRAVO", "ALPHA"}));
    EXPECT_EQ(storedCompanies("telephone='123' and nature.name='FOOD'"), std::vector<std::string>{"ALPHA"});
    EXPECT_EQ(text("companyName"), "ALPHA");
    EXPECT_EQ(status(), "Record: 2/2");
}

TEST_F(FirmbookForm, CountsAndVisitsFollowOtherProcessesButNeverChangeAnEdit)
{
    seed({{"ALPHA", nullptr, nullptr, "", "", 7}, {"BRAVO"}});
    // The jobs are not run in list order: 0 runs twice, and 5 runs before 4, so that DELTA is
    // there to take over when ALPHA goes.
    OtherProcess other({countVisit("ALPHA"), addCompany("CHARLIE"), removeCompany("BRAVO"), removeCompany("CHARLIE"),
                        removeCompany("ALPHA"), addCompany("DELTA")});
    openWindow();
    auto* watch = form->findChild<QTimer*>("commitWatch");
    ASSERT_NE(watch, nullptr);
    // Waits for one more timeout of the window's timer. This is needed to check that something did
    // not change: a wait for a condition that already holds returns at once and would prove
    // nothing about the next look.
    auto tick = [&] {
        QSignalSpy ticks(watch, &QTimer::timeout);
        return ticks.wait(5000);  // the window has looked once more when it returns
    };

    ASSERT_EQ(other.run(0), 1u);
    ASSERT_EQ(other.run(1), 1u);
    // Both effects must arrive without a click: the visits go from 7 to 8, and the count from 2 to
    // 3 with CHARLIE.
    EXPECT_TRUE(QTest::qWaitFor([&] { return text("visitNo") == "8" && status() == "Record: 1/3"; }, 5000))
        << text("visitNo").toStdString() << " " << status().toStdString();

    click("UpdateButton");
    type("fax", "typed");
    ASSERT_EQ(other.run(0), 1u);
    ASSERT_TRUE(tick());
    EXPECT_EQ(text("visitNo"), "8") << "nothing changes under an edit";
    EXPECT_EQ(text("fax"), "typed");
    click("CancelButton");
    // The visit counted during the edit was held back, so the form still said 8. Cancel reads the
    // stored company again and brings in the 9.
    EXPECT_EQ(text("visitNo"), "9");

    // The window stands on CHARLIE, 3/3. When BRAVO goes, the number must fall to 2 while the
    // company stays: the window follows the company, not the number.
    click("LastButton");
    ASSERT_EQ(other.run(2), 1u);  // a company before the shown one goes
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == "Record: 2/2"; }, 5000)) << status().toStdString();
    EXPECT_EQ(text("companyName"), "CHARLIE");
    ASSERT_EQ(other.run(3), 1u);  // the shown one goes: the one before it is shown
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == "Record: 1/1"; }, 5000)) << status().toStdString();
    EXPECT_EQ(text("companyName"), "ALPHA");
    // Removed while Delete asks: Yes removes nothing the question did not name.
    ASSERT_EQ(other.run(5), 1u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == "Record: 1/2"; }, 5000)) << status().toStdString();
    // This runs while the Delete question is open. It removes ALPHA, the company named in the
    // question, and waits until the window has moved on to DELTA. A Yes applied to whatever is
    // shown by then would delete the wrong company.
    prompts.onQuestion = [&](const QString&) {
        ASSERT_EQ(other.run(4), 1u);
        EXPECT_TRUE(QTest::qWaitFor([&] { return text("companyName") == "DELTA"; }, 5000));
    };
    prompts.confirmations = {true};
    click("DeleteButton");
    // The hook is cleared because it would run the removal again at the next question.
    prompts.onQuestion = nullptr;
    EXPECT_EQ(prompts.takeMessages(), QStringList{"Record no found."});
    EXPECT_EQ(storedCompanies(), std::vector<std::string>{"DELTA"});
    EXPECT_EQ(text("companyName"), "DELTA");
    // The company shown and the one the commands work on must be the same after the refused
    // Delete; if they differed, Update would report a missing record here.
    click("UpdateButton");
    EXPECT_TRUE(editing()) << "the company shown is the one Update takes";
    click("CancelButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
}

// Both changes arrive while the window is idle. The first company is shown and its commands
// enabled, then its removal brings back the empty state, neither with a message.
TEST_F(FirmbookForm, AnEmptyDirectoryShowsTheFirstCompanyOthersStoreAndTheEmptyStateWhenItGoes)
{
    OtherProcess other({addCompany("FIRST"), removeCompany("FIRST")});
    openWindow();
    ASSERT_EQ(other.run(0), 1u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return text("companyName") == "FIRST"; }, 5000));
    EXPECT_EQ(status(), "Record: 1/1");
    EXPECT_TRUE(button("UpdateButton")->isEnabled());
    ASSERT_EQ(other.run(1), 1u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return text("companyName").isEmpty(); }, 5000));
    EXPECT_FALSE(button("UpdateButton")->isEnabled());
    EXPECT_EQ(status(), "");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
}

TEST_F(FirmbookForm, ActiveSearchIsNamedInTheStatusBarAndCanBeCleared)
{
    seed({{"DATA ONE"}, {"ALPHA"}, {"BIG DATA"}});
    openWindow();
    auto* panel = widget<QLabel>("searchPanel");
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(button("ClearSearchButton")->isVisible());
    // Stands in for the operator: fills one criterion and returns true, as if the dialog had been
    // accepted. ALPHA does not contain DATA, which leaves two of the three companies.
    prompts.dialogs.push_back([](QDialog& d) {
        d.findChild<QLineEdit*>("companyName")->setText("DATA");
        return true;
    });
    click("SearchButton");
    EXPECT_EQ(status(), "Record: 1/2");
    EXPECT_TRUE(panel->isVisible());
    // The panel gives the matches and the size of the whole directory, 2 of 3, while the status
    // text counts within the selection. The quotation marks and the dash lie outside ASCII, hence
    // fromUtf8.
    EXPECT_EQ(panel->text(), QString::fromUtf8("Search: name \u2018DATA\u2019 \u2014 2 of 3"));
    EXPECT_TRUE(button("ClearSearchButton")->isVisible());
    click("NextButton");
    EXPECT_EQ(text("companyName"), "BIG DATA");

    // An edit keeps the search: nothing else is shown under it.
    click("UpdateButton");
    type("fax", "typed");
    // Clearing the search now would change the selection under the edit, so the click has no
    // effect: same company, same typed fax, and still 2/2 within the search.
    click("ClearSearchButton");
    EXPECT_TRUE(editing());
    EXPECT_EQ(text("companyName"), "BIG DATA");
    EXPECT_EQ(text("fax"), "typed");
    EXPECT_EQ(status(), "Record: 2/2");
    click("CancelButton");

    click("ClearSearchButton");
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(button("ClearSearchButton")->isVisible());
    // Clearing starts again at the first company of the whole directory; BIG DATA, shown before,
    // is not kept.
    EXPECT_EQ(status(), "Record: 1/3");
    EXPECT_EQ(text("companyName"), "DATA ONE");
}

TEST_F(FirmbookForm, ASearchWhoseCompaniesOthersRemoveGivesWayToTheWholeDirectory)
{
    seed({{"DATA ONE"}, {"ALPHA"}});
    OtherProcess other({removeCompany("DATA ONE")});
    openWindow();
    prompts.dialogs.push_back([](QDialog& d) {
        d.findChild<QLineEdit*>("companyName")->setText("DATA");
        return true;
    });
    click("SearchButton");
    EXPECT_TRUE(widget<QLabel>("searchPanel")->isVisible());
    ASSERT_EQ(other.run(0), 1u);
    // The search has lost its only match. The window drops the condition instead of showing an
    // empty selection, so the 1/1 that follows counts the whole directory, where ALPHA is left.
    // The operator is told once with "No record."
    EXPECT_TRUE(QTest::qWaitFor([&] { return text("companyName") == "ALPHA"; }, 5000));
    EXPECT_EQ(status(), "Record: 1/1");
    EXPECT_FALSE(widget<QLabel>("searchPanel")->isVisible());
    EXPECT_EQ(prompts.takeMessages(), QStringList{"No record."});
}

TEST_F(FirmbookForm, CompanyRemovedByAnotherProcessIsReportedAndFirstRuns)
{
    seed({{"ALPHA"}, {"BRAVO"}, {"CHARLIE"}, {"DELTA"}});
    // Each job removes the company that is first, and so shown, at the moment it runs. Update,
    // Delete and Cancel each meet a removed company, the last time with no other left.
    OtherProcess other(
        {removeCompany("ALPHA"), removeCompany("BRAVO"), removeCompany("CHARLIE"), removeCompany("DELTA")});
    openWindow();
    const QStringList notFound{"Record no found."};

    ASSERT_EQ(other.run(0), 1u);
    // The click follows the removal without a wait in between. It is thus the command that finds
    // the company gone and reports it, and not the timer, which follows removals without this
    // message.
    click("UpdateButton");
    EXPECT_EQ(prompts.takeMessages(), notFound);
    EXPECT_FALSE(editing());
    EXPECT_EQ(text("companyName"), "BRAVO");
    EXPECT_EQ(status(), "Record: 1/3");

    ASSERT_EQ(other.run(1), 1u);
    prompts.confirmations = {true};
    click("DeleteButton");
    EXPECT_EQ(prompts.takeMessages(), notFound);
    EXPECT_EQ(text("companyName"), "CHARLIE");
    // BRAVO was already gone when Delete was confirmed. Two companies left means that the Delete
    // did not fall on CHARLIE, which took its place.
    EXPECT_EQ(storedCompanies().size(), 2u);

    click("UpdateButton");
    ASSERT_EQ(other.run(2), 1u);
    prompts.confirmations = {false};  // not as a new company
    // The refused offer leaves the edit open and gives no message. The report comes from Cancel,
    // which tries to show the stored company and does not find it; the window then goes to the
    // first one, DELTA.
    click("SaveButton");
    EXPECT_TRUE(editing());
    click("CancelButton");
    EXPECT_EQ(prompts.takeMessages(), notFound);
    EXPECT_FALSE(editing());
    EXPECT_EQ(text("companyName"), "DELTA");
    EXPECT_EQ(status(), "Record: 1/1");

    click("UpdateButton");
    ASSERT_EQ(other.run(3), 1u);
    // The same Cancel with no company left: the message is shown once, and the window goes to the
    // empty state because there is no first company to turn to.
    click("CancelButton");
    EXPECT_EQ(prompts.takeMessages(), notFound);
    EXPECT_FALSE(editing());
    EXPECT_EQ(text("companyName"), "");
    EXPECT_FALSE(button("UpdateButton")->isEnabled());
}

TEST_F(FirmbookForm, TwoProcessesSeeEachOthersCommittedChanges)
{
    seed({{"KITCHEN", "FOOD"}});
    // The middle job returns a count instead of a success flag, so the 1 expected from it later is
    // the number of companies the other process finds.
    OtherProcess other({addNature("BAKERY"), countCompanies("companyName='NEWCOMER'"),
                        [](zelvoDatabase&) -> uint32_t {  // KITCHEN moves to a new nature
                            Nature grill;
                            grill.name = "GRILL";
                            dbReference<Nature> ref = insert(grill);
                            zelvoCursor<Company> companies(dbCursorForUpdate);
                            if (ref.isNull() || companies.select("companyName='KITCHEN'") != 1) {
                                return 0;
                            }
                            companies.get()->nature = ref;
                            companies.updateCurrent();
                            return 1;
                        }});
    openWindow();
    ASSERT_EQ(other.run(0), 1u);
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "FOOD"})) << "the list grows only by Refresh";
    triggerMenu("Refresh1");
    // Refresh reads the list again, and BAKERY comes before FOOD although it was stored later.
    // Index 1 therefore means BAKERY from here on, which the insertion below uses.
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "BAKERY", "FOOD"}));

    click("InsertButton");
    type("companyName", "newcomer");
    list("nature")->setCurrentIndex(1);
    click("SaveButton");
    EXPECT_EQ(list("nature")->currentText(), "BAKERY");
    EXPECT_EQ(other.run(1), 1u);

    // A company whose nature the list does not know yet is shown with it
    // (the lists are filled again), and keeps it through an update.
    ASSERT_EQ(other.run(2), 1u);
    // KITCHEN now refers to GRILL, which the list does not hold. Showing it as OTHER would lose
    // the nature at the next Save; the lists are filled again instead, without a Refresh.
    click("FirstButton");
    EXPECT_EQ(text("companyName"), "KITCHEN");
    EXPECT_EQ(list("nature")->currentText(), "GRILL");
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "BAKERY", "FOOD", "GRILL"}));
    click("UpdateButton");
    EXPECT_EQ(list("nature")->currentText(), "GRILL");
    type("fax", "321");
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_EQ(storedCompanies("nature.name='GRILL' and fax='321'"), std::vector<std::string>{"KITCHEN"});
}

// Save collects the problems of the whole form into one message, a line for each with the label of
// its field. The same cases run from Insert and from Update, as both read the form in the same
// way.
TEST_F(FirmbookForm, SaveListsEveryProblemByItsFieldKeepsTheEditAndStoresNothing)
{
    seed({{"ACME"}});
    openWindow();
    // The accepted date formats are taken from the function the program uses, so the expected
    // messages do not depend on how the machine writes its dates.
    const QString formats = dateFormatsText();
    struct Case {
        std::vector<std::pair<const char*, const char*>> typed;
        QString message;
    } cases[] = {
        {{{"visitNo", "F7"}}, "Visited: 'F7' is not a valid integer value."},
        {{{"visitNo", ""}}, "Visited: '' is not a valid integer value."},
        {{{"joinTime", "someday"}}, "Join Date: 'someday' is not a valid date; write it as " + formats + "."},
        {{{"companyName", " "}, {"expireTime", "31/31/2031"}, {"visitNo", "x"}},
         "Company name cannot be empty.\nExp. Date: '31/31/2031' is not a valid date; write it as " + formats
             + ".\nVisited: 'x' is not a valid integer value."},
    };
    for (const char* start : {"InsertButton", "UpdateButton"}) {
        for (const Case& c : cases) {
            click(start);
            // A valid change that must not be stored. It is typed before the case's own values, so
            // the case with a blank name can still replace it.
            type("companyName", "CHANGED");
            for (auto [name, typed] : c.typed) {
                type(name, typed);
            }
            click("SaveButton");
            // Exactly one message is expected even with three faults. Its lines stand in a fixed
            // order: name, expiry date, visits.
            EXPECT_EQ(prompts.takeMessages(), QStringList{c.message}) << start;
            EXPECT_TRUE(editing());
            EXPECT_EQ(storedCompanies(), std::vector<std::string>{"ACME"});
            // Returns to browsing, because the next round starts with Insert or Update, which
            // belong to that mode. ACME shown again proves that the typed name was dropped.
            click("CancelButton");
            EXPECT_FALSE(editing());
            EXPECT_EQ(text("companyName"), "ACME");
        }
    }
}

// Dates are taken as shown and as the CSV files and the web pages write them.
TEST_F(FirmbookForm, DatesAreReadAsShownAndAsIsoDates)
{
    seed({{"ACME"}});
    openWindow();
    click("UpdateButton");
    type("joinTime", "2026-03-15");
    // The join date is typed in ISO form and the expiry date in the form the window shows. Both
    // must give midnight of the day meant.
    type("expireTime", dateText(dbDateTime(2027, 3, 15)).toUtf8().constData());
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_EQ(text("joinTime"), dateText(dbDateTime(2026, 3, 15)));
    zelvoCursor<Company> companies;
    ASSERT_EQ(companies.select(""), 1u);
    EXPECT_EQ(companies.get()->joinTime.asTime_t(), dbDateTime(2026, 3, 15).asTime_t());
    EXPECT_EQ(companies.get()->expireTime.asTime_t(), dbDateTime(2027, 3, 15).asTime_t());
    db.commit();
    for (const char* name : {"joinTime", "expireTime"}) {
        EXPECT_EQ(edit(name)->placeholderText(), dateFormatsText()) << name;
        EXPECT_TRUE(dateFormatsText().contains("YYYY-MM-DD"));
    }
}

// Two processes that hold read locks and both want the write lock would wait for each other
// without end. The engine refuses the second, and the Save has to survive that: nothing stored,
// the edit kept, and a second try that works.
TEST_F(FirmbookForm, SaveRefusedTheWriteLockStoresNothingAndKeepsTheEdit)
{
    // The other process holds a read lock and waits to upgrade it. A Save
    // that must upgrade its own read lock meanwhile is refused by the engine.
    seed({{"KITCHEN", "FOOD"}});
    // Takes the read lock, then asks for the write lock within the same transaction. The second
    // call waits until the window's read lock is gone, so the insertion goes through only after
    // the Save has failed.
    OtherProcess other({[](zelvoDatabase& d) -> uint32_t {
        if (!d.beginTransaction(false) || !d.beginTransaction(true)) {
            return 0;
        }
        Nature n;
        n.name = "THEIRS";
        return insert(n).isNull() ? 0 : 1;
    }});
    openWindow();
    click("InsertButton");
    type("companyName", "MINE");
    type("otherNature", "ELECTRONICS");

    // Taken on the window's own database object, so the Save begins with a read lock already held
    // and must upgrade it.
    ASSERT_TRUE(db.beginTransaction(false));  // the read lock the Save then has to upgrade
    // start() does not wait for the job, as run() would; the job cannot finish while this read
    // lock is held. Its outcome is collected by result() further down.
    other.start(0);
    // The order decides who is refused. Only when the other process is already waiting for its
    // upgrade is the Save the second one to ask.
    ASSERT_TRUE(waitFor([&] { return db.getMonitor()->waitForUpgrade == 1; }));
    testing::internal::CaptureStderr();
    widget<QAbstractButton>("SaveButton")->click();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Deadlock is caused by upgrading shared locks to exclusive\n");
    // The failed Save must give its lock back. Otherwise the other process would stay blocked and
    // result() on the next line could not return its 1.
    EXPECT_FALSE(db.holdsLock());
    EXPECT_EQ(other.result(), 1u);

    QStringList messages = prompts.takeMessages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith("The company was not saved")) << messages[0].toStdString();
    EXPECT_TRUE(editing());
    // ELECTRONICS is not listed: a nature made during a Save reaches the list only when the Save
    // has succeeded, so the list never offers an entry that was rolled back.
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "FOOD"}));
    EXPECT_EQ(storedNatures(), (std::vector<std::string>{"FOOD", "THEIRS"}));
    EXPECT_EQ(storedCompanies(), std::vector<std::string>{"KITCHEN"});

    click("SaveButton");  // again, with nobody in the way
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_FALSE(editing());
    // The edit was kept in full, so the second click stores the nature typed before, and once.
    // THEIRS is in the database but not in the window's list, which learns of it from a Refresh.
    EXPECT_EQ(storedNatures(), (std::vector<std::string>{"FOOD", "THEIRS", "ELECTRONICS"}));
    EXPECT_EQ(storedCompanies("nature.name='ELECTRONICS'"), std::vector<std::string>{"MINE"});
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "FOOD", "ELECTRONICS"}));
}

// A disk that has no room while `full` is set.
class FullDisk : public dbFileSystem {
  public:
    bool full = false;
    // The result is an error number, with ENOSPC standing for a disk without room. Only the
    // reserving of space is replaced; everything else still goes to the real file.
    int reserve(int fd, off_t size) override { return full ? ENOSPC : dbFileSystem::reserve(fd, size); }
};

TEST_F(FirmbookForm, SaveOnAFullDiskSaysSoStoresNothingAndKeepsTheEdit)
{
    seed({{"KITCHEN", "FOOD"}});
    openWindow();
    FullDisk disk;
    // The database keeps using this object until another one is set. It is a local of the test, so
    // the standard file system must be put back before the test ends, on whatever path that
    // happens.
    db.setFileSystem(&disk);
    disk.full = true;
    // Fill the disk: companies with ever shorter descriptions until the
    // shortest no longer fits without growing the file or its commit log.
    std::string description;
    // The capture starts before the filling, because the failed insertions may already report the
    // full disk there.
    testing::internal::CaptureStderr();
    // Goes from 1 MiB through 64 KiB, 4 KiB and 256 bytes down to 16 bytes. Large texts use up the
    // space quickly, and the smaller ones fill the gaps that are left, so that in the end even a
    // small company finds no room.
    for (size_t size : {size_t(1) << 20, size_t(1) << 16, size_t(1) << 12, size_t(1) << 8, size_t(16)}) {
        description.assign(size, 'D');
        for (;;) {
            Company c;
            c.companyName = "FILLER";
            c.description = description.c_str();
            // The lack of room can show at the insertion or only at the commit. Either way the
            // attempt is rolled back, which leaves no transaction open for the next size.
            if (insert(c).isNull() || !db.commit()) {
                db.rollback();
                break;
            }
        }
    }
    // How many fillers fitted is not known in advance, so the state before the Save is recorded
    // and compared afterwards.
    std::vector<std::string> before = storedCompanies();
    click("InsertButton");
    type("companyName", "MINE");
    type("otherNature", "ELECTRONICS");
    click("SaveButton");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(": No space left on device\n"), std::string::npos);
    EXPECT_EQ(prompts.takeMessages(),
              QStringList{"The company was not saved: the disk of the directory is full. Nothing has been stored; "
                          "free some disk space and save again."});
    EXPECT_TRUE(editing());
    EXPECT_EQ(storedCompanies(), before);
    // The Save would have stored a nature as well as a company. Neither may remain, or a failed
    // Save would leave a nature that no company uses.
    EXPECT_EQ(storedNatures(), std::vector<std::string>{"FOOD"});
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "FOOD"}));

    disk.full = false;
    click("SaveButton");  // again, with room
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_FALSE(editing());
    EXPECT_EQ(storedCompanies("nature.name='ELECTRONICS'"), std::vector<std::string>{"MINE"});
    db.setFileSystem(&dbFileSystem::standard());
}

TEST_F(FirmbookForm, ResetShowsTheStoredCompanyInAnUpdateAndEmptiesANewOne)
{
    dbDateTime joined(2001, 3, 15);
    seed({{"ACME", "FOOD", nullptr, "111", "kept", 7, joined}});
    openWindow();
    click("UpdateButton");
    type("telephone", "222");
    type("companyName", "OTHER NAME");
    type("visitNo", "9");
    // Takes the nature away and types another in its place. Reset has to undo both, and close the
    // panel that the change to OTHER opened.
    list("nature")->setCurrentIndex(0);
    type("otherNature", "BAKERY");
    click("ResetButton");
    EXPECT_TRUE(editing());
    EXPECT_EQ(text("telephone"), "111");
    EXPECT_EQ(text("companyName"), "ACME");
    EXPECT_EQ(text("visitNo"), "7");
    EXPECT_EQ(text("joinTime"), dateText(joined));
    EXPECT_EQ(widget<QPlainTextEdit>("description")->toPlainText(), "kept");
    EXPECT_EQ(list("nature")->currentText(), "FOOD");
    EXPECT_FALSE(widget<QWidget>("natureOtherPanel")->isVisible());
    // Saving straight after Reset stores the form as it stands. Finding the seeded values again
    // shows that Reset brought back every field checked here, and that the typed BAKERY did not
    // linger as a nature.
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_EQ(storedCompanies("telephone='111' and visitNo=7 and description='kept' and nature.name='FOOD'"),
              std::vector<std::string>{"ACME"});

    // Sets the mark directly on the form and not in the database. Insert must clear it, or a new
    // company would inherit it from the one shown before.
    widget<QAbstractButton>("validEmail")->setChecked(true);  // as a company with a valid address shows it
    click("InsertButton");
    EXPECT_FALSE(widget<QAbstractButton>("validEmail")->isChecked()) << "a new company's address is not known valid";
    EXPECT_EQ(text("joinTime"), dateText(dbDateTime::currentDate()));
    type("telephone", "333");
    widget<QAbstractButton>("validEmail")->setChecked(true);
    click("ResetButton");
    EXPECT_EQ(text("telephone"), "");
    EXPECT_EQ(text("companyName"), "");
    EXPECT_EQ(text("visitNo"), "0");
    EXPECT_FALSE(widget<QAbstractButton>("validEmail")->isChecked());
    // In an insertion there is no stored company to go back to, so Reset gives the start of a new
    // one: empty texts, no visits, and OTHER with its panel open.
    EXPECT_EQ(list("nature")->currentIndex(), 0);
    EXPECT_TRUE(widget<QWidget>("natureOtherPanel")->isVisible());
    click("CancelButton");
    EXPECT_FALSE(editing());
    // Cancel leaves the insertion and shows the company that was on the form before it, with its
    // own nature picked again.
    EXPECT_EQ(text("telephone"), "111");
    EXPECT_EQ(list("nature")->currentText(), "FOOD");
    EXPECT_FALSE(widget<QWidget>("natureOtherPanel")->isVisible());
    EXPECT_EQ(status(), "Record: 1/1");
    EXPECT_EQ(storedCompanies(), std::vector<std::string>{"ACME"});
}

TEST_F(FirmbookForm, CancelOfTheFirstInsertionReturnsToTheEmptyState)
{
    // Here Cancel has no earlier company to return to, and must end in the empty state with Update
    // disabled.
    openWindow();
    click("InsertButton");
    type("companyName", "NEVER");
    click("CancelButton");
    EXPECT_FALSE(editing());
    EXPECT_EQ(text("companyName"), "");
    EXPECT_FALSE(button("UpdateButton")->isEnabled());
    EXPECT_TRUE(storedCompanies().empty());
}

TEST_F(FirmbookForm, ExitAsksAndNoKeepsEverything)
{
    seed({{"ACME"}});
    openWindow();
    click("UpdateButton");
    type("companyName", "HALF TYPED");

    prompts.confirmations = {false};
    // close() returns false when the window refuses to close. The edit, the typed text and the
    // open database must then be just as they were.
    EXPECT_FALSE(form->close());
    // The question names the company by its stored name, ACME, and not by the half-typed one, so
    // the operator recognises which record is meant.
    EXPECT_EQ(prompts.log.back().text,
              "Exit the system?\n\nYour changes to ACME have not been saved and will be lost.");
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(editing());
    EXPECT_EQ(text("companyName"), "HALF TYPED");
    EXPECT_TRUE(db.isOpen());

    // Yes: the database closes and the window hides before the About box opens.
    bool openAtAbout = true, visibleAtAbout = true;
    prompts.confirmations = {true};
    // Notes the state at the moment the About box opens. Both flags start as true, so a box that
    // never appears fails the checks as well; the empty dialog queue afterwards confirms that it
    // was used.
    prompts.dialogs = {[&](QDialog& about) {
        EXPECT_EQ(about.windowTitle(), "About");
        openAtAbout = db.isOpen();
        visibleAtAbout = form->isVisible();
        return true;
    }};
    click("ExitButton");
    EXPECT_FALSE(openAtAbout);
    EXPECT_FALSE(visibleAtAbout);
    EXPECT_TRUE(prompts.dialogs.empty());
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(db.isOpen());
}

// Texts of any script are saved raised by the web's rule; texts the operator
// did not touch keep their stored bytes, even bytes that are no UTF-8.
TEST_F(FirmbookForm, TextsOfAnyScriptAreSavedAndUntouchedBytesSurvive)
{
    // A lone E9 byte, é in Latin-1, and an FF byte are both invalid UTF-8. They stand in for
    // stored texts that the form cannot show exactly.
    seed({{"CAF\xe9 OLD", nullptr, nullptr, "\xff 123", "caf\xe9 corner  "}});
    openWindow();
    EXPECT_EQ(text("companyName"), QString::fromUtf8("CAF\xef\xbf\xbd OLD")) << "a stray byte shows as U+FFFD";

    // Chinese text has no case and must pass unchanged, also when mixed with Latin. In the last
    // row 𐐨 becomes 𐐀, a letter that takes two UTF-16 units in a QString, and ß stays a single
    // letter and does not turn into SS.
    struct {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"acme data", "ACME DATA"},     {"corner café", "CORNER CAFÉ"},
        {"香港咖啡室", "香港咖啡室"},   {"咖啡 corner café", "咖啡 CORNER CAFÉ"},
        {"𠀀 𐐨 straße", "𠀀 𐐀 STRAßE"},
    };
    for (const auto& c : cases) {
        click("InsertButton");
        for (const char* name : {"companyName", "contactPerson", "address", "otherNature"}) {
            // insert() puts in the whole text at once, as a paste does, so the raising may not
            // depend on single key presses. It has to show in the field before Save.
            edit(name)->insert(QString::fromUtf8(c.typed));  // pasted
            EXPECT_EQ(text(name), QString::fromUtf8(c.stored)) << c.typed << " " << name;
        }
        edit("telephone")->insert(QString::fromUtf8(c.typed));
        // The description takes the text as typed and is raised only by Save, so it is checked
        // after the click, unlike the single-line fields above.
        widget<QPlainTextEdit>("description")->setPlainText(QString::fromUtf8(c.typed));
        click("SaveButton");
        ASSERT_FALSE(editing()) << c.typed;
        EXPECT_EQ(widget<QPlainTextEdit>("description")->toPlainText(), QString::fromUtf8(c.stored));
        EXPECT_EQ(list("nature")->currentText(), QString::fromUtf8(c.stored));
        zelvoCursor<Company> companies;
        ASSERT_EQ(companies.select(("companyName='" + std::string(c.stored) + "'").c_str()), 1u) << c.typed;
        Company* stored = companies.get();
        EXPECT_STREQ(stored->contactPerson, c.stored);
        EXPECT_STREQ(stored->address, c.stored);
        EXPECT_STREQ(stored->description, c.stored);
        EXPECT_STREQ(stored->telephone, c.typed) << "not an upper-case field";
        // Ends the transaction that the select opened, since the next round clicks Insert and Save
        // on the same database object.
        db.commit();
    }

    // Update and Save of the old company, changing only the fax.
    click("FirstButton");
    click("UpdateButton");
    // Selecting everything first makes the insertion replace the old fax instead of adding to it.
    edit("fax")->selectAll();
    edit("fax")->insert(QString::fromUtf8("新 fax"));  // pasted
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    zelvoCursor<Company> companies;
    ASSERT_EQ(companies.select("fax='新 fax'"), 1u);
    Company* old = companies.get();
    // The form showed U+FFFD in place of the E9 byte. Storing the text as displayed would have
    // destroyed the original, so Save writes the remembered bytes for a field whose text did not
    // change.
    EXPECT_STREQ(old->companyName, "CAF\xe9 OLD");
    EXPECT_STREQ(old->telephone, "\xff 123");
    EXPECT_STREQ(old->description, "caf\xe9 corner  ");
    db.commit();
    // A changed field is taken as shown.
    click("UpdateButton");
    edit("companyName")->selectAll();
    edit("companyName")->insert(QString::fromUtf8("café new"));
    click("SaveButton");
    EXPECT_EQ(storedCompanies("fax='新 fax'"), std::vector<std::string>{"CAFÉ NEW"});
}

TEST_F(FirmbookForm, SaveRefusesACompanyWithoutANameAndStaysInTheEdit)
{
    seed({{"ACME"}});
    openWindow();
    // Empty, blank, and made of punctuation alone: none of these is a name. Characters from other
    // scripts do count, as the Chinese name at the end shows.
    for (const char* name : {"", "   ", "- . -"}) {
        click("InsertButton");
        type("companyName", name);
        widget<QPlainTextEdit>("description")->setPlainText("only a description");
        click("SaveButton");
        EXPECT_EQ(prompts.takeMessages(), QStringList{"Company name cannot be empty."}) << name;
        EXPECT_TRUE(editing());
        EXPECT_EQ(widget<QPlainTextEdit>("description")->toPlainText(), "only a description");
        click("CancelButton");
    }
    click("UpdateButton");
    type("companyName", " ");
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList{"Company name cannot be empty."});
    EXPECT_TRUE(editing());
    click("CancelButton");
    EXPECT_EQ(storedCompanies(), std::vector<std::string>{"ACME"});

    click("InsertButton");
    edit("companyName")->insert(QString::fromUtf8("咖啡"));  // a name in Chinese alone is a name
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    // The refused attempts left nothing behind; ACME and the one valid new name are stored.
    EXPECT_EQ(storedCompanies(), (std::vector<std::string>{"ACME", "咖啡"}));
}

// Refresh while a company is edited keeps the edit (the lists learn what was
// made meanwhile); Save then stores that edit once.
TEST_F(FirmbookForm, RefreshDuringAnEditKeepsItAndSaveStoresNoDuplicate)
{
    // Refresh and Save meet twice, once in an insertion with a listed nature and once in an update
    // with OTHER picked.
    seed({{"ACME", "FOOD"}});
    OtherProcess other({addNature("BAKERY")});
    openWindow();

    click("InsertButton");
    type("companyName", "newcomer");
    list("nature")->setCurrentIndex(1);  // FOOD
    ASSERT_EQ(other.run(0), 1u);
    triggerMenu("Refresh1");
    EXPECT_TRUE(editing());
    EXPECT_FALSE(edit("companyName")->isReadOnly());
    EXPECT_EQ(text("companyName"), "NEWCOMER");
    // BAKERY moves FOOD from index 1 to index 2. The pick must follow the entry and not the index,
    // or the company would silently change to BAKERY.
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "BAKERY", "FOOD"}));
    EXPECT_EQ(list("nature")->currentText(), "FOOD") << "the pick stays";
    click("SaveButton");
    EXPECT_FALSE(editing());
    EXPECT_EQ(storedCompanies(), (std::vector<std::string>{"ACME", "NEWCOMER"}));

    click("FirstButton");
    click("UpdateButton");
    type("telephone", "555");
    list("nature")->setCurrentIndex(0);
    triggerMenu("Refresh1");
    EXPECT_TRUE(editing());
    // OTHER must survive the refill as well. The update started from FOOD, so falling back to the
    // stored nature would undo the operator's choice; the null nature at the end proves that it
    // was kept.
    EXPECT_EQ(list("nature")->currentIndex(), 0);
    EXPECT_TRUE(widget<QWidget>("natureOtherPanel")->isVisible());
    click("SaveButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList());
    EXPECT_EQ(storedCompanies(), (std::vector<std::string>{"ACME", "NEWCOMER"}));
    EXPECT_EQ(storedCompanies("telephone='555' and nature is null"), std::vector<std::string>{"ACME"});
}

TEST_F(FirmbookForm, SaveHasItsShortcutsAndRiskyQuestionsDefaultToNo)
{
    seed({{"ACME"}});
    openWindow();
    // Key shortcuts reach a window only while it is active, so the test shows it and waits for
    // that before it sends any keys.
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get(), hangLimitMs));

    EXPECT_EQ(button("SaveButton")->text(), "&Save");
    // Alt+S comes from the ampersand in "&Save", Ctrl+S is a shortcut of its own. Each round types
    // its own key code as the fax, so the second check cannot be satisfied by what the first Save
    // stored.
    for (QKeyCombination keys : {Qt::ALT | Qt::Key_S, Qt::CTRL | Qt::Key_S}) {
        click("UpdateButton");
        type("fax", QString::number(keys.toCombined()).toUtf8().constData());
        QTest::keyClick(edit("fax"), keys.key(), keys.keyboardModifiers());
        // A mnemonic presses its button as a click seen on the screen, after a moment.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !editing(); }, hangLimitMs)) << keys.toCombined();
        // These saves are started by keys and do not pass through click(), so the end of the
        // transaction is checked here.
        EXPECT_FALSE(db.holdsLock());
        EXPECT_EQ(storedCompanies(("fax='" + std::to_string(keys.toCombined()) + "'").c_str()),
                  std::vector<std::string>{"ACME"});
    }
    QTest::keyClick(form.get(), Qt::Key_S, Qt::ControlModifier);  // browsing: nothing to save
    EXPECT_EQ(prompts.takeMessages(), QStringList());

    prompts.confirmations = {false};
    click("DeleteButton");
    // The logged answer is the default that the question offered, not the scripted reply. The exit
    // question below logs Yes although the script answers No.
    EXPECT_EQ(prompts.log.back().answer, Prompts::Default::No);
    prompts.confirmations = {false};
    form->close();
    EXPECT_EQ(prompts.log.back().text, "Exit the system?");
    EXPECT_EQ(prompts.log.back().answer, Prompts::Default::Yes) << "nothing would be lost";
    click("UpdateButton");
    prompts.confirmations = {false};
    form->close();
    EXPECT_EQ(prompts.log.back().answer, Prompts::Default::No) << "an edit would be lost";
    EXPECT_TRUE(editing());
    click("CancelButton");
    click("InsertButton");
    prompts.confirmations = {false};
    form->close();
    // A new company has no stored name to quote, so the question uses a wording of its own. The
    // default is No, as for any exit that would lose an edit.
    EXPECT_EQ(prompts.log.back().text, "Exit the system?\n\nThe new company has not been saved and will be lost.");
    EXPECT_EQ(prompts.log.back().answer, Prompts::Default::No);
}

// The constructor ends the process on this failure, so the window is made in a child process whose
// exit code and error output are examined.
TEST(FirmbookStart, DatabaseThatCannotBeOpenedShowsOneMessageAndExitsWithMinusOne)
{
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // fork, so the child does not inherit the half-used state of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    ASSERT_EQ(mkdir(dir.path("firmbook.zdb").c_str(), 0755), 0);  // a folder where the file belongs
    // Exit code -1 arrives as 255, because only its lowest eight bits are passed on. The pattern
    // ends with $, so any output after the detail line, such as the line printed when the
    // constructor returns, makes the test fail.
    EXPECT_EXIT(
        {
            if (chdir(dir.str().c_str()) == 0) {
                ensureApplication();
                WatchedDatabase db;
                ScriptedPrompts prompts;
                // Prints the message and its detail to the error output, the only thing besides
                // the exit code that the parent can compare.
                prompts.onMessage = [&prompts](const QString& text) {
                    fprintf(stderr, "message: %s\ndetail: %s\n", text.toUtf8().constData(),
                            prompts.log.back().detail.toUtf8().constData());
                };
                TFirmbookForm form(db, prompts);
                fprintf(stderr, "the window was made\n");
            }
        },
        testing::ExitedWithCode(255),
        "message: 資料庫開啟錯誤\\.\ndetail: Failed to (open|create) database file \\(/.*/firmbook\\.zdb\\)\n$");
}

}  // namespace
