// The window's design (control names, kinds and texts), the upper-case edit,
// the date texts, and the company values the window keeps between commands.
#include "companyvalues.h"
#include "dates.h"
#include "desktoptest.h"
#include "uppercaseedit.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

namespace {

using Design = DesktopTest;

// Each row of the table is one lookup by object name in the opened window, so a renamed, missing
// or retyped control fails with its name in the message. No company is seeded here, and the
// visibility column describes the window in that state.
TEST_F(Design, MainWindowCarriesTheDocumentedControlsAndTexts)
{
    openWindow();
    struct Control {
        const char* name;
        const char* kind;
        const char* text;  // button or check box text, group title; null: none to check
        // isVisible() also asks whether the parents are shown, so a control inside a hidden panel
        // has to be listed as false whatever its own setting.
        bool visible;
    } controls[] = {
        {"PageControl1", "QTabWidget", nullptr, true},
        {"GroupBox1", "QGroupBox", "Company Profile", true},
        {"nature", "QComboBox", nullptr, true},
        {"location", "QComboBox", nullptr, true},
        {"companyName", "UpperCaseEdit", nullptr, true},
        {"description", "QPlainTextEdit", nullptr, true},
        {"contactPerson", "UpperCaseEdit", nullptr, true},
        {"telephone", "QLineEdit", nullptr, true},
        {"fax", "QLineEdit", nullptr, true},
        {"address", "UpperCaseEdit", nullptr, true},
        {"website", "QLineEdit", nullptr, true},
        {"email", "QLineEdit", nullptr, true},
        {"joinTime", "QLineEdit", nullptr, true},
        {"expireTime", "QLineEdit", nullptr, true},
        {"visitNo", "QLineEdit", nullptr, true},
        {"validEmail", "QCheckBox", "Valid Email", true},
        {"natureOtherPanel", "QWidget", nullptr, false},
        {"otherNature", "UpperCaseEdit", nullptr, false},
        {"locationOtherPanel", "QWidget", nullptr, false},
        {"otherLocation", "UpperCaseEdit", nullptr, false},
        {"StatusBar1", "QStatusBar", nullptr, true},
        {"NavPanel", "QWidget", nullptr, true},
        {"FirstButton", "QPushButton", "&First", true},
        {"PreviousButton", "QPushButton", "&Previous", true},
        {"NextButton", "QPushButton", "&Next", true},
        {"LastButton", "QPushButton", "&Last", true},
        {"GotoButton", "QPushButton", "&Goto", true},
        {"SearchButton", "QPushButton", "Searc&h", true},
        {"SendMailButton", "QPushButton", "Send Mail", false},
        {"ActionPanel", "QWidget", nullptr, true},
        {"InsertButton", "QPushButton", "&Insert", true},
        {"UpdateButton", "QPushButton", "&Update", true},
        {"DeleteButton", "QPushButton", "&Delete", true},
        {"SavePanel", "QWidget", nullptr, false},
        {"SaveButton", "QPushButton", "&Save", false},
        {"CancelButton", "QPushButton", "&Cancel", false},
        {"ResetButton", "QPushButton", "&Reset", false},
        {"ExitButton", "QPushButton", "&Exit", true},
        {"MainMenu1", "QMenuBar", nullptr, true},
    };
    for (const Control& c : controls) {
        QWidget* w = form->findChild<QWidget*>(c.name);
        // The lines below dereference the pointer, so a missing control has to end the test here
        // instead of only being noted.
        ASSERT_NE(w, nullptr) << c.name;
        // inherits() accepts the named class or one derived from it, so a "QWidget" row checks no
        // more than that the control exists, while "UpperCaseEdit" tells such a field from a plain
        // QLineEdit.
        EXPECT_TRUE(w->inherits(c.kind)) << c.name << " is a " << w->metaObject()->className();
        EXPECT_EQ(w->isVisible(), c.visible) << c.name;
        if (c.text != nullptr) {
            // The static_cast holds only for group boxes and for buttons, check boxes included; a
            // row for any other kind of control must leave its text null.
            QString shown = w->inherits("QGroupBox") ? static_cast<QGroupBox*>(w)->title()
                                                     : static_cast<QAbstractButton*>(w)->text();
            EXPECT_EQ(shown, c.text) << c.name;
        }
    }
    auto* tabs = widget<QTabWidget>("PageControl1");
    EXPECT_EQ(tabs->count(), 1);
    EXPECT_EQ(tabs->tabText(0), "Company");
    EXPECT_EQ(tabs->widget(0)->objectName(), "TabSheet1");

    auto* menu = widget<QMenu>("System1");
    EXPECT_EQ(menu->title(), "S&ystem") << "Alt+S is the Save button's";
    QStringList items;
    for (QAction* a : menu->actions()) {
        // A separator has neither object name nor text and so reads "=", which is how the expected
        // list places it just before Exit.
        items << a->objectName() + "=" + a->text();
    }
    // The whole list is compared at once, so an added, dropped or moved command fails here as well
    // as a changed text.
    EXPECT_EQ(items,
              (QStringList{"StartWebServer1=&Start Web Server", "WebSubmissions1=&Web Submissions...",
                           "Refresh1=&Refresh", "ExportCompanies1=&Export Companies...",
                           "ExportContacts1=Export &Contacts...", "ImportCompanies1=&Import Companies...",
                           "BackUpDatabase1=&Back Up Database...", "=", "Exit1=&Exit"}));

    QStringList labels;
    // findChildren() goes down through nested panels and returns hidden labels too, so "Other:" is
    // found although the panels for other natures and locations are not shown.
    for (QLabel* l : widget<QWidget>("GroupBox1")->findChildren<QLabel*>()) {
        labels << l->text();
    }
    // Only the presence of each text is asked: order, repeated texts and further labels do not
    // matter here, unlike in the search dialog's test.
    for (const char* label :
         {"Nature:", "Location:", "Name:", "Description:", "Contact Person:", "Telephone:", "Fax:", "Company Address:",
          "Website:", "Email:", "Join Date:", "Exp. Date:", "Visited:", "Other:"}) {
        EXPECT_TRUE(labels.contains(label)) << label;
    }
}

TEST_F(Design, SearchDialogCarriesTheDocumentedControlsAndTexts)
{
    seed({{"ACME"}});
    openWindow();
    QStringList texts;
    // The handler must be queued before the click that opens the dialog. What it gathers goes into
    // `texts`, which outlives it, so if no dialog is shown the list stays empty and the last
    // comparison fails.
    prompts.dialogs.push_back([&texts](QDialog& dialog) {
        for (const char* name : {"nature", "location", "companyName", "description", "email"}) {
            EXPECT_NE(dialog.findChild<QWidget*>(name), nullptr) << name;
        }
        EXPECT_TRUE(dialog.findChild<QWidget*>("companyName")->inherits("UpperCaseEdit"));
        EXPECT_TRUE(dialog.findChild<QWidget*>("description")->inherits("UpperCaseEdit"));
        EXPECT_FALSE(dialog.findChild<QWidget*>("email")->inherits("UpperCaseEdit"));
        for (QLabel* l : dialog.findChildren<QLabel*>()) {
            texts << l->text();
        }
        texts << dialog.findChild<QPushButton*>("OkButton")->text()
              << dialog.findChild<QPushButton*>("CancelButton")->text();
        dialog.findChild<QPushButton*>("OkButton")->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        return true;
    });
    click("SearchButton");
    // The labels come in the order of the dialog's children, followed by the two button texts the
    // handler appended; a label created in another order changes this list.
    EXPECT_EQ(texts, (QStringList{"Nature:", "Location:", "Name:", "Description:", "Email:", "&Okay", "&Cancel"}));
}

// Tab leaves every field (Ctrl+Tab types a tab into the description), and
// the window cannot become too small to show every field whole.
TEST_F(Design, TabLeavesEveryFieldAndTheWindowKeepsItsFieldsWhole)
{
    seed({{"ACME"}});
    openWindow();
    form->activateWindow();
    // Qt gives keyboard focus only within the active window, so without this wait the hasFocus()
    // checks below could fail for a reason that has nothing to do with Tab.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    click("UpdateButton");
    for (const char* name : {"companyName", "contactPerson", "telephone", "email", "fax", "website", "visitNo",
                             "address", "joinTime", "expireTime", "description"}) {
        QWidget* field = widget<QWidget>(name);
        field->setFocus();
        ASSERT_TRUE(field->hasFocus()) << name;
        // A QPlainTextEdit takes Tab as text unless told otherwise, so the description is the
        // field most easily broken here; line edits pass the focus on by themselves.
        QTest::keyClick(field, Qt::Key_Tab);
        EXPECT_FALSE(field->hasFocus()) << name;
    }
    auto* description = widget<QPlainTextEdit>("description");
    description->setPlainText("a");
    description->setFocus();
    // setPlainText() leaves the cursor at the start; without this move the tab would come before
    // the letter, as "\ta".
    description->moveCursor(QTextCursor::End);
    QTest::keyClick(description, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_TRUE(description->hasFocus());
    EXPECT_EQ(description->toPlainText(), "a\t");
    click("CancelButton");

    // Far smaller than the fields need: Qt holds the size at the window's minimum, which is what
    // the loop below measures.
    form->resize(10, 10);
    // Lets the pending resize and layout events run, so that the widths read below are the final
    // ones.
    QApplication::processEvents();
    EXPECT_GE(form->width(), form->minimumWidth());
    for (QWidget* field : widget<QWidget>("GroupBox1")->findChildren<QWidget*>()) {
        // Hidden fields are left out because a layout gives them no place, so their width would
        // say nothing.
        if (field->isVisible() && (field->inherits("QLineEdit") || field->inherits("QLabel"))) {
            EXPECT_GE(field->width(), field->sizeHint().width()) << field->objectName().toStdString();
        }
    }
}

TEST_F(Design, HelpShowsTheAboutBoxAtAnyTime)
{
    openWindow();
    bool about = false;
    // Assigning the list, instead of adding to it, leaves this handler as the only one queued.
    // `about` stays false both when no dialog appears and when one with another title does.
    prompts.dialogs = {[&](QDialog& d) {
        about = d.windowTitle() == "About";
        return true;
    }};
    triggerMenu("About1");
    EXPECT_TRUE(about);
    EXPECT_TRUE(db.isOpen());
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->findChild<QAction*>("About1")->text(), "&About Firmbook");
}

TEST(UpperCaseEdit, RaisesWhatIsTypedAndKeepsTheCursor)
{
    ensureApplication();
    UpperCaseEdit edit;
    QTest::keyClicks(&edit, "acme ltd");
    EXPECT_EQ(edit.text(), "ACME LTD");
    EXPECT_EQ(edit.cursorPosition(), 8);
    // Position 4 lies between "ACME" and the blank, so three typed characters must end at 7. Were
    // the cursor sent to the end at each raising, "-co" would give "ACME- LTDCO".
    edit.setCursorPosition(4);
    QTest::keyClicks(&edit, "-co");
    EXPECT_EQ(edit.text(), "ACME-CO LTD");
    EXPECT_EQ(edit.cursorPosition(), 7);
    // The event carries its letter as text with no key code, so the edit has to raise the text
    // itself, beyond ASCII too. The letter goes in at position 7, after "ACME-CO".
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("é"));
    QApplication::sendEvent(&edit, &letter);
    EXPECT_EQ(edit.text(), QString::fromUtf8("ACME-COÉ LTD"));
    edit.setText("set by the program");
    EXPECT_EQ(edit.text(), "SET BY THE PROGRAM") << "the edit holds upper case only";
}

TEST(Dates, ShowFourDigitYearsInTheLocaleFormatAndReadThemBack)
{
    ensureApplication();
    dbDateTime day(2001, 3, 15);
    // The locales differ in the order and separators of a date, so the text must be read back by
    // the same locale that wrote it.
    for (QLocale locale : {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German),
                           QLocale(QLocale::Chinese, QLocale::Taiwan)}) {
        QLocale::setDefault(locale);
        QString text = dateText(day);
        EXPECT_TRUE(text.contains("2001")) << text.toStdString();
        std::optional<dbDateTime> back = readDate(" " + text + " ");
        ASSERT_TRUE(back.has_value()) << text.toStdString();
        EXPECT_EQ(back->asTime_t(), day.asTime_t()) << text.toStdString();
        // The text carries the day alone: 23:59 on 15 March comes back as the plain day, so a time
        // of day does not survive the trip.
        EXPECT_EQ(readDate(dateText(dbDateTime(2001, 3, 15, 23, 59, 0)))->asTime_t(), day.asTime_t());
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(dateText(day), "3/15/2001");
    // 2/30/2001 is well formed but no real day, and 15.03.2001 does not suit the locale set above.
    // The years 1800 and 2100 are refused though the dates exist. An empty text gives no value
    // either, so a caller has to tell an empty field from a bad one itself.
    for (const char* bad : {"", "3/15/01", "2/30/2001", "15.03.2001", "someday", "1/1/1800", "1/1/2100"}) {
        EXPECT_FALSE(readDate(bad).has_value()) << bad;
    }
    EXPECT_EQ(dateText(dbDateTime()), "") << "no date";
    // The default locale belongs to the whole process, so it is put back for the tests that run
    // after this one.
    QLocale::setDefault(QLocale::system());
}

TEST(CompanyValues, DescriptionIsTrimmedAndRaisedByTheWebsRule)
{
    struct Case {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"", ""},
        {"  \t\r\n  ", ""},
        {"data base", "DATA BASE"},
        {"\n  two\nlines \n\n\n", "TWO\nLINES"},
        {"caf\xc3\xa9 \xe8\xb3\x87\xe6\x96\x99", "CAF\xc3\x89 \xe8\xb3\x87\xe6\x96\x99"},  // é raised, 資料 whole
        {" caf\xe9 ", "CAF\xe9"},                                                          // a stray byte stays
    };
    // Blanks and line ends go from both ends only: "\n  two\nlines \n\n\n" keeps the line break
    // between its words.
    for (const Case& c : cases) {
        EXPECT_EQ(storedDescription(c.typed), c.stored) << c.typed;
    }
}

TEST(CompanyValues, SameAsNoticesEveryFieldButLetterCase)
{
    CompanyValues saved;
    saved.joinTime = dbDateTime(2001, 3, 15);
    saved.expireTime = dbDateTime(2006, 3, 15);
    saved.email = "a@b.example";
    saved.companyName = "ACME";
    saved.contactPerson = "MARY";
    saved.address = "1 ROAD";
    saved.telephone = "tel";
    saved.fax = "fax";
    saved.website = "www";
    saved.description = "TEXT";
    saved.visitNo = 3;
    // The ids name no stored records and no database is opened here, so the references must be
    // compared by id without being followed.
    saved.nature = dbReference<Nature>(9000);
    saved.location = dbReference<Location>(9001);
    saved.validEmail = true;

    Company stored;
    saved.copyTo(stored);
    EXPECT_TRUE(saved.sameAs(stored));
    // A Company holds its texts as char pointers, so these assignments point `stored` at other
    // literals and leave `saved` as it was.
    stored.email = "A@B.EXAMPLE";
    stored.telephone = "TEL";
    stored.description = "text";
    EXPECT_TRUE(saved.sameAs(stored)) << "letter case is not a change";
    // The accented letter takes two bytes in UTF-8, so folding ASCII letters alone would report a
    // change here.
    saved.contactPerson = "MARÍA";
    stored.contactPerson = "maría";
    EXPECT_TRUE(saved.sameAs(stored)) << "in any script";

    // One change for each field set above; a new field needs a value there and an entry here.
    // Several are near misses: "fa" is the start of "fax" and "TEXT " adds only a blank, so
    // comparing by prefix or after trimming would be caught.
    std::function<void(Company&)> changes[] = {
        [](Company& c) { c.joinTime = dbDateTime(2001, 3, 16); },
        [](Company& c) { c.expireTime = dbDateTime(); },
        [](Company& c) { c.email = "x@b.example"; },
        [](Company& c) { c.companyName = "ACME2"; },
        [](Company& c) { c.contactPerson = ""; },
        [](Company& c) { c.address = "2 ROAD"; },
        [](Company& c) { c.telephone = "tel2"; },
        [](Company& c) { c.fax = "fa"; },
        [](Company& c) { c.website = "www2"; },
        [](Company& c) { c.description = "TEXT "; },
        [](Company& c) { c.visitNo = 4; },
        [](Company& c) { c.nature = dbReference<Nature>(); },
        [](Company& c) { c.location = dbReference<Location>(9002); },
        [](Company& c) { c.validEmail = false; },
    };
    int i = 0;
    for (auto& change : changes) {
        // A fresh copy each round keeps the changes apart, so a failure points to one field; the
        // number counts from 0, so "change 7" is the fax.
        Company changed;
        saved.copyTo(changed);
        change(changed);
        EXPECT_FALSE(saved.sameAs(changed)) << "change " << i;
        i++;
    }
}

}  // namespace
