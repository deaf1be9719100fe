// The question a Save asks when another user changed the company being
// edited since the Update began: each field they changed, with the value
// stored now beside the one typed, and three answers. Save Mine stores the
// form over their change, Take Theirs drops the edit and shows the stored
// company, Keep Editing (also Escape, or closing the box) goes back to the
// form with nothing stored.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class TConflictForm : public QDialog {
    Q_OBJECT
  public:
    enum Choice { KeepEditing, SaveMine, TakeTheirs };
    struct Row {
        QString field;
        QString theirs;  // stored now
        QString mine;    // typed
    };

    TConflictForm(const QList<Row>& rows, QWidget* parent = nullptr);
    Choice choice() const { return chosen; }

  private:
    Choice chosen = KeepEditing;
};
