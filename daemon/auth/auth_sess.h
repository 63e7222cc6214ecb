// The authentication session: finds a reachable entry server, follows its redirect to an
// edge server, registers the terminal and logs in, keeps the login alive, and carries the
// short request/answer exchanges of the local interfaces. One check timer drives every
// step; a watchdog restarts the daemon when no complete login exists 15 s after start or
// after a failed login. Callbacks of the session's devices and timers run on the engine's
// workers, the exchanges on the callers' threads, so several threads are inside at once.
//
// Lock order: xchgcs, rescs, reqcs, probecs, devcs; pducs and timercs are taken last and
// nothing is taken while they are held. A local port's own rescs comes before all of them.
//
// One exchange (auth_sess_playauth, _playbgn, _playend, _res_info, and the keep-alive by
// transaction) is a request, its transaction on a connection of its own and the decoding of
// its answer. Exchanges have frames of their own (xchgreq, xchgfrm, xchgres), so that the
// session's registration, login and keep-alive datagrams never mix with them, and they take
// only the answer to their own request (command + 1; for the local interfaces' exchanges
// also the same sequence id). The caller holds xchgcs from before the call until it has read
// the answer fields (xchg_status, xchgres, the media's return_url), and never while it waits
// for the session to log in again after an invalid-session answer. An exchange of a local
// interface is refused at once while the session is not logged in, and every wait of a
// transaction ends early once the clean tag is set, so that a teardown never waits for the
// operator.
#ifndef QUELM_DAEMON_AUTH_AUTH_SESS_H
#define QUELM_DAEMON_AUTH_AUTH_SESS_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "base/adif/frame.h"
#include "base/adif/mthread.h"
#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_pdu.h"

enum SESS_STATE : int32_t {
    SESS_STATE_INIT = 0,
    SESS_STATE_PROBE = 1,
    SESS_STATE_PROBE_ERROR = 2,
    SESS_STATE_REDIRECT = 3,
    SESS_STATE_REDIRECT_ERROR = 4,
    SESS_STATE_REGISTER = 5,
    SESS_STATE_REGISTER_ERROR = 6,
    SESS_STATE_LOGIN = 7,
    SESS_STATE_LOGIN_ERROR = 8,
    SESS_STATE_READY = 9,
    SESS_STATE_ALIVE = 10,
    SESS_STATE_ALIVE_ERROR = 11,
};

// Engine command ids of the session's timers.
constexpr int32_t SESS_TIMER_CHECK = 7550;
constexpr int32_t SESS_TIMER_RESTART = 9999;

// The keep-alive answer's status by which the operator ends the current playback.
constexpr uint32_t AUTH_STATUS_FORCE_EXIT = 123;

struct auth_sess {
    // The current server, chosen by the probe or by a reconnect; guarded by probecs.
    in_addr_t server_ip;  // network order
    char server_name[64];
    uint16_t server_tcp_port;
    uint16_t server_udp_port;
    int32_t server_type;   // 1 entry, 2 edge
    int32_t server_index;  // in the entry or edge list; -1 before the first choice
    void *check_timer;     // SESS_TIMER_CHECK; guarded by timercs
    void *tcp_dev;         // the session's own TCP connection; guarded by reqcs
    uint32_t tcp_dev_id;   // guarded by reqcs
    void *udp_dev;         // the keep-alive UDP socket, made at first use; guarded by reqcs
    uint32_t udp_dev_id;   // guarded by reqcs
    // Start and end times (seconds) and failure counts of each step. Read and written by
    // every thread in the session without a lock: atomic words.
    std::atomic<time_t> probe_start;
    std::atomic<time_t> probe_end;
    std::atomic<int32_t> probe_fail;
    std::atomic<time_t> redirect_start;
    std::atomic<time_t> redirect_end;
    std::atomic<int32_t> redirect_fail;
    std::atomic<time_t> register_start;
    std::atomic<time_t> register_end;
    std::atomic<int32_t> register_fail;
    std::atomic<time_t> login_start;
    std::atomic<time_t> login_end;
    std::atomic<int32_t> login_fail;
    std::atomic<time_t> alive_start;
    std::atomic<time_t> alive_end;
    std::atomic<int32_t> alive_fail;
    std::atomic<int32_t> alive_tcp;  // 1: keep-alive by TCP transaction, 0: by UDP datagram
    CRITICAL_SECTION reqcs;
    FRAME_PTR reqfrm;  // the encoded request; guarded by reqcs
    AuthPdu reqpdu;    // the request being built; guarded by reqcs
    CRITICAL_SECTION rescs;
    FRAME_PTR resfrm;  // received bytes not yet decoded; guarded by rescs
    AuthPdu respdu;    // the last decoded answer; guarded by rescs
    CRITICAL_SECTION pducs;
    uint32_t pduid;            // the last sequence id handed out; guarded by pducs
    CRITICAL_SECTION probecs;  // also guards the entry nodes' probe fields and the node lists
    int32_t probed;            // 1 once an entry server won the probe; guarded by probecs
    CRITICAL_SECTION devcs;
    uint32_t devid;                    // device ids are drawn from it, first 1; guarded by devcs
    std::atomic<int32_t> state;        // SESS_STATE_*; atomic word
    std::atomic<int32_t> redirected;   // 1 once a redirect was followed; atomic word
    int32_t connected;                 // 1 while tcp_dev is a completed connection; reqcs
    std::atomic<uint32_t> res_status;  // status of the last decoded answer; atomic word
    AuthMgmt *mgmt;
    void *restart_timer;  // SESS_TIMER_RESTART; guarded by timercs
    // Serialises whole exchanges (see the top of this file); held across a transaction.
    CRITICAL_SECTION xchgcs;
    AuthPdu xchgreq;       // the exchange's request; guarded by xchgcs
    FRAME_PTR xchgfrm;     // its wire form; guarded by xchgcs
    AuthPdu xchgres;       // the exchange's decoded answer; guarded by xchgcs
    uint32_t xchg_status;  // that answer's status; guarded by xchgcs
    time_t started;        // when the session was built, on the session's clock (now())
    // Command of the session's own request not yet answered, 0: none; guarded by reqcs.
    uint32_t asked;
    CRITICAL_SECTION timercs;
    // 1 when a keep-alive answer ordered a forced exit that is still to be passed to the
    // play statistics port once no session lock is held; atomic word.
    std::atomic<int32_t> force_exit;
};
using AuthSess = struct auth_sess;

// Builds the session for mgmt and starts its check timer (1 ms) and its watchdog (15 s);
// null on failure. Main thread, while the context is built.
AuthSess *auth_sess_init(AuthMgmt *mgmt);
// Stops the timers, removes the devices and frees the session; 0, -1 for null, -2 without
// a context. Waits for session callbacks already running; call it with the clean tag set.
// Main thread, during teardown.
int32_t auth_sess_clean(AuthSess *sess);

// One tick of the check timer (SESS_TIMER_CHECK) or of the watchdog (SESS_TIMER_RESTART);
// other commands do nothing. Worker.
int32_t auth_sess_timer(AuthSess *sess, int32_t cmd);
// Drops the TCP device, picks the next usable server and connects to it: 0 when pending or
// connected, -3 no entry nodes, -4 none answered a probe, -5 no edge nodes, -6 none usable,
// -7 three failed connect calls. Any thread.
int32_t auth_sess_reconnect(AuthSess *sess);
// Accepts a completed TCP connection with its device id; -3 for id 0. Worker.
int32_t auth_sess_get_connected(AuthSess *sess, void *dev, uint32_t devid);
// A connection the engine reported failed: removes the device and forgets it wherever the
// session holds it, resets the session to SESS_STATE_INIT (so the next probe connects
// anew) and runs a check tick, at once unless the probe before started less than 3 s ago
// (then when those 3 s are over). Worker.
int32_t auth_sess_connfail(AuthSess *sess, void *dev);

// Connects to every entry server at once; -4 when every one failed. Worker.
int32_t auth_sess_probe(AuthSess *sess);
int32_t auth_sess_probe_ok(AuthSess *sess);
int32_t auth_sess_probe_error(AuthSess *sess);
// Registers or logs in on the server just reached, whichever is due. Worker.
int32_t auth_sess_access(AuthSess *sess);
// Follows a redirect to the next edge server. Worker.
int32_t auth_sess_redirect(AuthSess *sess);
int32_t auth_sess_redirect_ok(AuthSess *sess);
int32_t auth_sess_redirect_error(AuthSess *sess);
// Sends the registration request on the session's TCP connection. Worker.
int32_t auth_sess_register(AuthSess *sess);
int32_t auth_sess_register_ok(AuthSess *sess);
int32_t auth_sess_register_error(AuthSess *sess);
// Clears the session id and sends the login request on the session's TCP connection. Any
// thread, without xchgcs held by a caller that then waits for the session to be ready.
int32_t auth_sess_login(AuthSess *sess);
int32_t auth_sess_login_ok(AuthSess *sess);
int32_t auth_sess_login_error(AuthSess *sess);
// Act on a decoded redirect, registration or login answer (res_status already set); rescs
// held. Worker or exchange caller.
int32_t auth_sess_redirect_decode(AuthSess *sess);
int32_t auth_sess_register_decode(AuthSess *sess);
int32_t auth_sess_login_decode(AuthSess *sess);

// Name of the current state ("SESS_STATE_READY"...), "" for null or an unknown value.
// Any thread.
const char *auth_sess_state(AuthSess *sess);
// Description of a state ("SESS_STATE_READY, auth start success. readdying..."), "" for an
// unknown value. Any thread.
const char *get_sess_state_description(int32_t state);
// Text of res_status ("OK", " invalid session. user maybe offline. ret=105"...,
// "UNKNOWN"); "UNKNOWN" for null. Any thread.
const char *auth_sess_res_status(AuthSess *sess);

// A new sequence id, different from the last one; 0 for null. Any thread.
uint32_t auth_sess_pduid(AuthSess *sess);
// Builds the request of cmd (13, 23, 27, 29, 31, 33 or 100) into reqpdu and reqfrm: 0, -3
// for another command or a missing play statistics port, -100 when the encoder refuses it
// (a plaintext above 1,455 bytes among others). Any thread.
int32_t auth_sess_pdu_encode(AuthSess *sess, uint32_t cmd);
// Sends reqfrm on the TCP connection (tcp 1, reconnecting when there is none) or as a
// datagram to the current server's UDP port (tcp 0): 0, -3 no UDP socket, -100 datagram
// not sent whole, else the reconnect's result. Any thread.
int32_t auth_sess_send(AuthSess *sess, int32_t tcp);
// Reads what a device of the session received and decodes it: 0, -101 runt datagram, -102
// datagram from another sender. When the session's connection has ended, what it left
// undecoded is dropped; with no byte read, a registration or login waiting for its answer
// fails (its error step), in other states the session reconnects. On the device's worker.
int32_t auth_sess_recv(AuthSess *sess, void *dev, uint32_t devid);
// Decodes one PDU from resfrm and dispatches it: the handler's result, -100 undecodable,
// -3 unexpected command. An answer to no outstanding request of the session's own (other
// than a redirect) is dropped unread with a warning. Any thread.
int32_t auth_sess_pdu_decode(AuthSess *sess);
// Sends reqfrm to the current server on a connection of its own and stores the answer in
// resfrm: 0, -100 connect failed, -101 not connected in 5 s, -102 send failed, -103 no
// length in 8 s, -104 length outside 5 to 1,472, -105 rest not received in 8 s. The
// connection is always closed. Exchange caller (xchgcs held).
int32_t auth_sess_transaction(AuthSess *sess);

// The clock of the session's step times and back-offs: seconds that only go forward, so
// that setting the box's clock neither fires nor holds back a step. Never 0. Any thread.
time_t auth_sess_now();

// One keep-alive step; -3 unless both uid and sid are set. Worker (the check tick).
int32_t auth_sess_alive(AuthSess *sess);
int32_t auth_sess_alive_ok(AuthSess *sess);
int32_t auth_sess_alive_error(AuthSess *sess);
// Keep-alive by transaction (encode, transaction, decode) or by datagram (encode, send).
// xchgcs held.
int32_t auth_sess_alive_tcp(AuthSess *sess);
int32_t auth_sess_alive_udp(AuthSess *sess);

// The exchanges of the local interfaces; 0 when an answer was decoded (the server's verdict
// in xchg_status, also copied to res_status), negative when the session was not logged in
// (-106), or the request could not be encoded, sent, answered or decoded, or the answer was
// not the one to this request (-107: another command or sequence id; nothing of it is
// taken). Exchange callers (xchgcs held).
int32_t auth_sess_playauth(AuthSess *sess);
int32_t auth_sess_playbgn(AuthSess *sess);
int32_t auth_sess_playend(AuthSess *sess);
int32_t auth_sess_res_info(AuthSess *sess);
// The verdict and URL of the play authorisation that returned r, read while the exchange is
// still held; neither after a failure (what an earlier answer left in the media record is
// not this one's). url receives NUL-terminated text of at most cap - 1 bytes.
void auth_sess_play_result(AuthSess *sess, int32_t r, uint32_t *res_status, uint16_t *url_len,
                           char *url, size_t cap);

#endif
