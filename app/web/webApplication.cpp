#include "webApplication.h"

#include "pages.h"

#include <atomic>
#include <random>

namespace {

std::atomic<WebApplication*> active{nullptr};

const char* const damagedFile =
    "The database file is damaged: the request could not be carried out and nothing was changed.";

// Runs page handler H. When the database reported damage in the file during
// the request, whatever the page wrote from the damaged data is dropped for
// the error page, and the transaction is rolled back (its commit would roll
// it back anyway). The server goes on serving.
template <bool (*H)(WWWconnection&)>
bool guarded(WWWconnection& con)
{
    zelvoDatabase& db = WebApplication::current().database();
    db.clearDamageNotice();  // damage met by an earlier request of this thread is not this page's
    uint32_t start = con.getReplyLength();
    WWWconnection::WWWencoding mode = con.getMode();
    bool result = H(con);
    if (db.status().damageNotice) {
        db.rollback();
        con.truncateReply(start);
        con.setMode(mode);
        return errorPage(con, damagedFile);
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
          {"query", guarded<queryForm>},         {"list", guarded<listCompany>},
          {"showCompany", guarded<showCompany>}, {"newCompanyForm", guarded<newCompanyForm>},
          {"newCompany", guarded<newCompany>},   {"listCompany", guarded<listCompany>},
      },
      startEpoch((uint64_t(std::random_device()()) << 32) | std::random_device()()),
      insertionLimiter(config.insertionsPerClientPerHour, config.insertionsPerHour, clock)
{
    WebApplication* none = nullptr;
    if (!active.compare_exchange_strong(none, this)) {
        dbAssertionFailed("only one web application at a time", "app\\web\\webApplication", __LINE__);
    }
}

WebApplication::~WebApplication()
{
    active.store(nullptr);
}

ThreadContext& WebApplication::context(WWWconnection& con)
{
    if (con.getUserData() == nullptr) {
        auto created = std::make_unique<ThreadContext>();
        con.setUserData(created.get());
        std::lock_guard<std::mutex> guard(contextsGuard);
        contexts.push_back(std::move(created));
    }
    return *static_cast<ThreadContext*>(con.getUserData());
}

WebApplication& WebApplication::current()
{
    WebApplication* app = active.load();
    if (app == nullptr) {
        dbAssertionFailed("WebApplication::current() != NULL", "app\\web\\webApplication", __LINE__);
    }
    return *app;
}
