// kestro's command-line flag parser. A FlagSet knows named flags, each with a
// help text and a default, and parses words until the first positional one.
//
// Flags are written with one dash or two ("-ui", "--ui"). A value follows
// "=" ("--ui=cli") or is the next word ("--ui cli"); a boolean flag stands
// alone (true) or takes "=true" / "=false". Parsing stops at the first word
// that is not a flag, a lone "-" included, or after "--"; the words from
// there on are returned. "-h", "-help" and "--help" ask for help unless a
// flag of that name is defined.
//
// On an error or a help request the set writes its one-line error (if any)
// and a summary of its flags to its error stream.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestro::cmd {

// The words asked for help; the caller decides what that means.
inline constexpr ErrorKind kErrHelp{"help requested"};

// The value behind a flag. Set receives the text given on the command line
// and may reject it; String gives the current value for the summary.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Boolean flags need no value word.
  virtual bool IsBool() const { return false; }
};

// Not copyable: the flags point into the caller's variables, which must
// outlive the set.
class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& err);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores the default in *target right away.
  void String(std::string name, std::string* target, std::string default_value, std::string help);
  void Bool(std::string name, bool* target, bool default_value, std::string help);
  // The value text is handed to `set`, whose error rejects it.
  void Func(std::string name, std::string help, std::function<Status(std::string_view)> set);
  // A flag backed by the caller's own value type (which must outlive the set).
  void Var(std::string name, FlagValue* value, std::string help);

  // Parses the words and returns those left after the flags. Errors: an
  // undefined flag, a missing value, a rejected value, bad syntax; a help
  // request is an error of kind kErrHelp.
  [[nodiscard]] Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // Writes "Usage of NAME:" and the summary of the flags to the error stream.
  void PrintUsage() const;

  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string help;
    std::string default_text;  // the value's text when it was defined
    std::string type_name;     // "string", "value" or "" for booleans
    std::unique_ptr<FlagValue> owned;
    FlagValue* value = nullptr;
  };

  void define(std::string name, FlagValue* value, std::unique_ptr<FlagValue> owned, std::string type_name,
              std::string help);
  // One flag word at args[i]; advances i past what it consumed.
  Status parseOne(const std::vector<std::string>& args, size_t& i);
  Error fail(std::string message);

  std::string name_;
  std::ostream& err_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted for the summary
};

// Reads a boolean flag value: 1, t, T, TRUE, true, True and their false forms.
[[nodiscard]] Result<bool> ParseBoolFlag(std::string_view text);

}  // namespace kestro::cmd
