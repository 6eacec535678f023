#pragma once
// The process-wide logger. Targets are "quillmoor_desktop_lib" plus "::" and a module path; the filter
// follows the RUST_LOG syntax ("target=level,level"), colour follows RUST_LOG_STYLE.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qd::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Installs the stderr logger from the environment; the default filter is
// "quillmoor_desktop_lib=debug,warn". Safe to call more than once (the last call wins).
void init_from_env();
// Replaces the filter (tests); the same syntax as RUST_LOG.
void set_filter(std::string_view directives);
bool enabled(Level level, std::string_view module);
void write(Level level, std::string_view module, std::string_view message);
// Full target for a module path: "" -> "quillmoor_desktop_lib", "storage::runs" -> "...::storage::runs".
std::string target_for(std::string_view module);

// Receives every line that passes the filter, beside stderr; tests use it to check log lines.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

// Shows only the first and last two characters of a secret: "sk-abc...xyz" -> "sk...yz".
std::string mask_secret(std::string_view secret);

}  // namespace qd::log

#define QD_LOG(level, module, ...)                                           \
  do {                                                                       \
    if (::qd::log::enabled(level, module))                                   \
      ::qd::log::write(level, module, ::fmt::format(__VA_ARGS__));           \
  } while (0)
#define LOG_TRACE(module, ...) QD_LOG(::qd::log::Level::Trace, module, __VA_ARGS__)
#define LOG_DEBUG(module, ...) QD_LOG(::qd::log::Level::Debug, module, __VA_ARGS__)
#define LOG_INFO(module, ...) QD_LOG(::qd::log::Level::Info, module, __VA_ARGS__)
#define LOG_WARN(module, ...) QD_LOG(::qd::log::Level::Warn, module, __VA_ARGS__)
#define LOG_ERROR(module, ...) QD_LOG(::qd::log::Level::Error, module, __VA_ARGS__)
