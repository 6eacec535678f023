#pragma once
// The cached model options, slash commands and account information of the two agents; empty until
// the information commands fill them.
#include <optional>

#include "util/json.hpp"
#include "util/runtime.hpp"

namespace qd {

struct CliInfoCache {
  AsyncMutex mutex;
  std::optional<Json> info;
};

struct CodexInfoCache {
  AsyncMutex mutex;
  std::optional<Json> models;
};

}  // namespace qd
