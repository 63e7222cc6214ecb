// Settings of the operator stand-in: which servers it plays, and how each answers. Read once
// from the command line (and scenario files) by the main thread, then only read.
#ifndef QUELM_TOOLS_OPSIM_OPSIM_CONFIG_H
#define QUELM_TOOLS_OPSIM_OPSIM_CONFIG_H

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// The answers the stand-in gives, one per kind of request plus the entry server's redirect.
enum OpsimAnswer : int32_t {
    OPSIM_REDIRECT = 0,
    OPSIM_REGISTER,
    OPSIM_LOGIN,
    OPSIM_ALIVE,
    OPSIM_PLAY_AUTH,
    OPSIM_PLAY_BEGIN,
    OPSIM_PLAY_END,
    OPSIM_RES_INFO,
    OPSIM_ANSWER_COUNT,
};

// The servers played; a fault may be bound to each of them.
enum OpsimRole : int32_t {
    OPSIM_ROLE_ENTRY = 0,  // TCP, entry addresses
    OPSIM_ROLE_EDGE,       // TCP, edge addresses
    OPSIM_ROLE_UDP,        // UDP, edge addresses
    OPSIM_ROLE_COUNT,
};

enum OpsimFaultKind : int32_t {
    OPSIM_FAULT_NONE = 0,
    OPSIM_FAULT_SILENT,   // accept and read, never answer
    OPSIM_FAULT_CLOSE,    // close on accept (role) or instead of answering (request)
    OPSIM_FAULT_GARBAGE,  // bytes that are no PDU at all
    OPSIM_FAULT_BADBODY,  // a valid header whose body does not decipher
    OPSIM_FAULT_DELAY,    // the right answer, delay_ms late
    OPSIM_FAULT_BADSEQ,   // the right answer with the request's seqid + 1
    OPSIM_FAULT_SHORT,    // the answer cut short of its length field (TCP: then closed)
    OPSIM_FAULT_BIGLEN,   // the answer with a length field beyond the PDU limit
    OPSIM_FAULT_EDGES,    // a redirect answer listing other servers, which are not served
    OPSIM_FAULT_CMD,      // the answer of another command (cmdid), with the request's seqid
    OPSIM_FAULT_LONGEPG,  // a login answer whose epg_url run is length bytes long
};

// One server of the redirect answer; served by the stand-in when its address is local.
struct OpsimEdge {
    in_addr_t ip;  // network order
    uint16_t tcp_port;
    uint16_t udp_port;
    uint16_t http_port;
    bool tcp_given;  // the ports were written out; else --edge-port supplies them
    bool udp_given;
};

struct OpsimFault {
    OpsimFaultKind kind;
    int32_t delay_ms;  // OPSIM_FAULT_DELAY only
    uint32_t length;   // OPSIM_FAULT_BIGLEN: the length field sent;
                       // OPSIM_FAULT_LONGEPG: the epg_url_len sent
    uint32_t cmdid;    // OPSIM_FAULT_CMD: the answer command sent instead
    bool value_given;  // OPSIM_FAULT_CMD: value replaces --uid (30) or --sid (28)
    uint64_t value;
    std::vector<OpsimEdge> edges;  // OPSIM_FAULT_EDGES only: the list sent (may be empty)
    int32_t limit;                 // applies to the first limit connections / requests; 0: to all
};

struct OpsimListen {
    in_addr_t ip;  // network order
    uint16_t port;
};

struct OpsimConfig {
    std::vector<OpsimListen> entries;  // --listen
    std::vector<OpsimEdge> edges;      // --redirect
    bool direct;                       // entry servers answer themselves
    uint16_t edge_tcp_port;            // --edge-port
    uint16_t edge_udp_port;

    uint32_t status[OPSIM_ANSWER_COUNT];          // --status
    int32_t refuse_count[OPSIM_ANSWER_COUNT];     // --refuse: the first N get refuse_status
    uint32_t refuse_status[OPSIM_ANSWER_COUNT];   // default 256
    OpsimFault role_fault[OPSIM_ROLE_COUNT];      // --fault ROLE=...
    OpsimFault answer_fault[OPSIM_ANSWER_COUNT];  // --fault COMMAND=...

    uint64_t uid;
    uint32_t spid;
    uint64_t sid;
    std::string epg_url;
    std::string ad_url;
    bool natip_given;  // else the public address is the peer's own
    in_addr_t natip;
    bool nat_port_given;  // else the peer's port
    uint16_t nat_port;
    uint32_t balance;
    std::string play_url;
    std::string res_info;
    bool play_begin_body_given;  // the whole deciphered body of the play-begin answer
    std::string play_begin_body;
    bool server_time_given;  // else the time of the answer
    uint32_t server_time;
    uint32_t db_key;

    bool log_enabled;  // --log-key given
    uint8_t log_key[8];
    in_addr_t log_addr;
    uint16_t log_port;
    bool log_socket_given;  // --log-addr or --log-port, which need --log-key
};

// Command-line key of an answer ("redirect", "register", ...) and names of the request and
// answer in the printed lines ("REGISTER", "REGISTER_RESP").
const char *opsim_answer_key(int32_t answer);
const char *opsim_request_name(int32_t answer);
const char *opsim_answer_name(int32_t answer);
// Command id of an answer, 0 for what is none.
uint32_t opsim_answer_cmdid(int32_t answer);
// Answer index of a request command id, -1 for what is no request. Any thread.
int32_t opsim_answer_of_request(uint32_t cmdid);
// Answer index of an answer command id, -1 for what is no answer. Any thread.
int32_t opsim_answer_of_cmdid(uint32_t cmdid);
// Command-line key of a role ("entry", "edge", "udp").
const char *opsim_role_key(int32_t role);

// Fills cfg from argv (argv[0] is the program) and the scenario files it names: 0 when the
// stand-in should run, 1 when the help was asked for, -1 with a message in *err. Main thread.
int32_t opsim_config_parse(OpsimConfig *cfg, int argc, char **argv, std::string *err);
// The --help text.
const char *opsim_usage();

#endif
