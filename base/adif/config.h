// Reader of the daemon's key = value parameter file. The file is read once into a table of
// its assignments (name, value, line), which callers then look keys up in; what the reader
// refused is kept in the table for the caller to report as well.
#ifndef QUELM_BASE_ADIF_CONFIG_H
#define QUELM_BASE_ADIF_CONFIG_H

#include <cstdint>

constexpr int32_t CONFIG_LINE_MAX = 254;    // characters of a line, its line end not counted
constexpr int64_t CONFIG_FILE_MAX = 65536;  // bytes of a file that is read at all

// What became of the file as a whole (ConfigTable::result).
enum ConfigResult {
    CONFIG_OK = 0,           // read: its assignments and refused lines are in the table
    CONFIG_OPEN_FAILED = 1,  // could not be opened; error holds errno
    CONFIG_NOT_REGULAR = 2,  // a FIFO, a device, a directory...: not read
    CONFIG_TOO_LARGE = 3,    // more than CONFIG_FILE_MAX bytes: not read
    CONFIG_READ_FAILED = 4,  // fstat or read failed; error holds errno
    CONFIG_NO_MEMORY = 5,    // the table could not be allocated
};

// Why a line was refused (ConfigNote::kind).
enum ConfigNoteKind {
    CONFIG_MISSING_QUOTE = 1,  // one double quote in the value
    CONFIG_MISSING_NAME = 2,   // nothing but blanks before the "="
    CONFIG_MISSING_VALUE = 3,  // nothing but blanks after it
    CONFIG_LINE_TOO_LONG = 4,  // more than CONFIG_LINE_MAX characters: refused whole
};

struct ConfigParam {
    const char *name;   // NUL-terminated, inside the table's text
    const char *value;  // NUL-terminated, inside the table's text
    int32_t line;       // from 1
};

struct ConfigNote {
    int32_t kind;  // ConfigNoteKind
    int32_t line;  // from 1
};

struct ConfigTable {
    const char *path;     // the caller's file name, named in the reports
    int32_t result;       // ConfigResult
    int32_t error;        // errno behind CONFIG_OPEN_FAILED or CONFIG_READ_FAILED, else 0
    int64_t size;         // bytes of the file as fstat saw it (0 when not known)
    char *text;           // owned: the file's lines, cut into the names and values
    ConfigParam *params;  // owned: the assignments in file order; a name may repeat
    int32_t param_count;  //
    ConfigNote *notes;    // owned: the refused lines in line order
    int32_t note_count;   //
};

// Reads path into table (path must outlive it): CONFIG_OK or the ConfigResult that kept the
// file from being read, -1 for null arguments. The file is opened without blocking and read
// only when it is a regular file of at most CONFIG_FILE_MAX bytes. Each refused line and a
// file that was not read is reported once on standard error. Release with config_free.
// Any thread; a table is used by one thread at a time.
int32_t config_load(const char *path, ConfigTable *table);
// The first assignment of name (letter case matters), or null; silent.
const ConfigParam *config_find(const ConfigTable *table, const char *name);
// The value of the first assignment of name, or null; a read file that lacks the name is
// reported on standard error.
const char *config_get(const ConfigTable *table, const char *name);
// Releases what the table owns and clears it; null is ignored.
void config_free(ConfigTable *table);

// The value text of the first line of FileName that assigns VariableName, or null, reported
// as config_load and config_get report. The text lies in a static buffer that the next call
// overwrites: copy or convert it at once. Main thread only.
char *ReadParseParam(const char *FileName, const char *VariableName);

#endif
