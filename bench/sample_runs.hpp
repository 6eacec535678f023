#pragma once
// Finished runs as a long-used data folder holds them, for benchmarks that need many.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "storage/dirs.hpp"
#include "storage/runs.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace qd::bench {

// Stores the `i`th sample run with `log` as its event log; its id.
inline std::string store_sample_run(size_t i, std::string_view log) {
  RunMeta m;
  m.id = uuid_v4();
  m.prompt = "please look at the failing test and fix it";
  m.cwd = "/home/me/project";
  m.agent = i % 3 ? "claude" : "codex";
  m.status = RunStatus::Completed;
  m.started_at = now_rfc3339();
  m.ended_at = m.started_at;
  m.session_id = uuid_v4();
  m.model = "sonnet";
  // Plain writes: the set-up needs the files, not their crash safety (a file sync each would dominate
  // the run).
  std::filesystem::create_directories(run_dir(m.id));
  std::ofstream(run_dir(m.id) / "meta.json", std::ios::binary) << serialize_run_meta(m);
  std::ofstream(run_dir(m.id) / "events.jsonl", std::ios::binary) << log;
  return m.id;
}

}  // namespace qd::bench
