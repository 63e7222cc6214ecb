#include "base/adif/trace.h"

#include "base/adif/strutil.h"

namespace {

constexpr int32_t OCTETS_PER_ROW = 16;
// Width of the hexadecimal column of a full row (16 * "XX ") plus the four blanks before
// the characters; a short row is padded up to it.
constexpr int32_t HEX_COLUMN_WIDTH = 52;

char printable(uint8_t c) {
    return (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
}

}  // namespace

void printOctetToFile(FILE *fp, const void *data, int32_t start, int32_t count, int32_t margin) {
    if (fp == nullptr || data == nullptr || start < 0 || count < 1) {
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(data) + start;
    // The hexadecimal column with its padding (52), the characters (16) and the LF.
    char row[HEX_COLUMN_WIDTH + OCTETS_PER_ROW + 1];
    for (int32_t first = 0; first < count; first += OCTETS_PER_ROW) {
        int32_t n = count - first < OCTETS_PER_ROW ? count - first : OCTETS_PER_ROW;
        for (int32_t m = 0; m < margin; ++m) {
            fputc(' ', fp);
        }
        // The label is the row number, not the byte offset.
        fprintf(fp, "0x%04x    ", static_cast<unsigned>(first / OCTETS_PER_ROW));
        size_t pos = 0;
        for (int32_t i = 0; i < n; ++i) {
            row[pos++] = tran_c2c(bytes[first + i] >> 4);
            row[pos++] = tran_c2c(bytes[first + i] & 0x0F);
            row[pos++] = ' ';
        }
        for (int32_t i = 3 * n; i < HEX_COLUMN_WIDTH; ++i) {
            row[pos++] = ' ';
        }
        for (int32_t i = 0; i < n; ++i) {
            row[pos++] = printable(bytes[first + i]);
        }
        row[pos++] = '\n';
        fwrite(row, 1, pos, fp);
    }
}
