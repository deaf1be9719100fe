// firmbook-vcard export [--force] FILE.vcf: every company of the directory's
// database (firmbook.zdb in the current folder, created when missing) as
// vCards 4.0, for phones and mail programs (format in app/model/vcard.h). The
// file is written under a temporary name and renamed when complete; an
// existing FILE.vcf is replaced only with --force.
// Exit status: 0 done, 1 refused (bad arguments, FILE.vcf exists, cannot
// write), 2 the database cannot be read.
#include "commandline.h"
#include "toolsupport.h"
#include "vcard.h"
#include "zelvoDatabase.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const usage = "usage: firmbook-vcard export [--force] FILE.vcf\n"
                          "  Writes every company of firmbook.zdb in the current folder (the database\n"
                          "  is created when missing) to FILE.vcf as vCards 4.0 (RFC 6350), UTF-8:\n"
                          "  name and organisation, contact person, telephone, fax, address and\n"
                          "  location, website, e-mail, the nature as category, the description as\n"
                          "  note.\n"
                          "  --force  replace FILE.vcf if it exists\n"
                          "Exit status: 0 done, 1 refused, 2 cannot read.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (std::optional<int> end = readCommonOptions(argc, argv, "firmbook-vcard", usage, {"--force"})) {
        return *end;
    }
    std::vector<std::string> args;
    bool replace = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--force") == 0) {
            replace = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 2 || args[0] != "export") {
        fputs(usage, stderr);
        return toolRefused;
    }
    signal(SIGXFSZ, SIG_IGN);  // a file size limit is a write error, like a full disk
    static zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                            zelvoDatabase::initialIndexSize, 1);
    if (!db.open("firmbook")) {
        fprintf(stderr, "firmbook-vcard: cannot open firmbook.zdb\n");
        return toolCannotRead;
    }
    std::ostringstream cards;
    std::string error;
    bool exported = exportVCards(db, cards, error);
    db.close();
    ToolError e = exported ? ToolError{} : ToolError::refused(error);
    OutputFile out;
    std::string data = cards.str();
    e = e ? e : out.create(args[1], replace);
    e = e ? e : out.write(data.data(), data.size());
    e = e ? e : out.commit();
    if (e) {
        fprintf(stderr, "firmbook-vcard: %s\n", e.message.c_str());
        return e.status;
    }
    printf("firmbook-vcard: exported to %s\n", args[1].c_str());
    return toolDone;
}
