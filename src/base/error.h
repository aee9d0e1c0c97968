// Errors as values: a message, an optional kind, an optional typed detail and
// an optional cause. Wrapping keeps the inner error as the cause, so a caller
// can test for a kind (Is) or fetch a detail (As) through any number of
// wrappings. Messages start in lower case and have no final full stop.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestro {

// Identifies a class of errors that callers branch on. Compared by address:
// each module defines its kinds as `inline constexpr ErrorKind kErrX{"x"};`.
struct ErrorKind {
  std::string_view name;
};

// Structured data attached to an error (a provider's status code, a lock
// owner's pid). Subclass it and fetch it back with As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message, const ErrorKind* kind = nullptr);

  const std::string& Message() const { return message_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  const ErrorDetail* Detail() const { return detail_.get(); }

  // A copy of this error carrying the given kind or detail.
  Error WithKind(const ErrorKind& kind) const;
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  // An error whose whole message is given and whose cause is `cause`
  // (for texts where the inner message does not stand at the end).
  static Error Wrapping(std::string message, Error cause);

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// "context: inner message", keeping inner as the cause.
Error Wrap(Error inner, std::string_view context);

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// fmt-style context, then ": " and the inner message.
template <class... Args>
Error Wrapf(Error inner, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(inner), fmt::format(format, std::forward<Args>(args)...));
}

// Whether err or any of its causes has the kind.
bool Is(const Error& err, const ErrorKind& kind);

// The first detail of type T found on err or its causes, else nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* d = dynamic_cast<const T*>(e->Detail())) return d;
  }
  return nullptr;
}

// Shorthands for returning failures from functions that return Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Errorf(format, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

}  // namespace kestro

template <>
struct fmt::formatter<kestro::Error> : fmt::formatter<std::string_view> {
  auto format(const kestro::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
