/*
 * Lists the companies waiting for approval and lets the operator approve or reject the selected
 * one. reload() rebuilds the table from the database and keeps each record's id in the row's first
 * cell; selected() reads it back for both actions, with 0 standing for no selection. After an
 * action the list is read again, so it shows what the database holds now rather than what the
 * action was expected to leave. The function at the end adds the menu command that opens the
 * dialog.
 */
#include "websubmissionsform.h"

#include "dates.h"
#include "websubmission.h"
#include "zelvo/cursor.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Marked for the translation tools; tr() looks them up where the headers are set.
const char* const columns[] = {
    QT_TRANSLATE_NOOP("WebSubmissionsForm", "Received"),
    QT_TRANSLATE_NOOP("WebSubmissionsForm", "Company Name"),
    QT_TRANSLATE_NOOP("WebSubmissionsForm", "Business Nature"),
    QT_TRANSLATE_NOOP("WebSubmissionsForm", "Location"),
    QT_TRANSLATE_NOOP("WebSubmissionsForm", "Contact Person"),
    QT_TRANSLATE_NOOP("WebSubmissionsForm", "Telephone"),
    QT_TRANSLATE_NOOP("WebSubmissionsForm", "Description"),
    QT_TRANSLATE_NOOP("WebSubmissionsForm", "From"),
};

// Leaving out Qt::ItemIsEditable makes the cell read-only, while the row can still be selected.
// The table owns the item once setItem() takes it.
QTableWidgetItem* cell(const char* text)
{
    auto* item = new QTableWidgetItem(QString::fromUtf8(text));
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

}  // namespace

WebSubmissionsForm::WebSubmissionsForm(zelvoDatabase& database, Prompts& userPrompts, std::function<void()> onChange,
                                       QWidget* parent)
    : QDialog(parent),
      db(database),
      prompts(userPrompts),
      changed(std::move(onChange))
{
    setObjectName(QStringLiteral("WebSubmissions"));
    setWindowTitle(tr("Web Submissions"));
    summary = new QLabel(this);
    summary->setObjectName(QStringLiteral("summary"));
    table = new QTableWidget(0, int(std::size(columns)), this);
    table->setObjectName(QStringLiteral("submissions"));
    QStringList headers;
    for (const char* c : columns) {
        headers << tr(c);
    }
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->horizontalHeader()->setStretchLastSection(true);

    auto* buttons = new QDialogButtonBox(this);
    // ActionRole keeps the dialog open after a click, so several submissions can be handled in a
    // row; only Close ends it.
    approveButton = buttons->addButton(tr("&Approve"), QDialogButtonBox::ActionRole);
    approveButton->setObjectName(QStringLiteral("ApproveButton"));
    rejectButton = buttons->addButton(tr("&Reject"), QDialogButtonBox::ActionRole);
    rejectButton->setObjectName(QStringLiteral("RejectButton"));
    QPushButton* closeButton = buttons->addButton(QDialogButtonBox::Close);
    closeButton->setObjectName(QStringLiteral("CloseButton"));
    connect(approveButton, &QPushButton::clicked, this, &WebSubmissionsForm::approveSelected);
    connect(rejectButton, &QPushButton::clicked, this, &WebSubmissionsForm::rejectSelected);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(table, &QTableWidget::itemSelectionChanged, this, &WebSubmissionsForm::updateButtons);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(summary);
    layout->addWidget(table);
    layout->addWidget(buttons);
    resize(900, 400);
    // Must come last: it fills the table and, through updateButtons(), uses both action buttons.
    reload();
}

void WebSubmissionsForm::reload()
{
    table->setRowCount(0);
    dbCursor<WebSubmission> submissions;
    if (db.beginTransaction(false)) {  // in the order they came
        if (submissions.select("") != 0) {
            for (WebSubmission* s = submissions.get(); s != nullptr; s = submissions.next()) {
                int row = table->rowCount();
                table->insertRow(row);
                // The order must match `columns`, as the index is the column number. Entry 0 is
                // only a placeholder: the date is set separately and the loop starts at 1.
                const char* texts[] = {nullptr,          s->companyName, s->natureName,  s->locationName,
                                       s->contactPerson, s->telephone,   s->description, s->client};
                table->setItem(row, 0, new QTableWidgetItem(dateText(s->received)));
                for (int c = 1; c < int(std::size(texts)); c++) {
                    table->setItem(row, c, cell(texts[c]));
                }
                // The id travels with the row, hidden from the operator, so that selected() need
                // not rely on row numbers matching the database.
                table->item(row, 0)->setData(Qt::UserRole, qulonglong(submissions.currentId()));
                table->item(row, 0)->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            }
        }
        // Outside the inner test, so the transaction also ends when the select finds nothing.
        db.commit();
    }
    int n = table->rowCount();
    summary->setText(n == 0       ? tr("No company sent through the web waits for approval.")
                         : n == 1 ? tr("1 company sent through the web waits for approval.")
                                  : tr("%1 companies sent through the web wait for approval.").arg(n));
    if (n != 0) {
        table->selectRow(0);
    }
    // Selecting a row already updates the buttons through the selection signal, but an empty list
    // selects nothing; this call disables them then.
    updateButtons();
}

// Any selected cell gives the row, whose first cell holds the id. An empty selection gives 0,
// which the callers treat as nothing to do.
oid_t WebSubmissionsForm::selected() const
{
    QList<QTableWidgetItem*> items = table->selectedItems();
    if (items.isEmpty()) {
        return 0;
    }
    return oid_t(table->item(items.front()->row(), 0)->data(Qt::UserRole).toULongLong());
}

void WebSubmissionsForm::updateButtons()
{
    bool any = selected() != 0;
    approveButton->setEnabled(any);
    rejectButton->setEnabled(any);
}

// Only an approval calls `changed`, which may be empty and is therefore tested first. The other
// outcomes leave the caller unnotified, and all of them end in a reload, which selects the first
// remaining row.
void WebSubmissionsForm::approveSelected()
{
    oid_t oid = selected();
    if (oid == 0) {
        return;
    }
    switch (approveSubmission(db, oid)) {
    case Approval::approved:
        if (changed) {
            changed();
        }
        break;
    case Approval::gone:
        break;  // taken meanwhile: the list shows what is left
    case Approval::duplicate:
        prompts.message(this, tr("This company is already in the directory."));
        break;
    case Approval::ambiguous:
        prompts.message(this,
                        tr("Its business nature or location names more than one stored one; reject it "
                           "or make the names distinct first."));
        break;
    case Approval::notStored:
        prompts.message(this, tr("The database could not take the change. Please try again."));
        break;
    }
    reload();
}

void WebSubmissionsForm::rejectSelected()
{
    oid_t oid = selected();
    if (oid == 0) {
        return;
    }
    // Read before the reload below, which discards the table's items. The question defaults to No,
    // and declining leaves both the submission and the list as they are.
    QString name = table->item(table->currentRow(), 1)->text();
    if (!prompts.confirm(this, tr("Reject %1? It is dropped and not listed.").arg(name), Prompts::Default::No)) {
        return;
    }
    rejectSubmission(db, oid);
    reload();
}

QAction* addWebSubmissionsCommand(QMenu* systemMenu, QAction* after, zelvoDatabase& db, Prompts& prompts,
                                  QWidget* window, std::function<void()> changed)
{
    auto* action = new QAction(WebSubmissionsForm::tr("&Web Submissions..."), window);
    action->setObjectName(QStringLiteral("WebSubmissions1"));
    QList<QAction*> actions = systemMenu->actions();
    qsizetype at = actions.indexOf(after);
    // The new action goes before the one that follows `after`: with `after` at index 2 of 5,
    // before actions[3]. When `after` is last, or not in the menu (index -1), the null pointer
    // makes insertAction() append it.
    systemMenu->insertAction(at >= 0 && at + 1 < actions.size() ? actions[at + 1] : nullptr, action);
    // `db` and `prompts` are captured by reference and must outlive the connection, which ends
    // with `window` or the action; `changed` is copied. The dialog is built anew at each trigger,
    // so it opens with a freshly read list.
    QObject::connect(action, &QAction::triggered, window, [&db, &prompts, window, changed] {
        WebSubmissionsForm form(db, prompts, changed, window);
        prompts.runDialog(form);
    });
    return action;
}
