#include "platform/window_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace qd {

namespace {

constexpr const char* kModuleName = "quillmoor-desktop-window.so";

std::filesystem::path module_path() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(kModuleName) : program.parent_path() / kModuleName;
}

}  // namespace

Result<std::unique_ptr<WindowShell>> load_window_shell(const AppContext& context) {
  const auto path = module_path();
  // Never closed: GTK cannot be unloaded once it ran.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return Err{fmt::format("cannot load the window module {}: {}", path.string(), ::dlerror())};
  using Make = WindowShell* (*)(const AppContext&);
  auto make = reinterpret_cast<Make>(::dlsym(module, "qd_new_window_shell"));
  if (!make) return Err{fmt::format("the window module {} has no shell: {}", path.string(), ::dlerror())};
  return std::unique_ptr<WindowShell>(make(context));
}

}  // namespace qd
