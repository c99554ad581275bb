/*
 * Compares the text of redacted labels, reports and traces, of a traced evaluation with its
 * statistics, and of capability validation results. Redaction input goes in as JSON text, is
 * parsed, rebuilt and compared as a string, so key order, compact spacing and dropped fields are
 * part of what is expected. The last test covers the schema rules, which decide between an error
 * and a warning for a tag. Each test builds its own input and shares no state with the others.
 */
#include "behavior/predicate_report.h"

#include <gtest/gtest.h>

#include "behavior/capability_validation.h"

namespace orv::behavior {
namespace {

// Text that does not parse fails the test but still yields a default value, so the caller runs on
// instead of dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

TEST(BehaviorPredicateReport, LabelRedaction) {
  const MetadataKeySet tenant{"tenant"};
  EXPECT_EQ(redact_label("MetadataEquals(tenant=acme)", tenant), "MetadataEquals(tenant=<redacted>)");
  EXPECT_EQ(redact_label("MetadataEquals(tenant=acme)", {}), "MetadataEquals(tenant=acme)");
  // A metadata name may itself hold '=', so the name need not end at the first one: "a=b" is
  // listed and only "c" is hidden.
  EXPECT_EQ(redact_label("MetadataEquals(a=b=c)", {"a=b"}), "MetadataEquals(a=b=<redacted>)");
  // With both readings of the name listed, the shorter one wins and more is hidden: "b=c" goes,
  // not just "c".
  EXPECT_EQ(redact_label("MetadataEquals(a=b=c)", {"a", "a=b"}), "MetadataEquals(a=<redacted>)");
  EXPECT_EQ(redact_label("MetadataMatches(tenant contains \"ac\\\"me\")", tenant),
            "MetadataMatches(tenant contains \"<redacted>\")");
  // Without the closing quote the text does not have the shape of a MetadataMatches label, so it
  // comes back whole even though the name is listed.
  EXPECT_EQ(redact_label("MetadataMatches(tenant contains \"acme)", tenant), "MetadataMatches(tenant contains \"acme)");
  EXPECT_EQ(redact_label("MetadataNumericAtLeast(tenant >= 5)", tenant), "MetadataNumericAtLeast(tenant >= <redacted>)");
  EXPECT_EQ(redact_label("MetadataExists(tenant)", tenant), "MetadataExists(tenant)");
  // Equals compares a tag, not metadata, so listing its key has no effect.
  EXPECT_EQ(redact_label("Equals(software.tenant=acme)", {"software.tenant"}), "Equals(software.tenant=acme)");
  EXPECT_EQ(redact_label("MetadataEquals(", tenant), "MetadataEquals(");
  // An empty name can be listed, but it matches only where an '=' follows it, as in the next case.
  EXPECT_EQ(redact_label("MetadataEquals()", {""}), "MetadataEquals()");
  EXPECT_EQ(redact_label("MetadataEquals(=x)", {""}), "MetadataEquals(=<redacted>)");
  // Labels the traced evaluation writes redact as they should.
  EXPECT_EQ(redact_label(Predicate::metadata_matches("k", "p").label(), {"k"}), "MetadataMatches(k contains \"<redacted>\")");
}

TEST(BehaviorPredicateReport, ReportRedactionMergesAndSorts) {
  // The entries are out of order on purpose, since the output is sorted by label. The two tenant
  // entries become one after redaction: 3+2 evaluated, 1+2 matched. Counts that are negative,
  // fractional, missing or not numbers turn into 0, and unknown fields are dropped. The top-level
  // "matched" of 4 is carried over, not summed from the entries.
  auto r = redact_report(parse(R"J({"clause_stats":[
      {"evaluated":1,"label":"Or(2 clauses)","matched":0},
      {"evaluated":3,"label":"MetadataEquals(tenant=a)","matched":1},
      {"evaluated":2,"label":"MetadataEquals(tenant=b)","matched":2,"extra":true},
      {"evaluated":-1,"label":"And(1 clauses)","matched":2.5},
      {"label":"Exists(hardware.gpu)"}],"matched":4,"total_candidates":"x","other":[1]})J"),
                          {"tenant"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            R"J({"clause_stats":[{"evaluated":0,"label":"And(1 clauses)","matched":0},)J"
            R"J({"evaluated":0,"label":"Exists(hardware.gpu)","matched":0},)J"
            R"J({"evaluated":5,"label":"MetadataEquals(tenant=<redacted>)","matched":3},)J"
            R"J({"evaluated":1,"label":"Or(2 clauses)","matched":0}],"matched":4,"total_candidates":0})J");
  EXPECT_EQ(*redact_report(parse(R"J({"clause_stats":[]})J"), {}),
            R"J({"clause_stats":[],"matched":0,"total_candidates":0})J");
  // The refusals are a "clause_stats" of the wrong type, a report that is not an object, a label
  // that is not a string, and an entry that is not an object.
  EXPECT_FALSE(redact_report(parse(R"J({"clause_stats":{}})J"), {}));
  EXPECT_FALSE(redact_report(parse(R"J([])J"), {}));
  EXPECT_FALSE(redact_report(parse(R"J({"clause_stats":[{"label":1}]})J"), {}));
  EXPECT_FALSE(redact_report(parse(R"J({"clause_stats":[3]})J"), {}));
  // Sums saturate.
  EXPECT_EQ(*redact_report(parse(R"J({"clause_stats":[{"evaluated":18446744073709551615,"label":"x"},
                                                     {"evaluated":5,"label":"x"}]})J"),
                           {}),
            R"J({"clause_stats":[{"evaluated":18446744073709551615,"label":"x","matched":0}],"matched":0,)J"
            R"J("total_candidates":0})J");
}

TEST(BehaviorPredicateReport, TraceRedactionRebuildsNodes) {
  // A label or children of the wrong type become empty, but the result is copied whatever its
  // type, here an object.
  EXPECT_EQ(redact_trace(parse(R"J({"label":5,"extra":1,"result":{"a":[1]},"children":"x"})J"), {}),
            R"J({"children":[],"label":"","result":{"a":[1]}})J");
  EXPECT_EQ(redact_trace(parse(R"J(7)J"), {}), R"J({"children":[],"label":"","result":null})J");
  // The child 1 is not a node, yet it keeps its place as an empty one, so the children stay in
  // step with the input.
  EXPECT_EQ(redact_trace(parse(R"J({"children":[1,{"label":"MetadataEquals(k=v)","result":true}],"label":"Or(2 clauses)"})J"),
                         {"k"}),
            R"J({"children":[{"children":[],"label":"","result":null},)J"
            R"J({"children":[],"label":"MetadataEquals(k=<redacted>)","result":true}],"label":"Or(2 clauses)","result":null})J");
}

TEST(BehaviorPredicateReport, TraceDocumentAndReport) {
  // The value holds a quote and a newline. A MetadataEquals label takes it as it is, so the
  // expected documents show only the JSON escapes.
  auto p = Predicate::any_of({Predicate::metadata_equals("k", "a\"\n"), Predicate::exists({TagAxis::Devices, "cam"})});
  std::vector<PredicateCandidate> candidates(2);
  candidates[0].metadata["k"] = "a\"\n";
  candidates[1].tags.push_back(*Tag::parse("devices.cam"));
  const CapabilitySet::Metadata none;
  auto [held, trace] = p.evaluate_traced(PredicateContext{candidates[1].tags, none});
  EXPECT_TRUE(held);
  EXPECT_EQ(trace_to_json(trace),
            R"J({"children":[{"children":[],"label":"MetadataEquals(k=a\"\n)","result":false},)J"
            R"J({"children":[],"label":"Exists(devices.cam)","result":true}],"label":"Or(2 clauses)","result":true})J");
  // For the first candidate the metadata clause holds and ends the Or, so Exists is evaluated only
  // for the second: 1 of 1, against 1 of 2 for MetadataEquals.
  EXPECT_EQ(aggregate_debug_report(p, candidates),
            R"J({"clause_stats":[{"evaluated":1,"label":"Exists(devices.cam)","matched":1},)J"
            R"J({"evaluated":2,"label":"MetadataEquals(k=a\"\n)","matched":1},)J"
            R"J({"evaluated":2,"label":"Or(2 clauses)","matched":2}],"matched":2,"total_candidates":2})J");
}

TEST(BehaviorCapabilityValidation, SchemaRules) {
  auto report = [](std::initializer_list<const char*> tags) {
    CapabilitySet s;
    for (const char* t : tags) s.insert_parsed(t);
    return validate_capabilities(s);
  };
  const std::string clean = R"J({"errors":[],"warnings":[]})J";
  // Accepted at the edges: a plus sign on counts and indexes, the largest 32-bit index, the
  // largest 64-bit count, and a tag without a known axis.
  EXPECT_EQ(report({"hardware.cpu_cores=8", "hardware.cpu_cores=+8", "hardware.gpu", "hardware.gpu.vendor=matrox",
                    "software.model.4294967295.loaded=false", "software.tool.+1.requires=a,b",
                    "software.framework.torch=2", "hardware.limits.max_batch_size=18446744073709551615",
                    "heat:x", "software.cuda_version=12"}),
            clean);
  EXPECT_EQ(report({"hardware.cpu_cores=8.5"}),
            R"J({"errors":[{"actual":"8.5","axis":"hardware","expected":"number","key":"cpu_cores","kind":"type_mismatch"}],"warnings":[]})J");
  // One above the largest unsigned 64-bit value, so it no longer reads as a number.
  EXPECT_EQ(report({"hardware.cpu_cores=18446744073709551616"}).find("type_mismatch") != std::string::npos, true);
  // The index is reported as written, even when empty. 4294967296 is one past the 32-bit range.
  for (const char* index : {"", "+", "-", "-1", "4294967296", "1a"}) {
    const std::string tag = std::string("software.model.") + index + ".id=x";
    const std::string r = report({tag.c_str()});
    EXPECT_NE(r.find("\"index\":\"" + std::string(index) + "\",\"kind\":\"index_malformed\",\"prefix\":\"model.\""),
              std::string::npos)
        << r;
  }
  // The index reads well, but no field follows it, which gives a warning and not an error.
  EXPECT_EQ(report({"software.model.0"}),
            R"J({"errors":[],"warnings":[{"axis":"software","key":"model.0","kind":"unknown_key"}]})J");
  // Without a field the index still runs to the end of the key and is read.
  EXPECT_EQ(report({"software.model.x"}),
            R"J({"errors":[{"axis":"software","index":"x","kind":"index_malformed","prefix":"model.","tag":"software.model.x"}],"warnings":[]})J");
  // The key reported for a runtime tag is the prefix "runtime.", without the name after it.
  EXPECT_EQ(report({"software.runtime.py"}),
            R"J({"errors":[{"actual":"<no value>","axis":"software","expected":"string","key":"runtime.","kind":"type_mismatch"}],"warnings":[]})J");
  // Booleans are case-sensitive: "false" passes in the first list, "TRUE" does not.
  EXPECT_EQ(report({"software.tool.0.stateless=TRUE"}),
            R"J({"errors":[{"actual":"TRUE","axis":"software","expected":"bool","key":"stateless","kind":"type_mismatch"}],"warnings":[]})J");
  EXPECT_EQ(report({"duzarirad.x=1"}),
            R"J({"errors":[],"warnings":[{"axis":"duzarirad","key":"x","kind":"unknown_key"}]})J");
}

}  // namespace
}  // namespace orv::behavior
