#include "base/adif/config.h"

#include <cstdio>
#include <cstring>

namespace {

// One line of the file; a longer line arrives in pieces of at most 254 characters, each
// handled as a line of its own. Shared by every call: the value returned points into it.
char g_line[255];

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

char *skip_blanks(char *s) {
    while (is_blank(*s)) {
        ++s;
    }
    return s;
}

// Closes the file on every way out of the reader.
struct FileCloser {
    FILE *f;
    ~FileCloser() { fclose(f); }
};

}  // namespace

char *ReadParseParam(const char *FileName, const char *VariableName) {
    if (FileName == nullptr || VariableName == nullptr) {
        return nullptr;
    }
    FILE *f = fopen(FileName, "r");
    if (f == nullptr) {
        fprintf(stderr, "Error: Could not find file %s\n\n", FileName);
        return nullptr;
    }
    FileCloser closer{f};

    int lineno = 0;
    while (fgets(g_line, sizeof g_line, f) != nullptr) {
        ++lineno;
        // A NUL byte read from the file ends the line early; strlen never passes the buffer.
        size_t len = strlen(g_line);
        // Only the last character goes: a CR LF line keeps its CR.
        if (len > 0 && (g_line[len - 1] == '\n' || g_line[len - 1] == '\r')) {
            g_line[--len] = '\0';
        }
        if (len == 0) {
            continue;
        }

        char *comment = strpbrk(g_line, ";#!");
        char *eq = strchr(g_line, '=');
        if (eq == nullptr || (comment != nullptr && comment < eq)) {
            continue;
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
                fprintf(stderr, "Error reading parameter file %s line %d - Missing end quote.\n",
                        FileName, lineno);
                continue;
            }
            *last_quote = '\0';
            value = first_quote + 1;
        }

        char *name = skip_blanks(g_line);
        char *name_end = name;
        while (*name_end != '\0' && !is_blank(*name_end)) {
            ++name_end;
        }
        *name_end = '\0';
        if (*name == '\0') {
            fprintf(stderr, "Error reading parameter file %s line %d - Missing variable name.\n",
                    FileName, lineno);
            continue;
        }

        value = skip_blanks(value);
        if (*value == '\0') {
            fprintf(stderr, "Error reading parameter file %s line %d - Missing value.\n", FileName,
                    lineno);
            continue;
        }

        if (strcmp(name, VariableName) == 0) {
            return value;
        }
    }

    fprintf(stderr, "Error reading parameter file %s - Variable %s not found.", FileName,
            VariableName);
    return nullptr;
}
