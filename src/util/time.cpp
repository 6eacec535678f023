#include "util/time.hpp"

#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

namespace qd {

std::string format_rfc3339_millis(SystemTime t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  return date::format("%Y-%m-%dT%H:%M:%SZ", ms);
}

std::string now_rfc3339() { return format_rfc3339_millis(std::chrono::system_clock::now()); }

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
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
