/*
 * Shows a company inside a read transaction and passes its visit on once that transaction has
 * ended, so add() is called with none open.
 */
#include "companyVisit.h"

#include "visitCounter.h"
#include "webApplication.h"

CompanyVisit visitCompany(WebApplication& app, ThreadContext& ctx, oid_t oid,
                          const std::function<void(const Company&)>& show, bool counted)
{
    zelvoDatabase& db = app.database();
    if (!db.beginTransaction(false)) {
        return CompanyVisit::failed;
    }
    // The id may name nothing or a record of another class; both end here.
    if (!db.isRecordOf(&Company::dbDescriptor, oid)) {
        db.commit();
        return CompanyVisit::noCompany;
    }
    Company* c = ctx.companies.at(dbReference<Company>(oid));
    show(*c);
    // A record read as damage makes the error page of the request: no visit.
    bool damaged = db.status().damageNotice;
    db.commit();
    if (!damaged && counted) {
        app.visits().add(db, oid);
    }
    return CompanyVisit::shown;
}
