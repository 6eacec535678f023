#include "util/time.hpp"

#include <sstream>

// date.h's "%S" reader computes its seconds from a `long double` that a failed read leaves unset (the
// value is then discarded); inlined into this file at -O3, GCC reports that read, which lies in code we
// cannot change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop
#include <fmt/format.h>

namespace qd {

std::string format_rfc3339_millis(SystemTime t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  return date::format("%Y-%m-%dT%H:%M:%SZ", ms);
}

std::string now_rfc3339() { return format_rfc3339_millis(std::chrono::system_clock::now()); }

namespace {

// The shape nearly every stamp has, "2025-03-14T10:00:00.123Z", read without a stream: the usage scans
// read one per message, and the stream's locale work cost more than the rest of a line's reading.
// None for anything else, which the general reader takes.
std::optional<SystemTime> parse_utc_stamp(std::string_view s) {
  if (s.size() < 20 || s.size() > 30) return std::nullopt;
  auto digits = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (s.back() != 'Z' && s.back() != 'z') return std::nullopt;
  int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59)
    return std::nullopt;
  int64_t nanos = 0;
  size_t end = s.size() - 1;
  if (end > 19) {
    size_t fraction = end - 20;
    if (s[19] != '.' || fraction < 1 || fraction > 9) return std::nullopt;
    int v = digits(20, fraction);
    if (v < 0) return std::nullopt;
    nanos = v;
    for (size_t i = fraction; i < 9; ++i) nanos *= 10;
  }
  date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                           date::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  auto t = date::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) + std::chrono::nanoseconds(nanos);
  return std::chrono::time_point_cast<SystemTime::duration>(t);
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  if (auto fast = parse_utc_stamp(text)) return fast;
  std::string s(text);
  if (s.size() < 20) return std::nullopt;
  // date::parse wants "T" and an offset it understands; normalise "z" and lower-case "t".
  if (s[10] == 't' || s[10] == ' ') s[10] = 'T';
  if (s.back() == 'z') s.back() = 'Z';
  std::istringstream in(s);
  date::sys_time<std::chrono::nanoseconds> tp;
  if (s.back() == 'Z') {
    in >> date::parse("%Y-%m-%dT%H:%M:%SZ", tp);
  } else {
    std::chrono::minutes offset{};
    // date::parse already turns the local time into UTC with the parsed offset.
    in >> date::parse("%Y-%m-%dT%H:%M:%S%Ez", tp, offset);
  }
  if (in.fail()) return std::nullopt;
  in.peek();
  if (!in.eof()) return std::nullopt;
  return std::chrono::time_point_cast<SystemTime::duration>(tp);
}

uint64_t unix_nanos_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

int64_t unix_millis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace qd
