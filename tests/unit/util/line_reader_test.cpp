#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "util/fd.hpp"
#include "util/line_reader.hpp"

namespace qd {
namespace {

struct ReadLine {
  std::string text;
  uint64_t start = 0;
  uint64_t size = 0;
  bool terminated = false;
  bool over_long = false;
  bool operator==(const ReadLine&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReadLine& l) {
  return os << "{\"" << l.text << "\", start " << l.start << ", size " << l.size << ", terminated " << l.terminated
            << ", over_long " << l.over_long << "}";
}

// Every line of the reader, with the over-long ones' bytes as the sink got them.
std::vector<ReadLine> read_all(LineReader& reader, const std::string* sunk = nullptr) {
  std::vector<ReadLine> out;
  LineReader::Line line;
  for (;;) {
    auto more = reader.next(line);
    EXPECT_TRUE(more) << more.error();
    if (!more || !*more) break;
    out.push_back(ReadLine{line.over_long && sunk ? *sunk : std::string(line.text), line.start, line.size,
                           line.terminated, line.over_long});
  }
  return out;
}

// The same lines, offsets and ends whatever the buffer: a line inside one read, across several, and
// the last one without its newline; a "\r" stays for the caller.
TEST(LineReader, LinesAreTheSameWhereverTheBufferEnds) {
  const std::string text = "first\n\nsecond line\r\nlast";
  const std::vector<ReadLine> want = {
      {"first", 0, 6, true, false},
      {"", 6, 1, true, false},
      {"second line\r", 7, 13, true, false},
      {"last", 20, 4, false, false},
  };
  test::TempDir dir;
  test::write_text(dir / "log", text);
  Fd file(::open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.fd, 0);
  for (size_t buffer : {1, 3, 6, 7, 64}) {
    SCOPED_TRACE(testing::Message() << "buffer " << buffer);
    LineReader reader(file.fd, buffer);
    EXPECT_EQ(read_all(reader), want);
    EXPECT_EQ(reader.bytes_read(), text.size());
    // Blocks handed in give the same lines as reads of the file.
    size_t at = 0;
    LineReader blocks([&]() -> Result<std::string_view> {
      std::string_view block = std::string_view(text).substr(at, buffer);
      at += block.size();
      return block;
    });
    EXPECT_EQ(read_all(blocks), want);
  }
  // From an offset up to a limit: offsets stay the file's, and a line cut by the limit ends there.
  LineReader part(file.fd, 4, 7, 17);
  EXPECT_EQ(read_all(part), (std::vector<ReadLine>{{"second lin", 7, 10, false, false}}));
  LineReader empty(file.fd, 4, text.size());
  EXPECT_TRUE(read_all(empty).empty());
}

// A line over the limit goes to the sink piece by piece (what was held first), never into memory,
// whether it lies in one buffer or across many, and ended or not; the lines around it are untouched.
TEST(LineReader, OverLongLinesGoToTheSink) {
  const std::string text = "ok\n0123456789\nab\n98765";
  for (size_t buffer : {2, 4, 64}) {
    SCOPED_TRACE(testing::Message() << "buffer " << buffer);
    test::TempDir dir;
    test::write_text(dir / "log", text);
    Fd file(::open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC));
    std::string sunk;
    size_t firsts = 0;
    LineReader::Options options;
    options.max_line = 4;
    options.over_long = [&](std::string_view piece, bool first) -> Status {
      if (first) {
        ++firsts;
        sunk.clear();
      }
      sunk.append(piece);
      return {};
    };
    LineReader reader(file.fd, buffer, 0, UINT64_MAX, std::move(options));
    EXPECT_EQ(read_all(reader, &sunk), (std::vector<ReadLine>{{"ok", 0, 3, true, false},
                                                              {"0123456789", 3, 11, true, true},
                                                              {"ab", 14, 3, true, false},
                                                              {"98765", 17, 5, false, true}}));
    EXPECT_EQ(firsts, 2u);
  }
}

// A sink's error ends the read with it; a failed read leaves the bytes of the line it cut short.
TEST(LineReader, ErrorsEndTheRead) {
  LineReader::Options options;
  options.max_line = 2;
  options.over_long = [](std::string_view, bool) -> Status { return Err{"disk full"}; };
  const std::string block = "a\nlong\n";
  bool given = false;
  LineReader sinking(
      [&]() -> Result<std::string_view> {
        if (std::exchange(given, true)) return std::string_view();
        return std::string_view(block);
      },
      std::move(options));
  LineReader::Line line;
  ASSERT_TRUE(*sinking.next(line));
  EXPECT_EQ(line.text, "a");
  EXPECT_EQ(sinking.next(line).error(), "disk full");

  int calls = 0;
  LineReader failing([&]() -> Result<std::string_view> {
    if (calls++ == 0) return std::string_view("whole\npart");
    return Err{"read failed"};
  });
  ASSERT_TRUE(*failing.next(line));
  EXPECT_EQ(line.text, "whole");
  EXPECT_EQ(failing.next(line).error(), "read failed");
  EXPECT_EQ(failing.partial(), "part");
}

}  // namespace
}  // namespace qd
