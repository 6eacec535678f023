#pragma once
// The interface's file commands (text files, folder listings, binary previews, memory files, task
// output), for the web view and for browsers; every body runs on the blocking pool.
#include <span>

#include "commands/registry.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

std::span<const CommandSpec> files_commands();

Task<Result<Json>> read_text_file_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> stat_text_file_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> write_text_file_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> agents_md_exists_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> list_directory_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> check_is_directory_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> read_file_base64_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> list_memory_files_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> read_task_output_method(const WsParams& params, WebAppState& app);

}  // namespace qd
