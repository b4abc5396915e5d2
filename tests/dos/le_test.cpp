/*
 * Pins the byte order of the 16- and 32-bit helpers with literal bytes, so a host's own order
 * cannot hide a mistake.
 */
#include "dos/le.h"

#include <gtest/gtest.h>

TEST(LittleEndian, EncodesLowByteFirst) {
    unsigned char b[4] = {};
    put_le32(b, 0x04030201u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 2);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(b[3], 4);
    put_le16(b, 0x0201);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 2);
}

TEST(LittleEndian, DecodesSignedAndUnsigned) {
    // The low two bytes give 0xFFFE, 65534 unsigned, and 65534 - 65536 = -2 signed.
    const unsigned char b[4] = {0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(get_le16(b), 0xFFFEu);
    EXPECT_EQ(get_le16s(b), -2);
    EXPECT_EQ(get_le32(b), 0xFFFFFFFEu);
    EXPECT_EQ(get_le32s(b), -2);
    const unsigned char c[4] = {1, 2, 3, 4};
    EXPECT_EQ(get_le32(c), 0x04030201u);
}
