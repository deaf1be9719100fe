// Companies as vCards 4.0 (RFC 6350), for phones and mail programs: one
// writer for a single company's card and for a file of every company.
//
// One card, its lines in this order (a property whose field is empty is
// left out, but FN, which a card must have):
//
//   BEGIN:VCARD
//   VERSION:4.0
//   KIND:org
//   FN:<company name>
//   ORG:<company name>
//   RELATED;TYPE=contact;VALUE=text:<contact person>
//   TEL;TYPE=work,voice:<telephone>
//   TEL;TYPE=fax:<fax>
//   ADR;TYPE=work:;;<address>;<location>;;;
//   URL:<website, as the web pages link it; only http and https>
//   EMAIL;TYPE=work:<e-mail address>
//   CATEGORIES:<nature>
//   NOTE:<description>
//   END:VCARD
//
// Texts are UTF-8, written as stored with "\" "," ";" and line breaks
// escaped ("\\" "\," "\;" "\n"), a stored byte that is no UTF-8 as
// U+FFFD, and control characters other than tabs left out. The URL is
// percent-encoded where a URI may not hold a byte as it is, and at "," and
// ";", which a text would escape and a URI may not. Lines end with
// CRLF and are folded to at most 75 octets (a CRLF and a space start each
// continuation), never inside a UTF-8 sequence.
//
// Thread rule for exportVCards: call on a thread attached to the database,
// outside any transaction of that thread; it ends the transaction it starts.
#pragma once

#include "company.h"
#include "zelvoDatabase.h"

#include <iosfwd>
#include <string>

// The card of `company`, whose nature and location are named `nature` and
// `location` ("" for none).
std::string companyVCard(const Company& company, const std::string& nature, const std::string& location);

// Writes the card of every company, in the directory's order, to `out`;
// false with `error` set when writing failed.
bool exportVCards(zelvoDatabase& db, std::ostream& out, std::string& error);
