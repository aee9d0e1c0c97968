/*
 * Builds and walks error chains: WithKind and WithDetail change a copy, Wrapping puts the inner
 * error behind a shared pointer, and Is follows those pointers inward, comparing kinds by address.
 */
#include "base/error.h"

namespace kestro {

Error::Error(std::string message, const ErrorKind* kind) : message_(std::move(message)), kind_(kind) {}

Error Error::WithKind(const ErrorKind& kind) const {
  Error copy = *this;
  copy.kind_ = &kind;
  return copy;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  Error copy = *this;
  copy.detail_ = std::move(detail);
  return copy;
}

Error Error::Wrapping(std::string message, Error cause) {
  Error err(std::move(message));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Wrap(Error inner, std::string_view context) {
  std::string message;
  message.reserve(context.size() + 2 + inner.Message().size());
  // The text must be complete before the return, which moves inner away: "no space" with context
  // "save" becomes "save: no space".
  message.append(context).append(": ").append(inner.Message());
  return Error::Wrapping(std::move(message), std::move(inner));
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

}  // namespace kestro
