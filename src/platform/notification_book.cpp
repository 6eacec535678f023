#include "platform/notification_book.hpp"

#include <algorithm>

namespace qd {

Result<NotificationSchedule> parse_notification_schedule(const Json& schedule, SystemTime now) {
  if (!schedule.is_object() || schedule.size() != 1) return Err{"invalid args `schedule`"};
  const std::string kind = schedule.begin().key();
  const Json& body = schedule.begin().value();
  if (!body.is_object()) return Err{"invalid args `schedule`"};
  if (kind == "at") {
    auto date = body.find("date");
    auto due = date != body.end() && date->is_string() ? parse_rfc3339(date->get<std::string>()) : std::nullopt;
    if (!due) return Err{"invalid args `schedule`: `at` needs a date"};
    if (body.value("repeating", false)) return Err{"repeating notifications at a date are not available on this desktop"};
    return NotificationSchedule{*due, std::nullopt};
  }
  if (kind == "every") {
    static const std::pair<std::string_view, int64_t> kUnits[] = {
        {"second", 1}, {"minute", 60}, {"hour", 3600}, {"day", 86400}, {"week", 7 * 86400}, {"twoWeeks", 14 * 86400}};
    const std::string unit = body.value("interval", std::string());
    auto it = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) { return u.first == unit; });
    if (it == std::end(kUnits)) return errf("notifications every {} are not available on this desktop", unit.empty() ? "?" : unit);
    auto count = body.find("count");
    int64_t n = count != body.end() && count->is_number_integer() ? count->get<int64_t>() : 1;
    if (n < 1) return Err{"invalid args `schedule`: `count` must be at least 1"};
    std::chrono::seconds every(it->second * n);
    return NotificationSchedule{now + every, every};
  }
  return errf("notifications scheduled by {} are not available on this desktop", kind);
}

int64_t NotificationBook::id_for(const Json& options) {
  auto id = options.find("id");
  if (id != options.end() && id->is_number_integer()) {
    last_id_ = std::max(last_id_, id->get<int64_t>());
    return id->get<int64_t>();
  }
  return ++last_id_;
}

void NotificationBook::shown(int64_t id, Json options) {
  closed(id);
  options["id"] = id;
  active_.emplace_back(id, std::move(options));
}

bool NotificationBook::closed(int64_t id) {
  auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& a) { return a.first == id; });
  if (it == active_.end()) return false;
  active_.erase(it);
  return true;
}

OJson NotificationBook::active() const {
  OJson out = OJson::array();
  for (const auto& [id, options] : active_) out.push_back(OJson::parse(options.dump()));
  return out;
}

void NotificationBook::schedule(int64_t id, Json options, NotificationSchedule when) {
  options["id"] = id;
  pending_[id] = Pending{std::move(options), when};
}

bool NotificationBook::cancel(int64_t id) { return pending_.erase(id) > 0; }

OJson NotificationBook::pending() const {
  OJson out = OJson::array();
  for (const auto& [id, p] : pending_) out.push_back(OJson::parse(p.options.dump()));
  return out;
}

std::optional<SystemTime> NotificationBook::next_due() const {
  std::optional<SystemTime> next;
  for (const auto& [id, p] : pending_)
    if (!next || p.when.due < *next) next = p.when.due;
  return next;
}

std::vector<Json> NotificationBook::take_due(SystemTime now) {
  std::vector<Json> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    if (p.when.due > now) {
      ++it;
      continue;
    }
    due.push_back(p.options);
    if (!p.when.every) {
      it = pending_.erase(it);
      continue;
    }
    // A program that slept past several times shows one, not a burst.
    while (p.when.due <= now) p.when.due += *p.when.every;
    ++it;
  }
  return due;
}

}  // namespace qd
