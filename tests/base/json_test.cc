/*
 * Covers JSON from reading to writing: parsing and validating text, the Value model, the compact,
 * sorted and indented forms, the streaming Writer, number conversion and the StrictObject reader
 * that gathers problems. Many tests are tables that pair an input with its exact output or exact
 * error text. Several send one input through more than one entry point, so that the parser, the
 * validator and the text compactor cannot drift apart. MustParse supplies Values to the tests
 * whose subject lies beyond parsing.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestro::json {
namespace {

Value MustParse(std::string_view text) {
  Result<Value> v = Parse(text);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result. After a failure the caller goes on with a null Value instead of a missing one.
  EXPECT_TRUE(v) << text << ": " << v.error().Message();
  return v ? *v : Value();
}

// Offsets count bytes from zero and point at the offending character: in "[1,,2]" that is the
// second comma, byte 3. Text that merely ends too early gets one fixed message without an offset.
TEST(JsonParseTest, ErrorsNameTheCharacterAndOffset) {
  // A leading zero ends the number, so in "01" the 1 is reported as text after a finished
  // top-level value. A character that is valid UTF-8 is shown as it is, a broken byte as an escape
  // such as \xff.
  const struct {
    std::string in;
    std::string message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1 )", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string (offset 7)"},
      {"{,}", "invalid character ',' looking for beginning of object key string (offset 1)"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string (offset 1)"},
      {"[1,2,]", "invalid character ']' looking for beginning of value (offset 5)"},
      {"[1,,2]", "invalid character ',' looking for beginning of value (offset 3)"},
      {R"({"a" 1})", "invalid character '1' after object key (offset 5)"},
      {R"({"a"})", "invalid character '}' after object key (offset 4)"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair (offset 7)"},
      {R"({"key": "value", "n": 1 x})", "invalid character 'x' after object key:value pair (offset 24)"},
      {"[1 2]", "invalid character '2' after array element (offset 3)"},
      {"01", "invalid character '1' after top-level value (offset 1)"},
      {R"({"a":1}x)", "invalid character 'x' after top-level value (offset 7)"},
      {"1 2", "invalid character '2' after top-level value (offset 2)"},
      {"-a", "invalid character 'a' in numeric literal (offset 1)"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal (offset 2)"},
      {"1ex", "invalid character 'x' in exponent of numeric literal (offset 2)"},
      {"+1", "invalid character '+' looking for beginning of value (offset 0)"},
      {".5", "invalid character '.' looking for beginning of value (offset 0)"},
      {"NaN", "invalid character 'N' looking for beginning of value (offset 0)"},
      {"[-Infinity]", "invalid character 'I' in numeric literal (offset 2)"},
      {"trux", "invalid character 'x' in literal true (expecting 'e') (offset 3)"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l') (offset 3)"},
      {"// comment\n1", "invalid character '/' looking for beginning of value (offset 0)"},
      {"'a'", "invalid character '\\'' looking for beginning of value (offset 0)"},
      {"\"a\x01z\"", "invalid character '\\x01' in string literal (offset 2)"},
      {"\"a\nz\"", "invalid character '\\n' in string literal (offset 2)"},
      {R"("\x")", "invalid character 'x' in string escape code (offset 2)"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape (offset 5)"},
      {"[\xc3\xa9]", "invalid character '\xc3\xa9' looking for beginning of value (offset 1)"},
      {"[\xff]", "invalid character '\\xff' looking for beginning of value (offset 1)"},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Message(), c.message) << c.in;
    // The validating and compacting reader agrees with the parser.
    EXPECT_FALSE(Valid(c.in)) << c.in;
    // Unlike Valid, CompactText says why it failed, and its message must match the parser's to the
    // letter.
    Result<std::string> compact = CompactText(c.in);
    ASSERT_FALSE(compact) << c.in;
    EXPECT_EQ(compact.error().Message(), c.message) << c.in;
  }
}

TEST(JsonParseTest, DocumentModel) {
  Value v = MustParse(R"( {"s": "x", "n": 1.0, "t": true, "f": false, "z": null, "a": [1, "two"], "o": {}} )");
  ASSERT_TRUE(v.IsObject());
  ASSERT_EQ(v.Members().size(), 7u);
  EXPECT_EQ(v.Members()[0].key, "s");
  EXPECT_EQ(v.Find("s")->AsString(), "x");
  EXPECT_EQ(v.Find("n")->NumberText(), "1.0");
  EXPECT_TRUE(v.Find("t")->AsBool());
  EXPECT_TRUE(v.Find("f")->IsBool());
  EXPECT_FALSE(v.Find("f")->AsBool());
  EXPECT_TRUE(v.Find("z")->IsNull());
  ASSERT_EQ(v.Find("a")->Items().size(), 2u);
  EXPECT_EQ(v.Find("a")->Items()[1].AsString(), "two");
  EXPECT_TRUE(v.Find("o")->IsObject());
  // A missing key gives nullptr, which tells it apart from "z", a key that is present and holds
  // null.
  EXPECT_EQ(v.Find("missing"), nullptr);
  // Accessors of another type give empty answers.
  EXPECT_EQ(v.Find("n")->AsString(), "");
  EXPECT_EQ(v.Find("s")->NumberText(), "");
  EXPECT_FALSE(v.Find("s")->AsBool());
  // Find on a value that is not an object also gives nullptr, so a chained lookup has to be
  // checked at every step.
  EXPECT_EQ(v.Find("s")->Find("x"), nullptr);
}

// A repeated key is stored and written back twice, and Find answers with the last one.
TEST(JsonParseTest, DuplicateKeysKeepBothAndTheLastWins) {
  Value v = MustParse(R"({"k":1,"other":true,"k":2})");
  ASSERT_EQ(v.Members().size(), 3u);
  EXPECT_EQ(v.Find("k")->NumberText(), "2");
  EXPECT_EQ(Compact(v), R"({"k":1,"other":true,"k":2})");
  // Set changes the same member that Find returns, the last "k", in its place and leaves the first
  // at 1. A key that is not there yet is added at the end.
  v.Set("k", Value::Int(3));
  EXPECT_EQ(Compact(v), R"({"k":1,"other":true,"k":3})");
  v.Set("new", Value::String("x"));
  EXPECT_EQ(Compact(v), R"({"k":1,"other":true,"k":3,"new":"x"})");
}

// Numbers are held as their source text, so 23-digit integers and spellings such as -0 or 1E+2
// survive a round trip that int64_t or double would alter.
TEST(JsonParseTest, NumberLiteralsAreKept) {
  for (std::string literal : {"0", "-0", "1.0", "1.50", "12345678901234567890123", "-1e-7", "1E+2", "0.000001e-300",
                              "123456789012345678901234567890.123456789"}) {
    Value v = MustParse(literal);
    ASSERT_TRUE(v.IsNumber()) << literal;
    EXPECT_EQ(v.NumberText(), literal);
    EXPECT_EQ(Compact(v), literal);
  }
}

TEST(JsonParseTest, StringEscapesAndRepairs) {
  const std::string kFFFD = "\xef\xbf\xbd";
  // The NUL case passes a length because a plain C string would end at the zero. The literal with
  // \xff is split in two because the hex escape would otherwise take in the b that follows.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9")", "\xc3\xa9\xc3\x89"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair
      {R"("\ud83d")", kFFFD},                      // lone high surrogate
      {R"("\ude00x")", kFFFD + "x"},               // lone low surrogate
      {R"("\ud83dx")", kFFFD + "x"},
      {R"("\ud83d\u0041")", kFFFD + "A"},          // high surrogate, then a normal escape
      {R"("\ud83d\ud83d\ude00")", kFFFD + "\xf0\x9f\x98\x80"},
      {"\"h\xc3\xa9llo \xe2\x82\xac\"", "h\xc3\xa9llo \xe2\x82\xac"},
      {"\"a\xff" "b\"", "a" + kFFFD + "b"},               // invalid UTF-8 is repaired
      {"\"\xed\xa0\x80\"", kFFFD + kFFFD + kFFFD},  // an encoded surrogate too
      {"\"<&>\x7f\"", "<&>\x7f"},
  };
  for (const auto& c : cases) {
    Value v = MustParse(c.in);
    ASSERT_TRUE(v.IsString()) << c.in;
    EXPECT_EQ(v.AsString(), c.want) << c.in;
  }
}

TEST(JsonParseTest, DepthLimit) {
  // With this shape the bracket at offset n opens level n + 1.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(512)));
  EXPECT_TRUE(Valid(nested(512)));
  // The 513th bracket stands at offset 512, so the error points at the first one past the limit.
  Result<Value> v = Parse(nested(513));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "nesting deeper than 512 levels (offset 512)");
  EXPECT_FALSE(Valid(nested(513)));

  // Objects count towards the depth as arrays do. The third brace, at offset 10, is refused
  // although its object is empty.
  Result<Value> limited = Parse(R"({"a":{"b":{}}})", ParseOptions{.max_depth = 2});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Message(), "nesting deeper than 2 levels (offset 10)");
  // A scalar adds no level, so the same nesting with 1 in place of the inner object stays at depth
  // 2 and parses.
  EXPECT_TRUE(Parse(R"({"a":{"b":1}})", ParseOptions{.max_depth = 2}));

  // Far deeper input fails cleanly rather than exhausting the stack.
  std::string deep(200000, '[');
  EXPECT_FALSE(Parse(deep));
  EXPECT_FALSE(Valid(deep));
  EXPECT_FALSE(CompactText(deep));
}

// The second result is the number of bytes used, with leading blanks counted but not those after
// the value: two blanks and the seven characters of {"a":1} make 9. What follows is not looked at,
// so garbage there is no error.
TEST(JsonParseTest, ParseFirstStopsAfterTheFirstValue) {
  const struct {
    std::string in;
    std::string value;
    size_t consumed;
  } cases[] = {
      {R"(  {"a":1} {"b":2})", R"({"a":1})", 9},
      {R"({"a":1}garbage)", R"({"a":1})", 7},
      {"1 2", "1", 1},
      {"\"s\"\n", "\"s\"", 3},
      {" true,", "true", 5},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(Compact(r->first), c.value);
    EXPECT_EQ(r->second, c.consumed) << c.in;
  }
  // Offsets in errors count from the start of the input too, so the leading blank puts the stray
  // brace at byte 6.
  auto bad = ParseFirst(R"( {"a":})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid character '}' looking for beginning of value (offset 6)");
}

TEST(JsonParseTest, Valid) {
  // A lone FF byte inside a string passes, in line with the parser, which repairs such bytes and
  // does not fail on them.
  for (std::string ok : {"0", " null ", "[]", "{}", R"({"a":[1,{"b":"\u00e9"}]})", "\"\xff\"", "-0.0e-0"}) {
    EXPECT_TRUE(Valid(ok)) << ok;
  }
  for (std::string bad : {"", "[1,]", "{\"a\":1,}", "nan", "1 2", "\"\\q\"", "00", "[1]]"}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
}

TEST(JsonWriteTest, CompactAndIndentRoundTrip) {
  const std::string docs[] = {
      "null",
      "[]",
      "{}",
      R"({"a":1.0,"b":12345678901234567890123,"c":-0.5e10,"d":[true,false,null],"e":{"f":"g"}})",
      R"([[],{},[{}],"x\"y\\z\n\u0001"])",
  };
  for (const std::string& doc : docs) {
    Value v = MustParse(doc);
    EXPECT_EQ(Compact(v), doc);
    // Comparing the Values also compares member order and number spelling, so indenting may change
    // nothing but white space.
    EXPECT_EQ(MustParse(Indent(v)), v) << Indent(v);
  }
  // Empty arrays and objects stay on one line even in the indented form.
  Value v = MustParse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  EXPECT_EQ(Indent(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": []\n"
            "}");
  // The second argument replaces the default two blanks as the indent of one level.
  EXPECT_EQ(Indent(MustParse("[1]"), "\t"), "[\n\t1\n]");
  EXPECT_EQ(Indent(MustParse("7")), "7");
}

// The keys come out in byte order: the capital Z before the small letters, "a" before the longer
// "aa", and é last because its first byte is C3. The object inside the array is sorted as well.
TEST(JsonWriteTest, CompactSortedSortsKeysAtEveryLevel) {
  Value v = MustParse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"\u00e9":0,"Z":true,"aa":"<&>"})");
  EXPECT_EQ(CompactSorted(v), R"({"Z":true,"a":{"c":null,"d":[{"y":2,"z":1}]},"aa":"<&>","b":1,"é":0})");
  // The stored order is left as it was.
  EXPECT_EQ(v.Members()[0].key, "b");
}

TEST(JsonWriteTest, CompactTextKeepsTokensAsWritten) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {" { \"a\" : [ 1.0 , \"x\\u0041 y\" , true ] ,\n\t\"b\" : null } ", R"({"a":[1.0,"x\u0041 y",true],"b":null})"},
      {"[ 12345678901234567890123 , -1E+2 ]", "[12345678901234567890123,-1E+2]"},
      {"  \"\xff <&> \\/\"  ", "\"\xff <&> \\/\""},
      {"[ ]", "[]"},
      {"{ }", "{}"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = CompactText(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonWriteTest, AppendQuoted) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain <b> & </b>", R"("plain <b> & </b>")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xf0\x9f\x98\x80\""},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // The prefix must survive, which shows that the function appends and does not overwrite.
    std::string out = "prefix:";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
    EXPECT_TRUE(Valid(c.want)) << c.want;
  }
}

TEST(JsonWriteTest, WriterRecords) {
  std::string out;
  // The Writer appends to out and places the commas itself. Its calls return the Writer, so the
  // chain below mirrors the nesting: Key comes before a value in an object, and every Begin has
  // its End.
  Writer w(out);
  w.BeginObject()
      .Field("type", "message")
      .Field("turn_no", 3)
      .Field("ok", true)
      .FieldOmitEmpty("empty", "")
      .FieldOmitEmpty("zero", int64_t{0})
      .FieldOmitEmpty("zero_int", 0)
      .FieldOmitEmpty("no", false)
      .FieldOmitEmpty("name", "x")
      .FieldOmitEmpty("count", 2)
      .FieldOmitEmpty("yes", true)
      .RawField("args", R"({"n":1.0})")
      .RawField("absent", "")
      .RawFieldOmitEmpty("skipped", "")
      .RawFieldOmitEmpty("kept", "[1]")
      .Key("parts")
      .BeginArray()
      .String("a")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Int(-1)
      .Null()
      .EndArray()
      .Key("value")
      .Write(MustParse(R"({"x":[1.50]})"))
      .Field("text", "bad \xff byte")
      .EndObject();
  // The OmitEmpty fields holding an empty string, zero or false disappear together with their
  // commas. Empty raw text becomes null through RawField but is left out by RawFieldOmitEmpty.
  EXPECT_EQ(out,
            R"({"type":"message","turn_no":3,"ok":true,"name":"x","count":2,"yes":true,)"
            R"("args":{"n":1.0},"absent":null,"kept":[1],"parts":["a",{},[],-1,null],)"
            R"("value":{"x":[1.50]},"text":"bad \ufffd byte"})");
  EXPECT_TRUE(Valid(out));

  // Values written one after another at the top are not separated.
  std::string lines;
  Writer(lines).BeginArray().EndArray();
  // This value does not fit int64_t, so it would come out wrong if Uint went through a signed
  // number.
  Writer(lines).Uint(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(lines, "[]18446744073709551615");
}

TEST(JsonWriteTest, DoublesUseTheShortestForm) {
  const struct {
    double d;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).Double(c.d);
    EXPECT_EQ(out, c.want) << c.d;
    // Storing the number in a Value first must give the same text as writing it directly.
    EXPECT_EQ(Compact(Value::Double(c.d)), c.want) << c.d;
  }
}

// The spelling decides, not the numeric value: 3.0 and 1E2 are whole numbers but are refused as
// not integers, and 1e30 gets that message too, not the range one. Both int64_t limits are
// accepted, and one step past either is an error, with no wrapping or clamping.
TEST(JsonValueTest, AsInt64) {
  const struct {
    std::string literal;
    bool ok;
    int64_t n;
    std::string message;
  } cases[] = {
      {"3", true, 3, ""},
      {"-0", true, 0, ""},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", false, 0, "9223372036854775808 is out of range"},
      {"-9223372036854775809", false, 0, "-9223372036854775809 is out of range"},
      {"12345678901234567890123", false, 0, "12345678901234567890123 is out of range"},
      {"3.0", false, 0, "3.0 is not an integer"},
      {"3e0", false, 0, "3e0 is not an integer"},
      {"1E2", false, 0, "1E2 is not an integer"},
      {"1e30", false, 0, "1e30 is not an integer"},
  };
  for (const auto& c : cases) {
    Result<int64_t> n = MustParse(c.literal).AsInt64();
    // An ASSERT, because the branches below read either the value or the error and only one of
    // them exists.
    ASSERT_EQ(n.has_value(), c.ok) << c.literal;
    if (c.ok) {
      EXPECT_EQ(*n, c.n);
    } else {
      EXPECT_EQ(n.error().Message(), c.message);
    }
  }
  Result<int64_t> s = Value::String("3").AsInt64();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "expected a number, got string");
}

// Range is judged on the whole number, not on its exponent alone: 0.0001e309 is 1e305 and fits,
// 1000e306 is 1e309 and becomes infinity, and 100000e-330 is 1e-325 and becomes 0.
TEST(JsonValueTest, AsDouble) {
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::string literal;
    double want;
  } cases[] = {
      {"1.5", 1.5},
      {"-2", -2},
      {"1e3", 1000},
      {"12345678901234567890123", 1.2345678901234568e22},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"0.0001e309", 1e305},
      {"1000e306", kInf},
      {"0.01e311", kInf},
      {"1e-400", 0},
      {"100000e-330", 0},
      {"5e-324", 5e-324},
  };
  for (const auto& c : cases) EXPECT_EQ(MustParse(c.literal).AsDouble(), c.want) << c.literal;
  // Minus zero compares equal to zero, so the sign kept after underflow has to be checked through
  // signbit.
  EXPECT_TRUE(std::signbit(MustParse("-1e-400").AsDouble()));
  // A value of the wrong type gives a plain 0 here, where AsInt64 returns an error.
  EXPECT_EQ(Value::String("1").AsDouble(), 0);
}

TEST(JsonValueTest, BuildersAndEquality) {
  Value v;
  EXPECT_TRUE(v.IsNull());
  // Set on a null Value turns it into an object.
  v.Set("a", Value::Int(-7));
  v.Set("b", Value::Array({Value::Bool(true), Value::Double(0.5), Value::Null()}));
  v.Set("c", Value::NumberLiteral("1.0"));
  EXPECT_EQ(Compact(v), R"({"a":-7,"b":[true,0.5,null],"c":1.0})");
  EXPECT_EQ(v, MustParse(R"({"a":-7,"b":[true,0.5,null],"c":1.0})"));
  EXPECT_NE(v, MustParse(R"({"a":-7,"b":[true,0.5,null],"c":1})"));   // literals differ
  EXPECT_NE(v, MustParse(R"({"b":[true,0.5,null],"a":-7,"c":1.0})"));  // order differs
  EXPECT_TRUE(Value::Double(std::nan("")).IsNull());
  // FindMutable points at the array stored inside v, so the appended string becomes its fourth
  // item.
  v.FindMutable("b")->Append(Value::String("x"));
  EXPECT_EQ(v.Find("b")->Items().size(), 4u);
  EXPECT_EQ(Compact(Value::String("a\xff")), R"("a\ufffd")");
}

// All three readers append to one problems list and carry on after a mistake. Keys that were taken
// count as read, and Finish reports the rest, so the list follows the order of the calls:
// agent.foo comes after the agent's type errors, and extra comes last, from top.Finish.
TEST(JsonStrictObjectTest, CollectsProblemsAndUnknownKeys) {
  Value root = MustParse(R"({
    "agent": {"max_tool_call_turn": "200", "max_output_tokens": 1.5, "big": 1e30,
              "huge": 99999999999999999999, "small": 3000000000, "ok": 7, "foo": 1,
              "flag": "yes", "on": true, "names": ["a", 2], "dirs": ["x", "y"], "name": 5,
              "ratio": 0.25, "far": 1e999, "nothing": null, "cleared": null},
    "tools": [1],
    "extra": true,
    "nested": {"deep": {"unread": 1}}
  })");
  std::vector<std::string> problems;
  StrictObject top(root, "", problems);
  EXPECT_TRUE(top.Has("agent"));
  EXPECT_FALSE(top.Has("absent"));

  const Value* agent_value = top.TakeObject("agent");
  ASSERT_NE(agent_value, nullptr);
  // The path is put before the key in this reader's messages, as in agent.big. The empty path
  // given to top leaves its keys bare.
  StrictObject agent(*agent_value, top.PathOf("agent"), problems);
  int64_t turns = 200, tokens = 0, big = 0, huge = 0, ok = 0;
  int small = 1;
  bool flag = false, on = false;
  // Starting values such as "keep" and "gone" show whether a later Get replaced, cleared or left
  // the variable.
  std::vector<std::string> names = {"keep"}, dirs, cleared = {"gone"};
  std::string name = "unchanged", nothing = "kept";
  double ratio = 0, far = 1;
  agent.Get("max_tool_call_turn", turns);
  agent.Get("max_output_tokens", tokens);
  agent.Get("big", big);
  agent.Get("huge", huge);
  // 3000000000 fits int64_t but not a 32-bit int: the range checked is that of the variable passed
  // in.
  agent.Get("small", small);
  agent.Get("ok", ok);
  agent.Get("flag", flag);
  agent.Get("on", on);
  // One bad element refuses the whole list, so names keeps its old content, and the message points
  // at the element as agent.names[1].
  agent.Get("names", names);
  agent.Get("dirs", dirs);
  agent.Get("name", name);
  agent.Get("ratio", ratio);
  // AsDouble would turn 1e999 into infinity; Get reports it as out of range and leaves far at 1.
  agent.Get("far", far);
  agent.Get("nothing", nothing);
  // A null empties a vector, while the null read into the string just above left it as it was.
  // Neither is reported.
  agent.Get("cleared", cleared);
  // An absent key is no problem either, and name keeps its value.
  agent.Get("absent", name);
  agent.Finish();

  // The wrong type is reported here and the key still counts as read, so top.Finish does not list
  // tools a second time as unknown.
  EXPECT_EQ(top.TakeObject("tools"), nullptr);
  const Value* nested_value = top.TakeObject("nested");
  ASSERT_NE(nested_value, nullptr);
  StrictObject nested(*nested_value, "nested", problems);
  nested.Take("deep");  // read as a whole: its contents are not checked here
  nested.Finish();
  top.Finish();

  EXPECT_EQ(turns, 200);
  EXPECT_EQ(tokens, 0);
  EXPECT_EQ(small, 1);
  EXPECT_EQ(ok, 7);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(on);
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
  EXPECT_EQ(dirs, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(nothing, "kept");
  EXPECT_EQ(ratio, 0.25);
  EXPECT_EQ(far, 1);
  const std::vector<std::string> want = {
      "agent.max_tool_call_turn: expected an integer, got string",
      "agent.max_output_tokens: 1.5 is not an integer",
      "agent.big: 1e30 is not an integer",
      "agent.huge: 99999999999999999999 is out of range",
      "agent.small: 3000000000 is out of range",
      "agent.flag: expected a boolean, got string",
      "agent.names[1]: expected a string, got number",
      "agent.name: expected a string, got number",
      "agent.far: 1e999 is out of range",
      "agent.foo: unknown key",
      "tools: expected an object, got array",
      "extra: unknown key",
  };
  EXPECT_EQ(problems, want);
}

// The constructor itself reports the wrong type, as inner shows without any further call. Get and
// Finish then add nothing and s stays as it was, so one mistake gives one message.
TEST(JsonStrictObjectTest, NotAnObject) {
  std::vector<std::string> problems;
  Value list = MustParse("[1]");
  StrictObject top(list, "", problems);
  std::string s = "x";
  top.Get("a", s);
  top.Finish();
  StrictObject inner(list, "tools.custom", problems);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(problems, (std::vector<std::string>{"expected an object, got array",
                                                 "tools.custom: expected an object, got array"}));
}

}  // namespace
}  // namespace kestro::json

namespace kestro::json {
namespace {

// RawField accepts text that is exactly one JSON value and compacts it with its number spellings
// kept. Anything else becomes null, as "1 2" does for its second value, so the object around it
// remains valid JSON.
TEST(JsonWriterRawTest, RawIsCompactedAndNeverBreaksTheOutput) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"{\"a\": 1.0,\n \"b\": [1e3, \"x y\"]}", "{\"k\":{\"a\":1.0,\"b\":[1e3,\"x y\"]}}"},
      {"", "{\"k\":null}"},
      {"{not json", "{\"k\":null}"},
      {"1 2", "{\"k\":null}"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).BeginObject().RawField("k", c.raw).EndObject();
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace kestro::json
