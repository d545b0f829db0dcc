// The bytes of the update's commands and of the state in a reply, written out by hand.
#include "device/commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Compares the 16-byte commands, and the state decoded from a 32-byte reply, with values worked
// out by hand, so that a change of layout or byte order shows. Bytes copies a whole CommandBlock
// into a vector, which gtest can compare in one step and print on a mismatch. The reply tests go
// the other way: they fill a StatusReply and check what ReadDeviceState makes of it.
std::vector<uint8_t> Bytes(const CommandBlock& block) {
  return std::vector<uint8_t>(block.bytes, block.bytes + sizeof block.bytes);
}

TEST(CommandBlockTest, TheThreeCommandsByteForByte) {
  EXPECT_EQ(16u, sizeof(CommandBlock));
  EXPECT_EQ((std::vector<uint8_t>{0x20, 0x02, 0x00, 0x00, 0x12, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00}),
            Bytes(MakeReadyQuery()));
  EXPECT_EQ((std::vector<uint8_t>{0x20, 0x02, 0x00, 0x00, 0x12, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00}),
            Bytes(MakeProgressQuery()));
  // 8388608 is 0x00800000, so with the low byte first bytes 12 to 15 are 00 00 80 00.
  EXPECT_EQ((std::vector<uint8_t>{0x20, 0x02, 0x00, 0x00, 0x2A, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x80, 0x00}),
            Bytes(MakeFirmwareWrite(8388608)));
}

TEST(CommandBlockTest, TheWriteCommandCarriesTheLengthLittleEndian) {
  // 258 is 0x0102 and must go out as 02 01 00 00. The four bytes of 0x12345678 all differ, so any
  // swap among them shows.
  const struct {
    uint32_t length;
    uint8_t tail[4];
  } cases[] = {
      {1, {0x01, 0x00, 0x00, 0x00}},          {258, {0x02, 0x01, 0x00, 0x00}},
      {8388608, {0x00, 0x00, 0x80, 0x00}},    {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  const std::vector<uint8_t> head{0x20, 0x02, 0x00, 0x00, 0x2A, 0x00,
                                  0x08, 0x00, 0x04, 0x00, 0x00, 0x00};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> expected = head;
    expected.insert(expected.end(), c.tail, c.tail + 4);
    EXPECT_EQ(expected, Bytes(MakeFirmwareWrite(c.length)));
  }
}

// All 16 bits of bytes 4 and 5 count, low byte first; nothing else in the reply does.
TEST(StatusReplyTest, TheStateIsBytesFourAndFive) {
  EXPECT_EQ(32u, sizeof(StatusReply));
  // The pair 00 07 must give 0x0700: a reader that swapped the bytes would give 7, and one that
  // dropped the high byte would give 0.
  const struct {
    uint8_t low, high;
    uint16_t state;
  } cases[] = {
      {0x06, 0x00, 6}, {0x07, 0x00, 7}, {0x00, 0x07, 0x0700}, {0x01, 0x00, 1}, {0x00, 0x00, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    StatusReply reply;
    // With 0xFF everywhere else, a byte taken from outside the pair changes the result.
    memset(reply.bytes, 0xFF, sizeof reply.bytes);
    reply.bytes[4] = c.low;
    reply.bytes[5] = c.high;
    EXPECT_EQ(c.state, ReadDeviceState(reply));

    // The same pair at the neighbouring fields must not be read as the state.
    memset(reply.bytes, 0xFF, sizeof reply.bytes);
    reply.bytes[0] = reply.bytes[6] = c.low;
    reply.bytes[1] = reply.bytes[7] = c.high;
    EXPECT_EQ(0xFFFF, ReadDeviceState(reply));
  }
}

TEST(StatusReplyTest, AnOffsetSlipShows) {
  StatusReply reply;
  memset(reply.bytes, 0xFF, sizeof reply.bytes);
  reply.bytes[0] = 0x07;
  reply.bytes[1] = 0x00;
  reply.bytes[4] = 0x06;
  reply.bytes[5] = 0x00;
  reply.bytes[6] = 0x07;
  reply.bytes[7] = 0x00;
  EXPECT_EQ(6, ReadDeviceState(reply));
  // Only the low bytes are exchanged, as the high ones are still 0 from above. A reader stuck on a
  // wrong pair would now give 6.
  reply.bytes[0] = reply.bytes[6] = 0x06;
  reply.bytes[4] = 0x07;
  EXPECT_EQ(7, ReadDeviceState(reply));
}

}  // namespace
