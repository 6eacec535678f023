# Compiles sources in batches: one translation unit per few files of a folder, so that Asio, Beast,
# nlohmann and GoogleTest are parsed, instantiated and optimised once per batch instead of once per
# file. That is most of what a file costs here: a 60-line test spends 12 s of CPU in the headers.
#
# CMake's own unity builds include the sources by absolute path, which keys the compiler cache on the
# checkout's folder; these batch files include them by a path relative to the batch file, so that a
# fresh clone elsewhere (CI) hits the cache like the separate files did.
#
# QD_BATCH_SIZE=1 compiles every file on its own (for tools that want one command per file).
set(QD_BATCH_SIZE 8 CACHE STRING "Source files compiled together in one translation unit (1 = none)")
# Names that many files define for themselves at file scope (`constexpr const char* kLog = ...`).
set(QD_BATCH_LOCAL_NAMES kLog kModule kCommands kMethods)
# Files whose file-local helpers clash with a neighbour's (same name, other meaning), relative to the
# checkout: each is compiled on its own. A new clash shows as a "redefinition" or "ambiguating"
# error in a batch file: add the later file of the two here, or give the helper a name of its own.
set(QD_BATCH_APART
  src/agent/launch/credentials.cpp
  src/agent/launch/ssh.cpp
  src/commands/community.cpp
  src/commands/mcp.cpp
  src/commands/remote_host_probe.cpp
  src/commands/skills.cpp
  src/commands/web_methods_extensions.cpp
  src/platform/embedded_assets.cpp
  src/platform/embedded_web_dir.cpp
  src/platform/preview.cpp
  src/pricing/codex_usage.cpp
  src/storage/cli_config.cpp
  src/storage/cli_import/import_common.cpp
  src/storage/extensions/mcp_registry.cpp
  src/storage/extensions/skills.cpp
  src/storage/history/projection.cpp
  src/storage/run_index.cpp
  src/storage/runs.cpp
  src/storage/workspace/extension_media_types.cpp
  src/storage/workspace/file_guard.cpp
  src/storage/workspace/workspace_files.cpp
  src/util/json_simd.cpp
  src/util/toml_edit.cpp
  src/web_server/ws.cpp
  src/web_server/ws_session.cpp
  tests/support/reference_indexes.cpp
  tests/unit/actor/pipe_chat_test.cpp
  tests/unit/actor/pipe_run_test.cpp
  tests/unit/agent/ssh_test.cpp
  tests/unit/agentconfig/onboarding_test.cpp
  tests/unit/agentconfig/plugins_test.cpp
  tests/unit/diagnostics/login_flows_test.cpp
  tests/unit/events/open_logs_test.cpp
  tests/unit/session/session_requests_test.cpp
  tests/unit/session/session_start_test.cpp
  tests/unit/session/session_stdio_test.cpp
  tests/unit/usage/usage_commands_test.cpp)

# qd_batched_sources(<out-var> <name> <file>...): the files to compile in place of <file>..., batched per
# folder in name order. Each batch file is rewritten only when its list changes, so a build after an
# edit recompiles just the batch that holds the edited file.
function(qd_batched_sources out name)
  set(files ${ARGN})
  if(QD_BATCH_SIZE LESS_EQUAL 1)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  # Files whose file-local helpers share a name and signature with a neighbour's are compiled apart.
  set(apart "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${file})
    if(relative IN_LIST QD_BATCH_APART)
      list(APPEND apart ${file})
    endif()
  endforeach()
  if(apart)
    list(REMOVE_ITEM files ${apart})
  endif()
  list(SORT files)
  set(batch_dir ${CMAKE_BINARY_DIR}/batches/${name})
  set(result "")
  set(batch "")
  set(batch_folder "")
  set(index 0)
  # A trailing empty entry closes the last batch.
  foreach(file IN LISTS files ITEMS "")
    get_filename_component(folder "${file}" DIRECTORY)
    list(LENGTH batch count)
    if(count GREATER 0 AND (file STREQUAL "" OR NOT folder STREQUAL batch_folder OR count EQUAL QD_BATCH_SIZE))
      if(count EQUAL 1)
        list(APPEND result ${batch})
      else()
        set(content "// Generated: sources compiled as one translation unit (cmake/batches.cmake).\n")
        set(member_index 0)
        foreach(member IN LISTS batch)
          file(RELATIVE_PATH relative ${batch_dir} ${member})
          # A file's own log target and command tables keep their short names in the file; in a batch
          # each member's are renamed apart.
          file(READ ${member} text)
          set(renamed "")
          foreach(local IN LISTS QD_BATCH_LOCAL_NAMES)
            if(text MATCHES "constexpr [^;=]*[ *]${local}(\\[\\])? =")
              list(APPEND renamed ${local})
            endif()
          endforeach()
          foreach(local IN LISTS renamed)
            string(APPEND content "#define ${local} ${local}_${member_index}\n")
          endforeach()
          string(APPEND content "#include \"${relative}\"\n")
          foreach(local IN LISTS renamed)
            string(APPEND content "#undef ${local}\n")
          endforeach()
          math(EXPR member_index "${member_index} + 1")
        endforeach()
        set(batch_file ${batch_dir}/batch_${index}.cpp)
        file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}" @ONLY)
        # Inside a batch every member counts as a header, and GCC warns about each of its types that
        # uses a file-local one.
        set_source_files_properties(${batch_file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
        list(APPEND result ${batch_file})
        math(EXPR index "${index} + 1")
      endif()
      set(batch "")
    endif()
    if(NOT file STREQUAL "")
      list(APPEND batch ${file})
      set(batch_folder "${folder}")
    endif()
  endforeach()
  set(${out} ${result} ${apart} PARENT_SCOPE)
endfunction()
