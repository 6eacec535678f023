# Compiles sources in batches: one translation unit per few files of a folder, so that Asio, Beast,
# nlohmann and GoogleTest are parsed, instantiated and optimised once per batch instead of once per
# file. That is most of what a file costs here: a 60-line test spends 12 s of CPU in the headers.
#
# CMake's own unity builds include the sources by absolute path, which keys the compiler cache on the
# checkout's folder; these batch files include them by a path relative to the batch file, so that a
# fresh clone elsewhere (CI) hits the cache like the separate files did.
#
# A batch must not change what a file means: whatever a member leaves at namespace scope reaches the
# members after it. `tools/check-batches.py` (run by tools/test-layers.sh) refuses a file-scope `using
# namespace` in a .cpp and a file-local name defined by two files of one folder;
# `tools/test-files-alone.sh` compiles the files a change touches each on its own, which shows an
# #include a file had only from a neighbour.
#
# QD_BATCH_SIZE=1 compiles every file on its own; `make compile-commands` configures such a folder
# (build-files, never built) whose compile_commands.json names every source file, for editors and
# clang-tidy.
set(QD_BATCH_SIZE 16 CACHE STRING "Source files compiled together in one translation unit (1 = none)")
# Names that files define for themselves at file scope (`constexpr const char* kLog = ...`): in a batch
# each member's are renamed apart.
set(QD_BATCH_LOCAL_NAMES kLog kModule kCommands kMethods kConfigLog kInstall kUninstall kEnable kDisable
  kUpdate use_tuple)
# Files compiled on their own, relative to the checkout. A file-local helper that shares its name with
# a neighbour's is refused by tools/check-batches.py: give it a name of its own (or, for a short
# constant, list it above); list the file here only when its helpers cannot be renamed.
set(QD_BATCH_APART
  src/extensions/mcp_registry.cpp)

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
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
          set_source_files_properties(${batch_file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
        endif()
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
