// Prompts answered from a script, for tests: no box is shown and no modal
// loop runs. Every prompt is recorded, together with what the lock probe said
// at that moment (a window must never hold a database lock while it waits
// for the operator). A prompt with no scripted answer gets the negative one
// (No, Cancel) and is counted in `unanswered`.
#pragma once

#include "prompts.h"

#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

class ScriptedPrompts : public Prompts {
  public:
    enum Kind { Message, Confirm, Input, Number, Dialog };
    struct Prompt {
        Kind kind;
        QString title;
        QString text;
        bool lockHeld;
        QString detail;                 // of a message
        Default answer = Default::Yes;  // of a question: the button Enter presses
    };

    // Answers, taken from the front.
    std::deque<bool> confirmations;
    std::deque<std::optional<QString>> inputs;
    // Numbers typed into a number box; one outside the box's range (which the
    // real box would never give) counts as unanswered and cancels.
    std::deque<std::optional<int>> numbers;
    std::deque<std::function<bool(QDialog&)>> dialogs;  // fills the dialog and says whether to accept it

    // Tells whether the window's thread holds a database lock; none: never.
    std::function<bool()> lockProbe;
    // Called with every message, as it is shown.
    std::function<void(const QString&)> onMessage;
    // Called with every question, while the operator would be reading it.
    std::function<void(const QString&)> onQuestion;

    std::vector<Prompt> log;
    int unanswered = 0;

    // The texts of the messages shown since the last call.
    QStringList takeMessages();
    // Whether any prompt was shown while the lock probe said a lock was held.
    bool anyPromptUnderLock() const;

    void message(QWidget* parent, const QString& text, const QString& detail = QString()) override;
    bool confirm(QWidget* parent, const QString& question, Default answer = Default::Yes) override;
    std::optional<QString> input(QWidget* parent, const QString& title, const QString& prompt,
                                 const QString& initial) override;
    std::optional<int> inputNumber(QWidget* parent, const QString& title, const QString& prompt, int initial,
                                   int minimum, int maximum) override;
    bool runDialog(QDialog& dialog) override;

  private:
    size_t messagesTaken = 0;
    void record(Kind kind, const QString& title, const QString& text);
};
