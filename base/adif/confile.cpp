/*
 * Keeps a sectioned key=value profile in memory as a linked list of sections, each with its own
 * linked list of keys. Loading classifies the file line by line and appends nodes in file order;
 * lookups walk the lists ignoring case and take the first match. The typed getters convert the
 * stored text on each call, while the typed setters format their value to text and share one path
 * that overwrites or inserts a key. Changes reach a file only through an explicit save. The record
 * owns its lists and file name, and no lock is taken here, so threads sharing a record must
 * serialize their calls.
 */
#include "base/adif/confile.h"

#include <strings.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/adif/memory.h"

#define CONFILE_ALLOC(n) kzalloc_dbg((n), "base/adif/confile", __LINE__)
#define CONFILE_FREE(p) kfree_dbg((p), "base/adif/confile", __LINE__)
// A profile half-built for want of memory is of no use to its reader, so the process ends.
#define CONFILE_ALLOC_OR_EXIT(n) alloc_or_exit((n), "base/adif/confile", __LINE__)

namespace {

// Buffer size including the terminator: a line of more than 4095 characters arrives in pieces,
// each classified as a line of its own.
constexpr size_t kLineMax = 4096;

// Never returns null, so callers use the result unchecked. file and line are those of the macro's
// call site, which makes the message point at the allocation that failed.
void *alloc_or_exit(size_t size, const char *file, int line) {
    void *p = kzalloc_dbg(static_cast<int64_t>(size), file, line);
    if (p == nullptr) {
        printf("file %s, line %d memory NULL! exit(1)\n", file, line);
        fflush(stdout);
        exit(1);
    }
    return p;
}

bool is_trim_char(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Copies the text [begin, end) without its leading and trailing blanks into dst, cut to
// fit dst_size - 1 characters.
void copy_trimmed(char *dst, size_t dst_size, const char *begin, const char *end) {
    while (begin < end && is_trim_char(*begin)) {
        ++begin;
    }
    while (end > begin && is_trim_char(end[-1])) {
        --end;
    }
    // Blanks are removed before the length is limited, so they do not use up room in dst. A range
    // of blanks alone has shrunk to begin == end by now and gives an empty string.
    size_t n = static_cast<size_t>(end - begin);
    if (n > dst_size - 1) {
        n = dst_size - 1;
    }
    memcpy(dst, begin, n);
    dst[n] = '\0';
}

// Unlike copy_trimmed this keeps surrounding blanks, so text stored by a setter stays as given,
// apart from the cut, until it is saved and read again.
void copy_bounded(char *dst, size_t dst_size, const char *src) {
    size_t n = strnlen(src, dst_size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Relies on the allocator zeroing the record: key_list and next must start as null to end their
// lists.
PROF_SECTION *new_section(const char *begin, const char *end) {
    auto *sec = static_cast<PROF_SECTION *>(CONFILE_ALLOC_OR_EXIT(sizeof(PROF_SECTION)));
    copy_trimmed(sec->name, sizeof sec->name, begin, end);
    return sec;
}

void free_sections(PROF_SECTION *sec) {
    while (sec != nullptr) {
        PROF_KEY *key = sec->key_list;
        while (key != nullptr) {
            // The link is read before its node is freed, here and for the section below.
            PROF_KEY *next_key = key->next;
            CONFILE_FREE(key);
            key = next_key;
        }
        PROF_SECTION *next = sec->next;
        CONFILE_FREE(sec);
        sec = next;
    }
}

// Trims the line in place and cuts it at its first '#'; returns its start and classifies it.
ProfileLineType classify_line(char *line, char **start) {
    char *end = line + strlen(line);
    while (end > line && is_trim_char(end[-1])) {
        --end;
    }
    *end = '\0';
    char *s = line;
    while (is_trim_char(*s)) {
        ++s;
    }
    // A '#' starts a comment wherever it stands, inside a value too: "k=a#b" is handled as "k=a".
    // A line holding only a comment becomes empty and counts as blank.
    char *hash = strchr(s, '#');
    if (hash != nullptr) {
        *hash = '\0';
    }
    *start = s;
    size_t len = strlen(s);
    if (len == 0) {
        return T_BLANKLINE;
    }
    // Tested before the '=' search, so "[a=b]" is a section. A lone "[" fails the test, which
    // means a section has at least two characters and the caller can strip both brackets.
    if (s[0] == '[' && s[len - 1] == ']') {
        return T_SECTION;
    }
    char *eq = strchr(s, '=');
    // The '=' may not be the first character. As leading blanks are already gone, a key name is
    // never empty; "=5" is an error.
    if (eq != nullptr && eq > s) {
        return T_KEY;
    }
    return T_ERROR;
}

// Reads filename into a section list that begins with the empty-named section. A file that
// cannot be opened gives that section alone; a line of unknown form gives null.
PROF_SECTION *LoadProfile(const char *filename) {
    // Keys that appear before any header are collected in this section.
    PROF_SECTION *head = new_section("", "");
    FILE *f = fopen(filename, "r");
    if (f == nullptr) {
        return head;
    }
    PROF_SECTION *current = head;
    PROF_KEY *last_key = nullptr;
    char line[kLineMax];
    while (fgets(line, sizeof line, f) != nullptr) {
        char *s = nullptr;
        switch (classify_line(line, &s)) {
            case T_BLANKLINE:
                break;
            case T_SECTION: {
                size_t len = strlen(s);
                PROF_SECTION *sec = new_section(s + 1, s + len - 1);
                // A repeated header adds a second section of the same name; find_section returns
                // the earlier one.
                current->next = sec;
                current = sec;
                // Without this reset the next key would be chained to the previous section's last
                // key instead of starting this section's list.
                last_key = nullptr;
                break;
            }
            case T_KEY: {
                char *eq = strchr(s, '=');
                auto *key = static_cast<PROF_KEY *>(CONFILE_ALLOC_OR_EXIT(sizeof(PROF_KEY)));
                copy_trimmed(key->name, sizeof key->name, s, eq);
                // Only the first '=' divides the line, so "url=a=b" gives the name "url" and the
                // value "a=b". An empty value is accepted.
                copy_trimmed(key->value, sizeof key->value, eq + 1, eq + 1 + strlen(eq + 1));
                if (last_key == nullptr) {
                    current->key_list = key;
                } else {
                    last_key->next = key;
                }
                last_key = key;
                break;
            }
            case T_ERROR:
                printf("profile %s format not support\n", filename);
                fclose(f);
                free_sections(head);
                return nullptr;
        }
    }
    fclose(f);
    return head;
}

PROF_SECTION *find_section(ConfMgmt *conf, const char *section) {
    // A null section name means the empty-named section, for getters and setters alike.
    const char *name = section != nullptr ? section : "";
    for (PROF_SECTION *sec = conf->section; sec != nullptr; sec = sec->next) {
        if (strcasecmp(sec->name, name) == 0) {
            return sec;
        }
    }
    return nullptr;
}

PROF_KEY *find_key(PROF_SECTION *sec, const char *key) {
    for (PROF_KEY *k = sec->key_list; k != nullptr; k = k->next) {
        if (strcasecmp(k->name, key) == 0) {
            return k;
        }
    }
    return nullptr;
}

void WriteProfileString(ConfMgmt *conf, const char *section, const char *key, const char *value) {
    PROF_SECTION *sec = find_section(conf, section);
    if (sec != nullptr) {
        PROF_KEY *k = find_key(sec, key);
        if (k != nullptr) {
            // The node is reused, so a pointer handed out earlier by conf_get_string for this key
            // now shows the new text.
            copy_bounded(k->value, sizeof k->value, value);
            return;
        }
    }
    auto *k = static_cast<PROF_KEY *>(CONFILE_ALLOC_OR_EXIT(sizeof(PROF_KEY)));
    copy_bounded(k->name, sizeof k->name, key);
    copy_bounded(k->value, sizeof k->value, value);
    if (sec != nullptr) {
        // New keys go to the front: adding c to a, b gives c, a, b, and that is also the order
        // they are saved in.
        k->next = sec->key_list;
        sec->key_list = k;
        return;
    }
    sec = static_cast<PROF_SECTION *>(CONFILE_ALLOC_OR_EXIT(sizeof(PROF_SECTION)));
    copy_bounded(sec->name, sizeof sec->name, section != nullptr ? section : "");
    sec->key_list = k;
    // The empty-named section is written without a header line, so it must stay first:
    // behind a named section its keys would be read back as that section's keys.
    PROF_SECTION *first = conf->section;
    if (first != nullptr && first->name[0] == '\0') {
        // Adding B to the list "", A gives "", B, A.
        sec->next = first->next;
        first->next = sec;
    } else {
        // Taken when the list is empty or begins with a named section. A new empty-named section
        // then becomes the head, which keeps it first as required.
        sec->next = first;
        conf->section = sec;
    }
}

int32_t SaveProfile(ConfMgmt *conf, const char *filename) {
    // Mode "w" empties an existing file at once, so a failure after this point can leave it
    // incomplete. Comments from the loaded file are not written back, since the lists hold only
    // names and values.
    FILE *f = fopen(filename, "w");
    if (f == nullptr) {
        return -1;
    }
    bool ok = true;
    for (PROF_SECTION *sec = conf->section; sec != nullptr && ok; sec = sec->next) {
        // Separates sections with an empty line, which loading skips as blank.
        if (sec != conf->section && fputs("\n", f) < 0) {
            ok = false;
        }
        if (ok && sec->name[0] != '\0' && fprintf(f, "[%s]\n", sec->name) < 0) {
            ok = false;
        }
        for (PROF_KEY *k = sec->key_list; k != nullptr && ok; k = k->next) {
            if (fprintf(f, "%s=%s\n", k->name, k->value) < 0) {
                ok = false;
            }
        }
    }
    // Output is buffered, so a write error may show only when closing flushes it; the result has
    // to count.
    if (fclose(f) != 0) {
        ok = false;
    }
    return ok ? 0 : -1;
}

char *copy_name(const char *filename) {
    size_t n = strlen(filename) + 1;
    // Uses the allocator that may return null, so a failed name copy is reported to the caller
    // rather than ending the process.
    auto *copy = static_cast<char *>(CONFILE_ALLOC(static_cast<int64_t>(n)));
    if (copy != nullptr) {
        memcpy(copy, filename, n);
    }
    return copy;
}

// The attribute lets the compiler check the variable arguments against format, which is parameter
// 4, with the arguments starting at 5.
__attribute__((format(printf, 4, 5))) int32_t set_formatted(ConfMgmt *conf, const char *section,
                                                            const char *key, const char *format,
                                                            ...) {
    // "%f" of the most negative double needs 317 characters with its sign and six decimals.
    char text[320];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return conf_set_string(conf, section, key, text);
}

}  // namespace

ConfMgmt *conf_mgmt_init(const char *filename) {
    auto *conf = static_cast<ConfMgmt *>(CONFILE_ALLOC(sizeof(ConfMgmt)));
    if (conf == nullptr) {
        return nullptr;
    }
    if (filename != nullptr) {
        conf->filename = copy_name(filename);
        if (conf->filename == nullptr) {
            CONFILE_FREE(conf);
            return nullptr;
        }
        // A rejected file leaves section null, yet the record is still returned: getters then give
        // their missing-key results, saving returns -1, and the first set starts a new list.
        conf->section = LoadProfile(conf->filename);
    }
    return conf;
}

int32_t conf_mgmt_read(ConfMgmt *conf, const char *filename) {
    if (conf == nullptr || filename == nullptr) {
        return -1;
    }
    // Copied before the old name goes, since the caller may pass conf->filename itself.
    char *name = copy_name(filename);
    if (name == nullptr) {
        return -1;
    }
    CONFILE_FREE(conf->filename);
    conf->filename = name;
    // The old settings go before the new file is read, so a rejected file leaves none behind.
    // Strings obtained from conf_get_string earlier are invalid from here on.
    free_sections(conf->section);
    conf->section = LoadProfile(conf->filename);
    // A file that cannot be opened still yields the empty-named section and so counts as success;
    // -1 here means a line of unknown form.
    return conf->section != nullptr ? 0 : -1;
}

int32_t conf_mgmt_save(ConfMgmt *conf, const char *filename) {
    if (conf == nullptr || filename == nullptr || conf->section == nullptr) {
        return -1;
    }
    // conf->filename is left alone, so saving elsewhere does not rebind the record.
    return SaveProfile(conf, filename);
}

void conf_mgmt_cleanup(ConfMgmt *conf) {
    if (conf == nullptr) {
        return;
    }
    free_sections(conf->section);
    CONFILE_FREE(conf->filename);
    CONFILE_FREE(conf);
}

// The result points into the key's node: it stays owned by conf, changes when the key is set, and
// is gone after conf_mgmt_read or conf_mgmt_cleanup. Copy it to keep it.
const char *conf_get_string(ConfMgmt *conf, const char *section, const char *key) {
    if (conf == nullptr || key == nullptr) {
        return nullptr;
    }
    PROF_SECTION *sec = find_section(conf, section);
    if (sec == nullptr) {
        return nullptr;
    }
    PROF_KEY *k = find_key(sec, key);
    return k != nullptr ? k->value : nullptr;
}

int32_t conf_get_int(ConfMgmt *conf, const char *section, const char *key) {
    const char *v = conf_get_string(conf, section, key);
    // A stored "-1" looks the same as a missing key, and text that does not start with a number
    // gives 0.
    return v != nullptr ? atoi(v) : -1;
}

uint32_t conf_get_hexlong(ConfMgmt *conf, const char *section, const char *key) {
    const char *v = conf_get_string(conf, section, key);
    // Base 16 takes the digits with or without a 0x prefix: "ff" and "0xff" both give 255.
    return v != nullptr ? static_cast<uint32_t>(strtoul(v, nullptr, 16)) : 0xFFFFFFFFu;
}

uint32_t conf_get_ulong(ConfMgmt *conf, const char *section, const char *key) {
    const char *v = conf_get_string(conf, section, key);
    // Decimal only: parsing stops at the first other character, so "0x10" gives 0.
    return v != nullptr ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : 0xFFFFFFu;
}

double conf_get_double(ConfMgmt *conf, const char *section, const char *key) {
    const char *v = conf_get_string(conf, section, key);
    return v != nullptr ? strtod(v, nullptr) : -1.0;
}

int32_t conf_get_bool(ConfMgmt *conf, const char *section, const char *key) {
    const char *v = conf_get_string(conf, section, key);
    if (v == nullptr) {
        // The missing-key result is nonzero, so callers must compare with 1 instead of testing for
        // truth.
        return 255;
    }
    if (strcasecmp(v, "no") == 0 || strcasecmp(v, "false") == 0) {
        return 0;
    }
    if (strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0) {
        return 1;
    }
    // Other text counts by its leading number: "2" gives 1, while "on" has none and gives 0.
    return atoi(v) != 0 ? 1 : 0;
}

int32_t conf_set_string(ConfMgmt *conf, const char *section, const char *key, const char *value) {
    if (conf == nullptr || key == nullptr) {
        return -1;
    }
    WriteProfileString(conf, section, key, value != nullptr ? value : "");
    return 0;
}

int32_t conf_set_int(ConfMgmt *conf, const char *section, const char *key, int32_t value) {
    return set_formatted(conf, section, key, "%d", value);
}

int32_t conf_set_ulong(ConfMgmt *conf, const char *section, const char *key, uint32_t value) {
    return set_formatted(conf, section, key, "%u", value);
}

int32_t conf_set_hexlong(ConfMgmt *conf, const char *section, const char *key, uint32_t value) {
    // Written without a 0x prefix, so 255 is stored as "ff" and must be read with
    // conf_get_hexlong; the decimal getters would return 0.
    return set_formatted(conf, section, key, "%x", value);
}

int32_t conf_set_double(ConfMgmt *conf, const char *section, const char *key, double value) {
    // Six decimals are kept: 0.1234567 is stored as "0.123457", and 0.0000001 as "0.000000".
    return set_formatted(conf, section, key, "%f", value);
}

int32_t conf_set_bool(ConfMgmt *conf, const char *section, const char *key, int32_t value) {
    return conf_set_int(conf, section, key, value != 0 ? 1 : 0);
}
