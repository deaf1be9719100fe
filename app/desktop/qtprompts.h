// The operator's prompts as the desktop's message boxes, input boxes and
// modal dialogs.
#pragma once

#include "prompts.h"

// Has no data members, so one object, such as the one main creates, can serve any number of
// windows.
class QtPrompts : public Prompts {
  public:
    void message(QWidget* parent, const QString& text, const QString& detail = QString()) override;
    bool confirm(QWidget* parent, const QString& question, Default answer = Default::Yes) override;
    std::optional<QString> input(QWidget* parent, const QString& title, const QString& prompt,
                                 const QString& initial) override;
    // The box itself keeps the value within the range, so a returned number needs no further
    // check.
    std::optional<int> inputNumber(QWidget* parent, const QString& title, const QString& prompt, int initial,
                                   int minimum, int maximum) override;
    bool runDialog(QDialog& dialog) override;
};
