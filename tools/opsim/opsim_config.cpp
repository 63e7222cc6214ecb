#include "tools/opsim/opsim_config.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/adif/strutil.h"
#include "daemon/auth/auth_pdu.h"

namespace {

// The default ports, and likewise the default refusal status and bad length below, are also
// written as plain digits in kUsage, so a change here needs the same change in the help text.
constexpr uint16_t kEntryPort = 3538;
constexpr uint16_t kEdgePort = 3540;
constexpr uint16_t kLogPort = 3529;
constexpr uint32_t kRefuseStatus = 256;  // " unexpected error"
constexpr uint32_t kBigLength = 1473;    // --fault biglen: one byte past the PDU limit
// Bounds recursion when a scenario names further scenarios; a file that names itself ends in an
// error at this depth instead of recursing until the stack runs out.
constexpr int32_t kMaxScenarioDepth = 8;
// Applies to @FILE values as they are read; whether the bytes fit an answer is checked later, in
// finish.
constexpr size_t kMaxFileBytes = 65536;

// Fixed parts of the answer bodies, to check the configured texts against the PDU limit.
constexpr size_t kRedirectFixed = 8;  // status, server_count
// Bytes added for each listed server, so three servers make a redirect body of 8 + 3 * 10 = 38
// bytes.
constexpr size_t kRedirectServer = 10;
// status, sid, the two URL lengths, nat_ip, nat_port, spid, balance
constexpr size_t kLoginFixed = 30;
// Four bytes of status and two of length; the resource-information body below has a four-byte
// length instead, hence 8.
constexpr size_t kPlayAuthFixed = 6;  // status, return_url_len
constexpr size_t kResInfoFixed = 8;   // status, return_res_info_len

// Ties one answer's command-line key to its command ids and printed names. The row number in
// kAnswers is the OpsimAnswer value itself and is stored nowhere in the row.
struct AnswerInfo {
    const char *key;
    uint32_t request;  // 0 for the redirect, which answers any request
    uint32_t answer;
    const char *request_name;
    const char *answer_name;
};

// Rows must stand in the order of OpsimAnswer, because they are indexed directly by it and
// answer_by_key returns the row number as the enum value. A new enum value needs its row here too:
// a row left out would be zero-filled, and answer_by_key would compare against a null key.
const AnswerInfo kAnswers[OPSIM_ANSWER_COUNT] = {
    {"redirect", 0, AUTH_REDIRECT_RESP, "-", "REDIRECT"},
    {"register", AUTH_REGISTER_REQ, AUTH_REGISTER_RESP, "REGISTER", "REGISTER_RESP"},
    {"login", AUTH_LOGIN_REQ, AUTH_LOGIN_RESP, "LOGIN", "LOGIN_RESP"},
    {"alive", AUTH_ALIVE_REQ, AUTH_ALIVE_RESP, "ALIVE", "ALIVE_RESP"},
    {"playauth", AUTH_PLAY_AUTH_REQ, AUTH_PLAY_AUTH_RESP, "PLAY_AUTH", "PLAY_AUTH_RESP"},
    {"playbegin", AUTH_PLAY_BEGIN_REQ, AUTH_PLAY_BEGIN_RESP, "PLAY_BEGIN", "PLAY_BEGIN_RESP"},
    {"playend", AUTH_PLAY_END_REQ, AUTH_PLAY_END_RESP, "PLAY_END", "PLAY_END_RESP"},
    {"resinfo", AUTH_RES_INFO_REQ, AUTH_RES_INFO_RESP, "RES_INFO", "RES_INFO_RESP"},
};

// Indexed by OpsimRole, so the order must match that enum. These keys share the --fault namespace
// with the keys in kAnswers and must stay distinct from them, since on_fault tries the role first.
const char *const kRoles[OPSIM_ROLE_COUNT] = {"entry", "edge", "udp"};

const char kUsage[] =
    "Usage: quelm-opsim [OPTION]...\n"
    "Plays the operator's servers for a quelmauth box: entry servers (TCP), edge servers\n"
    "(TCP and UDP) and the log server (UDP). Prints one line per request it receives and\n"
    "answers as the options say. Stops on SIGTERM or SIGINT.\n"
    "\n"
    "Servers:\n"
    "  --listen ADDR[:PORT]      an entry server on ADDR (TCP, port 3538); repeatable\n"
    "  --redirect LIST           entry servers redirect to LIST, comma-separated\n"
    "                            HOST[:TCP[:UDP[:HTTP]]] (dotted HOST, repeatable); each\n"
    "                            local HOST is also served as an edge server (TCP and\n"
    "                            UDP); port 0 picks a free port and advertises it\n"
    "  --direct                  entry servers answer every request themselves (the\n"
    "                            default without --redirect)\n"
    "  --edge-port TCP[:UDP]     ports of a --redirect HOST given without them (3540)\n"
    "  --log-key KEY             play the log server, deciphering with the 8-letter KEY\n"
    "  --log-addr ADDR           address of the log server (every local address)\n"
    "  --log-port PORT           UDP port of the log server (3529)\n"
    "\n"
    "Answers (CMD is redirect, register, login, alive, playauth, playbegin, playend or\n"
    "resinfo):\n"
    "  --status CMD=N            status of the answer (0)\n"
    "  --refuse CMD=N[:STATUS]   refuse the first N requests with STATUS (256)\n"
    "  --uid N --spid N          registration answer (100001, 1; spid also in login)\n"
    "  --sid N --balance N       login answer (200001, 100)\n"
    "  --epg-url URL --ad-url URL  portal and advertisement addresses of the login answer\n"
    "  --natip ADDR --nat-port N public address in login and play-begin answers (the\n"
    "                            box's address and port as seen by the server)\n"
    "  --play-url URL            URL of the play-authorisation answer\n"
    "  --res-info TEXT|@FILE     body of the resource-information answer\n"
    "  --server-time N --db-key N  play-begin answer (time of the answer, 1)\n"
    "  --play-begin-body HEX|@FILE  send these bytes as the whole play-begin answer body\n"
    "\n"
    "Faults:\n"
    "  --fault KEY=KIND[/N]      KEY is entry, edge (TCP), udp (edge UDP) or a CMD; KIND is\n"
    "                            silent (accept, never answer), close (close on accept,\n"
    "                            or instead of answering a CMD), garbage (bytes that are no\n"
    "                            PDU), badbody (a body that does not decipher), delay:MS,\n"
    "                            badseq (seqid + 1), short (the answer cut short of its\n"
    "                            length field; over TCP the connection is then closed),\n"
    "                            biglen[:LEN] (a length field of LEN, default 1473, beyond\n"
    "                            the 1472-byte limit), and for redirect only edges:LIST (the\n"
    "                            answer lists LIST, HOST[:TCP[:UDP[:HTTP]]],... with ports\n"
    "                            not given sent as 0, or no server when LIST is empty;\n"
    "                            these servers are not served), cmd:ID[:N] (the answer of\n"
    "                            command ID instead, one of 2 14 24 28 30 32 34 101, from\n"
    "                            the settings, with the request's seqid; N is the uid of a\n"
    "                            30, the sid of a 28), and for login only longepg[:LEN] (a\n"
    "                            login answer with a valid sid whose epg_url is LEN bytes,\n"
    "                            default 1024, beyond the box's 1023); /N limits it to the\n"
    "                            first N connections (entry, edge) or requests (udp, CMD)\n"
    "\n"
    "  --scenario FILE           read options from FILE, one per line (\"status login=105\",\n"
    "                            leading -- optional, # starts a comment)\n"
    "  -h, --help                show this text\n"
    "\n"
    "Output lines (standard output, flushed at once):\n"
    "  opsim: listen role=R proto=P addr=A:P      opsim: ready\n"
    "  opsim: accept|closed role=R peer=A:P       opsim: fault role=R kind=close peer=A:P\n"
    "  opsim: req role=R proto=P peer=A:P cmd=N NAME seq=N ver=N len=N FIELD=VALUE...\n"
    "  opsim: ans role=R proto=P peer=A:P cmd=N NAME seq=N status=N FIELD=VALUE...\n"
    "         [refused=K] [fault=KIND] bytes=N     (after a short TCP answer: closed\n"
    "         ... reason=fault)\n"
    "  opsim: drop role=R proto=P peer=A:P cmd=N NAME seq=N fault=KIND\n"
    "  opsim: bad role=R proto=P peer=A:P ret=N len=N\n"
    "  opsim: log peer=A:P seq=N ... line=TEXT    opsim: log-bad peer=A:P reason=WHY\n";

using Handler = bool (*)(OpsimConfig *cfg, const std::string &value, std::string *err);

// One row of the option table. takes_value is enforced by the two callers, apply_line and
// opsim_config_parse, before handle runs, so handlers don't check for a missing value themselves;
// an empty one can still arrive from "--name=".
struct Option {
    const char *name;
    bool takes_value;
    Handler handle;
};

// Returns false so that a handler can store its message and report failure in a single return
// statement.
bool fail(std::string *err, const std::string &text) {
    *err = text;
    return false;
}

// Accepts the whole text or nothing, and leaves *out untouched on failure, so a caller's preset
// default survives. Examples: "010" gives 10, "0x10" gives 16, "12a" is refused because end stops
// at the "a", and a bare "0x" is refused because it is read as decimal and stops at the "x".
bool parse_number(const std::string &text, uint64_t max, uint64_t *out) {
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // positive value, so these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' ||
        isspace(static_cast<uint8_t>(text[0]))) {
        return false;
    }
    // Decimal, or hexadecimal after 0x; a leading zero does not mean octal here.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoull sets errno on overflow but does not clear it on success, so a leftover value would
    // make a good number look bad.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// The range check happens in 64 bits, before the narrowing, so 4294967296 is refused rather than
// stored as 0.
bool parse_u32(const std::string &text, uint32_t *out) {
    uint64_t v = 0;
    if (!parse_number(text, UINT32_MAX, &v)) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Port 0 passes; it is a meaningful value in an edge list, where it asks for a free port.
bool parse_port(const std::string &text, uint16_t *out) {
    uint64_t v = 0;
    if (!parse_number(text, 65535, &v)) {
        return false;
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

// inet_pton writes the address in network order and it is stored that way, as the in_addr_t fields
// of the config expect. Host names are not resolved.
bool parse_addr(const std::string &text, in_addr_t *out) {
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    *out = a.s_addr;
    return true;
}

// Keeps empty parts and returns at least one part, so callers may read parts[0] without a check.
// Splitting "HOST:80" at ':' gives two parts, "HOST::80" gives three with an empty middle, and an
// empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) {
            return parts;
        }
        from = at + 1;
    }
}

// "KEY=REST" into its two halves.
bool split_key(const std::string &value, std::string *key, std::string *rest) {
    // Cuts at the first '=', so later ones stay in the rest: "a=b=c" gives "a" and "b=c". An empty
    // key is refused, but an empty rest passes and is left for the caller to judge.
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    *key = value.substr(0, eq);
    *rest = value.substr(eq + 1);
    return true;
}

// The index returned is an OpsimAnswer value, usable directly in the per-answer arrays of the
// config; -1 means the key names no answer.
int32_t answer_by_key(const std::string &key) {
    for (int32_t i = 0; i < OPSIM_ANSWER_COUNT; ++i) {
        if (key == kAnswers[i].key) {
            return i;
        }
    }
    return -1;
}

// Same contract as answer_by_key, but for OpsimRole and the role_fault array.
int32_t role_by_key(const std::string &key) {
    for (int32_t i = 0; i < OPSIM_ROLE_COUNT; ++i) {
        if (key == kRoles[i]) {
            return i;
        }
    }
    return -1;
}

// A text or, for "@PATH", the bytes of that file.
bool text_or_file(const std::string &value, std::string *out, std::string *err) {
    // An empty value is a valid empty text, and it must be caught before value[0] is examined. A
    // literal text that begins with '@' cannot be given directly; it has to come from a file.
    if (value.empty() || value[0] != '@') {
        *out = value;
        return true;
    }
    // Opened in binary mode and copied unchanged, so a final newline in the file becomes part of
    // the value.
    std::ifstream in(value.substr(1), std::ios::binary);
    if (!in) {
        return fail(err, "cannot read " + value.substr(1));
    }
    std::string data;
    char buf[4096];
    // The last block is usually shorter than the buffer, which makes read report failure although
    // bytes arrived; testing gcount keeps that tail. A file of 5000 bytes comes as 4096 and then
    // 904.
    while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
        data.append(buf, static_cast<size_t>(in.gcount()));
        // Checked after each block, so an oversized or endless source is given up at most one
        // buffer past the limit.
        if (data.size() > kMaxFileBytes) {
            return fail(err, value.substr(1) + " is too long");
        }
    }
    *out = data;
    return true;
}

bool on_listen(OpsimConfig *cfg, const std::string &value, std::string *err) {
    std::vector<std::string> parts = split(value, ':');
    OpsimListen l = {};
    // Set before parsing because parse_port writes only on success; an address without a port
    // therefore keeps the entry default.
    l.port = kEntryPort;
    if (parts.size() > 2 || !parse_addr(parts[0], &l.ip) ||
        (parts.size() == 2 && !parse_port(parts[1], &l.port))) {
        return fail(err, "--listen wants ADDR[:PORT], not \"" + value + "\"");
    }
    cfg->entries.push_back(l);
    return true;
}

// One "HOST[:TCP[:UDP[:HTTP]]]" of an edge list; ports not written stay 0.
bool parse_edge(const std::string &item, OpsimEdge *e) {
    // Ports are positional and none can be skipped: "HOST::3541" fails because its second part is
    // empty. On failure *e may be half filled, and both callers then discard it.
    std::vector<std::string> parts = split(item, ':');
    *e = OpsimEdge{};
    bool ok = parts.size() <= 4 && parse_addr(parts[0], &e->ip);
    if (ok && parts.size() >= 2) {
        ok = parse_port(parts[1], &e->tcp_port);
        // Records that the port was written, because the number alone cannot tell: "HOST:0" must
        // keep its 0 (pick a free port), whereas plain "HOST" gets the --edge-port value in
        // finish.
        e->tcp_given = true;
    }
    if (ok && parts.size() >= 3) {
        ok = parse_port(parts[2], &e->udp_port);
        e->udp_given = true;
    }
    // There is no flag for the HTTP port since no option supplies a default for it; left out, it
    // stays 0.
    if (ok && parts.size() == 4) {
        ok = parse_port(parts[3], &e->http_port);
    }
    return ok;
}

bool on_redirect(OpsimConfig *cfg, const std::string &value, std::string *err) {
    // Servers are appended one at a time, so a repeated --redirect extends the list. An empty
    // item, as left by a trailing comma, fails in parse_edge and ends the parse.
    for (const std::string &item : split(value, ',')) {
        OpsimEdge e = {};
        if (!parse_edge(item, &e)) {
            return fail(err, "--redirect wants HOST[:TCP[:UDP[:HTTP]]], not \"" + item + "\"");
        }
        cfg->edges.push_back(e);
    }
    return true;
}

bool on_direct(OpsimConfig *cfg, const std::string &, std::string *) {
    // Matters together with --redirect; without edge servers finish sets the same flag.
    cfg->direct = true;
    return true;
}

bool on_edge_port(OpsimConfig *cfg, const std::string &value, std::string *err) {
    std::vector<std::string> parts = split(value, ':');
    uint16_t tcp = 0;
    uint16_t udp = 0;
    if (parts.size() > 2 || !parse_port(parts[0], &tcp) ||
        (parts.size() == 2 && !parse_port(parts[1], &udp))) {
        return fail(err, "--edge-port wants TCP[:UDP], not \"" + value + "\"");
    }
    // Only stored here and handed to the edges in finish, so --edge-port works before or after the
    // --redirect it belongs to.
    cfg->edge_tcp_port = tcp;
    // A single number serves both protocols: "4000" gives TCP 4000 and UDP 4000, "4000:4001" sets
    // them apart.
    cfg->edge_udp_port = parts.size() == 2 ? udp : tcp;
    return true;
}

bool on_status(OpsimConfig *cfg, const std::string &value, std::string *err) {
    std::string key;
    std::string rest;
    uint32_t status = 0;
    int32_t answer = -1;
    // The order of the tests matters: key and rest are filled by split_key, and answer is set
    // before parse_u32 runs, so reaching the store below means the index is valid.
    if (!split_key(value, &key, &rest) || (answer = answer_by_key(key)) < 0 ||
        !parse_u32(rest, &status)) {
        return fail(err, "--status wants CMD=N, not \"" + value + "\"");
    }
    cfg->status[answer] = status;
    return true;
}

bool on_refuse(OpsimConfig *cfg, const std::string &value, std::string *err) {
    std::string key;
    std::string rest;
    int32_t answer = -1;
    bool ok = split_key(value, &key, &rest) && (answer = answer_by_key(key)) >= 0;
    // Runs even when the key was bad; rest is then empty and splits into one empty part, so
    // parts[0] exists in either case.
    std::vector<std::string> parts = split(rest, ':');
    uint64_t count = 0;
    uint32_t status = kRefuseStatus;
    // "login=3" refuses three logins with the default 256, and "login=3:105" does so with 105. A
    // STATUS of 0 is rejected, and the count is capped at INT32_MAX because it is stored in an
    // int32_t.
    ok = ok && parts.size() <= 2 && parse_number(parts[0], INT32_MAX, &count) &&
         (parts.size() == 1 || parse_u32(parts[1], &status)) && status != 0;
    if (!ok) {
        return fail(err,
                    "--refuse wants CMD=N[:STATUS] with a non-zero STATUS, not \"" + value + "\"");
    }
    cfg->refuse_count[answer] = static_cast<int32_t>(count);
    cfg->refuse_status[answer] = status;
    return true;
}

bool parse_fault(const std::string &text, OpsimFault *f) {
    std::string kind = text;
    *f = OpsimFault{};
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        uint64_t limit = 0;
        if (!parse_number(text.substr(slash + 1), INT32_MAX, &limit) || limit == 0) {
            return false;
        }
        f->limit = static_cast<int32_t>(limit);
        kind = text.substr(0, slash);
    }
    if (kind == "silent") {
        f->kind = OPSIM_FAULT_SILENT;
    } else if (kind == "close") {
        f->kind = OPSIM_FAULT_CLOSE;
    } else if (kind == "garbage") {
        f->kind = OPSIM_FAULT_GARBAGE;
    } else if (kind == "badbody") {
        f->kind = OPSIM_FAULT_BADBODY;
    } else if (kind == "badseq") {
        f->kind = OPSIM_FAULT_BADSEQ;
    } else if (kind.compare(0, 6, "edges:") == 0) {
        // The list as the redirect answer carries it: nothing after the colon is no server.
        f->kind = OPSIM_FAULT_EDGES;
        std::string list = kind.substr(6);
        for (size_t from = 0; !list.empty() && from <= list.size();) {
            size_t comma = list.find(',', from);
            std::string item =
                list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            OpsimEdge e = {};
            if (!parse_edge(item, &e)) {
                return false;
            }
            f->edges.push_back(e);
            if (comma == std::string::npos) {
                break;
            }
            from = comma + 1;
        }
    } else if (kind.compare(0, 4, "cmd:") == 0) {
        // Another command's answer; its value, where given, marks it apart from the real one.
        std::vector<std::string> parts = split(kind.substr(4), ':');
        uint64_t id = 0;
        if (parts.size() > 2 || !parse_number(parts[0], UINT32_MAX, &id) ||
            opsim_answer_of_cmdid(static_cast<uint32_t>(id)) < 0) {
            return false;
        }
        f->kind = OPSIM_FAULT_CMD;
        f->cmdid = static_cast<uint32_t>(id);
        if (parts.size() == 2) {
            if ((id != AUTH_REGISTER_RESP && id != AUTH_LOGIN_RESP) ||
                !parse_number(parts[1], UINT64_MAX, &f->value)) {
                return false;
            }
            f->value_given = true;
        }
    } else if (kind == "longepg" || kind.compare(0, 8, "longepg:") == 0) {
        uint64_t len = static_cast<uint64_t>(AUTH_PDU_URL_MAX);
        if (kind.size() > 7 && (!parse_number(kind.substr(8), UINT16_MAX, &len) ||
                                len < static_cast<uint64_t>(AUTH_PDU_URL_MAX))) {
            return false;
        }
        f->kind = OPSIM_FAULT_LONGEPG;
        f->length = static_cast<uint32_t>(len);
    } else if (kind == "short") {
        f->kind = OPSIM_FAULT_SHORT;
    } else if (kind == "biglen" || kind.compare(0, 7, "biglen:") == 0) {
        uint64_t len = kBigLength;
        if (kind.size() > 6 && (!parse_number(kind.substr(7), UINT32_MAX, &len) ||
                                len <= static_cast<uint64_t>(AUTH_PDU_MAX))) {
            return false;
        }
        f->kind = OPSIM_FAULT_BIGLEN;
        f->length = static_cast<uint32_t>(len);
    } else if (kind.compare(0, 6, "delay:") == 0) {
        uint64_t ms = 0;
        if (!parse_number(kind.substr(6), 3600 * 1000, &ms)) {
            return false;
        }
        f->kind = OPSIM_FAULT_DELAY;
        f->delay_ms = static_cast<int32_t>(ms);
    } else {
        return false;
    }
    return true;
}

bool on_fault(OpsimConfig *cfg, const std::string &value, std::string *err) {
    std::string key;
    std::string rest;
    OpsimFault f = {};
    if (!split_key(value, &key, &rest) || !parse_fault(rest, &f)) {
        return fail(err,
                    "--fault wants KEY=silent|close|garbage|badbody|delay:MS|badseq|short|"
                    "biglen[:LEN]|edges:LIST|cmd:ID[:N]|longepg[:LEN][/N] with biglen's LEN "
                    "above 1472, cmd's ID an answer command (N for 28 and 30 only) and "
                    "longepg's LEN 1024 or more, not \"" +
                        value + "\"");
    }
    int32_t role = role_by_key(key);
    int32_t answer = answer_by_key(key);
    if (f.kind == OPSIM_FAULT_EDGES && answer != OPSIM_REDIRECT) {
        return fail(
            err, "--fault edges:LIST is a fault of redirect answers only, not of \"" + key + "\"");
    }
    if (f.kind == OPSIM_FAULT_LONGEPG && answer != OPSIM_LOGIN) {
        return fail(err,
                    "--fault longepg is a fault of login answers only, not of \"" + key + "\"");
    }
    if (role >= 0) {
        cfg->role_fault[role] = f;
    } else if (answer >= 0) {
        cfg->answer_fault[answer] = f;
    } else {
        return fail(err, "--fault: unknown key \"" + key + "\"");
    }
    return true;
}

// One handler for the plain numeric fields; the field is a template argument, so each instance has
// the plain function type that kOptions stores.
template <typename T, T OpsimConfig::*Field>
bool on_number(OpsimConfig *cfg, const std::string &value, std::string *err) {
    uint64_t v = 0;
    // ~T{0} is the largest value of an unsigned T, which makes the accepted range follow the
    // field's type: up to 4294967295 for a uint32_t field. A signed T would give -1 here, so this
    // suits unsigned fields only.
    if (!parse_number(value, static_cast<uint64_t>(static_cast<T>(~T{0})), &v)) {
        return fail(err, "not a number in range: \"" + value + "\"");
    }
    cfg->*Field = static_cast<T>(v);
    return true;
}

// Stores the text unchecked; whether a URL fits its answer depends on the other texts too and is
// decided in finish.
template <std::string OpsimConfig::*Field>
bool on_text(OpsimConfig *cfg, const std::string &value, std::string *) {
    cfg->*Field = value;
    return true;
}

bool on_natip(OpsimConfig *cfg, const std::string &value, std::string *err) {
    if (!parse_addr(value, &cfg->natip)) {
        return fail(err, "--natip wants a dotted address, not \"" + value + "\"");
    }
    // A separate flag is needed because no address value is reserved for "not given"; the same
    // holds for the port and server time below.
    cfg->natip_given = true;
    return true;
}

bool on_nat_port(OpsimConfig *cfg, const std::string &value, std::string *err) {
    if (!parse_port(value, &cfg->nat_port)) {
        return fail(err, "--nat-port wants a port, not \"" + value + "\"");
    }
    cfg->nat_port_given = true;
    return true;
}

bool on_server_time(OpsimConfig *cfg, const std::string &value, std::string *err) {
    if (!parse_u32(value, &cfg->server_time)) {
        return fail(err, "--server-time wants a number, not \"" + value + "\"");
    }
    cfg->server_time_given = true;
    return true;
}

bool on_res_info(OpsimConfig *cfg, const std::string &value, std::string *err) {
    return text_or_file(value, &cfg->res_info, err);
}

// Two input forms with different meaning: @FILE supplies the raw body bytes, while a value on the
// line is hex text, two digits to a byte, so "0a1b" gives a body of 2 bytes. An empty value is
// accepted and counts as a given, empty body.
bool on_play_begin_body(OpsimConfig *cfg, const std::string &value, std::string *err) {
    std::string body;
    if (!value.empty() && value[0] == '@') {
        if (!text_or_file(value, &body, err)) {
            return false;
        }
    } else {
        // The size limit also keeps the length within int32_t for the cast below, and the
        // even-length test makes size() / 2 exact.
        bool ok = value.size() % 2 == 0 && value.size() <= 2 * kMaxFileBytes;
        body.resize(value.size() / 2);
        // Skips the conversion for an empty body, which has no first byte to point at.
        if (ok && !body.empty()) {
            // The result must equal the expected byte count; anything else is treated as bad hex.
            ok = ascii_to_bin(value.data(), static_cast<int32_t>(value.size()),
                              reinterpret_cast<uint8_t *>(&body[0]),
                              nullptr) == static_cast<int32_t>(body.size());
        }
        if (!ok) {
            return fail(err, "--play-begin-body wants pairs of hex digits, not \"" + value + "\"");
        }
    }
    cfg->play_begin_body = body;
    // Set apart from the body because an empty body is a legitimate choice and must not be taken
    // for "use the normal answer".
    cfg->play_begin_body_given = true;
    return true;
}

bool on_log_key(OpsimConfig *cfg, const std::string &value, std::string *err) {
    // The key is a fixed array of 8 bytes without a terminator, so the copy below needs exactly
    // that many. The message does not repeat the value, unlike those of most handlers here.
    if (value.size() != sizeof(cfg->log_key)) {
        return fail(err, "--log-key wants 8 characters");
    }
    memcpy(cfg->log_key, value.data(), sizeof(cfg->log_key));
    cfg->log_enabled = true;
    return true;
}

bool on_log_addr(OpsimConfig *cfg, const std::string &value, std::string *err) {
    if (!parse_addr(value, &cfg->log_addr)) {
        return fail(err, "--log-addr wants a dotted address, not \"" + value + "\"");
    }
    // Only notes that a log socket option was used. --log-key may still follow, so finish checks
    // that the two go together.
    cfg->log_socket_given = true;
    return true;
}

bool on_log_port(OpsimConfig *cfg, const std::string &value, std::string *err) {
    if (!parse_port(value, &cfg->log_port)) {
        return fail(err, "--log-port wants a port, not \"" + value + "\"");
    }
    cfg->log_socket_given = true;
    return true;
}

// Declared ahead because of a cycle: kOptions names on_scenario, whose lines are applied through
// find_option, which searches kOptions.
bool on_scenario(OpsimConfig *cfg, const std::string &value, std::string *err);

// The single list of options for both the command line and scenario files; names are stored
// without the leading dashes, which both callers strip first.
const Option kOptions[] = {
    {"listen", true, on_listen},
    {"redirect", true, on_redirect},
    {"direct", false, on_direct},
    {"edge-port", true, on_edge_port},
    {"status", true, on_status},
    {"refuse", true, on_refuse},
    {"fault", true, on_fault},
    {"uid", true, on_number<uint64_t, &OpsimConfig::uid>},
    {"spid", true, on_number<uint32_t, &OpsimConfig::spid>},
    {"sid", true, on_number<uint64_t, &OpsimConfig::sid>},
    {"epg-url", true, on_text<&OpsimConfig::epg_url>},
    {"ad-url", true, on_text<&OpsimConfig::ad_url>},
    {"natip", true, on_natip},
    {"nat-port", true, on_nat_port},
    {"balance", true, on_number<uint32_t, &OpsimConfig::balance>},
    {"play-url", true, on_text<&OpsimConfig::play_url>},
    {"res-info", true, on_res_info},
    {"play-begin-body", true, on_play_begin_body},
    {"server-time", true, on_server_time},
    {"db-key", true, on_number<uint32_t, &OpsimConfig::db_key>},
    {"log-key", true, on_log_key},
    {"log-addr", true, on_log_addr},
    {"log-port", true, on_log_port},
    {"scenario", true, on_scenario},
};

// Exact match only: abbreviated option names are not recognised. The pointer leads into the
// constant table and stays valid.
const Option *find_option(const std::string &name) {
    for (const Option &o : kOptions) {
        if (name == o.name) {
            return &o;
        }
    }
    return nullptr;
}

int g_scenario_depth = 0;  // main thread only: nesting of --scenario

// One option of a scenario line: "NAME VALUE" or "--NAME VALUE".
bool apply_line(OpsimConfig *cfg, const std::string &raw, std::string *err) {
    // Blank lines and comments succeed without effect. '#' counts only as the first visible
    // character; later in a line it belongs to the value, so a URL may contain one.
    size_t b = raw.find_first_not_of(" \t\r");
    if (b == std::string::npos || raw[b] == '#') {
        return true;
    }
    // Trimming also removes the '\r' of files with CRLF line ends, which would otherwise stick to
    // the value.
    size_t e = raw.find_last_not_of(" \t\r");
    std::string line = raw.substr(b, e - b + 1);
    // Name and value are parted by blanks, not by '=' as on the command line: "uid 5" works, while
    // "uid=5" is looked up as an option of that name and fails. Blanks inside the value are kept.
    size_t sp = line.find_first_of(" \t");
    std::string name = line.substr(0, sp);
    std::string value;
    if (sp != std::string::npos) {
        // Trailing blanks are already gone, so something must follow sp and the search cannot come
        // up empty.
        value = line.substr(line.find_first_not_of(" \t", sp));
    }
    if (name.compare(0, 2, "--") == 0) {
        name = name.substr(2);
    }
    const Option *o = find_option(name);
    if (o == nullptr) {
        return fail(err, "unknown option \"" + name + "\"");
    }
    // Stricter than the command line, where "--ad-url=" passes an empty value; a scenario line
    // cannot express one.
    if (o->takes_value && value.empty()) {
        return fail(err, name + " needs a value");
    }
    if (!o->takes_value && !value.empty()) {
        return fail(err, name + " takes no value");
    }
    return o->handle(cfg, value, err);
}

bool on_scenario(OpsimConfig *cfg, const std::string &value, std::string *err) {
    // The counter holds the number of files currently open, so eight may be nested and the ninth
    // is refused.
    if (g_scenario_depth >= kMaxScenarioDepth) {
        return fail(err, "scenario files nested too deep at " + value);
    }
    std::ifstream in(value);
    if (!in) {
        return fail(err, "cannot read scenario " + value);
    }
    ++g_scenario_depth;
    std::string line;
    int number = 0;
    bool ok = true;
    while (ok && std::getline(in, line)) {
        ++number;
        std::string why;
        ok = apply_line(cfg, line, &why);
        // Puts "FILE:LINE: " in front of the message. With nested files each level adds its own
        // prefix on the way out, so the text reads from the outermost file to the line at fault.
        if (!ok) {
            *err = value + ":" + std::to_string(number) + ": " + why;
        }
    }
    // Reached on success and failure alike, since the loop ends through ok rather than by
    // returning; an early return inside it would leave the depth raised.
    --g_scenario_depth;
    return ok;
}

// Value-initialises the config first, so fields not named here start as zero, false or empty:
// answers have status 0, no refusals and no faults.
void set_defaults(OpsimConfig *cfg) {
    *cfg = OpsimConfig{};
    cfg->edge_tcp_port = kEdgePort;
    cfg->edge_udp_port = kEdgePort;
    for (uint32_t &s : cfg->refuse_status) {
        // Has no effect while refuse_count is 0; on_refuse writes count and status together.
        s = kRefuseStatus;
    }
    cfg->uid = 100001;
    cfg->spid = 1;
    cfg->sid = 200001;
    cfg->epg_url = "http://198.51.100.1/epg/index.html";
    cfg->balance = 100;
    cfg->play_url = "rtsp://198.51.100.1/media/1";
    cfg->db_key = 1;
    cfg->log_addr = htonl(INADDR_ANY);
    cfg->log_port = kLogPort;
}

// What can only be checked once every option is known.
bool finish(OpsimConfig *cfg, std::string *err) {
    for (OpsimEdge &e : cfg->edges) {
        if (!e.tcp_given) {
            e.tcp_port = cfg->edge_tcp_port;
        }
        if (!e.udp_given) {
            e.udp_port = cfg->edge_udp_port;
        }
    }
    if (cfg->edges.empty()) {
        cfg->direct = true;
    }
    if (cfg->log_socket_given && !cfg->log_enabled) {
        return fail(err, "--log-addr and --log-port need --log-key");
    }
    if (cfg->entries.empty() && cfg->edges.empty() && !cfg->log_enabled) {
        return fail(err, "nothing to serve: give --listen, --redirect or --log-key");
    }
    const size_t plain_max = static_cast<size_t>(AUTH_PDU_PLAIN_MAX);
    const size_t url_max = static_cast<size_t>(AUTH_PDU_URL_MAX);
    if (kRedirectFixed + kRedirectServer * cfg->edges.size() > plain_max) {
        return fail(err, "--redirect names too many servers for one answer");
    }
    if (kRedirectFixed + kRedirectServer * cfg->answer_fault[OPSIM_REDIRECT].edges.size() >
        plain_max) {
        return fail(err, "--fault redirect=edges:LIST names too many servers for one answer");
    }
    if (cfg->epg_url.size() > url_max || cfg->ad_url.size() > url_max ||
        kLoginFixed + cfg->epg_url.size() + cfg->ad_url.size() > plain_max) {
        return fail(err, "--epg-url and --ad-url do not fit a login answer");
    }
    const OpsimFault &longepg = cfg->answer_fault[OPSIM_LOGIN];
    if (longepg.kind == OPSIM_FAULT_LONGEPG &&
        kLoginFixed + longepg.length + cfg->ad_url.size() > plain_max) {
        return fail(err, "--fault login=longepg:" + std::to_string(longepg.length) +
                             " does not fit a login answer beside the --ad-url");
    }
    if (cfg->play_url.size() > url_max || kPlayAuthFixed + cfg->play_url.size() > plain_max) {
        return fail(err, "--play-url does not fit a play-authorisation answer");
    }
    if (kResInfoFixed + cfg->res_info.size() > plain_max) {
        return fail(err, "--res-info does not fit a resource-information answer");
    }
    if (cfg->play_begin_body.size() > plain_max) {
        return fail(err, "--play-begin-body does not fit a play-begin answer");
    }
    return true;
}

}  // namespace

// An index out of range gives "?" rather than a null pointer, so the result can be printed without
// a check; the name functions below behave the same way.
const char *opsim_answer_key(int32_t answer) {
    return answer >= 0 && answer < OPSIM_ANSWER_COUNT ? kAnswers[answer].key : "?";
}

const char *opsim_request_name(int32_t answer) {
    return answer >= 0 && answer < OPSIM_ANSWER_COUNT ? kAnswers[answer].request_name : "?";
}

uint32_t opsim_answer_cmdid(int32_t answer) {
    return answer >= 0 && answer < OPSIM_ANSWER_COUNT ? kAnswers[answer].answer : 0;
}

const char *opsim_answer_name(int32_t answer) {
    return answer >= 0 && answer < OPSIM_ANSWER_COUNT ? kAnswers[answer].answer_name : "?";
}

// Searches by the id of the request, not of the answer. The redirect row has request 0 and is
// skipped, so a command id of 0 gives -1 instead of matching it.
int32_t opsim_answer_of_request(uint32_t cmdid) {
    for (int32_t i = 0; i < OPSIM_ANSWER_COUNT; ++i) {
        if (kAnswers[i].request != 0 && kAnswers[i].request == cmdid) {
            return i;
        }
    }
    return -1;
}

int32_t opsim_answer_of_cmdid(uint32_t cmdid) {
    for (int32_t i = 0; i < OPSIM_ANSWER_COUNT; ++i) {
        if (kAnswers[i].answer == cmdid) {
            return i;
        }
    }
    return -1;
}

const char *opsim_role_key(int32_t role) {
    return role >= 0 && role < OPSIM_ROLE_COUNT ? kRoles[role] : "?";
}

const char *opsim_usage() {
    return kUsage;
}

// Handles "--name=value" and "--name value" alike and stops at the first error. Help returns at
// once, without finish, but only if the arguments before it were good. The null check returns -1
// without a message, as there may be nowhere to put one.
int32_t opsim_config_parse(OpsimConfig *cfg, int argc, char **argv, std::string *err) {
    if (cfg == nullptr || err == nullptr) {
        return -1;
    }
    set_defaults(cfg);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            return 1;
        }
        if (arg.compare(0, 2, "--") != 0) {
            *err = "unexpected argument \"" + arg + "\"";
            return -1;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool has_value = false;
        // Only the first '=' separates, so "--status=login=105" yields name "status" and value
        // "login=105".
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        const Option *o = find_option(name);
        if (o == nullptr) {
            *err = "unknown option --" + name;
            return -1;
        }
        if (o->takes_value && !has_value) {
            if (i + 1 >= argc) {
                *err = "--" + name + " needs a value";
                return -1;
            }
            // Consumes the next argument whatever it looks like, even one that starts with "--",
            // and advances i so that it is not read again as an option.
            value = argv[++i];
        } else if (!o->takes_value && has_value) {
            *err = "--" + name + " takes no value";
            return -1;
        }
        if (!o->handle(cfg, value, err)) {
            return -1;
        }
    }
    return finish(cfg, err) ? 0 : -1;
}
