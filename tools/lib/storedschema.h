// The schema a database file stores about itself (the descriptor records of
// its tables), read without any compiled-in class, and its form in a dump.
//
// Dump format (JSON Lines, UTF-8), one JSON value per line:
//   {"format":"zelvo-dump","version":1}
//   {"table":NAME,"rows":N,"fixedSize":S,"fields":[FIELD,...]}    one per table
//   {"records":NAME}                                               one per table, then
//   [VALUE,...]                                                    its N records in row order
// FIELD is {"name":QUALIFIED,"type":TYPE,"offset":O,"size":Z} with, when they
// apply, "refTable", "inverse" and "index" (["hash"], ["ttree"] or both):
// the stored field entries in their stored order, components included
// ("joinTime.stamp", "companies[]"). TYPE is one of bool int1 int2 int4 int8
// real4 real8 string reference array structure raw.
// A record is the array of its top-level field values:
//   bool, int*        JSON true/false, integers
//   real*             JSON numbers; "NaN", "Infinity", "-Infinity" as strings
//   string            a JSON string when the bytes are valid UTF-8, otherwise
//                     {"hex":"..."} with two lower-case hex digits per byte
//   reference         null, or the 0-based position of the referenced record
//                     in the row order of its table (oids are not kept)
//   array             an array of element values
//   structure         an array of its component values
//   raw               {"hex":"..."}
#pragma once

#include "zelvo/metatable.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class CommittedView;

// How deep the fields of a table read from a dump may nest (structures and
// arrays within each other); deeper ones are refused.
const size_t maxStoredNesting = 32;

struct StoredField {
    std::string name;  // qualified
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    std::string refTable;
    std::string inverse;
    bool hashed = false;
    bool ttree = false;
    // A structure's components, or an array's one element field.
    std::vector<StoredField> components;
};

struct StoredTable {
    std::string name;
    oid_t id = 0;
    uint32_t fixedSize = 0;
    uint32_t nRows = 0;
    oid_t firstRecord = 0;
    std::vector<StoredField> fields;  // the top level
    std::vector<StoredField> flat;    // every entry, in stored order
};

// Reads the descriptor records; false with `problem` set when one is damaged.
bool readStoredSchema(const CommittedView& view, std::vector<StoredTable>& tables, std::string& problem);

// The name of a stored field type in a dump, and back (-1 when unknown).
const char* fieldTypeName(uint32_t type);
int fieldTypeCode(const std::string& name);

// A table's schema line, and the table read back from one (false with
// `problem` set when it is malformed: a member missing or of another JSON
// type, an unknown field type or index kind, a name nested deeper than
// maxStoredNesting).
nlohmann::ordered_json schemaLine(const StoredTable& table);
bool parseSchemaLine(const nlohmann::json& line, StoredTable& table, std::string& problem);

// Rebuilds the nesting of a flat field list (components after their field).
std::vector<StoredField> nestFields(const std::vector<StoredField>& flat);
