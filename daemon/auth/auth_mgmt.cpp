#include "daemon/auth/auth_mgmt.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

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

// The settings of the file as read, before any default applies.
struct ConfigValues {
    char entry_name[sizeof(AuthNode::name)];
    char entry_name1[sizeof(AuthNode::name)];
    char epg_url[sizeof(AuthMgmt::epg_url)];
    char log_server[sizeof(AuthMgmt::log_server)];
    char log_des_key[sizeof(AuthMgmt::log_des_key)];
    bool has_oemid;
    long long oemid;
    bool has_http_port;
    long long http_port;
    bool has_loginfo_remote;
    long long loginfo_remote;
    // Values present in the file but refused, reported once the log settings apply.
    bool entry_name_long;
    bool entry_name1_long;
    bool log_server_long;
    bool log_des_key_bad;
};

// Copies the value of key into out (size bytes). A value that does not fit is refused:
// *too_long is set and out stays empty.
void read_text(const char *path, const char *key, char *out, size_t size, bool *too_long) {
    out[0] = '\0';
    const char *value = ReadParseParam(path, key);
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

// Leading blanks and a sign are accepted and digits read up to the first other character;
// no digits give 0.
bool read_number(const char *path, const char *key, long long *out) {
    const char *value = ReadParseParam(path, key);
    if (value == nullptr) {
        return false;
    }
    *out = strtoll(value, nullptr, 10);
    return true;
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

void read_config(const char *path, ConfigValues *cfg) {
    *cfg = ConfigValues{};
    read_text(path, "entry_name", cfg->entry_name, sizeof(cfg->entry_name), &cfg->entry_name_long);
    read_text(path, "entry_name1", cfg->entry_name1, sizeof(cfg->entry_name1),
              &cfg->entry_name1_long);
    cfg->has_oemid = read_number(path, "oemid", &cfg->oemid);
    read_text(path, "default_epg_url", cfg->epg_url, sizeof(cfg->epg_url), nullptr);
    cfg->has_http_port = read_number(path, "local_http_port", &cfg->http_port);
    read_text(path, "log_server", cfg->log_server, sizeof(cfg->log_server), &cfg->log_server_long);
    char key[64];
    bool key_long = false;
    read_text(path, "log_des_key", key, sizeof(key), &key_long);
    if (key_long || (key[0] != '\0' && !is_des_key(key))) {
        cfg->log_des_key_bad = true;
    } else {
        snprintf(cfg->log_des_key, sizeof(cfg->log_des_key), "%s", key);
    }
    cfg->has_loginfo_remote = read_number(path, "loginfo_remote", &cfg->loginfo_remote);
}

// Step 4: where the configuration file is expected. True when the executable path was
// refused for its length.
bool locate_config(AuthMgmt *mgmt, char *path, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
    char exe[kExeMax + 1];
    ssize_t n = readlink(link, exe, kExeMax);
    const char *target = nullptr;
    if (n >= 0) {
        exe[n] = '\0';
        target = exe;
    }
    bool refused = auth_mgmt_config_path(target, path, static_cast<int32_t>(size)) == 2;
    app_log(LOG_DEBUG, __func__, __LINE__, "\n expected location of config file: %s \n", path);
    log_info(mgmt->logcache, LOGINFO_TRACE, __func__, __LINE__,
             "\n expected location of config file: %s\n", path);
    return refused;
}

// Steps 5 to 8, and the settings of the log upload and the log viewer.
void apply_config(AuthMgmt *mgmt, const char *path, ConfigValues *cfg,
                  char (*entry_names)[sizeof(AuthNode::name)]) {
    read_config(path, cfg);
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

    if (cfg->entry_name[0] == '\0') {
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
void report_refused_settings(AuthMgmt *mgmt, const ConfigValues &cfg, bool exe_refused,
                             const char *path) {
    if (exe_refused) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                 "executable path of %d characters or more, config file: %s.",
                 static_cast<int>(kExeMax), path);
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
    // server and a key before the file is read.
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
    bool exe_refused = locate_config(mgmt, path, sizeof(path));
    ConfigValues cfg;
    char entry_names[kEntryCount][sizeof(AuthNode::name)] = {};
    apply_config(mgmt, path, &cfg, entry_names);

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
    report_refused_settings(mgmt, cfg, exe_refused, path);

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
