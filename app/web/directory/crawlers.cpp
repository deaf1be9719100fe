// What search engines read: /robots.txt and the sitemap of every company
// page (/directory/sitemap.xml).
#include "frontRequest.h"

namespace {

const char* const noParams[] = {nullptr};

std::string xml(const std::string& text)
{
    return html(text);  // &, <, >, " and ' escaped: what XML needs too
}

}  // namespace

void robots(FrontRequest& r)
{
    // The addresses in the replies name the host asked for: so do their tags.
    sendCached(r, r.currentState(noParams, r.origin()), "text/plain; charset=utf-8", [&](Reply& reply) {
        reply.body = "User-agent: *\nAllow: /directory\nDisallow: /directory/new\nDisallow: /api/\n"
                     "Sitemap: "
                   + r.origin() + "/directory/sitemap.xml\n";
    });
}

// A sitemap holds at most 50,000 addresses: beyond that the sitemap is an
// index of parts ("?part=2"), each of 50,000 companies in insertion order.
void sitemap(FrontRequest& r)
{
    const char* const params[] = {"part", nullptr};
    sendCached(r, r.currentState(params, r.origin()), "application/xml; charset=utf-8", [&](Reply& reply) {
        const uint32_t perPart = 50000;
        std::string origin = xml(r.origin());
        zelvoCursor<Company>& companies = r.ctx.companies;
        uint32_t total = companies.select("");
        std::string partText = r.param("part");
        std::string& b = reply.body;
        b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (total > perPart && partText.empty()) {
            b += "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
            for (uint32_t part = 1; (part - 1) * uint64_t(perPart) < total; part++) {
                b += "<sitemap><loc>" + origin + "/directory/sitemap.xml?part=" + std::to_string(part)
                   + "</loc></sitemap>\n";
            }
            b += "</sitemapindex>\n";
            return;
        }
        long part = partText.empty() ? 1 : strtol(partText.c_str(), nullptr, 10);
        uint64_t from = part >= 1 ? uint64_t(part - 1) * perPart : uint64_t(total);
        b += "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
        if (from < total && companies.seek(uint32_t(from))) {
            uint32_t n = 0;
            do {
                b += "<url><loc>" + origin + "/directory/companies/" + std::to_string(companies.currentId())
                   + "</loc></url>\n";
            } while (++n < perPart && companies.moveNext());
        }
        b += "</urlset>\n";
    });
}
