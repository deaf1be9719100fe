// The System menu's data commands: Export Companies..., Import Companies...
// and Back Up Database.... Each asks for a file, does its work in
// transactions of its own on the window's thread (so the window holds no lock
// between commands, as always), and tells the operator what came of it.
// A long import shows a progress dialog that can cancel it; a cancelled or
// refused import stores nothing.
#pragma once

#include "prompts.h"
#include "zelvoDatabase.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QWidget;

// Where the commands ask for file names; tests answer from a script.
class FileChooser {
  public:
    virtual ~FileChooser() = default;
    // An existing file to read, or none when cancelled.
    virtual std::optional<QString> openFile(QWidget* parent, const QString& title, const QString& filter) = 0;
    // A file to write (the chooser confirms replacing one), or none.
    virtual std::optional<QString> saveFile(QWidget* parent, const QString& title, const QString& suggested,
                                            const QString& filter) = 0;
};

class DataMenu : public QObject {
    Q_OBJECT
  public:
    // Adds the commands to `systemMenu` before its last action (Exit).
    // `refresh` shows the window's lists and records anew after an import.
    DataMenu(QMenu* systemMenu, zelvoDatabase& db, Prompts& prompts, QWidget* window, std::function<void()> refresh);
    ~DataMenu() override;

    // Replaces the desktop's file dialogs (tests); the menu does not own it.
    void setFileChooser(FileChooser* chooser) { files = chooser; }
    // Imports of more rows than this show the progress dialog.
    static constexpr size_t longImport = 1000;

    void ExportCompanies1Click();
    void ExportContacts1Click();  // Export Contacts...: every company as a vCard (vcard.h)
    void ImportCompanies1Click();
    void BackUpDatabase1Click();

  private:
    zelvoDatabase& db;
    Prompts& prompts;
    QWidget* window;
    std::function<void()> refresh;
    std::unique_ptr<FileChooser> qtFiles;
    FileChooser* files;
};
