// Replies read with their vectors' numbers kept as doubles: whatever room the reader is given for
// them, the same reply, the same numbers, each list held at its count, the same errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zintra_clients/provider/packed_vectors.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"

namespace zintra_clients::provider {
namespace {

using zintra_core::text::kAnyItem;

// A Voyage-shaped reply whose items' vectors hold the given counts of numbers.
std::string reply_of(const std::vector<std::size_t>& counts) {
  std::string text = R"({"object": "list", "data": [)";
  for (std::size_t item = 0; item < counts.size(); ++item) {
    text += item ? ", " : "";
    text += R"({"object": "embedding", "embedding": [)";
    for (std::size_t i = 0; i < counts[item]; ++i)
      text += (i ? "," : "") + std::to_string(static_cast<double>(item * 7919 + i * 31 % 997) / 997.0 - 0.5);
    text += R"(], "index": )" + std::to_string(item) + "}";
  }
  return text + R"(], "model": "m", "usage": {"total_tokens": 2}})";
}

// The reply's lists as json_loads reads them (no taker).
std::vector<std::vector<double>> plain_lists(const std::string& text) {
  std::vector<std::vector<double>> out;
  const Json reply = zintra_core::text::json_loads(text);
  for (const auto& item : reply["data"]) out.push_back(item["embedding"].get<std::vector<double>>());
  return out;
}

// `whole`: the reply as json_loads reads it; else the path and the items' "index" alone.
void expect_read_as_plain(const PackedReply& read, const std::string& text, bool whole = true) {
  const auto expected = plain_lists(text);
  ASSERT_EQ(read.lists.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("list " + std::to_string(i));
    const Json& marker = read.reply["data"][i]["embedding"];
    ASSERT_TRUE(marker.is_binary());
    EXPECT_EQ(marker.get_binary().subtype(), i);
    ASSERT_EQ(read.lists[i].size(), expected[i].size());
    EXPECT_EQ(std::memcmp(read.lists[i].data(), expected[i].data(), expected[i].size() * sizeof(double)), 0);
    EXPECT_EQ(read.lists[i].capacity(), read.lists[i].size());
    EXPECT_EQ(read.reply["data"][i]["index"], i);
    EXPECT_EQ(read.reply["data"][i].size(), whole ? 3u : 2u);
  }
  if (whole) EXPECT_EQ(read.reply["usage"]["total_tokens"], 2);
  else EXPECT_EQ(read.reply.size(), 1u);
}

const std::vector<zintra_core::text::JsonPathStep> kPath = {{"data"}, kAnyItem, {"embedding"}};

TEST(PackedVectors, AnyRoomReadsTheSameListsAtTheirCount) {
  struct Row {
    const char* name;
    std::vector<std::size_t> counts;
    std::size_t room;
  };
  const std::vector<Row> rows = {
      {"no room given", {1024, 1024}, 0},
      {"room for the count", {1024, 1024}, 1024},
      {"room short of the count", {1024, 1024}, 1000},
      {"room for half the count (the list doubles it)", {1024}, 512},
      {"room past the count", {1024, 1024}, 1536},
      {"room past anything the text can hold", {3}, std::size_t(1) << 40},
      {"lists of other counts than the room", {1024, 256, 1536, 1}, 1024},
      {"one number", {1}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = reply_of(row.counts);
    expect_read_as_plain(read_with_packed_numbers(text, kPath, row.room), text);
  }
}

// A kept reader gives each reply's first list the room of the last reply's: replies whose
// vectors change length read as the ones before them.
TEST(PackedVectors, AKeptReaderReadsRepliesOfChangingLengths) {
  const PackedReader reader(kPath, {"index"});
  for (const auto& counts : std::vector<std::vector<std::size_t>>{
           {1024}, {1024}, {1536, 1536}, {256}, {}, {256, 4096}, {1024}}) {
    SCOPED_TRACE(std::to_string(counts.size()) + " lists, the first of " +
                 (counts.empty() ? "-" : std::to_string(counts[0])));
    const std::string text = reply_of(counts);
    expect_read_as_plain(reader.read(text), text, false);
  }
}

// A reader kept across replies fails on a hostile reply as json_loads does, and reads the next
// one as before.
TEST(PackedVectors, AKeptReaderFailsAsJsonLoadsAndReadsOn) {
  const PackedReader reader(kPath, {"index"});
  const std::string good = reply_of({512});
  expect_read_as_plain(reader.read(good), good, false);
  for (const std::string& hostile : std::vector<std::string>{good.substr(0, good.size() / 2),
                                                            R"({"data": [{"embedding": [1, 2,]}]})",
                                                            R"({"data": [{"embedding": [1e400, x]}]})"}) {
    std::string expected;
    try {
      (void)zintra_core::text::json_loads(hostile);
    } catch (const zintra_core::exceptions::Exception& e) {
      expected = std::string(e.class_name()) + ": " + e.what();
    }
    ASSERT_FALSE(expected.empty());
    try {
      (void)reader.read(hostile);
      ADD_FAILURE() << "read without an error";
    } catch (const zintra_core::exceptions::Exception& e) {
      EXPECT_EQ(std::string(e.class_name()) + ": " + e.what(), expected);
    }
  }
  expect_read_as_plain(reader.read(good), good, false);
}

}  // namespace
}  // namespace zintra_clients::provider
