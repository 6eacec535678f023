#pragma once
// The page's desktop notifications as the shell keeps them: the ones shown and not yet closed (the
// notification daemon keeps no list to ask), and the scheduled ones waiting for their time while the
// program runs. Plain bookkeeping, without the daemon or a clock of its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qd {

// When a scheduled notification is due: once at `due`, or from `due` on every `every`.
struct NotificationSchedule {
  SystemTime due;
  std::optional<std::chrono::seconds> every;
};

// The page's `schedule` of a notification ({at: {date}} or {every: {interval, count}}) from `now`;
// the error says what this desktop cannot schedule.
Result<NotificationSchedule> parse_notification_schedule(const Json& schedule, SystemTime now);

class NotificationBook {
 public:
  // The page's id of a notification, or the next free one when it gave none.
  int64_t id_for(const Json& options);

  void shown(int64_t id, Json options);
  // The daemon closed it (or it was never shown); false when it was not in the list.
  bool closed(int64_t id);
  // The shown ones, oldest first, as the page gave them (with their ids).
  OJson active() const;

  void schedule(int64_t id, Json options, NotificationSchedule when);
  bool cancel(int64_t id);
  OJson pending() const;
  // The earliest time a pending one is due.
  std::optional<SystemTime> next_due() const;
  // The options of those due at `now`; repeating ones stay pending for their next time.
  std::vector<Json> take_due(SystemTime now);

 private:
  struct Pending {
    Json options;
    NotificationSchedule when;
  };
  std::vector<std::pair<int64_t, Json>> active_;
  std::map<int64_t, Pending> pending_;
  int64_t last_id_ = 0;
};

}  // namespace qd
