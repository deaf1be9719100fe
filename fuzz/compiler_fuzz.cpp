// libFuzzer target for the query compiler: arbitrary bytes as a query over
// the Company table. A byte 0x01 in the input splits the text there and puts
// a string-pointer parameter in between; 0x02 puts an integer parameter.
// Every input must compile or report one query error and leave no node
// behind; nothing may crash, hang or end the program.
// Build and run: fuzz/compiler_fuzz.sh.
#include "company.h"
#include "query/compiler.h"
#include "zelvo/database.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class QuietDatabase : public dbDatabase {
  public:
    int errors = 0;  // query errors
    int others = 0;  // any other report: none may come out of a compilation

  protected:
    void handleError(int code, const char*, int) override { (code == dbErrQuery ? errors : others) += 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QuietDatabase db;
    static dbQueryCompiler compiler;
    static const char* stringParameter = "PARAMETER";
    static int32_t intParameter = 42;

    std::vector<std::string> texts(1);
    std::vector<uint8_t> kinds;
    for (size_t i = 0; i < size; i++) {
        uint8_t c = data[i];
        if (c == 1 || c == 2) {
            kinds.push_back(c);
            texts.emplace_back();
        } else if (c != 0) {
            texts.back() += char(c);
        }
    }
    size_t before = dbExprNode::nodesInUse();
    {
        dbQuery q;
        for (size_t i = 0; i < texts.size(); i++) {
            q.append(texts[i].c_str());
            if (i < kinds.size()) {
                if (kinds[i] == 1) {
                    q.add(&stringParameter);
                } else {
                    q.add(intParameter);
                }
            }
        }
        int errorsBefore = db.errors;
        bool ok = compiler.compile(&Company::dbDescriptor, q, &db);
        if (db.others != 0) {
            abort();  // only query errors may come out of a compilation (a fatal one aborts in reportError)
        }
        if (ok != (db.errors == errorsBefore)) {
            abort();  // success without a report, failure with exactly one
        }
        if (ok && q.tree->type != valBoolean && q.tree->type != valVoid) {
            abort();
        }
    }
    if (dbExprNode::nodesInUse() != before) {
        abort();  // a tree or a failed compilation's nodes were not given back
    }
    return 0;
}
