/*
 * Walks an argument value and a schema side by side and collects a readable line for each problem
 * it meets. ValidateArgs parses both texts and starts ValidateNode at the root, which recurses
 * through the object and array checks, extending a dotted path such as a.b[2] that names the spot
 * in messages. Arguments print as they were written while schema numbers print through
 * FormatDouble, and that printed text also decides enum matches. Keywords of an unexpected shape
 * are mostly ignored, so an odd schema tends to let a call through.
 */
#include "llm/schema.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace kestro::llm {
namespace {

// The member with this key; when a key repeats, the last one counts.
const json::Value* Lookup(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : obj.Members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// An object's members by key in byte order, the last of repeated keys winning.
std::map<std::string, const json::Value*> SortedMembers(const json::Value& obj) {
  std::map<std::string, const json::Value*> sorted;
  for (const auto& m : obj.Members()) sorted[m.key] = &m.value;
  return sorted;
}

// A double in the shortest form that reads back the same, in exponent form
// (1e+06, 1.5e-05) when the decimal exponent is below -4 or 6 and more.
std::string FormatDouble(double d) {
  // NaN and infinities must leave here, because their text has no exponent for the code below to
  // split at.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip, at most a few
  // dozen characters, so 64 bytes hold it. For 1500 it writes 1.5e+03.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // [-]D[.DDD]e(+|-)XX
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits to place again: 1.5e+03 becomes digits "15" with
  // exponent 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exp_text = sci.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  int exp = 0;
  // from_chars accepts no plus sign, so parsing starts after the sign character and the sign is
  // applied separately.
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // For 0.0015 the exponent is -3 and the digits are "15", so two zeros are put in between:
    // 0.0015.
    out += "0." + std::string(-exp - 1, '0') + digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    // The digits end at or before the units place and zeros fill up to it: 1500 has digits "15"
    // and exponent 3, so 4 - 2 = 2 zeros follow.
    out += digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: "125" with exponent 1 becomes 12.5.
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

// A number from the arguments as a double; nullopt when the literal does not
// fit a double.
std::optional<double> ParsedNumber(const json::Value& v) {
  double d = v.AsDouble();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The test is on the value, not the spelling, so 3.0 and 1e3 count as integers. A number without a
// finite double value does not.
bool IsIntegral(const json::Value& v) {
  auto d = ParsedNumber(v);
  return d && *d == std::trunc(*d);
}

// The text a value prints as in messages and enum comparisons. Numbers from
// the arguments keep their literal; numbers from the schema are doubles.
std::string Printed(const json::Value& v, bool from_schema) {
  switch (v.type()) {
    case json::Type::kNull: return "<nil>";
    case json::Type::kBool: return v.AsBool() ? "true" : "false";
    case json::Type::kNumber: return from_schema ? FormatDouble(v.AsDouble()) : v.NumberText();
    case json::Type::kString: return v.AsString();
    case json::Type::kArray: {
      std::vector<std::string> items;
      for (const auto& item : v.Items()) items.push_back(Printed(item, from_schema));
      return "[" + Join(items, " ") + "]";
    }
    case json::Type::kObject: {
      std::vector<std::string> members;
      for (const auto& [key, value] : SortedMembers(v)) {
        members.push_back(key + ":" + Printed(*value, from_schema));
      }
      return "map[" + Join(members, " ") + "]";
    }
  }
  return "";
}

// An unknown type name matches everything, so a schema using one does not block the call.
bool MatchesOne(const json::Value& v, std::string_view type) {
  if (type == "null") return v.IsNull();
  if (type == "array") return v.IsArray();
  if (type == "object") return v.IsObject();
  if (type == "string") return v.IsString();
  if (type == "boolean") return v.IsBool();
  if (type == "number") return v.IsNumber();
  if (type == "integer") return v.IsNumber() && IsIntegral(v);
  return true;
}

// Accepts a single name or a list, where one matching name is enough. Entries that are not strings
// are skipped, and an empty list matches nothing.
bool TypeMatches(const json::Value& v, const json::Value& type) {
  if (type.IsString()) return MatchesOne(v, type.AsString());
  if (!type.IsArray()) return true;
  for (const auto& t : type.Items()) {
    if (t.IsString() && MatchesOne(v, t.AsString())) return true;
  }
  return false;
}

// The "expected" half of a type message: ["string", "null"] reads "string or null".
std::string TypeString(const json::Value& type) {
  if (type.IsString()) return type.AsString();
  if (!type.IsArray()) return Printed(type, true);
  std::vector<std::string> names;
  for (const auto& t : type.Items()) names.push_back(Printed(t, true));
  return Join(names, " or ");
}

std::string_view JSONTypeOf(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return "null";
    case json::Type::kBool: return "boolean";
    case json::Type::kNumber: return IsIntegral(v) ? "integer" : "number";
    case json::Type::kString: return "string";
    case json::Type::kArray: return "array";
    case json::Type::kObject: return "object";
  }
  return "";
}

// A numeric keyword; a number written as a string does not count.
std::optional<double> NumberOf(const json::Value& schema, std::string_view key) {
  const json::Value* v = Lookup(schema, key);
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  return v->AsDouble();
}

std::string AllowedList(const json::Value* properties) {
  std::vector<std::string> names;
  if (properties != nullptr) {
    for (const auto& [key, value] : SortedMembers(*properties)) names.push_back(key);
  }
  return names.empty() ? "none" : Join(names, ", ");
}

// The root has an empty path, so its keys stand alone; below it a key b inside a becomes a.b.
std::string Qualified(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

class Validator {
 public:
  // Moves the list out, so call it once, after the walk.
  std::vector<std::string> TakeProblems() { return std::move(problems_); }

  void ValidateNode(const json::Value& value, const json::Value& schema, const std::string& path) {
    std::string label = path.empty() ? "arguments" : "argument " + Quote(path);
    // A value of the wrong type gets this one line and nothing else; its enum, children and limits
    // are not looked at.
    if (const json::Value* type = Lookup(schema, "type"); type && !TypeMatches(value, *type)) {
      Add("{}: expected {}, got {}", label, TypeString(*type), JSONTypeOf(value));
      return;
    }
    // The enum applies to every value type, while the checks below go by the type the value really
    // has. A "minimum" therefore has no effect on a string.
    CheckEnum(value, schema, label);
    switch (value.type()) {
      case json::Type::kObject: CheckObject(value, schema, path); break;
      case json::Type::kArray: CheckArray(value, schema, path, label); break;
      case json::Type::kNumber: CheckNumber(value, schema, label); break;
      default: break;
    }
  }

 private:
  template <class... Args>
  void Add(fmt::format_string<Args...> format, Args&&... args) {
    problems_.push_back(fmt::format(format, std::forward<Args>(args)...));
  }

  void CheckEnum(const json::Value& value, const json::Value& schema, const std::string& label) {
    const json::Value* members = Lookup(schema, "enum");
    if (members == nullptr || !members->IsArray()) return;
    // Matching compares printed text, so a whole array or object can be an enum member too.
    std::string printed = Printed(value, false);
    std::vector<std::string> allowed;
    for (const auto& m : members->Items()) {
      allowed.push_back(Printed(m, true));
      // The first match ends the search, so the list is complete only when nothing matched, which
      // is when the message needs it.
      if (allowed.back() == printed) return;
    }
    Add("{}: {} is not one of [{}]", label, printed, Join(allowed, ", "));
  }

  void CheckObject(const json::Value& value, const json::Value& schema, const std::string& path) {
    const json::Value* properties = Lookup(schema, "properties");
    // Treating a malformed "properties" as absent keeps Lookup and AllowedList from asking a
    // non-object for its members.
    if (properties != nullptr && !properties->IsObject()) properties = nullptr;
    // Besides fixing the order of messages, the map leaves one entry per key, so a repeated key is
    // checked once, with its last value.
    auto members = SortedMembers(value);

    const json::Value* required = Lookup(schema, "required");
    if (required != nullptr && required->IsArray()) {
      for (const auto& name : required->Items()) {
        if (!name.IsString() || name.AsString().empty()) continue;
        // Only presence counts: a key holding null is not missing, and its type check decides
        // whether null is acceptable.
        if (!members.contains(name.AsString())) {
          Add("missing required argument {}", Quote(Qualified(path, name.AsString())));
        }
      }
    }

    const json::Value* additional = Lookup(schema, "additionalProperties");
    for (const auto& [key, member] : members) {
      std::string name = Qualified(path, key);
      // A key's own schema comes first. Otherwise additionalProperties decides: false rejects the
      // key, an object is used as its schema, and true or nothing accepts it unchecked.
      const json::Value* property = properties ? Lookup(*properties, key) : nullptr;
      if (property != nullptr && property->IsObject()) {
        ValidateNode(*member, *property, name);
      } else if (additional != nullptr && additional->IsBool() && !additional->AsBool()) {
        Add("unknown argument {} (allowed: {})", Quote(name), AllowedList(properties));
      } else if (additional != nullptr && additional->IsObject()) {
        ValidateNode(*member, *additional, name);
      }
    }
  }

  void CheckArray(const json::Value& value, const json::Value& schema, const std::string& path,
                  const std::string& label) {
    const json::Value* items = Lookup(schema, "items");
    if (items != nullptr && items->IsObject()) {
      for (size_t i = 0; i < value.Items().size(); ++i) {
        // Elements are named by index from zero, so the third entry of tags is tags[2].
        ValidateNode(value.Items()[i], *items, fmt::format("{}[{}]", path, i));
      }
    }
    // Limits are read as doubles, so the count is converted to compare with them. Both limits are
    // inclusive.
    double count = static_cast<double>(value.Items().size());
    if (auto min = NumberOf(schema, "minItems"); min && count < *min) {
      Add("{}: needs at least {} items", label, FormatDouble(*min));
    }
    if (auto max = NumberOf(schema, "maxItems"); max && count > *max) {
      Add("{}: allows at most {} items", label, FormatDouble(*max));
    }
  }

  // Both bounds are inclusive, so 5 passes a minimum of 5. The message shows the argument as it
  // was written.
  void CheckNumber(const json::Value& value, const json::Value& schema, const std::string& label) {
    double d = value.AsDouble();
    if (auto min = NumberOf(schema, "minimum"); min && d < *min) {
      Add("{}: {} is below the minimum {}", label, value.NumberText(), FormatDouble(*min));
    }
    if (auto max = NumberOf(schema, "maximum"); max && d > *max) {
      Add("{}: {} is above the maximum {}", label, value.NumberText(), FormatDouble(*max));
    }
  }

  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> ValidateArgs(std::string_view args, std::string_view schema) {
  std::string_view schema_text = TrimSpace(schema);
  if (schema_text.empty()) return {};
  auto parsed_schema = json::Parse(schema_text);
  if (!parsed_schema || !parsed_schema->IsObject()) return {};

  std::string_view args_text = TrimSpace(args);
  // Standing in an empty object for null makes missing required arguments get reported by name,
  // rather than as one type mismatch at the root.
  if (args_text.empty() || args_text == "null") args_text = "{}";
  auto parsed_args = json::ParseFirst(args_text);
  if (!parsed_args) {
    // Without a parsed value there is nothing to walk, so this is the only problem returned.
    return {fmt::format("arguments are not valid JSON: {}", parsed_args.error().Message())};
  }

  Validator validator;
  // The empty path marks the root, which messages call "arguments".
  validator.ValidateNode(parsed_args->first, *parsed_schema, "");
  return validator.TakeProblems();
}

}  // namespace kestro::llm
