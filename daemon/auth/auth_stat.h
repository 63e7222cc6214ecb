// The play statistics port: the UDP interface (port 3528) through which the player reports
// the beginning, the running and the end of a playback. Beginning and end go to the
// operator's servers at once through the session; the latest play-alive report rides on the
// session's keep-alive; a watchdog notices a player that went silent, and the session can
// have the player told to stop (forced exit). The session reads the latest report from this
// record for its requests and writes the server's play-begin answer into it.
//
// Lock order: rescs before every lock of the session. The watchdog's expiry and the forced
// exit take rescs too, so they must be called without a session lock held.
#ifndef QUELM_DAEMON_AUTH_AUTH_STAT_H
#define QUELM_DAEMON_AUTH_AUTH_STAT_H

#include <netinet/in.h>

#include <cstdint>

#include "base/adif/frame.h"
#include "base/adif/mthread.h"

struct auth_mgmt;

struct auth_stat {
    void *listen_dev;        // the bound UDP socket
    in_addr_t peer_ip;       // sender of the last datagram of valid length; guarded by rescs
    uint16_t peer_port;      // its port, host order, 0 until one was accepted; guarded by rescs
    CRITICAL_SECTION rescs;  // serialises the reading and the handling of datagrams;
                             // taken before any session lock
    FRAME_PTR resfrm;        // the datagram being handled; guarded by rescs
    void *check_timer;       // the player watchdog, or null; guarded by rescs
    uint32_t play_status;    // state of the playback; guarded by rescs
    uint8_t req_data[1472];  // body of the last report; guarded by rescs
    uint32_t req_len;        // valid bytes of req_data; guarded by rescs
    // The last accepted play-begin answer, written by the session while the port holds
    // rescs across the exchange.
    uint8_t *resp_data;  // the whole deciphered answer body, inside the session's respdu
    uint32_t resp_data_len;
    uint32_t server_time;
    in_addr_t natip;  // network order
    uint32_t db_key;
    struct auth_mgmt *mgmt;  // the management context
};
using AuthStat = struct auth_stat;

// State of the playback (play_status).
enum : uint32_t {
    PLAY_STATUS_NONE = 0,   // no playback reported yet
    PLAY_STATUS_BEGIN = 1,  // a play begin arrived
    PLAY_STATUS_ALIVE = 2,  // a play alive arrived
    PLAY_STATUS_END = 3,    // a play end, a forced exit or the watchdog's expiry
};

// Command ids of the requests; an answer carries id + LOCAL_RESP_FLAG (auth_serv.h).
enum : uint32_t {
    STAT_CMD_PING = 1,
    STAT_CMD_PLAY_BEGIN = 0x101,
    STAT_CMD_PLAY_END = 0x102,
    STAT_CMD_PLAY_ALIVE = 0x103,
};

constexpr int32_t STAT_TIMER_CHECK = 7560;        // command id of check_timer
constexpr int32_t STAT_CHECK_PERIOD_MS = 360000;  // the player watchdog: 6 minutes
constexpr int32_t STAT_REQ_HEADER_LEN = 18;       // length, command, sequence, version, stamp

// New port bound to every local address on mgmt's local_stat_port and registered with the
// engine; null for a null context, on allocation failure or when the port cannot be bound.
// Main thread, while the context is built.
AuthStat *auth_stat_init(struct auth_mgmt *mgmt);
// Stops the watchdog, removes the device, waits for callbacks still running and releases
// the record; 0, -1 for null, -2 without a context. Main thread, during teardown (the clean
// tag set).
int32_t auth_stat_clean(AuthStat *stat);
// Event callback of the socket (IOE_READ) and of check_timer (IOE_TIMEOUT); vmgmt is the
// context. Worker threads.
int32_t auth_stat_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype);
// Reads and handles every datagram waiting on the socket; 0, -1 for null, -2 without a
// context, -3 without a device. Worker threads.
int32_t auth_stat_recv(AuthStat *stat);
// Handles the datagram held in resfrm and answers its sender: 0, -1 null, -2 no context, -3
// no session, -4 no device, -103 length field, -104 short send, -105 unknown command, -106
// report longer than req_data. Called with rescs held.
int32_t auth_stat_decode(AuthStat *stat);
// Expiry of the watchdog (cmd STAT_TIMER_CHECK): the playback counts as ended; other
// commands do nothing. 0, -1 for null, -2 without a context. Any thread without rescs or a
// session lock held.
int32_t auth_stat_timer(AuthStat *stat, int32_t cmd);
// Tells the player to stop: the forced-exit notice to the last sender. 0; -1 null, -2 no
// context, -3 no session, -4 no device, -5 no player has spoken yet, -100 short send. Any
// thread without rescs or a session lock held.
int32_t auth_stat_force_exit(AuthStat *stat);

#endif
