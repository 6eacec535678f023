// Lines per second through the Claude stream-JSON translation over the real CLI's basic-partial capture
// repeated (one fresh parser state per copy, as one session each), beside the floor of reading each
// line with simdjson and writing it once again with its keys sorted. The live path is what the session
// actor and the emitter do with a line: read it once, translate it, render each event once, and build
// the stored log line and the window's message from that text. Control lines are left out, as the
// session actor never hands them to the parser.
//
// QD_BENCH_CLAUDE_MB sets the size of the repeated text (default 4; 100 for the full-size run).
// QD_BENCH_CLAUDE_CAPTURE names another capture file.
#include <benchmark/benchmark.h>

#include "rate_collector.hpp"
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude/claude_protocol.hpp"
#include "storage/bus_event.hpp"
#include "util/json.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"

namespace {

struct Corpus {
  std::string text;                   // every line of every copy, each followed by "\n", then padding
  std::vector<std::string_view> lines;  // views into `text`
  size_t lines_per_copy = 0;
  size_t bytes = 0;  // without the padding
  std::vector<qd::Json> one_copy_parsed;
};
Corpus g_corpus;

uint64_t env_count(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

bool load_corpus(const std::string& path, uint64_t target_bytes) {
  std::ifstream in(path);
  if (!in) return false;
  std::vector<std::string> capture;
  for (std::string line; std::getline(in, line);) {
    auto v = qd::parse_json(line);
    if (!v) continue;
    auto type = v->value("type", "");
    if (type == "control_request" || type == "control_response") continue;
    capture.push_back(line);
    g_corpus.one_copy_parsed.push_back(std::move(*v));
  }
  if (capture.empty()) return false;
  size_t copy_bytes = 0;
  for (const auto& l : capture) copy_bytes += l.size() + 1;
  size_t copies = std::max<uint64_t>(1, (target_bytes + copy_bytes - 1) / copy_bytes);
  g_corpus.text.reserve(copies * copy_bytes + simdjson::SIMDJSON_PADDING);
  std::vector<size_t> offsets;
  for (size_t c = 0; c < copies; ++c) {
    for (const auto& l : capture) {
      offsets.push_back(g_corpus.text.size());
      g_corpus.text += l;
      g_corpus.text += '\n';
    }
  }
  g_corpus.bytes = g_corpus.text.size();
  // simdjson reads up to SIMDJSON_PADDING bytes past a document's end; the last line needs them too.
  g_corpus.text.append(simdjson::SIMDJSON_PADDING, ' ');
  for (size_t i = 0; i < offsets.size(); ++i) {
    g_corpus.lines.emplace_back(g_corpus.text.data() + offsets[i], capture[i % capture.size()].size());
  }
  g_corpus.lines_per_copy = capture.size();
  return true;
}

void count(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_corpus.lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_corpus.bytes));
}

// The whole road of a stdout line: JSON text to bus events.
void BM_ParseAndTranslate(benchmark::State& state) {
  const std::string run_id = "bench-run";
  for (auto _ : state) {
    qd::ClaudeProtocolState protocol;
    for (size_t i = 0; i < g_corpus.lines.size(); ++i) {
      if (i % g_corpus.lines_per_copy == 0) protocol = qd::ClaudeProtocolState{};
      auto line = qd::parse_json(g_corpus.lines[i]);
      if (!line) {
        state.SkipWithError(line.error().c_str());
        return;
      }
      auto events = qd::parse_claude_event(run_id, *line, protocol);
      benchmark::DoNotOptimize(events);
    }
  }
  count(state);
}

// What a line costs from its text to the stored line and the window message of each of its events.
void BM_LivePath(benchmark::State& state) {
  const std::string run_id = "bench-run";
  const std::string ts = R"(,"ts":"2025-03-01T09:15:27.123Z"})";
  qd::ClaudeLineReader reader;
  std::string stored;
  uint64_t seq = 0;
  for (auto _ : state) {
    qd::ClaudeProtocolState protocol;
    for (size_t i = 0; i < g_corpus.lines.size(); ++i) {
      if (i % g_corpus.lines_per_copy == 0) protocol = qd::ClaudeProtocolState{};
      if (auto read = reader.read(g_corpus.lines[i]); !read) {
        state.SkipWithError(read.error().c_str());
        return;
      }
      for (const auto& ev : reader.translate(run_id, protocol)) {
        auto rendered = qd::render_bus_event_text(ev);
        stored.assign(R"({"_bus":true,"event":)");
        stored += rendered.text;
        stored += R"(,"seq":)";
        stored += std::to_string(++seq);
        stored += ts;
        stored += '\n';
        auto window = rendered.with_seq(seq);
        benchmark::DoNotOptimize(stored);
        benchmark::DoNotOptimize(window);
      }
    }
  }
  count(state);
}

// The same as it was done before: nlohmann reads the line, and each event becomes a value that is
// written for the log and again, with its number, for the window.
void BM_LivePathThroughValues(benchmark::State& state) {
  const std::string run_id = "bench-run";
  uint64_t seq = 0;
  for (auto _ : state) {
    qd::ClaudeProtocolState protocol;
    for (size_t i = 0; i < g_corpus.lines.size(); ++i) {
      if (i % g_corpus.lines_per_copy == 0) protocol = qd::ClaudeProtocolState{};
      auto line = qd::parse_json(g_corpus.lines[i]);
      if (!line) {
        state.SkipWithError(line.error().c_str());
        return;
      }
      for (const auto& ev : qd::parse_claude_event(run_id, *line, protocol)) {
        qd::Json value = qd::bus_event_to_value(ev);
        auto stored = qd::dump_compact(qd::Json{{"_bus", true}, {"event", value}, {"seq", ++seq}, {"ts", "t"}});
        value["_seq"] = seq;
        auto window = qd::dump_compact(value);
        benchmark::DoNotOptimize(stored);
        benchmark::DoNotOptimize(window);
      }
    }
  }
  count(state);
}

// The floor: simdjson reads each line, which is written once again with its keys sorted.
void BM_ParseAndSortedRewrite(benchmark::State& state) {
  simdjson::dom::parser parser;
  std::string out;
  for (auto _ : state) {
    for (auto text : g_corpus.lines) {
      simdjson::dom::element doc;
      if (parser.parse(text.data(), text.size(), false).get(doc) != simdjson::SUCCESS) {
        state.SkipWithError("bad line");
        return;
      }
      out.clear();
      qd::simd::append_canonical(out, doc);
      benchmark::DoNotOptimize(out);
    }
  }
  count(state);
}

// The JSON reading alone, to tell it apart from the translation.
void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    for (auto text : g_corpus.lines) {
      auto line = qd::parse_json(text);
      benchmark::DoNotOptimize(line);
    }
  }
  count(state);
}

// The translation alone, from values parsed beforehand (one copy, fed as many times as there are copies).
void BM_TranslateOnly(benchmark::State& state) {
  const std::string run_id = "bench-run";
  size_t copies = g_corpus.lines.size() / g_corpus.lines_per_copy;
  for (auto _ : state) {
    for (size_t c = 0; c < copies; ++c) {
      qd::ClaudeProtocolState protocol;
      for (const auto& line : g_corpus.one_copy_parsed) {
        auto events = qd::parse_claude_event(run_id, line, protocol);
        benchmark::DoNotOptimize(events);
      }
    }
  }
  count(state);
}

// Baseline: simdjson builds its document of every line.
void BM_SimdjsonParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (auto text : g_corpus.lines) {
      auto doc = parser.parse(text.data(), text.size(), false);
      if (doc.error()) {
        state.SkipWithError(simdjson::error_message(doc.error()));
        return;
      }
      benchmark::DoNotOptimize(doc);
    }
  }
  count(state);
}

BENCHMARK(BM_LivePath)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_LivePathThroughValues)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ParseAndSortedRewrite)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ParseAndTranslate)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_TranslateOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond)->MinTime(0.5);


}  // namespace

int main(int argc, char** argv) {
  qd::log::set_filter("off");
  const char* capture_env = std::getenv("QD_BENCH_CLAUDE_CAPTURE");
  std::string capture = capture_env && *capture_env
                            ? std::string(capture_env)
                            : std::string(QD_SOURCE_DIR) + "/tests/fixtures/captures/claude/basic-partial.stdout.jsonl";
  uint64_t megabytes = env_count("QD_BENCH_CLAUDE_MB", 4);
  if (!load_corpus(capture, megabytes * 1000 * 1000)) {
    std::fprintf(stderr, "cannot read the capture %s\n", capture.c_str());
    return 1;
  }
  std::fprintf(stderr, "%zu lines, %.1f MB (%zu copies of %s)\n", g_corpus.lines.size(), g_corpus.bytes / 1e6,
               g_corpus.lines.size() / g_corpus.lines_per_copy, capture.c_str());

  benchmark::Initialize(&argc, argv);
  qd::bench::RateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto floor = reporter.rates.find("BM_ParseAndSortedRewrite");
  if (floor != reporter.rates.end() && floor->second > 0) {
    std::printf("\n%-34s %14s %14s %8s %8s\n", "", "lines/s", "floor /s", "ratio", "target");
    struct Row {
      const char* label;
      const char* name;
      const char* target;
    };
    for (const auto& row : {Row{"live path (text to log and window)", "BM_LivePath", ">= 0.5"},
                            Row{"the same through values (before)", "BM_LivePathThroughValues", ""}}) {
      auto it = reporter.rates.find(row.name);
      if (it == reporter.rates.end()) continue;
      std::printf("%-34s %14.0f %14.0f %8.3f %8s\n", row.label, it->second, floor->second, it->second / floor->second,
                  row.target);
    }
  }
  auto baseline = reporter.rates.find("BM_SimdjsonParse");
  if (baseline == reporter.rates.end() || baseline->second <= 0) return 0;
  std::printf("\n%-34s %14s %14s %8s\n", "", "lines/s", "simdjson /s", "ratio");
  struct Row {
    const char* label;
    const char* name;
  };
  for (const auto& row : {Row{"JSON text to bus events", "BM_ParseAndTranslate"},
                          Row{"JSON reading alone", "BM_ParseOnly"},
                          Row{"translation alone (pre-parsed)", "BM_TranslateOnly"}}) {
    auto it = reporter.rates.find(row.name);
    if (it == reporter.rates.end()) continue;
    std::printf("%-34s %14.0f %14.0f %8.3f\n", row.label, it->second, baseline->second, it->second / baseline->second);
  }
  return 0;
}
