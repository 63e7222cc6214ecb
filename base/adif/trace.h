// Hexadecimal dumps of byte buffers. May be called from any thread; callers that share a
// stream serialise their dumps themselves.
#ifndef QUELM_BASE_ADIF_TRACE_H
#define QUELM_BASE_ADIF_TRACE_H

#include <cstdint>
#include <cstdio>

// Dumps count bytes of data from offset start to fp: rows of 16, each with margin blanks,
// its row number as "0x%04x", the bytes in upper-case hexadecimal and as characters.
// Writes nothing for a null argument, start < 0 or count < 1.
void printOctetToFile(FILE *fp, const void *data, int32_t start, int32_t count, int32_t margin);

#endif
