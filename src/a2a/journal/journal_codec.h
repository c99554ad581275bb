// JSON forms of the journal's values and of the whole journal document.
//
// Writers put every tag first, members in declared order and leave absent
// optional members out (never null). Readers take members in any order,
// skip members they do not know, read null as absent, and refuse a repeated
// member, a missing required one and an unknown tag with the standard texts
// ("duplicate field `x`", "missing field `x`", "unknown variant `x`, ...").
#pragma once

#include <string>
#include <string_view>

#include "a2a/journal/journal_state.h"
#include "common/json.h"

namespace orv::json {
class Node;
class Writer;
}  // namespace orv::json

namespace orv::a2a::journal {

// Readers (found by argument-dependent lookup from json::read / json::decode).
void decode_json(const json::Node& n, AdmissionOwner& out);
void decode_json(const json::Node& n, AdmissionState& out);
void decode_json(const json::Node& n, AttemptNote& out);
void decode_json(const json::Node& n, AdmissionRecord& out);
void decode_json(const json::Node& n, LaunchLedgerEntry& out);

// Writers, at the writer's current place.
void write_json(json::Writer& w, const AdmissionOwner& v);
void write_json(json::Writer& w, const AdmissionState& v);
void write_json(json::Writer& w, const AttemptNote& v);
void write_json(json::Writer& w, const AdmissionRecord& v);
void write_json(json::Writer& w, const LaunchLedgerEntry& v);

// A record as one compact JSON object (the operator's rows).
std::string record_to_compact_json(const AdmissionRecord& r);

// The whole journal as its file text: pretty, two-space indent, no final
// line break.
std::string journal_to_text(const JournalState& s);

// Reads a journal document. On failure answers the description with its
// position ("duplicate field `records` at line 3 column 11"), which the file
// reader reports as Corrupt.
Result<JournalState, std::string> journal_from_text(std::string_view text);

}  // namespace orv::a2a::journal
