#include "base/adif/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/adif/memory.h"

#define CONFIG_ALLOC(n) kzalloc_dbg((n), "adif/config", __LINE__)
#define CONFIG_FREE(p) kfree_dbg((p), "adif/config", __LINE__)

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

char *skip_blanks(char *s) {
    while (is_blank(*s)) {
        ++s;
    }
    return s;
}

// Closes the descriptor on every way out of the reader.
struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
};

// The length of one line of text from its start, its line end not counted: a CR before the
// LF (or before the end of the file) goes with the line end, so a file written with CR LF
// line ends reads as one written with LF.
size_t line_length(char *line, char *end, char **next) {
    char *lf = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    char *stop = lf != nullptr ? lf : end;
    *next = lf != nullptr ? lf + 1 : end;
    size_t len = static_cast<size_t>(stop - line);
    if (len > 0 && line[len - 1] == '\r') {
        --len;
    }
    return len;
}

const char *note_text(int32_t kind) {
    switch (kind) {
        case CONFIG_MISSING_QUOTE:
            return "Missing end quote.";
        case CONFIG_MISSING_NAME:
            return "Missing variable name.";
        case CONFIG_MISSING_VALUE:
            return "Missing value.";
        default:
            return "Line longer than 254 characters.";
    }
}

void add_note(ConfigTable *t, int32_t kind, int32_t line) {
    t->notes[t->note_count++] = ConfigNote{kind, line};
    fprintf(stderr, "Error reading parameter file %s line %d - %s\n", t->path, line,
            note_text(kind));
}

// One line, NUL-terminated in place: an assignment goes into the table, a malformed line
// into its notes, a comment or a line without "=" nowhere.
void parse_line(ConfigTable *t, char *line, int32_t lineno) {
    char *comment = strpbrk(line, ";#!");
    char *eq = strchr(line, '=');
    if (eq == nullptr || (comment != nullptr && comment < eq)) {
        return;
    }
    if (comment != nullptr) {
        *comment = '\0';
    }
    *eq = '\0';
    char *value = eq + 1;

    char *first_quote = strchr(value, '"');
    if (first_quote != nullptr) {
        char *last_quote = strrchr(value, '"');
        if (last_quote == first_quote) {
            add_note(t, CONFIG_MISSING_QUOTE, lineno);
            return;
        }
        *last_quote = '\0';
        value = first_quote + 1;
    }

    char *name = skip_blanks(line);
    char *name_end = name;
    while (*name_end != '\0' && !is_blank(*name_end)) {
        ++name_end;
    }
    *name_end = '\0';
    if (*name == '\0') {
        add_note(t, CONFIG_MISSING_NAME, lineno);
        return;
    }

    value = skip_blanks(value);
    if (*value == '\0') {
        add_note(t, CONFIG_MISSING_VALUE, lineno);
        return;
    }
    t->params[t->param_count++] = ConfigParam{name, value, lineno};
}

// Reads at most CONFIG_FILE_MAX + 1 bytes of fd into buf: the count, or -1 with errno.
ssize_t read_all(int fd, char *buf) {
    size_t got = 0;
    while (got <= static_cast<size_t>(CONFIG_FILE_MAX)) {
        ssize_t n = read(fd, buf + got, static_cast<size_t>(CONFIG_FILE_MAX) + 1 - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Cuts the n bytes of t->text into lines and parses each. The arrays are sized by a first
// pass, so that a file of many short lines costs no more than it holds.
int32_t parse_text(ConfigTable *t, size_t n) {
    char *text = t->text;
    char *end = text + n;
    int64_t params = 0;
    int64_t notes = 0;
    for (char *at = text, *next = nullptr; at < end; at = next) {
        size_t len = line_length(at, end, &next);
        if (len > static_cast<size_t>(CONFIG_LINE_MAX)) {
            ++notes;
        } else if (memchr(at, '=', len) != nullptr) {
            ++params;
        }
    }
    notes += params;
    if (params > 0) {
        t->params = static_cast<ConfigParam *>(
            CONFIG_ALLOC(params * static_cast<int64_t>(sizeof(ConfigParam))));
    }
    if (notes > 0) {
        t->notes = static_cast<ConfigNote *>(
            CONFIG_ALLOC(notes * static_cast<int64_t>(sizeof(ConfigNote))));
    }
    if ((params > 0 && t->params == nullptr) || (notes > 0 && t->notes == nullptr)) {
        return CONFIG_NO_MEMORY;
    }
    int32_t lineno = 0;
    for (char *at = text, *next = nullptr; at < end; at = next) {
        ++lineno;
        size_t len = line_length(at, end, &next);
        if (len > static_cast<size_t>(CONFIG_LINE_MAX)) {
            // Refused whole: no piece of it may pass for a line of its own.
            add_note(t, CONFIG_LINE_TOO_LONG, lineno);
            continue;
        }
        // The line end (LF, CR or the byte past the file) becomes its terminator; a NUL
        // byte inside the line ends it earlier.
        at[len] = '\0';
        if (at[0] != '\0') {
            parse_line(t, at, lineno);
        }
    }
    return CONFIG_OK;
}

int32_t load_file(ConfigTable *t) {
    // Without O_NONBLOCK a FIFO would hold the build until a writer comes.
    int fd = open(t->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        t->error = errno;
        if (t->error == ENOENT) {
            fprintf(stderr, "Error: Could not find file %s\n\n", t->path);
        } else {
            fprintf(stderr, "Error: Could not open file %s: %s\n\n", t->path, strerror(t->error));
        }
        return CONFIG_OPEN_FAILED;
    }
    FdCloser closer{fd};
    struct stat st = {};
    if (fstat(fd, &st) != 0) {
        t->error = errno;
        fprintf(stderr, "Error reading parameter file %s - %s.\n", t->path, strerror(t->error));
        return CONFIG_READ_FAILED;
    }
    t->size = static_cast<int64_t>(st.st_size);
    // A device such as /dev/zero never ends, a FIFO may never send: only a regular file
    // is read.
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "Error reading parameter file %s - Not a regular file.\n", t->path);
        return CONFIG_NOT_REGULAR;
    }
    if (t->size > CONFIG_FILE_MAX) {
        fprintf(stderr, "Error reading parameter file %s - Larger than %lld bytes.\n", t->path,
                static_cast<long long>(CONFIG_FILE_MAX));
        return CONFIG_TOO_LARGE;
    }
    // One byte more than the limit tells a file that grew since fstat; one more for the
    // terminator of the last line.
    t->text = static_cast<char *>(CONFIG_ALLOC(CONFIG_FILE_MAX + 2));
    if (t->text == nullptr) {
        return CONFIG_NO_MEMORY;
    }
    ssize_t n = read_all(fd, t->text);
    if (n < 0) {
        t->error = errno;
        fprintf(stderr, "Error reading parameter file %s - %s.\n", t->path, strerror(t->error));
        return CONFIG_READ_FAILED;
    }
    if (n > CONFIG_FILE_MAX) {
        t->size = n;
        fprintf(stderr, "Error reading parameter file %s - Larger than %lld bytes.\n", t->path,
                static_cast<long long>(CONFIG_FILE_MAX));
        return CONFIG_TOO_LARGE;
    }
    return parse_text(t, static_cast<size_t>(n));
}

// The value ReadParseParam hands out: a value is part of one line, so it always fits.
char g_value[CONFIG_LINE_MAX + 1];

}  // namespace

int32_t config_load(const char *path, ConfigTable *table) {
    if (path == nullptr || table == nullptr) {
        return -1;
    }
    *table = ConfigTable{};
    table->path = path;
    table->result = load_file(table);
    if (table->result != CONFIG_OK) {
        // A file not read gives no assignment, not even a part of one.
        table->param_count = 0;
        table->note_count = 0;
    }
    return table->result;
}

const ConfigParam *config_find(const ConfigTable *table, const char *name) {
    if (table == nullptr || name == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < table->param_count; ++i) {
        if (strcmp(table->params[i].name, name) == 0) {
            return &table->params[i];
        }
    }
    return nullptr;
}

const char *config_get(const ConfigTable *table, const char *name) {
    const ConfigParam *p = config_find(table, name);
    if (p != nullptr) {
        return p->value;
    }
    if (table != nullptr && name != nullptr && table->result == CONFIG_OK) {
        fprintf(stderr, "Error reading parameter file %s - Variable %s not found.\n", table->path,
                name);
    }
    return nullptr;
}

void config_free(ConfigTable *table) {
    if (table == nullptr) {
        return;
    }
    CONFIG_FREE(table->text);
    CONFIG_FREE(table->params);
    CONFIG_FREE(table->notes);
    *table = ConfigTable{};
}

char *ReadParseParam(const char *FileName, const char *VariableName) {
    if (FileName == nullptr || VariableName == nullptr) {
        return nullptr;
    }
    ConfigTable table;
    config_load(FileName, &table);
    const char *value = config_get(&table, VariableName);
    char *out = nullptr;
    if (value != nullptr) {
        snprintf(g_value, sizeof(g_value), "%s", value);
        out = g_value;
    }
    config_free(&table);
    return out;
}
