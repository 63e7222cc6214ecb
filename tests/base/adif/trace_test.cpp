/*
 * Pins the exact text layout of the hex dump by capturing it in a memory stream and comparing
 * whole strings. A row holds an optional margin, a row number, up to 16 hex cells and the same
 * bytes as characters. Short rows are padded so that the character column stays in place.
 */
#include "base/adif/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the dump into a memory stream and returns what it wrote.
std::string dump(const void *data, int32_t start, int32_t count, int32_t margin) {
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    if (fp == nullptr) {
        return "<no stream>";
    }
    printOctetToFile(fp, data, start, count, margin);
    // The stream must be closed before text and size are read, since open_memstream only brings
    // them up to date on a flush or close. The buffer then belongs to the caller, hence the free
    // below.
    fclose(fp);
    std::string out(text, size);
    free(text);
    return out;
}

std::vector<uint8_t> bytes_from(int first, int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(static_cast<uint8_t>(first + i));
    }
    return v;
}

TEST(PrintOctetToFile, ShortRowIsPaddedToTheCharacterColumn) {
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    // Sixteen cells of 3 characters take 48 and a gap of 4 follows, 52 in all. Three bytes use 9,
    // which leaves 43 blanks.
    EXPECT_EQ(dump(abc, 0, 3, 0), "0x0000    61 62 63 " + std::string(43, ' ') + "abc\n");
}

TEST(PrintOctetToFile, FullRowHasNoPaddedRowAfterIt) {
    std::vector<uint8_t> v = bytes_from(0x41, 16);  // A to P
    EXPECT_EQ(dump(v.data(), 0, 16, 0),
              "0x0000    41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50     ABCDEFGHIJKLMNOP\n");
}

TEST(PrintOctetToFile, RowsAreNumberedNotOffset) {
    std::vector<uint8_t> v(17, 0x30);
    std::string out = dump(v.data(), 0, 17, 0);
    std::string row0 = "0x0000    " + std::string() +
                       "30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30     0000000000000000\n";
    std::string row1 = "0x0001    30 " + std::string(49, ' ') + "0\n";
    EXPECT_EQ(out, row0 + row1);

    // 272 bytes make 17 rows, numbered 0 to 16, so the last one reads 0x0010. Byte offsets would
    // have given 0x0100 there.
    std::vector<uint8_t> big(16 * 17, 0);
    std::string many = dump(big.data(), 0, static_cast<int32_t>(big.size()), 0);
    EXPECT_NE(many.find("\n0x0010    "), std::string::npos);
    EXPECT_EQ(many.find("0x0100"), std::string::npos);
}

TEST(PrintOctetToFile, MarginPrefixesEveryRowAndColumnsLineUp) {
    std::vector<uint8_t> v = bytes_from(0x61, 20);
    std::string out = dump(v.data(), 0, 20, 2);
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = out.substr(0, nl + 1);
    std::string second = out.substr(nl + 1);
    EXPECT_EQ(first.rfind("  0x0000    61 62 ", 0), 0u);
    EXPECT_EQ(second, "  0x0001    71 72 73 74 " + std::string(40, ' ') + "qrst\n");
    // Row 0 has 16 bytes and row 1 has 4, yet their characters must begin in the same column.
    EXPECT_EQ(first.find("abcdefghijklmnop"), second.find("qrst"));
    // Margin, row number with its gap, hex cells with theirs, 16 characters and the newline: 81 in
    // total.
    EXPECT_EQ(first.size(), 2 + 10 + 52 + 16 + 1u);
}

TEST(PrintOctetToFile, UnprintableBytesShowAsDots) {
    // Straddles both ends of the printable range: 0x20 and 0x7E are shown as they are, while their
    // neighbours 0x1F and 0x7F become dots.
    const uint8_t v[] = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0xFF};
    EXPECT_EQ(dump(v, 0, 6, 0), "0x0000    00 1F 20 7E 7F FF " + std::string(34, ' ') + ".. ~..\n");
}

TEST(PrintOctetToFile, StartsAtTheGivenOffset) {
    // Byte 7 is 0x41 + 7 = 0x48, 'H'. Row numbering still begins at 0, whatever the start offset.
    std::vector<uint8_t> v = bytes_from(0x41, 10);
    // Exactly the bytes from start to the end of the area are read.
    EXPECT_EQ(dump(v.data(), 7, 3, 0), "0x0000    48 49 4A " + std::string(43, ' ') + "HIJ\n");
}

TEST(PrintOctetToFile, WritesNothingForBadArguments) {
    const uint8_t v[] = {1, 2, 3};
    EXPECT_EQ(dump(v, 0, 0, 0), "");
    EXPECT_EQ(dump(v, 0, -1, 0), "");
    EXPECT_EQ(dump(v, -1, 2, 0), "");
    EXPECT_EQ(dump(nullptr, 0, 3, 0), "");
    printOctetToFile(nullptr, v, 0, 3, 0);  // must simply return
    // A negative margin writes no blanks.
    EXPECT_EQ(dump(v, 0, 1, -4).rfind("0x0000    01 ", 0), 0u);
}

}  // namespace
