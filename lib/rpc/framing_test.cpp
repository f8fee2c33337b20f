/*
 * Drives MessageReader with hand-built prefixes and checks the state, error code and text after
 * each feed. Prefix spells out the five bytes separately from FrameMessage, so it can also produce
 * flags and lengths that FrameMessage would not write for the given body.
 */
#include "rpc/framing.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

using State = MessageReader::State;

std::string Prefix(uint8_t flag, uint32_t length) {
  return std::string{static_cast<char>(flag), static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
}

TEST(FrameMessage, PrefixesFlagZeroAndBigEndianLength) {
  EXPECT_EQ(FrameMessage(""), std::string(5, '\0'));
  EXPECT_EQ(FrameMessage(std::string(0x010203, 'a')).substr(0, 5), Prefix(0, 0x010203));
}

TEST(MessageReader, ReadsAMessageSplitAnywhere) {
  const std::string wire = Prefix(0, 3) + "abc";
  // Covers both ends as well: at cut 0 the first feed is empty, and at cut 8 it completes the
  // message and the second, empty feed must leave it complete. A partial message exists only
  // between the two.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    MessageReader reader(10);
    reader.Feed(wire.substr(0, cut));
    EXPECT_EQ(reader.partial(), cut > 0 && cut < wire.size());
    ASSERT_EQ(reader.Feed(wire.substr(cut)), State::kComplete);
    EXPECT_EQ(reader.TakeMessage(), "abc");
  }
}

TEST(MessageReader, EmptyMessageCompletesAtItsPrefix) {
  MessageReader reader(10);
  EXPECT_EQ(reader.Feed(Prefix(0, 0)), State::kComplete);
  EXPECT_EQ(reader.TakeMessage(), "");
}

TEST(MessageReader, AcceptsTheLimitAndRefusesOneMoreAtThePrefix) {
  MessageReader at_limit(4194304);
  // Only the prefix is fed: kBody shows that the length was accepted, without four megabytes of
  // body.
  EXPECT_EQ(at_limit.Feed(Prefix(0, 4194304)), State::kBody);
  MessageReader above(4194304);
  ASSERT_EQ(above.Feed(Prefix(0, 4194305)), State::kFailed);
  EXPECT_EQ(above.failure().code, base::StatusCode::kResourceExhausted);
  EXPECT_EQ(above.failure().text, "grpc: received message larger than max (4194305 vs. 4194304)");
}

TEST(MessageReader, JudgesTheFlagOnceTheBodyIsIn) {
  struct Case {
    uint8_t flag;
    const char* message;
  };
  for (const Case& c : {Case{1, "grpc: compressed flag set with identity or empty encoding"},
                        Case{2, "grpc: received unexpected payload format 2"},
                        Case{255, "grpc: received unexpected payload format 255"}}) {
    SCOPED_TRACE(c.message);
    MessageReader reader(10);
    // One of the two body bytes is missing, so a bad flag is not reported yet.
    EXPECT_EQ(reader.Feed(Prefix(c.flag, 2) + "a"), State::kBody);
    ASSERT_EQ(reader.Feed("b"), State::kFailed);
    EXPECT_EQ(reader.failure().code, base::StatusCode::kInternal);
    EXPECT_EQ(reader.failure().text, c.message);
  }
}

TEST(MessageReader, AnyByteAfterTheMessageFails) {
  MessageReader reader(10);
  // The extra byte comes in the same feed as the message, so Feed never reports kComplete here.
  ASSERT_EQ(reader.Feed(Prefix(0, 1) + "a" + "z"), State::kFailed);
  EXPECT_EQ(reader.failure().code, base::StatusCode::kInternal);
  EXPECT_EQ(reader.failure().text, "grpc: too many request messages for unary RPC");
}

}  // namespace
}  // namespace rpc
