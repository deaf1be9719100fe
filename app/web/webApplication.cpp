#include "webApplication.h"

#include "front.h"
#include "pages.h"

#include <random>

namespace {

const char* const damagedFile =
    "The database file is damaged: the request could not be carried out and nothing was changed.";

using Handler = bool (*)(WebApplication& app, WWWconnection& con);

// Runs handler H for the application that is the row's context.
template <Handler H>
bool bound(WWWconnection& con, void* app)
{
    return H(*static_cast<WebApplication*>(app), con);
}

// Runs page handler H. When the database reported damage in the file during
// the request, whatever the page wrote from the damaged data is dropped for
// the error page, and the transaction is rolled back (its commit would roll
// it back anyway). The server goes on serving.
template <Handler H>
bool guarded(WWWconnection& con, void* context)
{
    WebApplication& app = *static_cast<WebApplication*>(context);
    zelvoDatabase& db = app.database();
    db.clearDamageNotice();  // damage met by an earlier request of this thread is not this page's
    uint32_t start = con.getReplyLength();
    WWWconnection::WWWencoding mode = con.getMode();
    bool result = H(app, con);
    if (db.status().damageNotice) {
        db.rollback();
        con.truncateReply(start);
        con.setMode(mode);
        return errorPage(con, app.settings(), damagedFile);
    }
    return result;
}

}  // namespace

ThreadContext::ThreadContext()
{
    natureByName.append("name=").add(&nameParam);
    locationByName.append("name=").add(&nameParam);
}

WebApplication::WebApplication(zelvoDatabase& database, WebSettings settings, WebClock& clock)
    : db(database),
      config(std::move(settings)),
      pageTable{
          {"query", guarded<queryForm>, this},         {"list", guarded<listCompany>, this},
          {"showCompany", guarded<showCompany>, this}, {"newCompanyForm", guarded<newCompanyForm>, this},
          {"newCompany", guarded<newCompany>, this},   {"listCompany", guarded<listCompany>, this},
      },
      routeTable{
          {"/directory", bound<serveFront>, this},
          {"/api", bound<serveFront>, this},
          {"/robots.txt", bound<serveFront>, this},
      },
      startEpoch((uint64_t(std::random_device()()) << 32) | std::random_device()()),
      insertionLimiter(config.insertionsPerClientPerHour, config.insertionsPerHour, clock)
{}

WebApplication::~WebApplication() = default;

ThreadContext& WebApplication::context(WWWconnection& con)
{
    if (con.getUserData() == nullptr) {
        auto created = std::make_unique<ThreadContext>();
        con.setUserData(created.get());
        dbPlainLock guard(contextsGuard);
        contexts.push_back(std::move(created));
    }
    return *static_cast<ThreadContext*>(con.getUserData());
}
