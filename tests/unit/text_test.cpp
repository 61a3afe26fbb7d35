// The bounded copy and append refuse, untouched, what would not fit.
#include <cstring>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

// Eight bytes hold seven characters and the terminator: "abc" plus "defg" fills them, and "h"
// would need a ninth.
TEST(BoundedTextTest, FillsTheBufferExactlyAndRefusesOneByteMore) {
    char buffer[8] = "abc";
    EXPECT_TRUE(AppendBounded(buffer, sizeof buffer, "defg"));
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_FALSE(AppendBounded(buffer, sizeof buffer, "h"));
    EXPECT_STREQ(buffer, "abcdefg");

    // Eight characters need nine bytes, so the copy is refused and the old text is left as it was.
    EXPECT_FALSE(CopyBounded(buffer, sizeof buffer, "12345678"));
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_TRUE(CopyBounded(buffer, sizeof buffer, "1234567"));
    EXPECT_STREQ(buffer, "1234567");
}

TEST(BoundedTextTest, NeverWritesPastTheSizeItIsTold) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // The stated size of 4 is less than the buffer: "ab" plus "cd" would need 5 bytes.
    ASSERT_TRUE(CopyBounded(buffer, 4, "ab"));
    EXPECT_FALSE(AppendBounded(buffer, 4, "cd"));
    EXPECT_STREQ(buffer, "ab");
    // Bytes 3 to 7 still hold '#', so the refused append wrote nothing.
    EXPECT_EQ(std::memcmp(buffer + 3, "#####", 5), 0);
}

}  // namespace
