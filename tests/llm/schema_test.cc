/*
 * Pins down the exact problem texts ValidateArgs returns for a JSON schema and a model's argument
 * text, both passed as strings. An empty list means the arguments are accepted. Most cases run
 * through a table that compares the complete list, so the number, order and wording of problems
 * all count. The tests go from unusable schemas and argument text through types and properties to
 * nesting, limits and enums.
 */
#include "llm/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::llm {
namespace {

using Problems = std::vector<std::string>;

// The schema comes before the arguments here, while ValidateArgs takes the arguments first.
struct Case {
  std::string name;
  std::string schema;
  std::string args;
  Problems want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Not fatal, so one wrong case does not hide the ones after it.
    EXPECT_EQ(ValidateArgs(c.args, c.schema), c.want) << c.name;
  }
}

constexpr char kPathRequired[] =
    R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})";

TEST(ValidateArgsTest, MissingOrBrokenSchemaNeverBlocks) {
  // A schema that is empty, unparsable or not a JSON object switches checking off. Even "{not
  // json" then passes, so the arguments are not reported as bad JSON without a usable schema.
  RunCases({
      {"empty schema", "", "{not json", {}},
      {"blank schema", " \n\t", R"({"a":1})", {}},
      {"schema not JSON", "{type:", "{not json", {}},
      {"schema a list", R"([{"type":"object"}])", "[]", {}},
      {"schema a string", R"("object")", "5", {}},
  });
}

TEST(ValidateArgsTest, ArgumentText) {
  // Empty, blank and null arguments all count as an empty object, so what gets reported is the
  // missing path and not a JSON error.
  Problems missing = {R"(missing required argument "path")"};
  RunCases({
      {"empty", kPathRequired, "", missing},
      {"blank", kPathRequired, " \r\n ", missing},
      {"null", kPathRequired, " null ", missing},
      {"present", kPathRequired, R"({"path":"a"})", {}},
      {"text after the first value is not examined", kPathRequired, R"({"path":"a"} trailing {)", {}},
  });
  // The rest of this message is the parser's own wording, so the test checks only the prefix and
  // that something follows it.
  auto bad = ValidateArgs(R"({"path":)", kPathRequired);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_THAT(bad[0], ::testing::StartsWith("arguments are not valid JSON: "));
  EXPECT_GT(bad[0].size(), std::string("arguments are not valid JSON: ").size());
}

TEST(ValidateArgsTest, Types) {
  constexpr char kPathType[] = R"({"properties":{"path":{"type":%s}}})";
  // type is inserted as raw JSON, so a type name must bring its own quotes, while null, 7 or a
  // list go in as they are.
  auto schema_with_type = [&](const std::string& type) {
    std::string s = kPathType;
    // replace returns a reference to s, but the lambda's deduced return type is a plain
    // std::string, so the caller gets a copy and not a dangling reference.
    return s.replace(s.find("%s"), 2, type);
  };
  // List members are joined with " or ". Non-strings in the list are printed but match nothing, so
  // an empty list rejects every value. A type that is neither a name nor a list, or an unknown
  // name, accepts everything. A wrong type also ends the checks for that value: [1,2] lacks "a"
  // and has fewer than 5 items, yet yields one problem.
  RunCases({
      {"integer where a string is expected", schema_with_type(R"("string")"), R"({"path":5})",
       {R"(argument "path": expected string, got integer)"}},
      {"type list", schema_with_type(R"(["string","null"])"), R"({"path":5})",
       {R"(argument "path": expected string or null, got integer)"}},
      {"type list accepts null", schema_with_type(R"(["string","null"])"), R"({"path":null})", {}},
      {"type list prints non-strings but skips them", schema_with_type(R"([1,"string"])"),
       R"({"path":true})", {R"(argument "path": expected 1 or string, got boolean)"}},
      {"empty type list matches nothing", schema_with_type("[]"), R"({"path":"x"})",
       {R"(argument "path": expected , got string)"}},
      {"type null keyword accepts all", schema_with_type("null"), R"({"path":[1]})", {}},
      {"numeric type keyword accepts all", schema_with_type("7"), R"({"path":{}})", {}},
      {"unknown type name accepts all", schema_with_type(R"("decimal")"), R"({"path":{}})", {}},
      {"number accepts integers", schema_with_type(R"("number")"), R"({"path":3})", {}},
      {"boolean", schema_with_type(R"("boolean")"), R"({"path":"true"})",
       {R"(argument "path": expected boolean, got string)"}},
      {"object", schema_with_type(R"("object")"), R"({"path":[]})",
       {R"(argument "path": expected object, got array)"}},
      {"array", schema_with_type(R"("array")"), R"({"path":{}})",
       {R"(argument "path": expected array, got object)"}},
      {"null", schema_with_type(R"("null")"), R"({"path":0.5})",
       {R"(argument "path": expected null, got number)"}},
      {"list where an object is expected stops there",
       R"({"type":"object","required":["a"],"minItems":5})", "[1,2]",
       {"arguments: expected object, got array"}},
  });
}

TEST(ValidateArgsTest, IntegerLiterals) {
  constexpr char kSchema[] = R"({"properties":{"n":{"type":"integer"}}})";
  // What counts is the value and not the spelling, so 3.0 and 1e3 are integers. The 30-digit
  // literal shows that an integer need not fit in 64 bits.
  for (const char* ok : {"3", "3.0", "3e0", "1e3", "-0", "123456789012345678901234567890"}) {
    EXPECT_EQ(ValidateArgs(std::string(R"({"n":)") + ok + "}", kSchema), Problems{}) << ok;
  }
  // 1e400 is beyond the largest double, about 1.8e308, and is then reported as a plain number.
  RunCases({
      {"fraction", kSchema, R"({"n":3.5})", {R"(argument "n": expected integer, got number)"}},
      {"too large for a double", kSchema, R"({"n":1e400})",
       {R"(argument "n": expected integer, got number)"}},
      {"string digits", kSchema, R"({"n":"3"})", {R"(argument "n": expected integer, got string)"}},
  });
}

TEST(ValidateArgsTest, Properties) {
  // b is declared before a, yet the message lists "a, b": the allowed names are sorted.
  constexpr char kClosed[] =
      R"({"type":"object","properties":{"b":{},"a":{}},"additionalProperties":false})";
  // A property whose schema is not an object still shows up among the allowed names, but its value
  // is judged by additionalProperties, hence the odd-looking "a" (allowed: a). Missing names keep
  // the order of the required list, and a key present with null counts as given.
  RunCases({
      {"unknown argument", kClosed, R"({"a":1,"c":2})",
       {R"(unknown argument "c" (allowed: a, b))"}},
      {"no properties", R"({"additionalProperties":false})", R"({"x":1})",
       {R"(unknown argument "x" (allowed: none))"}},
      {"extra keys pass by default", R"({"properties":{"a":{}}})", R"({"z":1})", {}},
      {"additionalProperties true", R"({"additionalProperties":true})", R"({"z":1})", {}},
      {"additionalProperties schema", R"({"additionalProperties":{"type":"string"}})",
       R"({"z":1,"y":"ok"})", {R"(argument "z": expected string, got integer)"}},
      {"a property that is not an object falls to additionalProperties",
       R"({"properties":{"a":true},"additionalProperties":false})", R"({"a":1})",
       {R"(unknown argument "a" (allowed: a))"}},
      {"properties not an object count as none",
       R"({"properties":[1],"additionalProperties":false})", R"({"a":1})",
       {R"(unknown argument "a" (allowed: none))"}},
      {"required members that are not names are skipped",
       R"({"required":[1,"",null,"b","a"]})", "{}",
       {R"(missing required argument "b")", R"(missing required argument "a")"}},
      {"required present as null", R"({"required":["a"]})", R"({"a":null})", {}},
      {"required not a list", R"({"required":"a"})", "{}", {}},
      {"label quoting escapes", R"({"properties":{"a\"b":{"type":"string"}}})",
       R"({"a\"b":1})", {R"(argument "a\"b": expected string, got integer)"}},
  });
}

TEST(ValidateArgsTest, ProblemsComeRequiredFirstThenSortedKeys) {
  constexpr char kSchema[] = R"({"type":"object",
      "properties":{"b":{"type":"string"},"a":{"type":"integer"},"z":{"type":"boolean"}},
      "required":["z","y","x"],"additionalProperties":false})";
  // Missing names come first in the schema's order z, y, x, then the given keys sorted as a, b, q,
  // although the input has q first. y and x are required but not declared as properties, so they
  // are absent from the allowed list.
  EXPECT_EQ(ValidateArgs(R"({"q":1,"b":2,"a":"x"})", kSchema),
            (Problems{R"(missing required argument "z")", R"(missing required argument "y")",
                      R"(missing required argument "x")",
                      R"(argument "a": expected integer, got string)",
                      R"(argument "b": expected string, got integer)",
                      R"(unknown argument "q" (allowed: a, b, z))"}));
}

TEST(ValidateArgsTest, NestedPaths) {
  constexpr char kOpts[] = R"({"properties":{"opts":{"type":"object",
      "properties":{"mode":{"enum":["fast","slow"]},"deep":{"required":["k"]}},
      "additionalProperties":false}}})";
  // Keys are joined with dots and list elements add a zero-based index, so the second element of
  // xs without an id gives "xs[1].id". An element of a top-level list has no name before it and is
  // just "[2]".
  RunCases({
      {"object in object", kOpts, R"({"opts":{"mode":"medium"}})",
       {R"(argument "opts.mode": medium is not one of [fast, slow])"}},
      {"required inside", kOpts, R"({"opts":{"deep":{}}})",
       {R"(missing required argument "opts.deep.k")"}},
      {"unknown inside", kOpts, R"({"opts":{"x":1}})",
       {R"(unknown argument "opts.x" (allowed: deep, mode))"}},
      {"top-level list element", R"({"items":{"type":"string"}})", R"(["a","b",3])",
       {R"(argument "[2]": expected string, got integer)"}},
      {"list under a key", R"({"properties":{"xs":{"items":{"type":"object","required":["id"]}}}})",
       R"({"xs":[{"id":1},{}]})", {R"(missing required argument "xs[1].id")"}},
      {"items not an object is ignored", R"({"items":[{"type":"string"}]})", "[1]", {}},
  });
}

TEST(ValidateArgsTest, Limits) {
  // The argument is printed as it was written, 1000000.50, but the limit as a shortened number,
  // 1e+06. A value equal to the maximum passes. Problems with the top-level value are labelled
  // "arguments" without a quoted path. Failing the minimum does not stop the maximum check, so 5
  // against 10 and 0 gives two problems.
  RunCases({
      {"below minimum", R"({"properties":{"n":{"minimum":1}}})", R"({"n":0.5})",
       {R"(argument "n": 0.5 is below the minimum 1)"}},
      {"above maximum keeps the literal", R"({"properties":{"n":{"maximum":1000000}}})",
       R"({"n":1000000.50})", {R"(argument "n": 1000000.50 is above the maximum 1e+06)"}},
      {"at the limits", R"({"minimum":-2.5,"maximum":2.5})", "2.5", {}},
      {"limit given as a string is skipped", R"({"minimum":"5"})", "1", {}},
      {"minItems", R"({"minItems":2})", "[1]", {"arguments: needs at least 2 items"}},
      {"maxItems", R"({"properties":{"l":{"maxItems":1}}})", R"({"l":[1,2]})",
       {R"(argument "l": allows at most 1 items)"}},
      {"item counts as strings are skipped", R"({"minItems":"3","maxItems":"0"})", "[1]", {}},
      {"both limits of a number", R"({"minimum":10,"maximum":0})", "5",
       {"arguments: 5 is below the minimum 10", "arguments: 5 is above the maximum 0"}},
  });
}

TEST(ValidateArgsTest, EnumPrintedForms) {
  // Values are compared by printed form, so the string "1" equals the number 1 but 1.0 does not.
  // Members print in exponent form from 1e+06 upward and below 0.0001, so 1000000 misses its own
  // member while 1e+06 matches. Null prints as <nil>, and maps print with sorted keys. Top-level
  // null has already become an empty object, map[], and so does not match a null member.
  RunCases({
      {"string matches", R"({"enum":["a","b"]})", R"("b")", {}},
      {"string digit equals a number member", R"({"enum":[1]})", R"("1")", {}},
      {"1.0 is not 1", R"({"enum":[1]})", "1.0", {"arguments: 1.0 is not one of [1]"}},
      {"1000000 prints in exponent form", R"({"enum":[1000000]})", "1000000",
       {"arguments: 1000000 is not one of [1e+06]"}},
      {"exponent form matches its literal", R"({"enum":[1000000]})", "1e+06", {}},
      {"small numbers", R"({"enum":[0.0001,0.00001,123456,1234567,0.5,-2]})", "true",
       {"arguments: true is not one of [0.0001, 1e-05, 123456, 1.234567e+06, 0.5, -2]"}},
      {"null member matches null", R"({"properties":{"v":{"enum":[null,false]}}})", R"({"v":null})", {}},
      {"null printed", R"({"properties":{"v":{"enum":[true]}}})", R"({"v":null})",
       {R"(argument "v": <nil> is not one of [true])"}},
      {"null arguments are an empty object", R"({"enum":[null]})", "null",
       {"arguments: map[] is not one of [<nil>]"}},
      {"containers", R"({"enum":[[1,"a"],{"b":2,"a":[true]}]})", R"({"x":1})",
       {"arguments: map[x:1] is not one of [[1 a], map[a:[true] b:2]]"}},
      {"enum not a list is ignored", R"({"enum":"a"})", R"("b")", {}},
      {"checking goes on after an enum problem", R"({"enum":[1],"minimum":5})", "2",
       {"arguments: 2 is not one of [1]", "arguments: 2 is below the minimum 5"}},
  });
}

}  // namespace
}  // namespace kestro::llm
