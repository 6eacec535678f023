# Compiles sources in batches: one translation unit per few files of a folder, so that Asio, Beast,
# nlohmann and GoogleTest are parsed, instantiated and optimised once per batch instead of once per
# file. That is most of what a file costs here: a 60-line test spends 12 s of CPU in the headers.
#
# CMake's own unity builds include the sources by absolute path, which keys the compiler cache on the
# checkout's folder; these batch files include them by a path relative to the batch file, so that a
# fresh clone elsewhere (CI) hits the cache like the separate files did.
#
# A batch must not change what a file means. Whatever a member leaves at namespace scope reaches the
# members after it, and any two files of a folder may share a batch, so `tools/check-batches.py` (run by
# tools/test-layers.sh) refuses a file-scope `using namespace` in a .cpp, a file-local name defined by
# two files of one folder and a macro a file leaves defined; `tools/test-files-alone.sh` compiles the files a change touches each on its
# own, which shows an #include a file had only from a neighbour.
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

# The preprocessor lines of `text` that include headers, with the conditions around them, as they would
# read from `batch_dir`: a member's own headers, included before its names are renamed, so that the
# renaming reaches only the member's text (each header has its guard, so the member's own #include of it
# is then empty). Quoted paths that resolve beside the member are rewritten relative to the batch file.
function(qd_batch_header_lines out text member batch_dir)
  get_filename_component(member_dir ${member} DIRECTORY)
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*(include|if|ifdef|ifndef|elif|else|endif)[^\n]*" lines "${text}")
  set(result "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(header ${CMAKE_MATCH_1})
      if(NOT header MATCHES "\\.(h|hh|hpp|hxx)$")
        continue()  # .inc and .ipp pieces have no guard and are meant to be read where they stand
      endif()
      if(EXISTS ${member_dir}/${header})
        file(RELATIVE_PATH header ${batch_dir} ${member_dir}/${header})
      endif()
      string(APPEND result "#include \"${header}\"\n")
    elseif(line MATCHES "^#[ \t]*include[ \t]*<")
      string(APPEND result "${line}\n")
    elseif(NOT line MATCHES "^#[ \t]*include")
      string(APPEND result "${line}\n")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# A member's batch within its folder: the bucket of `count` with the highest hash of the file's name and
# the bucket's number (rendezvous hashing). When a folder gains a bucket, only the files that the new one
# wins move; every other file stays where it was.
function(qd_batch_bucket out file_name count)
  set(best 0)
  set(best_value -1)
  math(EXPR last "${count} - 1")
  foreach(bucket RANGE ${last})
    string(MD5 hash "${file_name}/${bucket}")
    string(SUBSTRING ${hash} 0 7 hash)
    math(EXPR value "0x${hash}")
    if(value GREATER best_value)
      set(best ${bucket})
      set(best_value ${value})
    endif()
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

# qd_batched_sources(<out-var> <name> <file>...): the files to compile in place of <file>.... A folder's
# files are spread over as few batches as QD_BATCH_SIZE allows, each file's batch chosen by a hash of
# its name (qd_batch_bucket), so adding or removing a file moves that file alone, or a few when the
# folder's number of batches changes; a batch file is named after its folder and number and rewritten
# only when its list changes, so a build after an edit recompiles just the batch that holds the file.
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
  set(folders "")
  foreach(file IN LISTS files)
    get_filename_component(folder "${file}" DIRECTORY)
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    set(members "")
    foreach(file IN LISTS files)
      get_filename_component(file_folder "${file}" DIRECTORY)
      if(file_folder STREQUAL folder)
        list(APPEND members ${file})
      endif()
    endforeach()
    list(LENGTH members count)
    math(EXPR buckets "(${count} + ${QD_BATCH_SIZE} - 1) / ${QD_BATCH_SIZE}")
    math(EXPR last "${buckets} - 1")
    foreach(bucket RANGE ${last})
      set(batch_${bucket} "")
    endforeach()
    foreach(member IN LISTS members)
      get_filename_component(member_name ${member} NAME)
      qd_batch_bucket(bucket ${member_name} ${buckets})
      list(APPEND batch_${bucket} ${member})
    endforeach()
    file(RELATIVE_PATH folder_tag ${CMAKE_SOURCE_DIR} ${folder})
    string(REPLACE "/" "_" folder_tag "${folder_tag}")
    foreach(bucket RANGE ${last})
      set(batch ${batch_${bucket}})
      list(LENGTH batch size)
      if(size EQUAL 1)
        list(APPEND result ${batch})
      elseif(size GREATER 1)
        set(content "// Generated: sources compiled as one translation unit (cmake/batches.cmake).\n")
        set(member_index 0)
        foreach(member IN LISTS batch)
          file(RELATIVE_PATH relative ${batch_dir} ${member})
          # A file's own log target and command tables keep their short names in the file; in a batch
          # each member's are renamed apart, after its headers are in, so no header sees the rename.
          file(READ ${member} text)
          set(renamed "")
          foreach(local IN LISTS QD_BATCH_LOCAL_NAMES)
            if(text MATCHES "constexpr [^;=]*[ *]${local}(\\[\\])? =")
              list(APPEND renamed ${local})
            endif()
          endforeach()
          if(renamed)
            qd_batch_header_lines(headers "${text}" ${member} ${batch_dir})
            string(APPEND content "${headers}")
          endif()
          foreach(local IN LISTS renamed)
            string(APPEND content "#define ${local} ${local}_${member_index}\n")
          endforeach()
          string(APPEND content "#include \"${relative}\"\n")
          foreach(local IN LISTS renamed)
            string(APPEND content "#undef ${local}\n")
          endforeach()
          math(EXPR member_index "${member_index} + 1")
        endforeach()
        set(batch_file ${batch_dir}/${folder_tag}_${bucket}.cpp)
        file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}" @ONLY)
        # Inside a batch every member counts as a header, and GCC warns about each of its types that
        # uses a file-local one.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
          set_source_files_properties(${batch_file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
        endif()
        list(APPEND result ${batch_file})
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} ${apart} PARENT_SCOPE)
endfunction()
