// Error values. Every failure that crosses a function boundary is an Error
// carried by Result<T>; no exception leaves a module.
//
// An Error has the text that is shown or logged, an optional cause (the error
// it wraps, as in "route to node: <cause>"), an optional identity tag for
// distinguished errors ("no such secret", "context canceled") and an optional
// user-facing code (code + user text) for failures the user sees.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pellux {

// Identity of a distinguished error. Compared by address; define one static
// instance per distinguished error.
struct ErrorTag {
  const char* name;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const ErrorTag& tag, std::string text) : text_(std::move(text)), tag_(&tag) {}

  // "context: cause". The cause stays reachable for is() and coded().
  static Error wrap(std::string_view context, const Error& cause);

  // A user-facing failure: its text() is the code alone; cause may be null.
  static Error coded(std::string code, std::string userText);
  static Error coded(std::string code, std::string userText, const Error& cause);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorTag* tag() const { return tag_; }

  // True when this error or any error it wraps carries the tag.
  bool is(const ErrorTag& tag) const;

  // The first coded error in the chain (this one included), or null.
  const Error* coded() const;
  bool isCoded() const { return !code_.empty(); }
  const std::string& code() const { return code_; }
  const std::string& userText() const { return userText_; }

 private:
  Error() = default;

  std::string text_;
  const ErrorTag* tag_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::string code_;      // non-empty for coded errors
  std::string userText_;  // coded errors only
};

}  // namespace pellux
