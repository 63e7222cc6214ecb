// The management context: the one record that owns every module of the daemon, the server
// node lists and the identity of the box, and the process-wide flags of the main loop.
// Contexts are built and torn down by the main thread only; worker threads reach a context
// through the pointer their module received at its build.
#ifndef QUELM_DAEMON_AUTH_AUTH_MGMT_H
#define QUELM_DAEMON_AUTH_AUTH_MGMT_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "base/adif/tsock.h"
#include "base/eprobe/probe.h"

struct auth_sess;
struct auth_serv;
struct auth_stat;
struct auth_http;
struct logcache_;

// One server: an entry node (built here) or an edge node (from the redirect answer).
struct auth_node {
    int32_t type;   // 1 for every entry node
    char name[64];  // host name or dotted address, NUL-terminated
    in_addr_t ip;   // resolved from name, network order
    uint16_t tcp_port;
    uint16_t udp_port;
    uint16_t http_port;
    uint32_t devid;
    void *pdev;  // engine device of the current connection
    time_t conn_start;
    time_t conn_end;
    int32_t conn_time;
};
using AuthNode = struct auth_node;

// The current play authorisation: the request's fields and the server's answer.
struct auth_media {
    uint32_t media_id;
    uint32_t series_id;
    char file_id[33];  // 32 travel, then a terminating zero
    uint32_t product_id;
    uint32_t play_type;
    char return_url[1024];  // NUL-terminated
    uint16_t return_url_len;
    uint16_t ext_data_len;
    uint8_t ext_data[1024];
};
using AuthMedia = struct auth_media;

struct auth_mgmt {
    AuthNode *entry_node;  // owned
    int32_t entry_count;
    AuthNode *edge_node;  // owned
    int32_t edge_count;
    AuthMedia media;
    uint16_t local_tcp_serv_port;
    uint16_t local_serv_port;
    uint16_t local_stat_port;
    uint16_t local_http_port;
    uint32_t alive_tcp;
    uint64_t sid;
    in_addr_t play_auth_ip;
    uint16_t play_auth_port;
    char epg_url[1024];
    char ad_url[1024];
    uint8_t res_info_data[4096];
    uint32_t res_info_data_len;
    uint32_t version;
    time_t buildtime;
    char buildtime_str[64];
    uint32_t oemid;
    uint8_t termtype;
    uint32_t vendorid;
    uint32_t spid;
    uint64_t uid;
    uint32_t balance;
    uint8_t partner_uid[64];
    int32_t partner_uid_len;
    uint8_t partner_hid[64];
    int32_t partner_hid_len;
    uint8_t hid[20];
    char hid_str[41];
    uint8_t mac[6];
    char localip[16];
    in_addr_t lip;
    in_addr_t natip;
    in_addr_t localhost;
    void *local_tcp_server;  // always null in this daemon
    struct auth_serv *serv;  // owned
    struct auth_stat *stat;  // owned
    struct auth_http *http;  // owned
    struct auth_sess *sess;  // owned
    rac_core_t *pcore;       // owned
    int32_t started;
    time_t start_time;
    struct logcache_ *logcache;  // owned
    int32_t is_got_portal;
    // Settings of the log upload and the log viewer, from the configuration file; written
    // only while the context is built, before the workers start.
    char log_server[64];     // the log server's host name or dotted address
    char log_des_key[9];     // the 8-letter DES key of the upload, NUL-terminated
    int32_t loginfo_remote;  // 1: the log viewer answers peers other than 127.0.0.1
};
using AuthMgmt = struct auth_mgmt;

// Built-in values of the settings that the configuration file may replace.
inline constexpr char AUTH_DEFAULT_ENTRY_NAME[] = "entry1.example.net";
inline constexpr char AUTH_DEFAULT_ENTRY_NAME1[] = "entry2.example.net";
inline constexpr char AUTH_DEFAULT_EPG_URL[] = "http://epg.example.net/iptv/index.html";
inline constexpr char AUTH_DEFAULT_LOG_SERVER[] = "log.example.net";
constexpr uint32_t AUTH_DEFAULT_OEMID = 999;
constexpr uint16_t AUTH_DEFAULT_HTTP_PORT = 8080;
constexpr uint16_t AUTH_ENTRY_TCP_PORT = 3538;
constexpr int32_t AUTH_PARTNER_ID_SIZE = 64;  // bytes of a partner identifier

// Process-wide flags of the main loop. Worker threads raise the two requests and read the
// clean tag; the main thread serves the requests. Atomic words: no lock.
extern std::atomic<int32_t> g_is_need_restart;  // 1: tear the context down and build anew
extern std::atomic<int32_t> g_is_need_exit;     // non-zero: tear it down and end the process
extern std::atomic<int32_t> g_is_cleaning;      // the clean tag: a teardown is under way

// Asks the main loop for a restart; a null context does nothing. Any thread.
void restart_daemon(AuthMgmt *mgmt);
// Asks the main loop to end the process. Any thread.
void exit_daemon();
// Set the clean tag, clear it, and 1 when it is set, else 0. Any thread.
void set_clean_tag();
void clear_clean_tag();
int32_t is_clean_tag();

// Builds a new context: engine core, log cache, configuration, identity, modules; null on
// failure (what was made is released). Identifiers of 1 to 64 bytes are copied, others
// count as absent. Main thread.
AuthMgmt *auth_mgmt_init(const uint8_t *partner_uid, int32_t partner_uid_len,
                         const uint8_t *partner_hid, int32_t partner_hid_len);

// What the last auth_mgmt_init came to.
enum AuthInitResult {
    AUTH_INIT_OK = 0,      // a context was built
    AUTH_INIT_FAILED = 1,  // the record, the engine core, the entry nodes or the session failed
    // a local port (service port, play statistics port, HTTP API) could not be made, most
    // often because another process holds its address: a condition that may pass
    AUTH_INIT_PORT_FAILED = 2,
};
// The AuthInitResult of the last auth_mgmt_init (AUTH_INIT_OK before the first). Main thread.
int32_t auth_mgmt_init_result();
// Starts the engine's worker threads (in the background with forkone 1); 0, -1 for null.
// Main thread.
int32_t auth_mgmt_run(AuthMgmt *mgmt, uint8_t forkone);
// Tears the context down: clean tag, modules, node lists, log cache, engine, record; 0, -1
// for null. Main thread.
int32_t auth_mgmt_clean(AuthMgmt *mgmt);

// Fills hid, hid_str, mac, localip and lip from the box's interfaces. Main thread.
void auth_mgmt_read_hid(AuthMgmt *mgmt);
// The same from count interfaces listed as get_selfaddr lists them. Any thread that owns
// the context.
void auth_mgmt_set_hid(AuthMgmt *mgmt, const AddrItem *items, int32_t count);

// Makes the builds read the configuration from path instead of the file beside the
// executable; null or "" goes back to that file. 0, -1 when path has 512 characters or
// more (nothing changes). Main thread, before a build.
int32_t auth_mgmt_set_config_path(const char *path);
// The client version and the build time ("Mmm dd yyyy hh:mm:ss") that every context
// reports. Any thread.
uint32_t auth_mgmt_version();
const char *auth_mgmt_build_time();

// Writes the configuration file path for the executable path exe into path (size bytes):
// the directory of exe + "quelmauth.conf". 0; 1 when exe is null, has no "/" or holds 255
// characters or more, and the path is "quelmauth.conf" in the working directory; -1 for a
// null path or a size that cannot hold the result. Any thread.
int32_t auth_mgmt_config_path(const char *exe, char *path, int32_t size);

// Decodes the hexadecimal partner identifier text into out (64 bytes, zero-filled first):
// the byte count, 0 when the text is null, empty, not hexadecimal or longer than 128
// digits (the latter with a warning line naming what). Any thread.
int32_t auth_mgmt_decode_partner(const char *what, const char *text, uint8_t *out);

#endif
