/*
 * Lays out the disputed fields as a read-only table and offers three answers beneath it. The
 * constructor does all the work; each button records its answer and closes the dialog, after which
 * the caller reads it through choice().
 */
#include "conflictform.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

TConflictForm::TConflictForm(const QList<Row>& rows, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("Changed by another user"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("This record has been updated by another user."), this));

    auto* table = new QTableWidget(int(rows.size()), 3, this);
    table->setObjectName(QStringLiteral("fields"));
    table->setHorizontalHeaderLabels({tr("Field"), tr("Stored now"), tr("Yours")});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setWordWrap(true);
    for (int r = 0; r < int(rows.size()); r++) {
        const Row& row = rows[r];
        int c = 0;
        for (const QString& text : {row.field, row.theirs, row.mine}) {
            table->setItem(r, c++, new QTableWidgetItem(text));
        }
    }
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->resizeRowsToContents();
    layout->addWidget(table);

    auto* buttons = new QDialogButtonBox(this);
    struct {
        const char* name;
        QString text;
        Choice choice;
    } answers[] = {
        {"SaveMineButton", tr("Save &Mine"), SaveMine},
        {"TakeTheirsButton", tr("&Take Theirs"), TakeTheirs},
        {"KeepEditingButton", tr("&Keep Editing"), KeepEditing},
    };
    for (const auto& answer : answers) {
        QPushButton* b = buttons->addButton(answer.text, QDialogButtonBox::ActionRole);
        b->setObjectName(QString::fromLatin1(answer.name));
        // Copied for the lambda, which outlives both `answer` and the local array it refers to.
        Choice choice = answer.choice;
        // Buttons with ActionRole do not close a dialog by themselves, so the handler calls
        // done(). The answer is stored first, so it is in place when the dialog reports its
        // result; Escape comes through neither line and leaves KeepEditing.
        connect(b, &QPushButton::clicked, this, [this, choice] {
            chosen = choice;
            done(choice == KeepEditing ? Rejected : Accepted);
        });
        // Enter then picks the answer that changes nothing.
        b->setDefault(choice == KeepEditing);
    }
    layout->addWidget(buttons);
    resize(560, sizeHint().height());
}
