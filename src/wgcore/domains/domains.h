// Validation of the domain names users and the backend hand in as sites:
// `normalize` reduces what a person types (a bare name, a URL, a wildcard,
// a name in any script) to one lower-case ASCII domain, or says why it is not
// a site; `CompactDomains` does that to a list and drops what the list
// already covers.
//
// Names are converted with libidn2 (UTS #46 lookup: non-transitional mapping,
// hyphen, joiner and bidi checks) and held to the STD3 host-name rules
// (letters, digits, hyphens); public suffixes come from libpsl's Public
// Suffix List (the newest of the list built into the library and the one the
// system ships). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pellux::wgcore::domains {

// The two failures of normalize; callers tell them apart with Error::is.
extern const ErrorTag kNotADomain;    // "not a domain"
extern const ErrorTag kPublicSuffix;  // "a public suffix, not a site"

// The registrable name in `text`: white space trimmed, lower-cased, a URL's
// scheme, user information, port, path, query and fragment removed, a
// leading "*." or "." and one trailing "." dropped, converted to ASCII
// (Punycode), one leading "www." dropped. At most 253 characters, at least
// two labels of 1 to 63 letters, digits and inner hyphens, and a top label
// that is not all digits (an IPv4 address is no site). A name that is itself
// a public suffix is refused, except, when `allowPrivateSuffix` is set, a
// suffix from the list's private section (such as a hosting provider's
// domain). Errors: kNotADomain, kPublicSuffix.
Result<std::string> normalize(std::string_view text, bool allowPrivateSuffix);

struct Compacted {
  std::vector<std::string> kept;      // normalised, first occurrence order
  std::vector<std::string> rejected;  // the failing inputs, unchanged
};

// Normalises each non-blank entry; failures go to `rejected` as given,
// successes to `kept` once each. Then every kept name that another kept name
// covers (it ends in "." followed by that name) is dropped; the rest keep
// their order.
Compacted CompactDomains(const std::vector<std::string>& list, bool allowPrivateSuffix);

// Which Public Suffix List is in use: library version and the date of its
// built-in list, and the system's list file, for logs and test records.
std::string suffixListVersion();

}  // namespace pellux::wgcore::domains
