#include "companyVisit.h"

#include "visitCounter.h"
#include "webApplication.h"

CompanyVisit visitCompany(WebApplication& app, ThreadContext& ctx, oid_t oid,
                          const std::function<void(const Company&)>& show)
{
    zelvoDatabase& db = app.database();
    if (!db.beginTransaction(false)) {
        return CompanyVisit::failed;
    }
    if (!db.isRecordOf(&Company::dbDescriptor, oid)) {
        db.commit();
        return CompanyVisit::noCompany;
    }
    VisitCounter::Visit visit(app.visits(), db, oid);
    Company* c = ctx.companies.at(dbReference<Company>(oid));
    show(*c);
    db.commit();  // the read transaction ends before the visit's own
    visit.done();
    return CompanyVisit::shown;
}
