#include "webApplication.h"

#include "pages.h"

#include <atomic>

namespace {

std::atomic<WebApplication*> active{nullptr};

}  // namespace

ThreadContext::ThreadContext()
{
    natureByName.append("name=").add(&nameParam);
    locationByName.append("name=").add(&nameParam);
}

WebApplication::WebApplication(zelvoDatabase& database, WebSettings settings)
    : db(database),
      config(std::move(settings)),
      pageTable{
          {"query", queryForm},         {"list", listCompany},
          {"showCompany", showCompany}, {"newCompanyForm", newCompanyForm},
          {"newCompany", newCompany},   {"listCompany", listCompany},
      }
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
