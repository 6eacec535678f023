/*
 * Writes and reads back the "--name=value" arguments of the agent command lines. Each writer
 * appends to the caller's vector, so options have to be added before append_positionals puts in
 * the "--" at which the readers stop.
 */
#include "agent/launch/cli_args.hpp"

#include "util/toml_edit.hpp"

namespace qd {

void append_option(std::vector<std::string>& args, std::string_view name, std::string_view value) {
  std::string arg;
  arg.reserve(name.size() + 1 + value.size());
  arg.append(name);
  arg += '=';
  arg.append(value);
  args.push_back(std::move(arg));
}

void append_codex_text_override(std::vector<std::string>& args, std::string_view key, std::string_view value) {
  std::string setting(key);
  setting += '=';
  setting += toml_string_text(value);
  append_option(args, "--config", setting);
}

void append_positionals(std::vector<std::string>& args, std::initializer_list<std::string_view> texts) {
  args.emplace_back("--");
  for (auto text : texts) args.emplace_back(text);
}

std::vector<std::string> option_values(const std::vector<std::string>& args, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    if (arg == "--") break;
    std::string_view a = arg;
    // The length test keeps a[name.size()] in range, and the "=" test stops a longer name from
    // matching: looking for "--model" skips "--model-x=1" but takes "--model=", which gives an
    // empty value.
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=')
      out.emplace_back(a.substr(name.size() + 1));
  }
  return out;
}

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  auto values = option_values(args, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

}  // namespace qd
