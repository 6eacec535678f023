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
  GlobalShortcutBackend backend;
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

// One printable character, a function key or a named key.
bool known_key(std::string_view key) {
  if (key.size() == 1) return std::isgraph(static_cast<unsigned char>(key[0])) != 0;
  static const std::string_view kNamed[] = {"space", "tab", "enter", "return", "escape", "backspace", "delete",
                                            "insert", "home", "end", "pageup", "pagedown", "up", "down", "left",
                                            "right", "print", "printscreen"};
  auto k = lower(key);
  if (std::find(std::begin(kNamed), std::end(kNamed), k) != std::end(kNamed)) return true;
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f') {
    int n = 0;
    for (char c : k.substr(1)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 24;
  }
  return false;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  static const std::string_view kModifiers[] = {"shift", "ctrl", "control", "super", "meta", "cmd", "command", "alt", "option"};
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
  if (!known_key(s.key)) return errf("unknown key '{}'", s.key);
  return s;
}

std::string gtk_accelerator_text(const Shortcut& shortcut) {
  std::string accel;
  for (const auto& m : shortcut.modifiers) {
    if (m == "shift") accel += "<Shift>";
    else if (m == "ctrl" || m == "control") accel += "<Control>";
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command") accel += "<Super>";
    else if (m == "alt" || m == "option") accel += "<Alt>";
  }
  // GDK's key names for the names a shortcut text may use.
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"space", "space"},     {"tab", "Tab"},         {"enter", "Return"},     {"return", "Return"},
      {"escape", "Escape"},   {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"},
      {"home", "Home"},       {"end", "End"},         {"pageup", "Page_Up"},   {"pagedown", "Page_Down"},
      {"up", "Up"},           {"down", "Down"},       {"left", "Left"},        {"right", "Right"},
      {"print", "Print"},     {"printscreen", "Print"}};
  std::string key = lower(shortcut.key);
  if (key.size() > 1 && key[0] == 'f' && std::isdigit(static_cast<unsigned char>(key[1]))) key[0] = 'F';
  for (const auto& [name, gdk] : kNames)
    if (key == name) key = gdk;
  return accel + key;
}

Status register_global_shortcut(const Shortcut& shortcut, std::function<void()> on_press) {
  std::unique_lock lock(registry().mutex);
  auto bind = registry().backend.bind;
  lock.unlock();
  // The grab runs unlocked: a press may arrive (and look up the handler) while it is being made.
  if (bind) {
    if (auto st = bind(shortcut); !st) return st;
  }
  lock.lock();
  registry().shortcut = shortcut;
  registry().on_press = std::move(on_press);
  return {};
}

void unregister_global_shortcut() {
  std::unique_lock lock(registry().mutex);
  auto unbind = registry().backend.unbind;
  registry().shortcut.reset();
  registry().on_press = nullptr;
  lock.unlock();
  if (unbind) unbind();
}

void set_global_shortcut_backend(GlobalShortcutBackend backend) {
  std::lock_guard lock(registry().mutex);
  registry().backend = std::move(backend);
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
