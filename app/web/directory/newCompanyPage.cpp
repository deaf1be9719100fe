// GET and POST /directory/new: the insertion form of the directory's front.
// A submission goes through the one insertion routine of every web form
// (companyInsertion.h), with its rules, limits and modes; this file only
// shows the form, its refusals beside their fields, and the outcome.
#include "companyInsertion.h"
#include "frontRequest.h"
#include "htmlPage.h"
#include "webSettings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// One row of the table of plain inputs. `name` serves at once as request parameter, id of the
// control and key into the problems, so a refusal reported under any other name finds no control
// to stand beside.
struct FormField {
    const char* name;
    // A pointer to member rather than a text: the table is static, and each request picks the
    // label out of its own language's FrontTexts when the field is drawn.
    const char* FrontTexts::*label;
    bool required;
    const char* kind;  // "text", "textarea", "tel", "email", "url"
    const char* autocomplete;
};

// The order here is the order on the page, below the two lists. Form::page() keeps its own list of
// names for the summary, so a field added here needs adding there too; otherwise its refusal is
// listed without a link.
const FormField textFields[] = {
    {"companyName", &FrontTexts::companyName, true, "text", "organization"},
    {"description", &FrontTexts::description, true, "textarea", nullptr},
    {"contactPerson", &FrontTexts::contactPerson, true, "text", "name"},
    {"telephone", &FrontTexts::telephone, true, "tel", "tel"},
    {"fax", &FrontTexts::fax, false, "tel", nullptr},
    {"address", &FrontTexts::address, false, "text", "street-address"},
    {"website", &FrontTexts::website, false, "url", "url"},
    {"email", &FrontTexts::email, false, "email", "email"},
};

// Field name -> the visitor's words for its refusals.
using Problems = std::map<std::string, std::string>;

// Builds the whole form as one string, both for a first visit and after a refusal. It holds
// references only, so the request and the problems must outlive it. Site texts and problems go in
// as they are, the problems having been escaped by refused(); submitted values, database names and
// the telephone examples are escaped here.
class Form {
  public:
    Form(FrontRequest& request, const Problems& found) : r(request), t(request.texts()), problems(found) {}

    std::string page()
    {
        std::string b = pageStart(r, t.newTitle) + "<h1>" + t.newTitle + "</h1>";
        if (!problems.empty()) {
            b += "<div class=\"summary\" role=\"alert\" aria-labelledby=\"problems\"><h2 id=\"problems\">";
            b += t.problemsTitle;
            b += "</h2><ul>";
            // The map would give alphabetical order, "address" before "nature"; this list makes
            // the summary follow the form from top to bottom. Each name is also the id of a
            // control, which is what the links jump to.
            const std::vector<std::string> order = {"nature",        "location",  "companyName", "description",
                                                    "contactPerson", "telephone", "fax",         "address",
                                                    "website",       "email"};
            for (const std::string& field : order) {
                auto p = problems.find(field);
                if (p != problems.end()) {
                    b += "<li><a href=\"#" + field + "\">" + p->second + "</a></li>";
                }
            }
            for (const auto& [field, text] : problems) {  // refusals of no field of the form
                if (std::find(order.begin(), order.end(), field) == order.end()) {
                    b += "<li>" + text + "</li>";
                }
            }
            b += "</ul></div>";
        }
        b += "<p>";
        b += t.newIntro;
        b += "</p><form method=\"post\" action=\"";
        b += link(r, "/directory/new");
        // With novalidate the browser submits even when a required field is empty, so the refusals
        // a visitor sees are those of the insertion routine.
        b += "\" accept-charset=\"utf-8\" novalidate>";
        b += lookup("nature", t.natureLabel, "otherNature", t.otherNature, r.ctx.natures);
        b += lookup("location", t.locationLabel, "otherLocation", t.otherLocation, r.ctx.locations);
        for (const FormField& f : textFields) {
            b += text(f);
        }
        b += "<button type=\"submit\">";
        b += t.submitButton;
        b += "</button></form>";
        return b + pageEnd(r);
    }

  private:
    // `id` must be the id of the control, or the label is tied to nothing. The star follows
    // `required`, which is for display and checks nothing.
    std::string labelOf(const char* id, const char* label, bool required)
    {
        std::string l = std::string("<label for=\"") + id + "\">" + label;
        if (required) {
            l += std::string(" <abbr title=\"") + t.required + "\">*</abbr>";
        }
        return l + "</label>";
    }

    // The message beside a field and the attributes that tie it to it.
    std::string problemFor(const char* field, std::string& attributes, const char* hintId = nullptr)
    {
        auto p = problems.find(field);
        // The hint's id comes first and the error's is added after it, parted by a space: a
        // refused telephone ends with aria-describedby="telephone-hint telephone-error". With
        // neither hint nor problem the attribute is left out.
        std::string described = hintId != nullptr ? hintId : "";
        std::string shown;
        if (p != problems.end()) {
            shown = std::string("<p class=\"error\" id=\"") + field + "-error\">" + p->second + "</p>";
            described += described.empty() ? "" : " ";
            described += std::string(field) + "-error";
            attributes += " aria-invalid=\"true\"";
        }
        if (!described.empty()) {
            attributes += " aria-describedby=\"" + described + "\"";
        }
        return shown;
    }

    template <class T>
    std::string lookup(const char* field, const char* label, const char* other, const char* otherLabel,
                       zelvoCursor<T>& cursor)
    {
        // Kept raw, since it is compared with the raw names of the records; escaping is done only
        // on what is written. This is how a refused form comes back with the visitor's choice
        // still selected.
        std::string chosen = r.param(field);
        std::string attributes;
        std::string b = "<div>" + labelOf(field, label, true);
        // Has to run before the select tag is put together, because it fills `attributes` as well
        // as returning the message.
        std::string shown = problemFor(field, attributes);
        b += shown + "<select id=\"" + field + "\" name=\"" + field + "\"" + attributes + "><option value=\"\">"
            + t.chooseOne + "</option><option value=\"Other\"" + (chosen == "Other" ? " selected" : "") + ">"
            + t.otherChoice + "</option>";
        // When nothing is selected the list still offers its empty choice and "Other", so the form
        // stays usable with an empty table.
        if (cursor.select("order by name") != 0) {
            for (T* rec = cursor.get(); rec != nullptr; rec = cursor.next()) {
                std::string name = html(rec->name);
                b += "<option value=\"" + name + "\"" + (chosen == rec->name ? " selected" : "") + ">" + name
                    + "</option>";
            }
        }
        // The free name has no message of its own: refused() files its problems under the list it
        // completes.
        b += "</select>" + labelOf(other, otherLabel, false) + "<input type=\"text\" id=\"" + other + "\" name=\""
            + other + "\" value=\"" + html(r.param(other)) + "\"></div>";
        return b;
    }

    std::string text(const FormField& f)
    {
        std::string attributes;
        const char* hint = nullptr;
        std::string hintText;
        const WebSettings& settings = r.app.settings();
        if (strcmp(f.name, "telephone") == 0 || strcmp(f.name, "fax") == 0) {
            char buf[160];
            // The hint is itself the printf format, so in each language it must take exactly one
            // string, the example. The temporary that html() returns lives until the call ends,
            // which keeps its c_str() valid.
            snprintf(buf, sizeof buf, t.telephoneHint,
                     html(f.name[0] == 't' ? settings.telephoneExample : settings.faxExample).c_str());
            // Only "telephone" and "fax" reach this branch, so the first letter tells them apart.
            // The id must be the one given to problemFor() below.
            hint = f.name[0] == 't' ? "telephone-hint" : "fax-hint";
            hintText = std::string("<p class=\"hint\" id=\"") + hint + "\">" + buf + "</p>";
        }
        std::string b = "<div>" + labelOf(f.name, r.texts().*f.label, f.required) + hintText;
        b += problemFor(f.name, attributes, hint);
        if (f.autocomplete != nullptr) {
            attributes += std::string(" autocomplete=\"") + f.autocomplete + "\"";
        }
        if (f.required) {
            attributes += " required";
        }
        std::string value = html(r.param(f.name));
        if (strcmp(f.kind, "textarea") == 0) {
            b += std::string("<textarea id=\"") + f.name + "\" name=\"" + f.name + "\" rows=\"5\"" + attributes + ">"
                + value + "</textarea>";
        } else {
            // For "url" the string closes the type attribute early and opens another, giving
            // type="text" inputmode="url"; the closing quote comes from the line below. Other
            // kinds are used as the type itself.
            const char* type = strcmp(f.kind, "url") == 0 ? "text\" inputmode=\"url" : f.kind;
            b += std::string("<input type=\"") + type + "\" id=\"" + f.name + "\" name=\"" + f.name + "\" value=\""
                + value + "\"" + attributes + ">";
        }
        return b + "</div>";
    }

    FrontRequest& r;
    const FrontTexts& t;
    const Problems& problems;
};

// A page of a heading and one paragraph, with its status.
void notice(FrontRequest& r, int status, const char* title, const char* text, const std::string& extraHead = "")
{
    Reply reply;
    reply.status = status;
    // Goes into the head unchanged, so each line passed in must bring its own CR LF.
    reply.extraHead = extraHead;
    reply.body = pageStart(r, title) + "<h1>" + title + "</h1><p role=\"status\">" + text + "</p>" + pageEnd(r);
    send(r.con, reply);
}

// Turns each outcome of insertCompany() into one reply in the visitor's language. The replies go
// out through the request's own connection, so the connection and context parameters stay unnamed.
class FrontInsertionPages : public InsertionPages {
  public:
    explicit FrontInsertionPages(FrontRequest& request) : r(request) {}

    void turnedAway(WWWconnection&, InsertionRefusal why, int64_t retryAfter) override
    {
        const FrontTexts& t = r.texts();
        // There is no default: a reason without a case here would send no reply at all, so a new
        // InsertionRefusal needs its own.
        switch (why) {
        case InsertionRefusal::closed:
            notice(r, 403, t.closedTitle, t.closedText);
            break;
        case InsertionRefusal::tooMany:
            notice(r, 429, t.tooManyTitle, t.tooManyText, "Retry-After: " + std::to_string(retryAfter) + "\r\n");
            break;
        case InsertionRefusal::directoryFull:
            notice(r, 507, t.fullTitle, t.fullText);
            break;
        }
    }

    void refused(WWWconnection&, ThreadContext&, const Company&, const OtherNames&,
                 const InsertionProblems& found) override
    {
        Problems problems;
        // Several problems of one field are joined into one text with spaces between. A refusal of
        // "nature" and one of "otherNature" thus end up as a single entry, shown beside the list.
        for (const InsertionProblems::Problem& p : found.list()) {
            // The "Other" name belongs to the list it completes.
            std::string field = p.field == "otherNature" ? "nature" : p.field == "otherLocation" ? "location" : p.field;
            std::string& text = problems[field];
            text += text.empty() ? "" : " ";
            // Escaped at this point because Form writes the problems into the page unchanged.
            text += html(problemText(r.language, p.item.c_str()));
        }
        Reply reply;
        reply.status = 422;
        // The fields are filled again from the request's parameters, not from the Company passed
        // in, so visitors get back what they typed.
        reply.body = Form(r, problems).page();
        send(r.con, reply);
    }

    void held(WWWconnection&, ThreadContext&, const Company&) override
    {
        notice(r, 202, r.texts().heldTitle, r.texts().heldText);
    }

    void inserted(WWWconnection&, ThreadContext&, oid_t oid, const Company& c) override
    {
        const FrontTexts& t = r.texts();
        Reply reply;
        // The status stays at Reply's default of 200. The company's name is visitor input and is
        // escaped; the oid is a number and needs nothing.
        reply.body = pageStart(r, t.insertedTitle) + "<h1>" + t.insertedTitle + "</h1><p role=\"status\">"
            + t.insertedText + "</p><p><a href=\"" + link(r, "/directory/companies/" + std::to_string(oid)) + "\">"
            + t.viewCompany + ": " + html(c.companyName) + "</a></p>" + pageEnd(r);
        send(r.con, reply);
    }

    void notStored(WWWconnection&, const char* message) override
    {
        const FrontTexts& t = r.texts();
        Reply reply;
        reply.status = 503;
        // The message given is shown to English readers only, escaped; other languages get their
        // general error text.
        reply.body = pageStart(r, t.errorTitle) + "<h1>" + t.errorTitle + "</h1><p>"
            + (r.language == Language::en ? html(message) : std::string(t.errorText)) + "</p>" + pageEnd(r);
        send(r.con, reply);
    }

  private:
    FrontRequest& r;
};

}  // namespace

void newCompanyPage(FrontRequest& r)
{
    // Asking for the form while insertions are closed is answered 200 with the explanation,
    // whereas a submission turned away as closed gets 403.
    if (r.app.settings().webInsertions == WebSettings::Insertions::closed) {  // no form then
        notice(r, 200, r.texts().closedTitle, r.texts().closedText);
        return;
    }
    Reply reply;
    // A named object, since Form keeps a reference to it. Being empty, it leaves out the summary
    // and the messages.
    Problems none;
    reply.body = Form(r, none).page();
    send(r.con, reply);
}

void newCompanySubmit(FrontRequest& r)
{
    // The outcome comes back through the overrides of `pages`, which send the reply, so nothing is
    // sent here.
    FrontInsertionPages pages(r);
    insertCompany(r.app, r.con, pages);
}
