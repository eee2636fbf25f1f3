/*
 * Turns rows of the failure table into errors that own copies of the row's code and text, after
 * checking at compile time that an enum value can index the table.
 */
#include "core/engine/coded_errors.h"

namespace pellux::core {

namespace {
// A row out of place, or a forgotten last row whose id would be value-initialised to 0, fails the
// build.
constexpr bool rowsInOrder() {
  for (size_t i = 0; i < kFailures.size(); ++i) {
    if (static_cast<size_t>(kFailures[i].id) != i) return false;
  }
  return true;
}
static_assert(rowsInOrder(), "kFailures rows must follow the Failure enum");
}  // namespace

Error codedError(Failure f) {
  const auto& row = failureRow(f);
  return Error::coded(std::string(row.code), std::string(row.text));
}

Error codedError(Failure f, const Error& cause) {
  const auto& row = failureRow(f);
  return Error::coded(std::string(row.code), std::string(row.text), cause);
}

Error backendError(std::string code, std::string message) {
  return Error::coded(std::move(code), std::move(message));
}

bool isReportedCode(std::string_view code) {
  return code == "internal" || code == "tunnel_failed" || code == "bad_signature";
}

}  // namespace pellux::core
