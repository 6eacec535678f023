/*
 * Reads and raises the soft limit of open descriptors without ever failing towards the caller: an
 * unreadable limit becomes an assumed number, and a refused raise leaves the old one in force.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include "util/log.hpp"

namespace qd {

namespace {
constexpr const char* kLog = "platform";
// What to assume when the limit cannot be read.
constexpr uint64_t kAssumedLimit = 1024;
}  // namespace

uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kAssumedLimit;
  // RLIM_INFINITY is a marker and not a count; as the largest uint64_t it still compares as more
  // than any need.
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kAssumedLimit;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      LOG_DEBUG(kLog, "[app] open file limit raised from {} to {}", limit.rlim_cur, limit.rlim_max);
    else
      LOG_WARN(kLog, "[app] open file limit stays at {}: the system refused {}", limit.rlim_cur, limit.rlim_max);
  }
  return open_file_limit();
}

}  // namespace qd
