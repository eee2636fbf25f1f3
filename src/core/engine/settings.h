// The user's routing choices (mode, services, applications, sites) and the
// backend's service lists: how they are validated, decoded and stored. The
// engine operations that apply them (Settings, applyLists, refreshLists)
// are members of Engine, defined in settings.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/host/state.h"

namespace pellux::core {

// Limits of the stored choices.
inline constexpr size_t kMaxSites = 200;
inline constexpr size_t kMaxServiceKey = 32;  // bytes; longer service ids are ignored
inline constexpr size_t kMaxAppKey = 253;     // bytes; longer package names are ignored
inline constexpr Duration kActivateModeLimit = 20s;
inline constexpr Duration kRefreshListsLimit = 12s;

// What one settings request changes; an absent member leaves that choice
// as it is.
struct SettingsChange {
  std::optional<int64_t> mode;
  std::optional<std::map<std::string, bool>> services;  // service id -> on
  std::optional<std::map<std::string, bool>> apps;      // package -> on
  std::optional<std::vector<std::string>> sites;        // a present list, even empty, replaces
};

// Decodes a settings body {"mode": integer, "services": {string: bool},
// "apps": {string: bool}, "sites": [string]}; every key optional, null
// counts as absent, unknown keys are ignored. A body that is not such an
// object is an error naming what is wrong.
Result<SettingsChange> decodeSettings(std::string_view body);

// The user's sites as stored: each entry normalised (the first that fails
// ends the call with its error, which carries the domains library's tag, and
// `offending` is set to it), exact duplicates dropped keeping the first,
// the first kMaxSites kept, then compacted (names another entry covers are
// dropped).
Result<std::vector<std::string>> cleanSites(const std::vector<std::string>& list,
                                            std::string* offending = nullptr);

// The payload of the service lists: the Russian networks, the service
// catalogue and, when the backend sends one, the application catalogue.
struct ServiceLists {
  int64_t version = 0;
  std::vector<std::string> ruNets;
  std::vector<Service> services;
  std::optional<std::vector<AndroidApp>> apps;  // present only when sent (even empty)
};

// Decodes {"service_lists": {"version", "data"}, "version", "data"}, the
// nested form winning when present. None when the text does not decode or
// carries no "data".
std::optional<ServiceLists> decodeServiceLists(std::string_view raw);

// Stores `lists` in `st`: ListsVer, RUNets (even empty: the built-in list is
// then used), Services when not empty, the application catalogue when sent.
// Lists older than the stored version change nothing; returns whether they
// were taken.
bool storeServiceLists(State& st, const ServiceLists& lists);

// Merges `choices` into `into`, skipping keys longer than `maxKey` bytes.
void mergeChoices(std::map<std::string, bool>& into, const std::map<std::string, bool>& choices,
                  size_t maxKey);

}  // namespace pellux::core
