#pragma once

#include <string_view>

namespace pellux {

// Compares in time that depends only on the lengths, never on the contents.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pellux
