// The pages on single companies: the record with its visit count, the empty
// insertion form, and the insertion with its checks.
//
// Locking: both writing pages take the database's write lock before their
// first read. Reading first and upgrading later would let two requests hold
// the read lock and both ask for the write lock, which the engine refuses to
// one of them; taken up front, concurrent requests simply queue.
#include "clientAddress.h"
#include "companyInsertion.h"
#include "companyVisit.h"
#include "lookalike.h"
#include "pages.h"
#include "utf8Text.h"
#include "websubmission.h"
#include "webApplication.h"
#include "websiteLink.h"
#include "zelvoString.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

const char* const storeFailed = "The database could not take the change. Please try again.";
const char* const diskFull =
    "The database could not take the change: its disk is full. Nothing has been stored; the directory can still "
    "be browsed. Please try again later.";

const char* const tooMany = "Too many new companies have been sent from your address; please try again later.";
const char* const directoryFull =
    "The directory is full: it takes no more new companies from the web. It can still be browsed.";
const char* const insertionsClosed = "New companies are not taken on the web.";
const char* const alreadyListed = "<LI>This company is already in the directory.";

// The longest text each field of the form may hold, in characters, and the
// name its refusal gives it.
struct FieldLimit {
    const char* field;
    const char* label;
    size_t characters;
};

const FieldLimit fieldLimits[] = {
    {"otherNature", "Other nature", 100},
    {"otherLocation", "Other location", 100},
    {"companyName", "Company name", 300},
    {"description", "Description", 4000},
    {"contactPerson", "Contact person", 100},
    {"telephone", "Telephone", 40},
    {"fax", "Fax", 40},
    {"address", "Address", 400},
    {"website", "Website", 300},
    {"email", "Email", 200},
};

size_t characters(const std::string& utf8)
{
    size_t n = 0;
    for (char c : utf8) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return n;
}

// Appends the refusal of `text` for `field` when it is longer than the
// field takes; false then.
bool withinLimit(const char* field, const std::string& text, InsertionProblems& errors)
{
    for (const FieldLimit& limit : fieldLimits) {
        if (strcmp(limit.field, field) == 0 && characters(text) > limit.characters) {
            errors.add(field,
                       ("<LI> " + std::string(limit.label) + " is longer than " + std::to_string(limit.characters)
                        + " characters.")
                           .c_str());
            return false;
        }
    }
    return true;
}

// Why a change the database did not take was rolled back: when the
// database knows (a full disk), else a plain request to try again.
const char* notStoredMessage(zelvoDatabase& db)
{
    return db.status().writeError != 0 ? diskFull : storeFailed;
}

void valueOrNA(WWWconnection& con, const char* text)
{
    if (*text == '\0') {
        literal(con, "N/A");
    } else {
        value(con, text);
    }
}

template <class T, class R>
void nameOf(WWWconnection& con, zelvoCursor<T>& cursor, R ref)
{
    if (!ref.isNull()) {
        if (T* r = cursor.at(ref)) {
            value(con, r->name);
        }
    }
}

// The record table of a company.
void recordTable(WWWconnection& con, ThreadContext& ctx, const Company& c)
{
    literal(con, "<TABLE border=3  width=80%><TR> <TH ALIGN=LEFT>* Business Nature:</TD> <TD>");
    nameOf(con, ctx.natures, c.nature);
    literal(con, "</TD></TR><TR> <TH ALIGN=LEFT>* Location:</TD> <TD>");
    nameOf(con, ctx.locations, c.location);
    literal(con, "</TD></TR><TR> <TH ALIGN=LEFT>* Company Name:</TD> <TD>");
    value(con, c.companyName);
    literal(con, "</TD></TR><TR> <TH ALIGN=LEFT>* Description:</TD> <TD>");
    valueOrNA(con, c.description);
    literal(con, "</TD></TR><TR> <TH ALIGN=LEFT>* Contact Persion:</TD> <TD>");
    valueOrNA(con, c.contactPerson);
    literal(con, "</TD></TR><TR> <TH ALIGN=LEFT>* Telephone:</TD> <td>");
    valueOrNA(con, c.telephone);
    literal(con, "</TD></TR><TR> <TH ALIGN=LEFT>- Fax:</TD> <td>");
    valueOrNA(con, c.fax);
    literal(con, "</TD></TR><TR> <TH ALIGN=LEFT>- Comapny Address:</TD> <TD>");
    valueOrNA(con, c.address);
    literal(con, "</TD></TR><TR> <TH ALIGN=LEFT>- Website:</TD> <TD>");
    if (*c.website == '\0') {
        literal(con, "N/A");
    } else if (std::string url = websiteUrl(c.website); isSafeLink(url.c_str())) {
        literal(con, "<a href=\"");
        value(con, url.c_str());
        literal(con, "\">");
        value(con, c.website);
        literal(con, "</a></TD>");
    } else {
        value(con, c.website);
        literal(con, "</TD>");
    }
    literal(con, "</TR><TR> <TH ALIGN=LEFT>- Email:</TD> <TD>");
    if (*c.email == '\0') {
        literal(con, "N/A");
    } else {
        literal(con, "<a href=\"mailto:");
        value(con, c.email);
        literal(con, "\">");
        value(con, c.email);
        literal(con, "</a></TD>");
    }
    literal(con, "</TR></TABLE><P>");
}

// The page that shows company `oid` (the record page and the insertion's
// success page differ only in title and heading).
void companyPage(WWWconnection& con, const WebSettings& settings, ThreadContext& ctx, const char* title,
                 const char* heading, oid_t oid, const Company& c)
{
    pageFrame(con, settings, title, false);
    literal(con, heading);
    literal(con,
            "<FORM METHOD=POST ACTION='' ACCEPT-CHARSET='utf-8'><INPUT TYPE=HIDDEN NAME='page' "
            "VALUE='editCompany'><INPUT TYPE=HIDDEN NAME='recordId' VALUE='");
    number(con, oid);
    literal(con, "'>");
    recordTable(con, ctx, c);
    literal(con, "<INPUT TYPE=button VALUE='Close' onClick='window.close()'></form></center></BODY></HTML>");
}

// Options of every record in name order, the one `selected` refers to marked.
template <class T>
void optionsWithSelection(WWWconnection& con, zelvoCursor<T>& cursor, dbReference<T> selected)
{
    if (cursor.select("order by name") == 0) {
        return;
    }
    for (T* r = cursor.get(); r != nullptr; r = cursor.next()) {
        literal(con, cursor.reference() == selected ? "<OPTION selected value=\"" : "<OPTION value=\"");
        value(con, r->name);
        literal(con, "\">");
        value(con, r->name);
    }
}

// Options of every record in name order, through a cursor of its own.
template <class T>
void plainOptions(WWWconnection& con)
{
    dbCursor<T> cursor;
    if (cursor.select("order by name") == 0) {
        return;
    }
    for (T* r = cursor.get(); r != nullptr; r = cursor.next()) {
        literal(con, "<OPTION value=\"");
        value(con, r->name);
        literal(con, "\">");
        value(con, r->name);
    }
}

// The messages of one lookup field (nature or location).
struct LookupTexts {
    const char* field;          // "nature"
    const char* other;          // "otherNature"
    const char* invalidChoice;  // the field does not count (the shared rule's text)
    const char* missingOther;   // "Other" without a name
    const char* invalidName;    // the name names no single record
};

const LookupTexts natureTexts = {"nature", "otherNature", missingNature, "<LI>You must sepcify other natures.",
                                 "<LI>Invalid nature."};
const LookupTexts locationTexts = {"location", "otherLocation", missingLocation, "<LI>You must sepcify other location.",
                                   "<LI>Invalid location."};

// The texts of one insertion as the company stores them: UTF-8, raised to
// upper case where the field asks for it. They live until the page is
// written, as the company's members and the query parameter point at them.
class ReceivedTexts {
  public:
    const char* keep(std::string text) { return texts.emplace_back(std::move(text)).c_str(); }

  private:
    std::deque<std::string> texts;  // a deque never moves what it holds
};

// Resolves the chosen nature or location into `ref`: a listed name must name
// exactly one record; a name typed for "Other" names one, by itself or as a
// lookalike (lookalike.h), or is created when `create` is set (else `ref`
// stays null: the name is for later). The name typed, raised, goes to
// `otherName`. Appends the message of a problem to `errors`; false when
// storing failed (the transaction is gone then).
template <class T>
bool lookup(WWWconnection& con, ThreadContext& ctx, zelvoCursor<T>& cursor, dbQuery& byName, const LookupTexts& texts,
            bool create, ReceivedTexts& received, dbReference<T>& ref, const char*& otherName,
            InsertionProblems& errors)
{
    const char* choice = con.get(texts.field);
    if (!counts(choice)) {
        errors.add(texts.field, (std::string("<LI>") + texts.invalidChoice).c_str());
        return true;
    }
    bool other = strcmp(choice, "Other") == 0;
    const char* name = other ? con.get(texts.other) : choice;
    if (other && !counts(name)) {
        errors.add(texts.field, texts.missingOther);
        return true;
    }
    ctx.nameParam = received.keep(upper(name));
    if (other) {
        otherName = ctx.nameParam;
        if (!withinLimit(texts.other, otherName, errors)) {
            return true;
        }
    }
    uint32_t found = cursor.select(byName);
    if (found == 0 && other) {
        found = uint32_t(findLookalikes<T>(ctx.nameParam, ref));
        if (found == 0 && create) {
            T record;
            record.name = received.keep(tidyName(ctx.nameParam));
            ref = insert(record);
            return !ref.isNull();
        }
        if (found == 0) {
            return true;
        }
    } else if (found == 1) {
        ref = cursor.reference();
    }
    if (found != 1) {
        ref = dbReference<T>();
        errors.add(texts.field, texts.invalidName);
    }
    return true;
}

// Reads a text parameter into `member`: upper-cased when asked for; an
// absent one leaves it empty. A required text that does not count is
// reported (and left empty).
// A text longer than its field takes is reported too (and kept, to be
// shortened on the refused page).
void takeText(WWWconnection& con, const char* name, bool toUpper, const RequiredText* required, ReceivedTexts& received,
              const char*& member, InsertionProblems& errors)
{
    const char* v = con.get(name);
    if (required != nullptr && !counts(v)) {
        errors.add(name, (std::string("<LI> ") + required->problem).c_str());
        return;
    }
    if (v != nullptr) {
        member = received.keep(toUpper ? upper(v) : receivedText(v));
        withinLimit(name, member, errors);
    }
}

// The Other input of the refused page, holding the name as the lookup stored
// it (`processed`), else the text as it came when it counts.
void otherInput(WWWconnection& con, const char* other, const char* processed, const char* input)
{
    const char* v = con.get(other);
    literal(con, input);
    if (counts(v)) {
        literal(con, " value=\"");
        value(con, processed != nullptr ? processed : receivedText(v).c_str());
        literal(con, "\"></TD>");
    } else {
        literal(con, "></TD>");
    }
}

void refusedPage(WWWconnection& con, const WebSettings& settings, ThreadContext& ctx, const Company& c,
                 const OtherNames& others, const InsertionProblems& errors)
{
    pageFrame(con, settings, "Firmbook: Error Check on insertion record", false);
    literal(con,
            "<center><H1>Re-enter the missing field</H1>The following field has been missed or incorrect.  Please "
            "re-enter them.<UL>");
    literal(con, errors.listItems().getData());
    literal(con,
            "</UL><P><FORM METHOD=POST ACTION='' ACCEPT-CHARSET='utf-8'><INPUT TYPE=HIDDEN NAME='page' "
            "VALUE='newCompany'><TABLE border=3 "
            "width=80%><TR> <TH ALIGN=LEFT>* Business Nature:</TD> <TD>    <TABLE width=100%>       <TR><TD>       "
            "<SELECT NAME='nature'>        <OPTION value='Other'>Other");
    optionsWithSelection(con, ctx.natures, c.nature);
    otherInput(con, "otherNature", others.nature,
               "</SELECT>      <TD align=right>Other:<INPUT TYPE=text NAME='otherNature' SIZE=20");
    literal(con,
            "</TABLE> </TD></TR><TR> <TH ALIGN=LEFT>* Location:</TD> <TD>    <TABLE width=100%>       <TR><TD>       "
            "<SELECT NAME='location'>        <OPTION value='Other'>Other");
    optionsWithSelection(con, ctx.locations, c.location);
    otherInput(con, "otherLocation", others.location,
               "</SELECT>      <TD align=right>Other:<INPUT TYPE=text NAME='otherLocation' SIZE=20");
    literal(con,
            "</TABLE> </TD></TR><TR> <TH ALIGN=LEFT>* Company Name:</TD> <TD><INPUT TYPE=text NAME='companyName' "
            "SIZE=50 value=\"");
    value(con, c.companyName);
    literal(con,
            "\"></TD></TR><TR> <TH ALIGN=LEFT>* Description:</TD> <TD><textarea NAME='description' rows=5 "
            "cols=50>");
    value(con, c.description);
    literal(con,
            "</textarea></TD></TR><TR> <TH ALIGN=LEFT>* Contact Persion:</TD> <TD><INPUT TYPE=text "
            "NAME='contactPerson' SIZE=32 value=\"");
    value(con, c.contactPerson);
    literal(con,
            "\"></TD></TR><TR> <TH ALIGN=LEFT>* Telephone:</TD> <td> <table>    <tr>       <TD><INPUT TYPE=text "
            "NAME='telephone' SIZE=15 maxlength=15 value=\"");
    value(con, c.telephone);
    literal(con, "\"></TD>       <TD>(e.g.: ");
    value(con, settings.telephoneExample.c_str());
    literal(con,
            ") </table></TR><TR> <TH ALIGN=LEFT>- Fax:</TD> <td> <table>    <tr>       <TD><INPUT TYPE=text "
            "NAME='fax' SIZE=15 maxlength=15  value=\"");
    value(con, c.fax);
    literal(con, "\"></TD>       <TD>(e.g.: ");
    value(con, settings.faxExample.c_str());
    literal(con,
            ") </table></TR><TR> <TH ALIGN=LEFT>- Comapny Address:</TD> <TD><INPUT TYPE=text NAME='address' "
            "SIZE=50 value=\"");
    value(con, c.address);
    literal(con,
            "\"></TD></TR><TR> <TH ALIGN=LEFT>- Website:</TD> <TD><INPUT TYPE=text NAME='website' SIZE=32 "
            "value=\"");
    value(con, c.website);
    literal(con, "\"></TD></TR><TR> <TH ALIGN=LEFT>- Email:</TD> <TD><INPUT TYPE=text NAME='email' SIZE=32 value=\"");
    value(con, c.email);
    literal(con,
            "\"></TD></TR></TABLE><P><INPUT TYPE=submit VALUE='Submit'><INPUT TYPE=button VALUE='Close' "
            "onClick='window.close()'></form></center></BODY></HTML>");
}

}  // namespace

bool showCompany(WebApplication& app, WWWconnection& con)
{
    const WebSettings& settings = app.settings();
    ThreadContext& ctx = app.context(con);
    const char* id = con.get("recordId");
    if (!counts(id)) {
        return errorPage(con, settings, "Fail to find the reocrd");
    }
    long long requested = strtoll(id, nullptr, 10);
    if (requested <= 0 || requested > UINT32_MAX) {
        return errorPage(con, settings, "Wrong record number.");
    }
    oid_t oid = oid_t(requested);
    switch (visitCompany(app, ctx, oid, [&](const Company& c) {
        companyPage(con, settings, ctx, "Firmbook:Company Record", "<center><H1>Company Profile</H1>", oid, c);
    })) {
    case CompanyVisit::shown:
        return true;
    case CompanyVisit::noCompany:
        return errorPage(con, settings, "Wrong record number.");
    case CompanyVisit::failed:
        break;
    }
    return errorPage(con, settings, storeFailed);
}

bool newCompanyForm(WebApplication& app, WWWconnection& con)
{
    const WebSettings& settings = app.settings();
    if (settings.webInsertions == WebSettings::Insertions::closed) {
        return errorPage(con, settings, insertionsClosed);
    }
    pageFrame(con, settings, "Firmbook:Insert a new company", false);
    literal(con,
            "<center><H1>Insert a new company record</H1>Please enter the record.  The fields with '*' should be "
            "filled.You should specify the business nature and location of your company which can be selected "
            "from the list.If you cannot find them in the list, you can select 'Other' and enter them in the edit "
            "box beside it.If you have any problem, please <a href=mailto:");
    value(con, settings.contactEmail.c_str());
    literal(
        con,
        ">send an email to us.</a><FORM METHOD=POST ACTION='' ACCEPT-CHARSET='utf-8'><INPUT TYPE=HIDDEN NAME='page' "
        "VALUE='newCompany'><TABLE border=3 width=80%><TR> <TH ALIGN=LEFT>* Business Nature:</TD> <TD>    "
        "<TABLE width=100%>       <TR><TD>       <SELECT NAME='nature'>        <OPTION value='Other'>Other");
    plainOptions<Nature>(con);
    literal(con,
            "</SELECT>      <TD align=right>Other:<INPUT TYPE=text NAME='otherNature' SIZE=20></TD>      </TABLE> "
            "</TD></TR><TR> <TH ALIGN=LEFT>* Location:</TD> <TD>    <TABLE width=100%>       <TR><TD>       <SELECT "
            "NAME='location'>        <OPTION value='Other'>Other");
    plainOptions<Location>(con);
    literal(con,
            "</SELECT>      <TD align=right>Other:<INPUT TYPE=text NAME='otherLocation' SIZE=20></TD>      "
            "</TABLE> </TD></TR><TR> <TH ALIGN=LEFT>* Company Name:</TD> <TD><INPUT TYPE=text NAME='companyName' "
            "SIZE=50></TD></TR><TR> <TH ALIGN=LEFT>* Description:</TD> <TD><textarea NAME='description' rows=5 "
            "cols=50></textarea></TD></TR><TR> <TH ALIGN=LEFT>* Contact Persion:</TD> <TD><INPUT TYPE=text "
            "NAME='contactPerson' SIZE=32></TD></TR><TR> <TH ALIGN=LEFT>* Telephone:</TD> <td> <table>    <tr>       "
            "<TD><INPUT TYPE=text NAME='telephone' SIZE=15 maxlength=15></TD>       <TD>(e.g.: ");
    value(con, settings.telephoneExample.c_str());
    literal(con,
            ") </table></TR><TR> <TH ALIGN=LEFT>- Fax:</TD> <td> <table>    <tr>       <TD><INPUT TYPE=text "
            "NAME='fax' SIZE=15 maxlength=15></TD>       <TD>(e.g.: ");
    value(con, settings.faxExample.c_str());
    literal(con,
            ") </table></TR><TR> <TH ALIGN=LEFT>- Company Address:</TD> <TD><INPUT TYPE=text NAME='address' "
            "SIZE=50></TD></TR><TR> <TH ALIGN=LEFT>- Website:</TD> <TD><INPUT TYPE=text NAME='website' "
            "SIZE=32></TD></TR><TR> <TH ALIGN=LEFT>- Email:</TD> <TD><INPUT TYPE=text NAME='email' "
            "SIZE=32></TD></TR></TABLE><P><INPUT TYPE=submit VALUE='Submit'><INPUT TYPE=button VALUE='Cancel' "
            "onClick='window.close()'></FORM></center><P></BODY></HTML>");
    return true;
}

namespace {

// A refusal with its status (and the head lines before the page's).
void refusal(WWWconnection& con, const WebSettings& settings, const char* status, const std::string& headLines,
             const char* message)
{
    con.setStatus(status);
    if (!headLines.empty()) {
        literal(con, headLines.c_str());
    }
    errorPage(con, settings, message);
}

// Keeps the company apart until the operator approves it; `others` are
// the names typed for a nature or location not stored yet.
bool holdSubmission(ThreadContext& ctx, const std::string& client, const Company& c, const OtherNames& others)
{
    std::string nature = c.nature.isNull() ? tidyName(others.nature) : std::string(ctx.natures.at(c.nature)->name);
    std::string location =
        c.location.isNull() ? tidyName(others.location) : std::string(ctx.locations.at(c.location)->name);
    WebSubmission s;
    s.client = client.c_str();
    s.natureName = nature.c_str();
    s.locationName = location.c_str();
    s.companyName = c.companyName;
    s.description = c.description;
    s.contactPerson = c.contactPerson;
    s.telephone = c.telephone;
    s.fax = c.fax;
    s.address = c.address;
    s.website = c.website;
    s.email = c.email;
    return !insert(s).isNull();
}

// The pages of the classic insertion form.
class ClassicInsertionPages : public InsertionPages {
  public:
    explicit ClassicInsertionPages(const WebSettings& webSettings) : settings(webSettings) {}

    void turnedAway(WWWconnection& con, InsertionRefusal why, int64_t retryAfter) override
    {
        switch (why) {
        case InsertionRefusal::closed:
            refusal(con, settings, "403 Forbidden", "", insertionsClosed);
            break;
        case InsertionRefusal::tooMany:
            refusal(con, settings, "429 Too Many Requests", "Retry-After: " + std::to_string(retryAfter) + "\r\n",
                    tooMany);
            break;
        case InsertionRefusal::directoryFull:
            refusal(con, settings, "507 Insufficient Storage", "", directoryFull);
            break;
        }
    }
    void refused(WWWconnection& con, ThreadContext& ctx, const Company& c, const OtherNames& others,
                 const InsertionProblems& problems) override
    {
        refusedPage(con, settings, ctx, c, others, problems);
    }
    void held(WWWconnection& con, ThreadContext&, const Company&) override
    {
        pageFrame(con, settings, "Firmbook: Company Received", false);
        literal(con,
                "<center><H1>The company has been received</H1>It will be listed in the directory once it has been "
                "approved.</center></BODY></HTML>");
    }
    void inserted(WWWconnection& con, ThreadContext& ctx, oid_t oid, const Company& c) override
    {
        companyPage(con, settings, ctx, "Firmbook: Record Inserted",
                    "<center><H1>The following company has been inserted to Zelvo</H1>", oid, c);
    }
    void notStored(WWWconnection& con, const char* message) override { errorPage(con, settings, message); }

  private:
    const WebSettings& settings;
};

}  // namespace

// Before the form's own checks: the mode of web insertions, the limits per
// client and in all, and the size of the file; after them, whether the
// company is listed already. A held company is stored apart, not listed.
bool insertCompany(WebApplication& app, WWWconnection& con, InsertionPages& pages)
{
    const WebSettings& settings = app.settings();
    if (settings.webInsertions == WebSettings::Insertions::closed) {
        pages.turnedAway(con, InsertionRefusal::closed, 0);
        return true;
    }
    bool held = settings.webInsertions == WebSettings::Insertions::held;
    ThreadContext& ctx = app.context(con);
    zelvoDatabase& db = app.database();
    std::string client = clientAddress(con.getPeer(), con.getForwardedFor(), settings.trustedProxies);
    InsertionProblems errors;
    ReceivedTexts received;
    OtherNames others;
    Company c;
    // The write lock before the first lookup: see the top of this file. It
    // also keeps other insertions from coming between the limit's check and
    // its count.
    if (!db.beginTransaction(true)) {
        pages.notStored(con, notStoredMessage(db));
        return true;
    }
    int64_t retryAfter = 0;
    if (!app.insertions().allows(client, retryAfter)) {
        db.rollback();
        pages.turnedAway(con, InsertionRefusal::tooMany, retryAfter);
        return true;
    }
    if (settings.maxDatabaseMegabytes > 0 && db.getFileSize() > (size_t(settings.maxDatabaseMegabytes) << 20)) {
        db.rollback();
        pages.turnedAway(con, InsertionRefusal::directoryFull, 0);
        return true;
    }
    if (!lookup(con, ctx, ctx.natures, ctx.natureByName, natureTexts, !held, received, c.nature, others.nature, errors)
        || !lookup(con, ctx, ctx.locations, ctx.locationByName, locationTexts, !held, received, c.location,
                   others.location, errors)) {
        db.rollback();
        pages.notStored(con, notStoredMessage(db));
        return true;
    }
    takeText(con, requiredCompanyName.field, true, &requiredCompanyName, received, c.companyName, errors);
    takeText(con, requiredDescription.field, true, &requiredDescription, received, c.description, errors);
    takeText(con, requiredContactPerson.field, true, &requiredContactPerson, received, c.contactPerson, errors);
    takeText(con, requiredTelephone.field, false, &requiredTelephone, received, c.telephone, errors);
    takeText(con, "fax", false, nullptr, received, c.fax, errors);
    takeText(con, "address", true, nullptr, received, c.address, errors);
    takeText(con, "website", false, nullptr, received, c.website, errors);
    takeText(con, "email", false, nullptr, received, c.email, errors);
    c.visitNo = 0;
    if (*c.companyName != '\0' && isInDirectory(c.companyName, c.nature, c.location)) {
        errors.add(requiredCompanyName.field, alreadyListed);
    }

    if (!errors.empty()) {
        db.rollback();
        pages.refused(con, ctx, c, others, errors);
        return true;
    }
    if (held) {
        if (!holdSubmission(ctx, client, c, others)) {
            db.rollback();
            pages.notStored(con, notStoredMessage(db));
            return true;
        }
        app.insertions().record(client);
        if (!db.commit()) {
            pages.notStored(con, notStoredMessage(db));
            return true;
        }
        pages.held(con, ctx, c);
        return true;
    }
    dbReference<Company> stored = insert(c);
    if (stored.isNull()) {
        db.rollback();
        pages.notStored(con, notStoredMessage(db));
        return true;
    }
    app.insertions().record(client);
    if (!db.commit()) {
        pages.notStored(con, notStoredMessage(db));
        return true;
    }
    pages.inserted(con, ctx, stored.getOid(), c);
    return true;
}

bool newCompany(WebApplication& app, WWWconnection& con)
{
    ClassicInsertionPages pages(app.settings());
    return insertCompany(app, con, pages);
}
