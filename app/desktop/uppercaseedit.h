// A one-line edit whose text is forced to upper case by the rule the web
// pages follow as well (utf8Text.h: one upper-case character for each letter
// of any script): what the operator types or pastes is converted as it
// arrives, and the cursor stays where it was; text set by the program is
// raised as well.
#pragma once

#include <QLineEdit>

class UpperCaseEdit : public QLineEdit {
    Q_OBJECT
  public:
    explicit UpperCaseEdit(QWidget* parent = nullptr);
};
