#include "daemon/auth/auth_mgmt.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/adif/config.h"
#include "base/adif/datetime.h"
#include "base/adif/memory.h"
#include "base/adif/strutil.h"
#include "daemon/auth/app_log.h"
#include "daemon/auth/auth_http.h"
#include "daemon/auth/auth_log.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_serv.h"
#include "daemon/auth/auth_sess.h"
#include "daemon/auth/auth_stat.h"

#define MGMT_ALLOC(n) kzalloc_dbg((n), "auth/auth_mgmt", __LINE__)
#define MGMT_FREE(p) kfree_dbg((p), "auth/auth_mgmt", __LINE__)

std::atomic<int32_t> g_is_need_restart{0};
std::atomic<int32_t> g_is_need_exit{0};
std::atomic<int32_t> g_is_cleaning{0};

namespace {

// Engine core: 5 workers (the other arguments are not used by the engine).
constexpr int32_t kProbeIdle = 5;
constexpr int32_t kProbeWorkers = 5;
constexpr int32_t kProbeMinThreads = 3;
constexpr int32_t kProbeThreadLife = 600;

constexpr uint16_t kLocalTcpServPort = 3568;
constexpr uint16_t kLocalServPort = 3558;
constexpr uint16_t kLocalStatPort = 3528;
constexpr uint32_t kAliveTcp = 1;
constexpr uint32_t kVersion = 11;
constexpr uint32_t kVendorId = 1;
constexpr uint32_t kSpid = 1;
constexpr uint8_t kTermType = 0;
constexpr uint64_t kUid = 0;
constexpr int32_t kEntryCount = 2;
constexpr int32_t kEntryNodeType = 1;
constexpr int32_t kMaxInterfaces = 6;
constexpr int32_t kMacSize = 6;

constexpr char kBuildTime[] = __DATE__ " " __TIME__;
constexpr char kConfigName[] = "quelmauth.conf";
// The key of the log upload when the configuration gives none. The upload itself takes the
// key from the context's setting only.
constexpr char kDefaultLogDesKey[] = "QuLmLogK";
constexpr size_t kDesKeyLength = 8;
constexpr size_t kExeMax = 255;          // an executable path this long or longer is refused
constexpr size_t kConfigPathSize = 512;  // directory of a shorter path + kConfigName

// A configured OEM id or HTTP port replaces these, so a rebuild keeps the configured value
// even when the key was removed from the file meanwhile. Main thread only.
uint32_t g_default_oemid = AUTH_DEFAULT_OEMID;
uint16_t g_default_http_port = AUTH_DEFAULT_HTTP_PORT;
// What the last build came to (AuthInitResult). Main thread only.
int32_t g_init_result = AUTH_INIT_OK;

// One module of the build's step 14: makes the module, stores it in its field of the
// context and says whether that worked.
struct ModuleStep {
    bool (*build)(AuthMgmt *mgmt);
    const char *failure;  // logged when the module cannot be made
    bool local_port;      // the module binds a local port: its failure may pass
};
// The modules in build order, one row each.
const std::initializer_list<ModuleStep> kModuleSteps = {
    {[](AuthMgmt *m) { return (m->sess = auth_sess_init(m)) != nullptr; }, "auth_sess_init failed.",
     false},
    {[](AuthMgmt *m) { return (m->serv = auth_serv_init(m)) != nullptr; }, "auth_serv_init failed.",
     true},
    {[](AuthMgmt *m) { return (m->stat = auth_stat_init(m)) != nullptr; }, "auth_stat_init failed.",
     true},
    {[](AuthMgmt *m) { return (m->http = auth_http_init(m)) != nullptr; }, "auth_http_init failed.",
     true},
};

// The teardown's step 3: each row destroys one module when present and clears its field,
// in the order local service port, play statistics port, HTTP API, session. The HTTP
// server's callbacks reach its manager through the engine until the workers are joined,
// so here it only stops serving; it is freed after the engine has stopped.
const std::initializer_list<void (*)(AuthMgmt *mgmt)> kModuleCleans = {
    [](AuthMgmt *m) {
        if (m->serv != nullptr) {
            auth_serv_clean(m->serv);
            m->serv = nullptr;
        }
    },
    [](AuthMgmt *m) {
        if (m->stat != nullptr) {
            auth_stat_clean(m->stat);
            m->stat = nullptr;
        }
    },
    [](AuthMgmt *m) {
        if (m->http != nullptr) {
            auth_http_stop(m->http);
        }
    },
    [](AuthMgmt *m) {
        if (m->sess != nullptr) {
            auth_sess_clean(m->sess);
            m->sess = nullptr;
        }
    },
};

// The keys the daemon reads; any other name the file assigns is reported as unknown.
constexpr const char *kConfigKeys[] = {
    "entry_name", "entry_name1", "oemid",          "default_epg_url", "local_http_port",
    "log_server", "log_des_key", "loginfo_remote", "log_level",       "log_target"};

// A decimal setting and the values it may take.
struct NumberKey {
    const char *key;
    uint64_t min;
    uint64_t max;
    const char *range;  // the values it may take, as its refusal names them
};
constexpr NumberKey kOemidKey = {"oemid", 0, UINT32_MAX, "a decimal number of 0 to 4294967295"};
constexpr NumberKey kHttpPortKey = {"local_http_port", 1, UINT16_MAX,
                                    "a port number of 1 to 65535"};
// The 0/1 flags.
constexpr NumberKey kLoginfoRemoteKey = {"loginfo_remote", 0, 1, "0 or 1"};

// A setting that is one word of a list, and how the word is looked up.
struct WordKey {
    const char *key;
    int32_t (*lookup)(const char *word);  // its value, -1 for a word not in the list
    const char *range;                    // the words it may take, as its refusal names them
};
constexpr WordKey kLogLevelKey = {"log_level", app_log_level_from_name,
                                  "trace, debug, info, notice, warning or error"};
constexpr WordKey kLogTargetKey = {"log_target", app_log_target_from_name, "stdout or syslog"};

// The numbers and words that may be refused.
constexpr int32_t kCheckedKeys = 5;

// A number or a word the file gives that its key may not take.
struct BadValue {
    const char *key;
    const char *range;
    int32_t line;
    char value[CONFIG_LINE_MAX + 1];
};

// The settings of the file as read, before any default applies.
struct ConfigValues {
    char entry_name[sizeof(AuthNode::name)];
    char entry_name1[sizeof(AuthNode::name)];
    char epg_url[sizeof(AuthMgmt::epg_url)];
    char log_server[sizeof(AuthMgmt::log_server)];
    char log_des_key[sizeof(AuthMgmt::log_des_key)];
    bool has_oemid;
    uint64_t oemid;
    bool has_http_port;
    uint64_t http_port;
    bool has_loginfo_remote;
    uint64_t loginfo_remote;
    int32_t log_level;   // LOG_LEVEL, APP_LOG_DEFAULT_LEVEL when absent or refused
    int32_t log_target;  // APP_LOG_TARGET, APP_LOG_STDOUT when absent or refused
    // Values present in the file but refused, reported once the log settings apply.
    bool entry_name_long;
    bool entry_name1_long;
    bool log_server_long;
    bool log_des_key_bad;
    BadValue bad_values[kCheckedKeys];
    int32_t bad_value_count;
};

// The file, read once per build: every key is looked up in its table, and what the reader
// refused is reported from it after the identity line. Released on every way out.
struct ConfigFile {
    ConfigTable table = {};
    ConfigFile() = default;
    ~ConfigFile() { config_free(&table); }
    ConfigFile(const ConfigFile &) = delete;
    ConfigFile &operator=(const ConfigFile &) = delete;
};

// Copies the value of key into out (size bytes). A value that does not fit is refused:
// *too_long is set and out stays empty.
void read_text(const ConfigTable *table, const char *key, char *out, size_t size, bool *too_long) {
    out[0] = '\0';
    const char *value = config_get(table, key);
    if (value == nullptr) {
        return;
    }
    size_t len = strlen(value);
    if (len >= size) {
        if (too_long != nullptr) {
            *too_long = true;
        }
        return;
    }
    memcpy(out, value, len + 1);
}

// Decimal digits of a number of at most max, followed by nothing but the trailing blanks
// that an unquoted value keeps: true with the number in *out.
bool parse_decimal(const char *text, uint64_t max, uint64_t *out) {
    uint64_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');  // v <= max < 2^32 before this step
        if (v > max) {
            return false;
        }
    }
    if (p == text) {
        return false;
    }
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    if (*p != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// Keeps a value its key may not take for the report.
void refuse_value(const ConfigTable *table, const char *key, const char *range, const char *value,
                  ConfigValues *cfg) {
    if (cfg->bad_value_count < kCheckedKeys) {
        BadValue *bad = &cfg->bad_values[cfg->bad_value_count++];
        bad->key = key;
        bad->range = range;
        bad->line = config_find(table, key)->line;
        snprintf(bad->value, sizeof(bad->value), "%s", value);
    }
}

// True with the number in *out when the file gives key one it may take. A value it may not
// take is kept for the report and counts as absent, so the default stays.
bool read_number(const ConfigTable *table, const NumberKey &key, ConfigValues *cfg, uint64_t *out) {
    const char *value = config_get(table, key.key);
    if (value == nullptr) {
        return false;
    }
    if (parse_decimal(value, key.max, out) && *out >= key.min) {
        return true;
    }
    refuse_value(table, key.key, key.range, value, cfg);
    return false;
}

// The value of the word the file gives key, followed by nothing but the trailing blanks
// that an unquoted value keeps; fallback when the key is absent. A word not in the list is
// kept for the report and the fallback is taken.
int32_t read_word(const ConfigTable *table, const WordKey &key, int32_t fallback,
                  ConfigValues *cfg) {
    const char *value = config_get(table, key.key);
    if (value == nullptr) {
        return fallback;
    }
    char word[CONFIG_LINE_MAX + 1];
    snprintf(word, sizeof(word), "%s", value);
    size_t len = strlen(word);
    while (len > 0 && (word[len - 1] == ' ' || word[len - 1] == '\t')) {
        word[--len] = '\0';
    }
    int32_t v = key.lookup(word);
    if (v >= 0) {
        return v;
    }
    refuse_value(table, key.key, key.range, value, cfg);
    return fallback;
}

bool is_des_key(const char *key) {
    if (strlen(key) != kDesKeyLength) {
        return false;
    }
    for (size_t i = 0; i < kDesKeyLength; ++i) {
        char c = key[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            return false;
        }
    }
    return true;
}

void read_config(const ConfigTable *table, ConfigValues *cfg) {
    *cfg = ConfigValues{};
    read_text(table, "entry_name", cfg->entry_name, sizeof(cfg->entry_name), &cfg->entry_name_long);
    read_text(table, "entry_name1", cfg->entry_name1, sizeof(cfg->entry_name1),
              &cfg->entry_name1_long);
    cfg->has_oemid = read_number(table, kOemidKey, cfg, &cfg->oemid);
    read_text(table, "default_epg_url", cfg->epg_url, sizeof(cfg->epg_url), nullptr);
    cfg->has_http_port = read_number(table, kHttpPortKey, cfg, &cfg->http_port);
    read_text(table, "log_server", cfg->log_server, sizeof(cfg->log_server), &cfg->log_server_long);
    char key[64];
    bool key_long = false;
    read_text(table, "log_des_key", key, sizeof(key), &key_long);
    if (key_long || (key[0] != '\0' && !is_des_key(key))) {
        cfg->log_des_key_bad = true;
    } else {
        snprintf(cfg->log_des_key, sizeof(cfg->log_des_key), "%s", key);
    }
    cfg->has_loginfo_remote = read_number(table, kLoginfoRemoteKey, cfg, &cfg->loginfo_remote);
    cfg->log_level = read_word(table, kLogLevelKey, APP_LOG_DEFAULT_LEVEL, cfg);
    cfg->log_target = read_word(table, kLogTargetKey, APP_LOG_STDOUT, cfg);
}

// Text of the file echoed in a log line: printable ASCII as it is, any other byte as \xNN,
// so that one line of the file stays one line of the log.
void printable(const char *text, char *out, size_t size) {
    size_t o = 0;
    for (const char *p = text; *p != '\0' && o + 5 <= size; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7F) {
            out[o++] = static_cast<char>(c);
        } else {
            o += static_cast<size_t>(snprintf(out + o, size - o, "\\x%02X", c));
        }
    }
    out[o] = '\0';
}

bool is_known_key(const char *name) {
    for (const char *key : kConfigKeys) {
        if (strcmp(key, name) == 0) {
            return true;
        }
    }
    return false;
}

// What the reader made of the file: a file it did not read, the lines it refused and the
// names the daemon does not know, each once per build.
void report_config_file(AuthMgmt *mgmt, const ConfigTable &table) {
    const char *why = strerror(table.error);
    switch (table.result) {
        case CONFIG_OK:
            break;
        case CONFIG_OPEN_FAILED:
            // A box without a file runs on the defaults; any other failure is a fault.
            if (table.error == ENOENT) {
                AUTH_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE,
                         "config file %s cannot be opened: %s, the defaults apply.", table.path,
                         why);
            } else {
                AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                         "config file %s cannot be opened: %s, the defaults apply.", table.path,
                         why);
            }
            break;
        case CONFIG_NOT_REGULAR:
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                     "config file %s is not a regular file, the defaults apply.", table.path);
            break;
        case CONFIG_TOO_LARGE:
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                     "config file %s is larger than %lld bytes, the defaults apply.", table.path,
                     static_cast<long long>(CONFIG_FILE_MAX));
            break;
        case CONFIG_READ_FAILED:
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                     "config file %s cannot be read: %s, the defaults apply.", table.path, why);
            break;
        default:
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                     "config file %s cannot be read: out of memory, the defaults apply.",
                     table.path);
            break;
    }
    for (int32_t i = 0; i < table.note_count; ++i) {
        const ConfigNote &n = table.notes[i];
        const char *what = n.kind == CONFIG_MISSING_QUOTE   ? "has no end quote"
                           : n.kind == CONFIG_MISSING_NAME  ? "has no key name"
                           : n.kind == CONFIG_MISSING_VALUE ? "has no value"
                                                            : "is longer than 254 characters";
        AUTH_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE, "config line %d %s, ignored.",
                 static_cast<int>(n.line), what);
    }
    for (int32_t i = 0; i < table.param_count; ++i) {
        const ConfigParam &p = table.params[i];
        if (is_known_key(p.name) || config_find(&table, p.name) != &p) {
            continue;  // a known key, or an unknown one already reported
        }
        char name[4 * CONFIG_LINE_MAX + 1];
        printable(p.name, name, sizeof(name));
        AUTH_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE, "config key %s on line %d is unknown, ignored.",
                 name, static_cast<int>(p.line));
    }
}

// The configuration file named on the command line, "" for the one beside the executable.
// Set by the main thread before the first build, read by the builds: main thread only.
char g_config_path[kConfigPathSize] = "";

// Step 4: where the configuration file is expected: the file named on the command line, or
// the one beside the executable. True when the executable path was refused for its length.
bool locate_config(char *path, size_t size) {
    bool refused = false;
    if (g_config_path[0] != '\0') {
        snprintf(path, size, "%s", g_config_path);
    } else {
        char link[64];
        snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
        char exe[kExeMax + 1];
        ssize_t n = readlink(link, exe, kExeMax);
        const char *target = nullptr;
        if (n >= 0) {
            exe[n] = '\0';
            target = exe;
        }
        refused = auth_mgmt_config_path(target, path, static_cast<int32_t>(size)) == 2;
    }
    return refused;
}

// The level and the target of the application log, and the folding of repeated lines, take
// effect at once, so that every line of the build after the file is read obeys them, the
// file's location included (at debug the application log is as before: the reader writes
// only to standard error). Repeated lines are folded from info up, the levels that spare a
// box's storage; at debug and trace, the levels of a diagnosis, every line is written as it
// comes. A file without the keys logs at debug to standard output, also after a build that
// had them.
void apply_log_settings(AuthMgmt *mgmt, const ConfigValues &cfg, const char *path) {
    app_log_set_level(cfg.log_level);
    app_log_set_target(cfg.log_target);
    app_log_set_fold(cfg.log_level >= LOG_INFO);
    APP_LOG(LOG_DEBUG, "\n expected location of config file: %s \n", path);
    log_info(mgmt->logcache, LOGINFO_TRACE, __func__, __LINE__,
             "\n expected location of config file: %s\n", path);
}

// Steps 5 to 8, and the settings of the log upload and the log viewer.
void apply_config(AuthMgmt *mgmt, ConfigValues *cfg, char (*entry_names)[sizeof(AuthNode::name)]) {
    if (cfg->has_oemid) {
        g_default_oemid = static_cast<uint32_t>(cfg->oemid);
    }
    if (cfg->has_http_port) {
        g_default_http_port = static_cast<uint16_t>(cfg->http_port);
    }
    mgmt->oemid = g_default_oemid;
    mgmt->local_http_port = g_default_http_port;
    snprintf(mgmt->epg_url, sizeof(mgmt->epg_url), "%s", cfg->epg_url);
    if (cfg->log_server[0] != '\0') {
        snprintf(mgmt->log_server, sizeof(mgmt->log_server), "%s", cfg->log_server);
    }
    if (cfg->log_des_key[0] != '\0') {
        snprintf(mgmt->log_des_key, sizeof(mgmt->log_des_key), "%s", cfg->log_des_key);
    }
    mgmt->loginfo_remote = cfg->has_loginfo_remote ? static_cast<int32_t>(cfg->loginfo_remote) : 0;
    // Error lines from here on reach the configured log server.
    logcache_reload_settings(mgmt->logcache);

    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE,
             "config info: \n entry_name= %s ,\n entry_name1= %s ,\n oemid= %d,\n "
             "local_http_port= %d,\n default_epg_url= %s \n",
             cfg->entry_name, cfg->entry_name1, static_cast<int>(mgmt->oemid),
             static_cast<int>(mgmt->local_http_port), cfg->epg_url);
    // The key itself is not written to a log that the log viewer may show.
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE,
             "config info: \n log_server= %s ,\n log_des_key= %s ,\n loginfo_remote= %d \n",
             cfg->log_server, cfg->log_des_key[0] != '\0' ? "********" : "",
             static_cast<int>(mgmt->loginfo_remote));
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "config info: \n log_level= %s ,\n log_target= %s \n",
             app_log_level_to_name(cfg->log_level), app_log_target_to_name(cfg->log_target));

    // An entry_name refused for its length leaves node 0 without a host, as a missing
    // entry_name1 leaves node 1: a valid entry_name1 still counts.
    bool entry1_alone = cfg->entry_name_long && cfg->entry_name1[0] != '\0';
    if (cfg->entry_name[0] == '\0' && !entry1_alone) {
        snprintf(entry_names[0], sizeof(entry_names[0]), "%s", AUTH_DEFAULT_ENTRY_NAME);
        snprintf(entry_names[1], sizeof(entry_names[1]), "%s", AUTH_DEFAULT_ENTRY_NAME1);
    } else {
        snprintf(entry_names[0], sizeof(entry_names[0]), "%s", cfg->entry_name);
        snprintf(entry_names[1], sizeof(entry_names[1]), "%s", cfg->entry_name1);
    }
    if (mgmt->epg_url[0] == '\0') {
        snprintf(mgmt->epg_url, sizeof(mgmt->epg_url), "%s", AUTH_DEFAULT_EPG_URL);
    }
}

// The refused settings are error lines, uploaded to the log server. They are written once
// the box's identity is known, so that the operator can tell which box is misconfigured.
void report_refused_settings(AuthMgmt *mgmt, const ConfigTable &table, const ConfigValues &cfg,
                             bool exe_refused, const char *path) {
    if (exe_refused) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                 "executable path of %d characters or more, config file: %s.",
                 static_cast<int>(kExeMax), path);
    }
    report_config_file(mgmt, table);
    for (int32_t i = 0; i < cfg.bad_value_count; ++i) {
        const BadValue &b = cfg.bad_values[i];
        char value[4 * CONFIG_LINE_MAX + 1];
        printable(b.value, value, sizeof(value));
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                 "config %s on line %d is \"%s\", not %s: ignored, the default kept.", b.key,
                 static_cast<int>(b.line), value, b.range);
    }
    constexpr int kHostMax = static_cast<int>(sizeof(AuthNode::name)) - 1;
    const struct {
        bool refused;
        const char *key;
    } hosts[] = {
        {cfg.entry_name_long, "entry_name"},
        {cfg.entry_name1_long, "entry_name1"},
        {cfg.log_server_long, "log_server"},
    };
    for (const auto &h : hosts) {
        if (h.refused) {
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                     "config %s is longer than %d characters, ignored.", h.key, kHostMax);
        }
    }
    if (cfg.log_des_key_bad) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "config log_des_key is not 8 letters, ignored.");
    }
}

void copy_partner(const uint8_t *src, int32_t len, uint8_t *dst, int32_t *dst_len) {
    memset(dst, 0, AUTH_PARTNER_ID_SIZE);
    *dst_len = 0;
    if (src != nullptr && len >= 1 && len <= AUTH_PARTNER_ID_SIZE) {
        memcpy(dst, src, static_cast<size_t>(len));
        *dst_len = len;
    }
}

void set_address(AuthMgmt *mgmt, uint32_t ip) {
    mgmt->lip = ip;
    struct in_addr a = {};
    a.s_addr = ip;
    if (inet_ntop(AF_INET, &a, mgmt->localip, sizeof(mgmt->localip)) == nullptr) {
        mgmt->localip[0] = '\0';
    }
}

}  // namespace

void restart_daemon(AuthMgmt *mgmt) {
    if (mgmt != nullptr) {
        g_is_need_restart.store(1);
    }
}

void exit_daemon() {
    g_is_need_exit.store(1);
}

void set_clean_tag() {
    g_is_cleaning.store(1);
}

void clear_clean_tag() {
    g_is_cleaning.store(0);
}

int32_t is_clean_tag() {
    return g_is_cleaning.load() != 0 ? 1 : 0;
}

int32_t auth_mgmt_set_config_path(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        g_config_path[0] = '\0';
        return 0;
    }
    if (strlen(path) >= sizeof(g_config_path)) {
        return -1;
    }
    snprintf(g_config_path, sizeof(g_config_path), "%s", path);
    return 0;
}

uint32_t auth_mgmt_version() {
    return kVersion;
}

const char *auth_mgmt_build_time() {
    return kBuildTime;
}

int32_t auth_mgmt_config_path(const char *exe, char *path, int32_t size) {
    if (path == nullptr || size < static_cast<int32_t>(sizeof(kConfigName))) {
        return -1;
    }
    int32_t rc = 1;
    size_t dir_len = 0;
    if (exe != nullptr) {
        size_t len = strnlen(exe, kExeMax);
        const char *slash = static_cast<const char *>(memrchr(exe, '/', len));
        if (len >= kExeMax) {
            rc = 2;
        } else if (slash != nullptr) {
            dir_len = static_cast<size_t>(slash - exe) + 1;
            rc = 0;
        }
    }
    if (dir_len + sizeof(kConfigName) > static_cast<size_t>(size)) {
        return -1;
    }
    memcpy(path, exe != nullptr ? exe : "", dir_len);
    memcpy(path + dir_len, kConfigName, sizeof(kConfigName));
    return rc;
}

int32_t auth_mgmt_decode_partner(const char *what, const char *text, uint8_t *out) {
    if (out == nullptr) {
        return 0;
    }
    memset(out, 0, AUTH_PARTNER_ID_SIZE);
    if (text == nullptr) {
        return 0;
    }
    constexpr size_t kMaxDigits = 2 * AUTH_PARTNER_ID_SIZE;
    size_t len = strnlen(text, kMaxDigits + 1);
    if (len > kMaxDigits) {
        APP_LOG(LOG_WARNING, "%s is longer than %d hexadecimal digits, ignored.",
                what != nullptr ? what : "partner id", static_cast<int>(kMaxDigits));
        return 0;
    }
    int32_t n = 0;
    if (len == 0 || ascii_to_bin(text, static_cast<int32_t>(len), out, &n) < 0) {
        memset(out, 0, AUTH_PARTNER_ID_SIZE);
        return 0;
    }
    return n;
}

namespace {

// Without an Ethernet interface the box tells the servers a hardware id of zeros, which
// they cannot tell apart from any other such box: worth a line at every build.
void warn_no_ethernet(AuthMgmt *mgmt) {
    AUTH_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE,
             "no Ethernet interface found: hid and mac are zero, local ip: \"%s\".", mgmt->localip);
}

}  // namespace

void auth_mgmt_set_hid(AuthMgmt *mgmt, const AddrItem *items, int32_t count) {
    if (mgmt == nullptr) {
        return;
    }
    memset(mgmt->hid, 0, sizeof(mgmt->hid));
    memset(mgmt->hid_str, 0, sizeof(mgmt->hid_str));
    memset(mgmt->localip, 0, sizeof(mgmt->localip));
    memset(mgmt->mac, 0, sizeof(mgmt->mac));
    mgmt->lip = 0;
    if (items == nullptr || count < 1) {
        warn_no_ethernet(mgmt);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *m = items[i].mac;
        AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE,
                 "nic type=%d, wlan=%d:  mac = %02X%02X %02X%02X %02X%02X\n", items[i].type,
                 items[i].wlan, m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    bool mac_mark = false;
    bool addr_mark = false;
    for (int32_t i = 0; i < count; ++i) {
        const AddrItem &item = items[i];
        if (strncasecmp(item.ifac, "vir", 3) == 0) {
            continue;  // virtual bridges carry a made-up address
        }
        if (item.type == ADDR_TYPE_ETHERNET) {
            if (!mac_mark) {
                memcpy(mgmt->hid, item.mac, kMacSize);
                memcpy(mgmt->mac, item.mac, kMacSize);
                const uint8_t *m = item.mac;
                snprintf(mgmt->hid_str, sizeof(mgmt->hid_str), "%02X%02X%02X%02X%02X%02X", m[0],
                         m[1], m[2], m[3], m[4], m[5]);
                mac_mark = true;
            }
            if (!addr_mark) {
                set_address(mgmt, item.ip);
            }
        } else if (item.type == ADDR_TYPE_PPP || item.type == ADDR_TYPE_SLIP) {
            set_address(mgmt, item.ip);
            addr_mark = true;
        } else {
            continue;
        }
        if (strcmp(mgmt->localip, "0.0.0.0") != 0) {
            break;
        }
    }
    if (!mac_mark) {
        warn_no_ethernet(mgmt);
    }
}

void auth_mgmt_read_hid(AuthMgmt *mgmt) {
    if (mgmt == nullptr) {
        return;
    }
    AddrItem items[kMaxInterfaces];
    int32_t count = get_selfaddr(kMaxInterfaces, items);
    auth_mgmt_set_hid(mgmt, items, count);
}

int32_t auth_mgmt_init_result() {
    return g_init_result;
}

AuthMgmt *auth_mgmt_init(const uint8_t *partner_uid, int32_t partner_uid_len,
                         const uint8_t *partner_hid, int32_t partner_hid_len) {
    g_init_result = AUTH_INIT_FAILED;
    // 1. The record, zero-filled.
    auto *mgmt = static_cast<AuthMgmt *>(MGMT_ALLOC(static_cast<int64_t>(sizeof(AuthMgmt))));
    if (mgmt == nullptr) {
        return nullptr;
    }
    mgmt->is_got_portal = 0;
    mgmt->started = 0;
    // The log settings start from their built-in values, so that the cache made next has a
    // server and a key before the file is read. The cache only takes the server's name: it
    // is resolved by the first upload, so that a name server that does not answer cannot
    // hold up the build.
    snprintf(mgmt->log_server, sizeof(mgmt->log_server), "%s", AUTH_DEFAULT_LOG_SERVER);
    snprintf(mgmt->log_des_key, sizeof(mgmt->log_des_key), "%s", kDefaultLogDesKey);

    // 2. The engine core.
    mgmt->pcore = probe_init(kProbeIdle, kProbeWorkers, kProbeMinThreads, kProbeThreadLife, 0);
    if (mgmt->pcore == nullptr) {
        APP_LOG(LOG_ERROR, "probe_init failed.");
        auth_mgmt_clean(mgmt);
        return nullptr;
    }

    // 3. The log cache; the daemon runs on without one.
    mgmt->logcache = logcache_init(mgmt);

    // 4. to 8. The configuration.
    char path[kConfigPathSize];
    bool exe_refused = locate_config(path, sizeof(path));
    ConfigFile file;
    config_load(path, &file.table);
    ConfigValues cfg;
    read_config(&file.table, &cfg);
    apply_log_settings(mgmt, cfg, path);
    char entry_names[kEntryCount][sizeof(AuthNode::name)] = {};
    apply_config(mgmt, &cfg, entry_names);

    // 9. The entry nodes.
    mgmt->entry_node =
        static_cast<AuthNode *>(MGMT_ALLOC(static_cast<int64_t>(sizeof(AuthNode)) * kEntryCount));
    if (mgmt->entry_node == nullptr) {
        auth_mgmt_clean(mgmt);
        return nullptr;
    }
    mgmt->entry_count = kEntryCount;
    for (int32_t i = 0; i < kEntryCount; ++i) {
        AuthNode *node = &mgmt->entry_node[i];
        node->type = kEntryNodeType;
        size_t len = strnlen(entry_names[i], sizeof(node->name) - 1);
        memcpy(node->name, entry_names[i], len);
        node->name[len] = '\0';
        node->ip = sock_get_hostip(node->name);
        node->tcp_port = AUTH_ENTRY_TCP_PORT;
    }

    // 10. The defaults of the process.
    mgmt->start_time = time(nullptr);
    mgmt->edge_node = nullptr;
    mgmt->edge_count = 0;
    memset(&mgmt->media, 0, sizeof(mgmt->media));
    mgmt->local_tcp_serv_port = kLocalTcpServPort;
    mgmt->local_serv_port = kLocalServPort;
    mgmt->local_stat_port = kLocalStatPort;
    mgmt->alive_tcp = kAliveTcp;
    mgmt->sid = 0;
    mgmt->play_auth_ip = 0;
    mgmt->play_auth_port = 0;
    memset(mgmt->ad_url, 0, sizeof(mgmt->ad_url));
    memset(mgmt->res_info_data, 0, sizeof(mgmt->res_info_data));
    mgmt->res_info_data_len = 0;
    mgmt->version = kVersion;
    mgmt->termtype = kTermType;
    mgmt->buildtime = get_time_from_string(kBuildTime, -1);
    snprintf(mgmt->buildtime_str, sizeof(mgmt->buildtime_str), "%s", kBuildTime);
    mgmt->vendorid = kVendorId;
    mgmt->spid = kSpid;
    mgmt->uid = kUid;
    mgmt->balance = 0;

    // 11. The partner identifiers.
    copy_partner(partner_uid, partner_uid_len, mgmt->partner_uid, &mgmt->partner_uid_len);
    copy_partner(partner_hid, partner_hid_len, mgmt->partner_hid, &mgmt->partner_hid_len);

    // 12. The identity of the box.
    mgmt->natip = 0;
    auth_mgmt_read_hid(mgmt);
    mgmt->localhost = sock_get_hostip("127.0.0.1");

    // 13.
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE,
             "local ip: %s, hid: %s, oemid: %u, version: %u, build time: %s.", mgmt->localip,
             mgmt->hid_str, mgmt->oemid, mgmt->version, mgmt->buildtime_str);
    report_refused_settings(mgmt, file.table, cfg, exe_refused, path);

    // 14. The modules.
    for (const ModuleStep &step : kModuleSteps) {
        if (!step.build(mgmt)) {
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "%s", step.failure);
            auth_mgmt_clean(mgmt);
            if (step.local_port) {
                g_init_result = AUTH_INIT_PORT_FAILED;
            }
            return nullptr;
        }
    }

    // 15.
    clear_clean_tag();
    g_init_result = AUTH_INIT_OK;
    return mgmt;
}

int32_t auth_mgmt_run(AuthMgmt *mgmt, uint8_t forkone) {
    if (mgmt == nullptr) {
        return -1;
    }
    mgmt->started = 1;
    // From here on the log server's name may be looked up, off the start path.
    logcache_allow_lookup(mgmt->logcache);
    StartProbe(mgmt->pcore, forkone);
    return 0;
}

int32_t auth_mgmt_clean(AuthMgmt *mgmt) {
    if (mgmt == nullptr) {
        return -1;
    }
    // 1. Callbacks still arriving on the workers return at once from here on.
    set_clean_tag();
    // 2.
    APP_LOG(LOG_DEBUG, "pcore(%p), sess(%p).", static_cast<void *>(mgmt->pcore),
            static_cast<void *>(mgmt->sess));
    // 3. The modules remove their own devices and timers while the workers still run.
    for (auto clean : kModuleCleans) {
        clean(mgmt);
    }
    // 4.
    MGMT_FREE(mgmt->entry_node);
    mgmt->entry_node = nullptr;
    mgmt->entry_count = 0;
    MGMT_FREE(mgmt->edge_node);
    mgmt->edge_node = nullptr;
    mgmt->edge_count = 0;
    // 5.
    if (mgmt->logcache != nullptr) {
        logcache_clean(mgmt->logcache);
        mgmt->logcache = nullptr;
    }
    // 6. and 7. The engine stops, its workers are joined, and it goes.
    if (mgmt->pcore != nullptr && mgmt->started != 0) {
        mgmt->started = 0;
        StopProbe(mgmt->pcore);
    }
    if (mgmt->http != nullptr) {
        auth_http_clean(mgmt->http);
        mgmt->http = nullptr;
    }
    if (mgmt->pcore != nullptr) {
        probe_cleanup(mgmt->pcore);
        mgmt->pcore = nullptr;
    }
    // 8.
    MGMT_FREE(mgmt);
    APP_LOG(LOG_DEBUG, "clean ok.");
    return 0;
}
