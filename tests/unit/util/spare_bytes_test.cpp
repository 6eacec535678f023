#include <gtest/gtest.h>

#include "util/json.hpp"
#include "util/spare_bytes.hpp"

namespace qd {
namespace {

std::vector<uint8_t> filled(std::vector<uint8_t> bytes, std::string_view text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

TEST(SpareBytes, TheLentBufferComesBackEmptyForTheNextReply) {
  SpareBytes spare;
  auto first = filled(spare.lend(1 << 20), R"([{"id":"a"}])");
  const uint8_t* at = first.data();
  OJson reply = raw_json(std::move(first));
  EXPECT_GE(spare.take_back(reply), size_t{1} << 20);

  auto second = spare.lend(16);
  EXPECT_EQ(second.data(), at);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(spare.kept_capacity(), 0u);
}

TEST(SpareBytes, KeepsNothingButTheBufferLentLast) {
  SpareBytes spare;
  auto superseded = spare.lend(4096);
  auto latest = spare.lend(4096);
  std::vector<uint8_t> foreign(4096, 'x');
  OJson object = OJson::object();
  OJson foreign_reply = raw_json(std::string_view("[1,2]"));

  EXPECT_EQ(spare.take_back(superseded), 0u);
  EXPECT_EQ(spare.take_back(foreign), 0u);
  EXPECT_EQ(spare.take_back(object), 0u);
  EXPECT_EQ(spare.take_back(foreign_reply), 0u);
  // What was not kept is left as it was: its owner still frees it.
  EXPECT_EQ(foreign.size(), 4096u);
  EXPECT_EQ(raw_json_text(foreign_reply), "[1,2]");
  EXPECT_EQ(spare.kept_capacity(), 0u);

  EXPECT_GE(spare.take_back(latest), 4096u);
  // Taken back once: a second hand-back of the same (now empty) buffer keeps nothing more.
  EXPECT_EQ(spare.take_back(latest), 0u);
  EXPECT_GE(spare.kept_capacity(), 4096u);
}

}  // namespace
}  // namespace qd
