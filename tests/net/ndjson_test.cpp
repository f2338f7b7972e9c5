/*
 * Checks that messages written as one JSON object per line come back the same however the stream
 * is cut into chunks. encode_record makes a line, read_record takes the next chunk and returns the
 * records it completes, and the caller's RecvBuffer carries the unfinished tail between calls, so
 * a stream needs the same buffer from start to end. Lines that do not decode, or that exceed the
 * buffer's bound, are dropped while their neighbours still arrive. The last test covers base64
 * padding and strict decoding.
 */
#include "net/ndjson.h"

#include <gtest/gtest.h>

#include <random>

#include "net/feed_records.h"
#include "platform/base64.h"

namespace qiv::ndjson {
namespace {

using wire::WanMessage;

// Only the body varies, so it identifies the record. A plain body of n characters encodes to 49 +
// n bytes with the line feed: line("a") is 50.
WanMessage msg(std::string tag) { return {"t", "f", std::move(tag), "op"}; }
std::string line(std::string tag) { return encode_record(msg(std::move(tag))); }

std::vector<std::string> bodies(const std::vector<WanMessage>& got) {
  std::vector<std::string> out;
  for (const auto& m : got) out.push_back(m.body);
  return out;
}

TEST(NdjsonEncode, CompactObjectInFieldOrderEndedByOneLineFeed) {
  EXPECT_EQ(encode_record(WanMessage{"bob", "alice", "hi", "n1:cli:3"}),
            "{\"target\":\"bob\",\"from\":\"alice\",\"body\":\"hi\",\"op_id\":\"n1:cli:3\"}\n");
}

TEST(NdjsonEncode, LineFeedInsideATextIsEscapedAndComesBack) {
  WanMessage m{"t", "f", "two\nlines\r\x01 \xc3\xa9", "op"};
  std::string text = encode_record(m);
  // The first line feed found is also the last byte, so the one inside the body cannot end the
  // record early.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_NE(text.find("\\n"), std::string::npos);
  EXPECT_NE(text.find("\xc3\xa9"), std::string::npos) << "non-ASCII stays raw UTF-8";
  RecvBuffer buf;
  auto got = read_record<WanMessage>(buf, text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], m);
}

TEST(NdjsonEncode, TextThatIsNotUtf8IsReplacedNotFatal) {
  std::string text = encode_record(WanMessage{"t", "f", "bad \xff byte", "op"});
  // EF BF BD is U+FFFD in UTF-8, put in place of the stray FF. The result is valid UTF-8 again,
  // which the reader insists on.
  EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
  RecvBuffer buf;
  EXPECT_EQ(read_record<WanMessage>(buf, text).size(), 1u);
}

TEST(NdjsonRead, TwoRecordsAndHalfOfAThird) {
  std::string third = line("c");
  RecvBuffer buf;
  auto got = read_record<WanMessage>(buf, line("a") + line("b") + third.substr(0, 10));
  EXPECT_EQ(bodies(got), (std::vector<std::string>{"a", "b"}));
  // The tail is kept byte for byte, since the next chunk is simply its continuation.
  EXPECT_EQ(buf.pending, third.substr(0, 10));
  got = read_record<WanMessage>(buf, third.substr(10));
  EXPECT_EQ(bodies(got), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(buf.pending.empty());
}

TEST(NdjsonRead, ChunkEndingAtALineFeedLeavesTheBufferEmpty) {
  RecvBuffer buf;
  EXPECT_EQ(read_record<WanMessage>(buf, line("a")).size(), 1u);
  EXPECT_TRUE(buf.pending.empty());
}

TEST(NdjsonRead, OneBytePerCallYieldsTheRecordWithItsLineFeed) {
  std::string text = line("a") + line("b");
  RecvBuffer buf;
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i) {
    auto got = read_record<WanMessage>(buf, text.substr(i, 1));
    if (!got.empty()) at.push_back(i);
  }
  // Each record appears on the call that brings its line feed, neither earlier nor later: at
  // indexes 49 and 99 for two lines of 50 bytes.
  EXPECT_EQ(at, (std::vector<size_t>{line("a").size() - 1, text.size() - 1}));
}

TEST(NdjsonRead, UndecodableLinesAreDroppedAndReadingGoesOn) {
  const std::string junk[] = {
      "",                                                  // blank
      "   \t",                                             // spaces
      "plain text",                                        // not JSON
      "{\"target\":\"t\",\"from\":\"f\",\"body\":\"x\"}",  // a required field missing
      "{\"target\":\"t\",\"target\":\"t\",\"from\":\"f\",\"body\":\"x\",\"op_id\":\"o\"}",  // repeated
      "{\"target\":\"t\",\"from\":\"f\",\"body\":\"\xff\",\"op_id\":\"o\"}",                 // not UTF-8
      "[1,2]",                                                                           // wrong shape
      "{\"target\":\"t\",\"from\":\"f\",\"body\":\"x\",\"op_id\":\"o\"} {}",               // trailing value
  };
  for (const auto& j : junk) {
    RecvBuffer buf;
    // A good line on each side shows that the junk costs only itself: it neither spoils the record
    // before it nor swallows the one after.
    auto got = read_record<WanMessage>(buf, line("a") + j + "\n" + line("b"));
    EXPECT_EQ(bodies(got), (std::vector<std::string>{"a", "b"})) << j;
  }
}

TEST(NdjsonRead, CarriageReturnBeforeTheLineFeedDecodes) {
  std::string text = line("a");
  // size() - 1 is the index of the line feed, so the insertion makes the ending CR LF. To JSON the
  // CR is only trailing whitespace.
  text.insert(text.size() - 1, "\r");
  RecvBuffer buf;
  EXPECT_EQ(bodies(read_record<WanMessage>(buf, text)), (std::vector<std::string>{"a"}));
}

TEST(NdjsonRead, LastRecordWithoutItsLineFeedIsNeverDelivered) {
  std::string text = line("a") + line("b");
  text.pop_back();
  RecvBuffer buf;
  EXPECT_EQ(bodies(read_record<WanMessage>(buf, text)), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(buf.pending.empty());  // the stream's end discards it with the buffer
}

TEST(NdjsonRead, LongLineInSmallPiecesAfterAShortOne) {
  // 3 MiB in pieces of 4096 bytes takes 769 calls, with the long line starting partway through the
  // first piece, behind the short record. The default max_line has to let it through.
  std::string big(3 << 20, 'x');
  std::string text = line("a") + line(big) + line("c");
  RecvBuffer buf;
  std::vector<WanMessage> got;
  for (size_t i = 0; i < text.size(); i += 4096) {
    auto part = read_record<WanMessage>(buf, std::string_view(text).substr(i, 4096));
    for (auto& m : part) got.push_back(std::move(m));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].body, big);
  EXPECT_EQ(got[2].body, "c");
}

TEST(NdjsonRead, LineOverTheBoundIsDroppedAndItsMemoryReleased) {
  std::string limit_line = line(std::string(100, 'y'));
  RecvBuffer buf;
  // The bound leaves out the line feed: this line is 149 bytes, so max_line is 148 and the line
  // just fits. The 249-byte one does not.
  buf.max_line = limit_line.size() - 1;  // exactly the bound: kept
  std::string over = line(std::string(200, 'z'));
  std::vector<WanMessage> got;
  auto feed = [&](std::string_view s) {
    for (auto& m : read_record<WanMessage>(buf, s)) got.push_back(std::move(m));
  };
  feed(limit_line);
  // The long line arrives in pieces: it starts discarding once past the bound.
  feed(std::string_view(over).substr(0, 50));
  EXPECT_FALSE(buf.discarding);
  // These 100 bytes bring the unfinished line to 150, past 148, so discarding starts before any
  // line feed is seen.
  feed(std::string_view(over).substr(50, 100));
  EXPECT_TRUE(buf.discarding);
  // Capacity, not size, is compared: merely clearing the string would keep its allocation.
  EXPECT_EQ(buf.pending.capacity(), std::string().capacity());
  // The remaining 99 bytes end with the long line's line feed, which stops the discarding, so
  // "after" in the same chunk is read normally.
  feed(over.substr(150) + line("after"));
  EXPECT_FALSE(buf.discarding);
  // And whole inside one chunk.
  feed(over + line("last"));
  EXPECT_EQ(bodies(got), (std::vector<std::string>{std::string(100, 'y'), "after", "last"}));
}

TEST(NdjsonRead, ZeroBoundKeepsEverything) {
  RecvBuffer buf;
  buf.max_line = 0;
  std::string big(1 << 20, 'q');
  EXPECT_EQ(read_record<WanMessage>(buf, line(big)).size(), 1u);
}

TEST(NdjsonRead, AnySplitOfAStreamGivesTheSameRecords) {
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    // Lengths run from 0 to 299, and i = 0 gives an empty body, which still counts as a record.
    std::string body(static_cast<size_t>(i * 37 % 300), static_cast<char>('a' + i % 26));
    if (i % 7 == 3) {
      stream += "{\"broken\":\n";  // a line that is no record
    } else if (i % 11 == 5) {
      stream += "\r\n";
    } else {
      stream += line(body);
      want.push_back(body);
    }
  }
  std::mt19937 rng(12345);  // fixed: the same splits every run
  for (int round = 0; round < 50; ++round) {
    RecvBuffer buf;
    std::vector<WanMessage> got;
    size_t pos = 0;
    while (pos < stream.size()) {
      // n may be 0, an empty chunk that must change nothing. It may also run past the end, where
      // substr cuts it short and the loop stops.
      size_t n = std::uniform_int_distribution<size_t>(0, 700)(rng);
      auto part = read_record<WanMessage>(buf, std::string_view(stream).substr(pos, n));
      for (auto& m : part) got.push_back(std::move(m));
      pos += n;
    }
    EXPECT_EQ(bodies(got), want) << "round " << round;
    // The stream's last line, i = 59, is a broken one, but it ends in a line feed and so leaves
    // nothing behind.
    EXPECT_TRUE(buf.pending.empty());
  }
}

TEST(Base64, OutputIsPaddedAndDecoderWantsCanonicalText) {
  EXPECT_EQ(base64::encode("a"), "YQ==");
  EXPECT_EQ(base64::encode("ab"), "YWI=");
  EXPECT_FALSE(base64::decode("YQ").has_value());
  // 'R' is 010001: its top two bits complete the byte 'a', and the low four must be zero, as they
  // are in 'Q', 010000.
  EXPECT_FALSE(base64::decode("YR==").has_value());  // non-zero leftover bits
  EXPECT_EQ(base64::decode("YQ==").value(), "a");
  // Every 3 bytes, or a shorter rest, become 4 characters: 87384 is 21846 such groups.
  EXPECT_EQ(base64::encode(std::string(kChunkBytes, '\0')).size(), 87384u);
}

}  // namespace
}  // namespace qiv::ndjson
