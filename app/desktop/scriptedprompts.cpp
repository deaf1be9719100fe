/*
 * Every prompt is logged first, then its callback runs if it has one, and then the front answer of
 * the matching queue is consumed. Logging first means the lock state is the one at the moment of
 * asking, and the entry is already there when test code runs.
 */
#include "scriptedprompts.h"

#include <QDialog>

void ScriptedPrompts::record(Kind kind, const QString& title, const QString& text)
{
    log.push_back(Prompt{kind, title, text, lockProbe ? lockProbe() : false, QString(), Default::Yes});
}

QStringList ScriptedPrompts::takeMessages()
{
    QStringList texts;
    // The position counts log entries of every kind, so other prompts are passed over and each
    // message is returned once.
    for (; messagesTaken < log.size(); messagesTaken++) {
        if (log[messagesTaken].kind == Message) {
            texts << log[messagesTaken].text;
        }
    }
    return texts;
}

bool ScriptedPrompts::anyPromptUnderLock() const
{
    for (const Prompt& p : log) {
        if (p.lockHeld) {
            return true;
        }
    }
    return false;
}

void ScriptedPrompts::message(QWidget*, const QString& text, const QString& detail)
{
    record(Message, QString(), text);
    log.back().detail = detail;
    if (onMessage) {
        onMessage(text);
    }
}

bool ScriptedPrompts::confirm(QWidget*, const QString& question, Default answer)
{
    record(Confirm, QString(), question);
    // Set before the callback, because a prompt raised inside it would append to the log and
    // change back().
    log.back().answer = answer;
    if (onQuestion) {
        onQuestion(question);
    }
    if (confirmations.empty()) {
        unanswered++;
        return false;
    }
    bool yes = confirmations.front();
    confirmations.pop_front();
    return yes;
}

std::optional<QString> ScriptedPrompts::input(QWidget*, const QString& title, const QString& prompt, const QString&)
{
    record(Input, title, prompt);
    if (inputs.empty()) {
        unanswered++;
        return std::nullopt;
    }
    std::optional<QString> text = inputs.front();
    inputs.pop_front();
    return text;
}

std::optional<int> ScriptedPrompts::inputNumber(QWidget*, const QString& title, const QString& prompt, int, int minimum,
                                                int maximum)
{
    record(Number, title, prompt);
    if (numbers.empty()) {
        unanswered++;
        return std::nullopt;
    }
    std::optional<int> number = numbers.front();
    numbers.pop_front();
    // A scripted cancel is an empty optional; it skips this check and isn't counted as unanswered.
    if (number && (*number < minimum || *number > maximum)) {
        unanswered++;
        return std::nullopt;
    }
    return number;
}

bool ScriptedPrompts::runDialog(QDialog& dialog)
{
    record(Dialog, dialog.windowTitle(), QString());
    if (dialogs.empty()) {
        unanswered++;
        return false;
    }
    // Taken off the queue before it runs, so the callback may queue or open further dialogs.
    std::function<bool(QDialog&)> answer = std::move(dialogs.front());
    dialogs.pop_front();
    return answer(dialog);
}
