/*
 * Matches command words to named flags and stores their values through small adapter objects.
 * Every definition ends in define, which files the adapter in a map under the flag's name. Parse
 * then walks the words with an index that parseOne moves past whatever it consumed, and parseOne
 * looks up the name and calls Set on the adapter. Values are stored as the words are read, so
 * flags before a faulty word keep their new values when Parse fails.
 */
#include "cmd/flags.h"

#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace kestro::cmd {

namespace {

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Status Set(std::string_view text) override {
    *target_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Status Set(std::string_view text) override {
    auto b = ParseBoolFlag(text);
    if (!b) return Fail(b.error());
    *target_ = *b;
    return Ok();
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* target_;
};

class FuncValue : public FlagValue {
 public:
  explicit FuncValue(std::function<Status(std::string_view)> set) : set_(std::move(set)) {}
  Status Set(std::string_view text) override { return set_(text); }
  // Empty text keeps a default out of the summary, as a callback has no current value to show.
  std::string String() const override { return ""; }

 private:
  std::function<Status(std::string_view)> set_;
};

}  // namespace

Result<bool> ParseBoolFlag(std::string_view text) {
  // Only these exact spellings match: "tRUE", "yes" or an empty text is a parse error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Failf("parse error");
}

FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}

void FlagSet::define(std::string name, FlagValue* value, std::unique_ptr<FlagValue> owned, std::string type_name,
                     std::string help) {
  Flag flag;
  flag.help = std::move(help);
  // Captured before parsing can change the value. String and Bool must therefore store the default
  // in *target before they call define.
  flag.default_text = value->String();
  flag.type_name = std::move(type_name);
  flag.owned = std::move(owned);
  flag.value = value;
  // A second definition under the same name replaces the first, including its adapter.
  flags_.insert_or_assign(std::move(name), std::move(flag));
}

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string help) {
  *target = std::move(default_value);
  auto value = std::make_unique<StringValue>(target);
  // Taken before ownership moves into the map entry; the adapter itself stays at the same address,
  // so the pointer holds as long as the entry does.
  FlagValue* raw = value.get();
  define(std::move(name), raw, std::move(value), "string", std::move(help));
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string help) {
  *target = default_value;
  auto value = std::make_unique<BoolValue>(target);
  FlagValue* raw = value.get();
  define(std::move(name), raw, std::move(value), "", std::move(help));
}

void FlagSet::Func(std::string name, std::string help, std::function<Status(std::string_view)> set) {
  auto value = std::make_unique<FuncValue>(std::move(set));
  FlagValue* raw = value.get();
  define(std::move(name), raw, std::move(value), "value", std::move(help));
}

void FlagSet::Var(std::string name, FlagValue* value, std::string help) {
  // The null owner leaves the value's lifetime to the caller.
  define(std::move(name), value, nullptr, value->IsBool() ? "" : "value", std::move(help));
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // The length test comes first, so an empty word is never indexed and a lone "-" counts as
    // positional.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--") {
      ++i;
      break;
    }
    if (auto st = parseOne(args, i); !st) return Fail(st.error());
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

Status FlagSet::parseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& word = args[i++];
  std::string_view name = word;
  // Parse has already checked that the word has at least two characters, so word[1] exists.
  name.remove_prefix(word[1] == '-' ? 2 : 1);
  // After the dashes are removed, "---x" leaves "-x" and "--=v" leaves "=v"; both are rejected
  // here.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(fail(fmt::format("bad flag syntax: {}", word)));

  std::string_view value;
  bool has_value = false;
  // Only the first "=" splits: "--name=a=b" gives the value "a=b". "--name=" gives an empty value
  // but still sets has_value, so the next word is not consumed.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      PrintUsage();
      // Bypasses fail, so a help request prints the summary without an error line.
      return Fail(Error("flag: help requested", &kErrHelp));
    }
    return Fail(fail(fmt::format("flag provided but not defined: -{}", name)));
  }
  FlagValue* flag = it->second.value;

  if (flag->IsBool()) {
    // A boolean never takes the next word: in "-x false", x becomes true and "false" ends the
    // flags as the first positional word.
    if (!has_value) value = "true";
    if (auto st = flag->Set(value); !st) {
      return Fail(fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, st.error())));
    }
    return Ok();
  }
  if (!has_value) {
    if (i >= args.size()) return Fail(fail(fmt::format("flag needs an argument: -{}", name)));
    // The next word is taken whatever it looks like, so in "--name --other" the value is
    // "--other".
    value = args[i++];
  }
  if (auto st = flag->Set(value); !st) {
    return Fail(fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error())));
  }
  return Ok();
}

Error FlagSet::fail(std::string message) {
  err_ << message << '\n';
  PrintUsage();
  return Error(std::move(message));
}

void FlagSet::PrintUsage() const {
  std::string text = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name;
    if (!flag.type_name.empty()) text += " " + flag.type_name;
    text += "\n    \t" + flag.help;
    if (flag.value->IsBool()) {
      // A boolean that defaults to false shows no default at all.
      if (flag.default_text == "true") text += " (default true)";
    } else if (!flag.default_text.empty()) {
      text += fmt::format(" (default {})", flag.type_name == "string" ? Quote(flag.default_text) : flag.default_text);
    }
    text += "\n";
  }
  err_ << text;
}

}  // namespace kestro::cmd
