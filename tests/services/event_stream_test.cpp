// The reader of server-sent events, piece by piece.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/event_stream.hpp"

namespace {

using quorl::agents::EventStreamReader;
using Texts = std::vector<std::string>;

TEST(EventStreamReader, BlocksEndAtABlankLineInAnyLineEndStyle) {
  struct Case {
    Texts pieces;
    Texts data;
    std::string pending;
  };
  const Case cases[] = {
      {{"data: a\n\n"}, {"a"}, ""},
      {{"data: a\r\n\r\n"}, {"a"}, ""},
      {{"data: a\r\r"}, {"a"}, ""},
      // A line end split between two pieces is one line end, not two.
      {{"data: a\r", "\n", "data: b\r", "\n\r", "\n"}, {"a", "b"}, ""},
      {{"data: a\n", "\n"}, {"a"}, ""},
      {{"\n\n\ndata: a\n\n"}, {"a"}, ""},
      // The blank after "data:" belongs to the prefix; one more is data.
      {{"data:  two blanks\ndata:\ndata: \n\n"}, {" two blanks", ""}, ""},
      {{"DATA: a\n\n", "data : b\n\n", " data: c\n\n"}, {}, ""},
      {{"data: kept\ndata: open"}, {}, "data: kept\ndata: open"},
      {{"data: a\n\ndata: b\n"}, {"a"}, "data: b\n"},
  };
  for (const auto& c : cases) {
    EventStreamReader reader;
    Texts data;
    for (const auto& piece : c.pieces) {
      for (auto& d : reader.feed(piece)) data.push_back(std::move(d));
    }
    EXPECT_EQ(data, c.data) << testing::PrintToString(c.pieces);
    EXPECT_EQ(reader.pending(), c.pending) << testing::PrintToString(c.pieces);
  }
}

}  // namespace
