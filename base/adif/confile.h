// Profile store: INI-style files of [section] lines and key = value lines, loaded into
// lists, queried, changed and written back. Section and key names compare without regard
// to letter case; a null section name means the empty-named section that holds the keys
// written before the first section line. A profile is not locked: one thread uses it at a
// time (the HTTP server reads it while it is being built).
#ifndef QUELM_BASE_ADIF_CONFILE_H
#define QUELM_BASE_ADIF_CONFILE_H

#include <cstdint>

enum ProfileLineType { T_SECTION = 0, T_KEY = 1, T_BLANKLINE = 2, T_ERROR = 3 };

struct PROF_KEY {
    char name[257];
    char value[2049];
    PROF_KEY *next;
};

struct PROF_SECTION {
    char name[513];
    PROF_KEY *key_list;  // first key, in file order
    PROF_SECTION *next;
};

struct ConfMgmt {
    char *filename;         // own copy, null when none was given
    PROF_SECTION *section;  // first section; null when no profile is loaded
};
using pConfMgmt = ConfMgmt *;

// New store; with a file name, copies it and loads the file (a file of unknown form leaves
// the store without a profile). Null when memory is short. Any thread.
ConfMgmt *conf_mgmt_init(const char *filename);
// Replaces the file name and reloads: 0, or -1 for null arguments or a line of unknown form.
int32_t conf_mgmt_read(ConfMgmt *conf, const char *filename);
// Writes the profile to filename: 0, or -1 without a profile or when the file cannot be written.
int32_t conf_mgmt_save(ConfMgmt *conf, const char *filename);
// Frees the file name, every section and key, and the store; null is ignored.
void conf_mgmt_cleanup(ConfMgmt *conf);

// The value text of key in section, or null; valid until the key is set again or freed.
const char *conf_get_string(ConfMgmt *conf, const char *section, const char *key);
// Decimal value, -1 when the key is missing.
int32_t conf_get_int(ConfMgmt *conf, const char *section, const char *key);
// Hexadecimal value, 0xFFFFFFFF (-1) when the key is missing.
uint32_t conf_get_hexlong(ConfMgmt *conf, const char *section, const char *key);
// Decimal value, 0xFFFFFF when the key is missing.
uint32_t conf_get_ulong(ConfMgmt *conf, const char *section, const char *key);
// Floating value, -1.0 when the key is missing.
double conf_get_double(ConfMgmt *conf, const char *section, const char *key);
// 0 for "no"/"false", 1 for "yes"/"true", else whether the decimal value is not 0; 255
// when the key is missing.
int32_t conf_get_bool(ConfMgmt *conf, const char *section, const char *key);

// Store the value as text under section and key: 0, or -1 for a null store or key.
int32_t conf_set_string(ConfMgmt *conf, const char *section, const char *key, const char *value);
int32_t conf_set_int(ConfMgmt *conf, const char *section, const char *key, int32_t value);
int32_t conf_set_ulong(ConfMgmt *conf, const char *section, const char *key, uint32_t value);
int32_t conf_set_hexlong(ConfMgmt *conf, const char *section, const char *key, uint32_t value);
int32_t conf_set_double(ConfMgmt *conf, const char *section, const char *key, double value);
int32_t conf_set_bool(ConfMgmt *conf, const char *section, const char *key, int32_t value);

#endif
