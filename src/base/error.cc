/*
 * Builds chained errors and searches the chains. Wrapping and coding copy the cause into a shared
 * immutable node, so an error can outlive the one it was built from, and copies of it share the
 * rest of the chain.
 */
#include "base/error.h"

namespace pellux {

Error Error::wrap(std::string_view context, const Error& cause) {
  Error e;
  e.text_.reserve(context.size() + 2 + cause.text_.size());
  e.text_.append(context).append(": ").append(cause.text_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::coded(std::string code, std::string userText) {
  Error e;
  // This copy has to come before the move below, which may leave `code` empty.
  e.text_ = code;
  e.code_ = std::move(code);
  e.userText_ = std::move(userText);
  return e;
}

Error Error::coded(std::string code, std::string userText, const Error& cause) {
  Error e = coded(std::move(code), std::move(userText));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(const ErrorTag& tag) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->tag_ == &tag) return true;
  }
  return false;
}

const Error* Error::coded() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->isCoded()) return e;
  }
  return nullptr;
}

}  // namespace pellux
