// firmbook-csv export [--force] [--no-bom] FILE.csv | import [--dates dmy|mdy]
// [--add-all] FILE.csv: companies of the directory's database (firmbook.zdb
// in the current folder, created when missing) as CSV (format in
// app/interchange/companycsv.h).
// Import checks every row first and reports each refused one with its line
// number and reason; then it imports all rows or none, updating the companies
// it matches and adding the others.
// Exit status: 0 done, 1 refused (bad arguments, refused rows, FILE.csv
// exists, cannot write), 2 a file or the database cannot be read.
#include "commandline.h"
#include "company.h"
#include "companycsv.h"
#include "toolsupport.h"
#include "zelvoDatabase.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const usage = "usage: firmbook-csv export [--force] [--no-bom] FILE.csv\n"
                          "       firmbook-csv import [--dates dmy|mdy] [--add-all] FILE.csv\n"
                          "  Exports the companies of firmbook.zdb in the current folder to FILE.csv,\n"
                          "  or imports them from it (the database is created when missing). CSV as\n"
                          "  in RFC 4180, UTF-8, with a header row naming the fields:\n"
                          "    companyName,nature,location,description,contactPerson,telephone,fax,\n"
                          "    address,website,email,joinDate,expireDate,visitNo,validEmail\n"
                          "  Export writes dates as YYYY-MM-DD, a byte order mark first, and an\n"
                          "  apostrophe before a text that a spreadsheet would take for a formula.\n"
                          "  Import takes commas, semicolons or tabs, dates as YYYY-MM-DD, YYYY/MM/DD,\n"
                          "  D/M/YYYY or M/D/YYYY (with or without a time), true/false, yes/no or 1/0.\n"
                          "  It checks every row first, reports each refused row with its line number,\n"
                          "  and imports all rows or none: a row whose company name, nature and\n"
                          "  location match a stored company's updates it, the others are added.\n"
                          "  --force        replace FILE.csv if it exists\n"
                          "  --no-bom       write no byte order mark\n"
                          "  --dates dmy    read D/M/YYYY dates day first (mdy: month first); without\n"
                          "                 it the order is found from the file\n"
                          "  --add-all      add every row as a new company, never update\n"
                          "Exit status: 0 done, 1 refused, 2 cannot read.\n";

// The directory's database, with its file errors (the disk is full) said as
// a refusal: the transaction that was cut off never committed, so the
// database holds what it held before. The fatal ones end the program with
// status 1; after a full disk the import fails and says nothing more.
class CsvDatabase : public zelvoDatabase {
  public:
    CsvDatabase(dbAccessType type, size_t fileSize, size_t growth, size_t indexSize, unsigned nThreads)
        : zelvoDatabase(type, fileSize, growth, indexSize, nThreads)
    {
        setFileErrorExitStatus(toolRefused);
    }

  protected:
    void handleError(int code, const char* msg, int arg) override
    {
        if (code == dbErrFile || code == dbErrNoSpace || code == dbErrNoMemory) {
            bool fileError = code != dbErrNoMemory;
            fprintf(stderr, "firmbook-csv: %s: %s; nothing was imported\n", fileError ? msg : "the database is full",
                    fileError ? strerror(arg) : "a file holds at most 4 GB, its objects starting in the first 2 GB");
            return;
        }
        zelvoDatabase::handleError(code, msg, arg);
    }
};

int fail(const ToolError& e)
{
    fprintf(stderr, "firmbook-csv: %s\n", e.message.c_str());
    return e.status;
}

int exportTo(zelvoDatabase& db, const std::string& path, bool replace, const CsvExportOptions& options)
{
    std::ostringstream text;
    std::string error;
    if (!exportCompanies(db, text, error, options)) {
        return fail(ToolError::refused(error));
    }
    OutputFile out;
    std::string data = text.str();
    ToolError e = out.create(path, replace);
    if (!e) {
        e = out.write(data.data(), data.size());
    }
    if (!e) {
        e = out.commit();
    }
    if (e) {
        return fail(e);
    }
    printf("firmbook-csv: exported to %s\n", path.c_str());
    return toolDone;
}

// The file to import, opened before the database so that a mistyped name
// leaves no new database behind.
ToolError openImport(const std::string& path, std::ifstream& in)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return ToolError::cannotRead(systemError("cannot read " + path, EISDIR));
    }
    in.open(path, std::ios::binary);
    if (!in) {
        return ToolError::cannotRead(systemError("cannot read " + path, errno));
    }
    return {};
}

int importFrom(zelvoDatabase& db, const std::string& path, std::ifstream& in, const CsvImportOptions& options)
{
    CsvImport result = importCompanies(db, in, {}, options);
    if (db.status().writeError != 0) {
        return toolRefused;  // the disk is full: said when the engine reported it
    }
    if (result.ambiguousDates) {
        return fail(ToolError::refused(path + ": " + result.error + ", or give --dates dmy or --dates mdy"));
    }
    if (!result.error.empty()) {
        return fail(ToolError::cannotRead(path + ": " + result.error));
    }
    for (const CsvRefusal& r : result.refused) {
        fprintf(stderr, "%s:%zu: %s\n", path.c_str(), r.line, r.reason.c_str());
    }
    if (!result.refused.empty()) {
        size_t refused = result.refused.size();
        return fail(ToolError::refused(std::to_string(refused) + (refused == 1 ? " row" : " rows")
                                       + " refused; nothing was imported"));
    }
    printf("firmbook-csv: %s\n", importCounts(result).c_str());
    return toolDone;
}

}  // namespace

int main(int argc, char** argv)
{
    if (std::optional<int> end =
            readCommonOptions(argc, argv, "firmbook-csv", usage, {"--force", "--no-bom", "--dates=", "--add-all"})) {
        return *end;
    }
    std::vector<std::string> args;
    bool replace = false;
    CsvExportOptions exportOptions;
    CsvImportOptions importOptions;
    bool exportOnly = false, importOnly = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--force") {
            replace = true;
            exportOnly = true;
        } else if (a == "--no-bom") {
            exportOptions.byteOrderMark = false;
            exportOnly = true;
        } else if (a == "--add-all") {
            importOptions.addAll = true;
            importOnly = true;
        } else if (a == "--dates" || a.rfind("--dates=", 0) == 0) {
            std::string order = a == "--dates" ? argv[++i] : a.substr(strlen("--dates="));  // it has a value
            if (order != "dmy" && order != "mdy") {
                fprintf(stderr, "firmbook-csv: --dates takes dmy or mdy, not \"%s\"\n%s", order.c_str(), usage);
                return toolRefused;
            }
            importOptions.dates = order == "dmy" ? DateOrder::dayFirst : DateOrder::monthFirst;
            importOnly = true;
        } else {
            args.push_back(a);
        }
    }
    if (args.size() != 2 || (args[0] != "export" && args[0] != "import") || (exportOnly && args[0] == "import")
        || (importOnly && args[0] == "export")) {
        fputs(usage, stderr);
        return toolRefused;
    }
    std::ifstream in;
    if (args[0] == "import") {
        if (ToolError e = openImport(args[1], in)) {
            return fail(e);
        }
    }
    signal(SIGXFSZ, SIG_IGN);  // a file size limit is a write error, like a full disk
    static CsvDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                          zelvoDatabase::initialIndexSize, 1);
    if (!db.open("firmbook")) {
        fprintf(stderr, "firmbook-csv: cannot open firmbook.zdb\n");
        return toolCannotRead;
    }
    int status = args[0] == "export" ? exportTo(db, args[1], replace, exportOptions)
                                     : importFrom(db, args[1], in, importOptions);
    db.close();
    return status;
}
