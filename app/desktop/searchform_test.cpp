// The search dialog on the real widgets: the lists it reads, the condition it
// builds from what is picked and typed, and how the main window selects with it.
#include "desktoptest.h"
#include "searchform.h"

#include <QDialog>
#include <QTest>
#include <algorithm>

namespace {

using SearchForm = DesktopTest;

// The defaults restrict nothing, so a case lists only the leading members it needs, in the order
// of declaration.
struct Criteria {
    const char* nature = "ALL";
    const char* location = "ALL";
    const char* companyName = "";
    const char* description = "";
    const char* email = "";
};

// Picks and types the criteria the way the operator does.
void fillIn(QDialog& dialog, const Criteria& c)
{
    auto pick = [&](const char* name, const char* text) {
        QComboBox* list = dialog.findChild<QComboBox*>(name);
        int index = list->findText(QString::fromUtf8(text));
        // A failed assertion returns from the lambda only: the failure is recorded and the filling
        // goes on with the next field.
        ASSERT_GE(index, 0) << text;
        list->setCurrentIndex(index);
    };
    auto typeInto = [&](const char* name, const char* text) {
        QLineEdit* e = dialog.findChild<QLineEdit*>(name);
        ASSERT_NE(e, nullptr) << name;
        QString typed = QString::fromUtf8(text);
        bool ascii = std::all_of(typed.begin(), typed.end(), [](QChar ch) { return ch.unicode() < 0x80; });
        if (ascii) {
            QTest::keyClicks(e, typed);
        } else {
            e->insert(typed);  // pasted: QTest types ASCII only
        }
    };
    pick("nature", c.nature);
    pick("location", c.location);
    typeInto("companyName", c.companyName);
    typeInto("description", c.description);
    typeInto("email", c.email);
}

// Scripts the next search dialog: fill it in, then OK (or Cancel).
void answerSearch(ScriptedPrompts& prompts, Criteria c, bool ok = true)
{
    // The criteria are captured by value because the callback runs later, when a click opens the
    // dialog.
    prompts.dialogs.push_back([c, ok](QDialog& dialog) {
        fillIn(dialog, c);
        return ok;
    });
}

TEST_F(SearchForm, BuildsTheConditionFromWhatIsPickedAndTyped)
{
    seed({{"A", "TRADING", "NORTH DISTRICT"}, {"B", "O'HARA", "SOUTH"}, {"C", "ZOO", "EAST"}});
    openWindow();
    TSearchForm dialog(form.get());
    // Ends the transaction in which the constructor read its lists; the widgets hold their own
    // entries by now.
    db.commit();
    EXPECT_EQ(dialog.windowTitle(), "Search ");
    auto texts = [&](const char* name) {
        QComboBox* l = dialog.findChild<QComboBox*>(name);
        QStringList t;
        for (int i = 0; i < l->count(); i++) {
            t << l->itemText(i);
        }
        EXPECT_EQ(l->currentIndex(), 0);
        return t;
    };
    // Ordered by name after ALL, not in the order seeded.
    EXPECT_EQ(texts("nature"), (QStringList{"ALL", "O'HARA", "TRADING", "ZOO"}));
    EXPECT_EQ(texts("location"), (QStringList{"ALL", "EAST", "NORTH DISTRICT", "SOUTH"}));

    // Name and description are expected in upper case, while the e-mail keeps its case and loses
    // only the blanks around it. A typed quote is doubled inside the literal, so o'brien gives
    // '%O''BRIEN%'. A typed % stays beside the added ones, so 50% gives '%50%%'.
    struct Case {
        Criteria criteria;
        const char* condition;
    } cases[] = {
        {{}, ""},
        {{"ALL", "ALL", "data"}, "companyName like '%DATA%'"},
        {{"TRADING", "NORTH DISTRICT"}, "nature.name='TRADING'and location.name='NORTH DISTRICT'"},
        {{"ALL", "ALL", "", "data"}, "description like '%DATA%'"},
        {{"ALL", "ALL", "", "", "  Sales@X.example \t"}, "email like '%Sales@X.example%'"},
        {{"ZOO", "EAST"}, "nature.name='ZOO'and location.name='EAST'"},
        {{"O'HARA", "ALL", "o'brien"}, "nature.name='O''HARA'and companyName like '%O''BRIEN%'"},
        {{"ALL", "SOUTH", "", "", "it's"}, "location.name='SOUTH'and email like '%it''s%'"},
        {{"TRADING", "SOUTH", "a_b", "50%", "x"},
         "nature.name='TRADING'and location.name='SOUTH'and companyName like '%A_B%'and description like "
         "'%50%%'and email like '%x%'"},
        {{"ALL", "ALL", "咖啡 café", "香港"}, "companyName like '%咖啡 CAFÉ%'and description like '%香港%'"},
    };
    for (const Case& c : cases) {
        // Each case gets a new dialog because typing and inserting add to the text a field already
        // holds.
        TSearchForm fresh(form.get());
        db.commit();
        fillIn(fresh, c.criteria);
        EXPECT_EQ(fresh.condition(), c.condition);
    }
}

TEST_F(SearchForm, NarrowsTheWindowUntilNothingMatches)
{
    seed({{"ALPHA DATA", "TRADING", "NORTH"},
          {"BRAVO"},  // no nature, no location
          {"CHARLIE DATA", "FOOD", "NORTH"},
          {"DELTA DATA", "TRADING", "SOUTH"}});
    openWindow();

    answerSearch(prompts, {"ALL", "ALL", "data"});
    click("SearchButton");
    EXPECT_EQ(prompts.log.back().kind, ScriptedPrompts::Dialog);
    EXPECT_EQ(prompts.log.back().title, "Search ");
    EXPECT_EQ(text("companyName"), "ALPHA DATA");
    // Three of the four seeded names contain DATA; BRAVO is the one left out.
    EXPECT_EQ(status(), "Record: 1/3");
    click("LastButton");
    EXPECT_EQ(text("companyName"), "DELTA DATA");

    // Cancel leaves the search in force.
    answerSearch(prompts, {"FOOD"}, false);
    click("SearchButton");
    // Returns from DELTA DATA to the start. The count is still 3, whereas an accepted FOOD search
    // would have left one company.
    click("FirstButton");
    EXPECT_EQ(status(), "Record: 1/3");

    // A condition on the nature skips the company without one.
    answerSearch(prompts, {"TRADING"});
    click("SearchButton");
    EXPECT_EQ(status(), "Record: 1/2");
    click("NextButton");
    EXPECT_EQ(text("companyName"), "DELTA DATA");
    answerSearch(prompts, {"ALL", "NORTH"});
    click("SearchButton");
    // ALPHA DATA and CHARLIE DATA match, so the new search replaces the previous one: TRADING and
    // NORTH together would leave only ALPHA DATA.
    EXPECT_EQ(status(), "Record: 1/2");

    answerSearch(prompts, {"ALL", "ALL", "nothing like this"});
    click("SearchButton");
    EXPECT_EQ(prompts.takeMessages(), QStringList{"No record."});
    EXPECT_EQ(text("companyName"), "ALPHA DATA");
    EXPECT_EQ(status(), "Record: 1/4") << "the condition was cleared";
    // BRAVO has no nature, no location and no DATA in its name, so each of the earlier searches
    // would have excluded it. Reaching it shows that none of them is still in force.
    click("NextButton");
    EXPECT_EQ(text("companyName"), "BRAVO");
}

TEST_F(SearchForm, ReadsTheNaturesEachTimeItOpens)
{
    seed({{"KITCHEN", "FOOD"}});
    OtherProcess other({addNature("BAKERY")});
    openWindow();
    // BAKERY is added after the window has read its own lists, so the dialog can show it only by
    // reading the natures again when it opens.
    ASSERT_EQ(other.run(0), 1u);
    QStringList seen;
    prompts.dialogs.push_back([&seen](QDialog& dialog) {
        QComboBox* l = dialog.findChild<QComboBox*>("nature");
        for (int i = 0; i < l->count(); i++) {
            seen << l->itemText(i);
        }
        // Cancels the dialog, so the test looks at the lists alone and starts no search.
        return false;
    });
    click("SearchButton");
    EXPECT_EQ(seen, (QStringList{"ALL", "BAKERY", "FOOD"}));
    // The window's own list keeps the entries it had: opening the dialog doesn't refresh it.
    EXPECT_EQ(entries("nature"), (QStringList{"OTHER", "FOOD"}));
}

TEST_F(SearchForm, ShowingItPutsTheFocusOnItsFirstField)
{
    openWindow();
    TSearchForm dialog(form.get());
    db.commit();
    dialog.show();
    QApplication::processEvents();
    // focusWidget() gives the child that last received setFocus() within the dialog, so the check
    // holds even when the desktop doesn't make the dialog the active window.
    EXPECT_EQ(dialog.focusWidget(), dialog.findChild<QComboBox*>("nature"));
}

}  // namespace
