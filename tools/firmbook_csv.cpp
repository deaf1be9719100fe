// firmbook-csv export FILE.csv | import FILE.csv: companies of the
// directory's database (firmbook.zdb in the current folder, created when
// missing) as CSV, RFC 4180, UTF-8 (format in app/companycsv.h).
// Import checks every row first and reports each refused one with its line
// number and reason; then it imports all rows or none.
// Exit status: 0 done, 1 refused (bad arguments, refused rows, FILE.csv
// exists, cannot write), 2 a file or the database cannot be read.
#include "commandline.h"
#include "company.h"
#include "companycsv.h"
#include "toolsupport.h"
#include "zelvoDatabase.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const usage = "usage: firmbook-csv export [--force] FILE.csv\n"
                          "       firmbook-csv import FILE.csv\n"
                          "  Exports the companies of firmbook.zdb in the current folder to FILE.csv,\n"
                          "  or imports them from it (the database is created when missing). CSV as\n"
                          "  in RFC 4180, UTF-8, with a header row naming the fields:\n"
                          "    companyName,nature,location,description,contactPerson,telephone,fax,\n"
                          "    address,website,email,joinDate,expireDate,visitNo,validEmail\n"
                          "  Dates are YYYY-MM-DD. Import checks every row first, reports each refused\n"
                          "  row with its line number, and imports all rows or none.\n"
                          "  --force  replace FILE.csv if it exists\n"
                          "Exit status: 0 done, 1 refused, 2 cannot read.\n";

// The directory's database, with the file errors that end the program
// (the disk is full) reported as a refusal: the transaction that was cut off
// never committed, so the database holds what it held before.
class CsvDatabase : public zelvoDatabase {
  public:
    using zelvoDatabase::zelvoDatabase;
    void reportError(int code, const char* msg, int arg) override
    {
        if (code == dbErrFile || code == dbErrNoSpace || code == dbErrNoMemory) {
            bool fileError = code != dbErrNoMemory;
            fprintf(stderr, "firmbook-csv: %s: %s; nothing was imported\n", fileError ? msg : "the database is full",
                    fileError ? strerror(arg) : "a file holds at most 4 GB");
            fflush(stderr);
            std::_Exit(toolRefused);
        }
        zelvoDatabase::reportError(code, msg, arg);
    }
};

int fail(const ToolError& e)
{
    fprintf(stderr, "firmbook-csv: %s\n", e.message.c_str());
    return e.status;
}

int exportTo(zelvoDatabase& db, const std::string& path, bool replace)
{
    std::ostringstream text;
    std::string error;
    if (!exportCompanies(db, text, error)) {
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

int importFrom(zelvoDatabase& db, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(ToolError::cannotRead(systemError("cannot read " + path, errno)));
    }
    CsvImport result = importCompanies(db, in);
    if (!result.error.empty()) {
        return fail(ToolError::cannotRead(path + ": " + result.error));
    }
    for (const CsvRefusal& r : result.refused) {
        fprintf(stderr, "%s:%zu: %s\n", path.c_str(), r.line, r.reason.c_str());
    }
    if (!result.refused.empty()) {
        return fail(ToolError::refused(std::to_string(result.refused.size()) + " rows refused; nothing was imported"));
    }
    printf("firmbook-csv: imported %zu companies (%zu new natures, %zu new locations)\n", result.imported,
           result.naturesCreated, result.locationsCreated);
    return toolDone;
}

}  // namespace

int main(int argc, char** argv)
{
    if (std::optional<int> end =
            readCommonOptions(argc, argv, "firmbook-csv", usage, {"--force", "--no-bom", "--dates", "--add-all"})) {
        return *end;
    }
    std::vector<std::string> args;
    bool replace = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return toolDone;
        } else if (strcmp(argv[i], "--force") == 0) {
            replace = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "firmbook-csv: unknown option %s\n%s", argv[i], usage);
            return toolRefused;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 2 || (args[0] != "export" && args[0] != "import") || (replace && args[0] == "import")) {
        fputs(usage, stderr);
        return toolRefused;
    }
    signal(SIGXFSZ, SIG_IGN);  // a file size limit is a write error, like a full disk
    static CsvDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                          zelvoDatabase::initialIndexSize, 1);
    if (!db.open("firmbook")) {
        fprintf(stderr, "firmbook-csv: cannot open firmbook.zdb\n");
        return toolCannotRead;
    }
    int status = args[0] == "export" ? exportTo(db, args[1], replace) : importFrom(db, args[1]);
    db.close();
    return status;
}
