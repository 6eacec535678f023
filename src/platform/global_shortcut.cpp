#include "platform/global_shortcut.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace qd {

namespace {

struct Registry {
  std::mutex mutex;
  std::optional<Shortcut> shortcut;
  std::function<void()> on_press;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  static const std::string_view kModifiers[] = {"shift", "ctrl", "control", "super", "cmd", "command", "alt", "option"};
  Shortcut s;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    parts.emplace_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return Err{"empty key"};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = lower(parts[i]);
    if (std::find(std::begin(kModifiers), std::end(kModifiers), m) == std::end(kModifiers))
      return errf("unknown modifier '{}'", parts[i]);
    s.modifiers.push_back(m);
  }
  s.key = parts.back();
  return s;
}

Status register_global_shortcut(const Shortcut& shortcut, std::function<void()> on_press) {
  std::lock_guard lock(registry().mutex);
  registry().shortcut = shortcut;
  registry().on_press = std::move(on_press);
  return {};
}

void unregister_global_shortcut() {
  std::lock_guard lock(registry().mutex);
  registry().shortcut.reset();
  registry().on_press = nullptr;
}

std::optional<Shortcut> registered_global_shortcut() {
  std::lock_guard lock(registry().mutex);
  return registry().shortcut;
}

void trigger_global_shortcut() {
  std::function<void()> fn;
  {
    std::lock_guard lock(registry().mutex);
    fn = registry().on_press;
  }
  if (fn) fn();
}

}  // namespace qd
