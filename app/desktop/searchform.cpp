/*
 * Turns the dialog's five fields into a query condition and a readable summary. The constructor
 * fills both lists from the database and selects entry 0, which condition() and summary() treat as
 * no restriction. Both read the widgets afresh on each call and trim typed text with the same
 * helper, so they agree on which criteria are present.
 */
#include "searchform.h"

#include "company.h"
#include "lookuplist.h"
#include "querytext.h"
#include "ui_searchform.h"

namespace {

// A typed text without the blanks and control characters around it.
std::string criterion(const QString& text)
{
    qsizetype from = 0, to = text.size();
    // For two blanks, "ab", a blank and a tab, from stops at 2 and to at 4. An all-blank text ends
    // with from equal to to and gives an empty string.
    while (from < to && text[from].unicode() <= ' ') {
        from++;
    }
    while (to > from && text[to - 1].unicode() <= ' ') {
        to--;
    }
    return text.mid(from, to - from).toStdString();
}

}  // namespace

TSearchForm::TSearchForm(QWidget* parent) : QDialog(parent), ui(new Ui::TSearchForm)
{
    ui->setupUi(this);
    connect(ui->OkButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui->CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    zelvoCursor<Nature> natures(dbCursorForReading);
    fillLookupList(ui->nature, natures, tr("ALL"));
    // fillLookupList leaves nothing selected, so ALL has to be picked here.
    ui->nature->setCurrentIndex(0);
    zelvoCursor<Location> locations(dbCursorForReading);
    fillLookupList(ui->location, locations, tr("ALL"));
    ui->location->setCurrentIndex(0);
}

// Defined here because unique_ptr can delete Ui::TSearchForm only where its type is complete.
TSearchForm::~TSearchForm() = default;

std::string TSearchForm::condition() const
{
    std::string c;
    auto add = [&c](const char* test, const std::string& literal) {
        if (!c.empty()) {
            // No blank is needed in front: the previous literal's closing quote already ends it,
            // as in nature.name='ZOO'and location.name='EAST'.
            c += "and ";
        }
        c += test;
        c += quotedLiteral(literal);
    };
    // Skips both ALL (0) and an empty selection (-1).
    if (ui->nature->currentIndex() > 0) {
        add("nature.name=", ui->nature->currentText().toStdString());
    }
    if (ui->location->currentIndex() > 0) {
        add("location.name=", ui->location->currentText().toStdString());
    }
    if (std::string t = criterion(ui->companyName->text()); !t.empty()) {
        add("companyName like ", "%" + t + "%");
    }
    if (std::string t = criterion(ui->description->text()); !t.empty()) {
        add("description like ", "%" + t + "%");
    }
    if (std::string t = criterion(ui->email->text()); !t.empty()) {
        add("email like ", "%" + t + "%");
    }
    return c;
}

QString TSearchForm::summary() const
{
    QStringList parts;
    auto add = [&parts](const QString& what, const QString& text) { parts << tr("%1 \u2018%2\u2019").arg(what, text); };
    if (ui->nature->currentIndex() > 0) {
        add(tr("nature"), ui->nature->currentText());
    }
    if (ui->location->currentIndex() > 0) {
        add(tr("location"), ui->location->currentText());
    }
    using Criterion = std::pair<QString, const QLineEdit*>;
    for (auto [what, edit] : {Criterion{tr("name"), ui->companyName}, Criterion{tr("description"), ui->description},
                              Criterion{tr("email"), ui->email}}) {
        if (std::string t = criterion(edit->text()); !t.empty()) {
            add(what, QString::fromStdString(t));
        }
    }
    return parts.join(tr(", "));
}

void TSearchForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FormShow();
}

void TSearchForm::FormShow()
{
    ui->nature->setFocus();
}
