// What a window asks of the operator: notices, yes-or-no questions, a line of
// text, and modal dialogs. Windows ask through this interface only, so that a
// test can answer every prompt without a modal loop (scriptedprompts.h), and
// the program answers them with the desktop's own boxes (qtprompts.h).
#pragma once

#include <QString>
#include <optional>

class QDialog;
class QWidget;

class Prompts {
  public:
    virtual ~Prompts() = default;

    // Which button of a question Enter presses.
    enum class Default { Yes, No };

    // A notice with an OK button, `detail` (when given) under the text in
    // smaller type; returns when the operator dismissed it.
    virtual void message(QWidget* parent, const QString& text, const QString& detail = QString()) = 0;
    // A question with the buttons Yes and No: true for Yes, false for No or
    // for a box closed otherwise. Questions whose Yes loses or removes data
    // default to No.
    virtual bool confirm(QWidget* parent, const QString& question, Default answer = Default::Yes) = 0;
    // An input box: the text typed, or none when it was cancelled.
    virtual std::optional<QString> input(QWidget* parent, const QString& title, const QString& prompt,
                                         const QString& initial) = 0;
    // An input box that takes only a whole number from `minimum` to
    // `maximum`: the number, or none when it was cancelled.
    virtual std::optional<int> inputNumber(QWidget* parent, const QString& title, const QString& prompt, int initial,
                                           int minimum, int maximum) = 0;
    // Shows `dialog` modally: true when it closed with OK (accepted).
    virtual bool runDialog(QDialog& dialog) = 0;
};
