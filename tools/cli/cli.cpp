// quelm-cli: a client for the daemon's two local UDP ports, the service port (module
// information, user information, play authorisation, resource query, exit) and the play
// statistics port (ping, play begin, end and alive). It sends one request, waits for its
// answer and prints the answer decoded, one line of KEY=VALUE fields; --raw adds the bytes
// sent and received. See --help.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/adif/byteiter.h"
#include "base/adif/strutil.h"

namespace {

// Command ids of the service port.
constexpr uint32_t SERV_CMD_MODULE_INFO = 1;
constexpr uint32_t SERV_CMD_USER_INFO = 2;
constexpr uint32_t SERV_CMD_PLAY_AUTH = 3;
constexpr uint32_t SERV_CMD_MODULE_EXIT = 4;
constexpr uint32_t SERV_CMD_RES_QUERY = 5;
// Command ids of the play statistics port.
constexpr uint32_t STAT_CMD_PING = 1;
constexpr uint32_t STAT_CMD_PLAY_BEGIN = 0x101;
constexpr uint32_t STAT_CMD_PLAY_END = 0x102;
constexpr uint32_t STAT_CMD_PLAY_ALIVE = 0x103;
// An answer carries its request's id with this bit set.
constexpr uint32_t LOCAL_RESP_FLAG = 0x80000000u;

constexpr uint16_t kServPort = 3558;
constexpr uint16_t kStatPort = 3528;
constexpr uint16_t kRequestVersion = 1;
// Written and read field by field as 4 + 4 + 4 + 2 bytes, so build_request and print_datagram must
// both change if this does.
constexpr int32_t kServHeader = 14;  // length, command, sequence, version
constexpr int32_t kStatHeader = 18;  // the same and a time stamp
constexpr size_t kFileIdSize = 32;
constexpr size_t kMaxExtData = 0xFFFF;
// 65535 less 20 bytes of IP header and 8 of UDP header.
constexpr size_t kMaxRequest = 65507;  // the largest UDP payload over IPv4
// Larger than any UDP payload, so recv in run() cannot truncate a datagram and the length check
// sees its true size.
constexpr size_t kMaxAnswer = 65536;
// Requests that the daemon carries to the operator's servers wait for up to three session
// transactions of 26 s and a login; the others are answered at once.
constexpr int kLocalTimeoutMs = 5000;
constexpr int kServerTimeoutMs = 90000;

constexpr int kExitOk = 0;        // an answer with status 0
constexpr int kExitNoAnswer = 1;  // no answer, or none that could be read
constexpr int kExitUsage = 2;
constexpr int kExitStatus = 3;  // an answer with another status

enum class Port { kServ, kStat };
// Decides both which options parse_options accepts and what build_request puts after the header:
// nothing, the fixed play-auth fields, or the bytes of CliOptions::body unchanged.
enum class Body { kNone, kPlay, kBytes };

// Declared ahead because BodyDecoder names it and Command stores a BodyDecoder, while the
// definition comes further down.
struct Line;
// Appends the answer's fields after the status (the iterator stands there); false when the
// answer was cut short.
using BodyDecoder = bool (*)(ByteIter *it, uint32_t status, Line *line);

// One row describes a command from end to end: parse_options finds it by group and word,
// build_request takes the id and body layout from it, run() the port and timeout, and
// print_datagram the printed name and decoder.
struct Command {
    const char *group;  // "stat" for the play statistics port, else ""
    const char *word;   // as typed after the group
    const char *name;   // first word of the printed answer
    Port port;
    uint32_t id;
    Body body;
    // Used here only to choose the default timeout in run(): 90000 ms when true, 5000 ms when
    // false.
    bool server_bound;  // the daemon asks the operator's servers before it answers
    BodyDecoder decode;
};

// Filled by parse_options and only read afterwards. A number uses -1 for "not given" where its
// valid range leaves that value free; seq may be any 32-bit value, so it needs has_seq beside it.
struct CliOptions {
    const Command *cmd = nullptr;
    std::string host = "127.0.0.1";
    int32_t port = -1;  // -1: the command's port
    uint32_t seq = 0;
    bool has_seq = false;
    int32_t timeout_ms = -1;  // -1: the command's default
    bool raw = false;
    // play-auth
    uint32_t media_id = 0;
    uint32_t series_id = 0;
    std::string file_id;
    uint32_t product_id = 0;
    uint32_t play_type = 0;
    // Set by --ext-data as well as by --ext-len. An empty --ext-data therefore still sends a
    // length field of 0, which differs from leaving the field out.
    bool has_ext = false;
    std::string ext_data;
    // Not compared with the size of ext_data: the given number goes out as it is, even when it
    // disagrees with the bytes that follow.
    int32_t ext_len = -1;  // -1: the number of ext_data bytes
    // res-query body, stat report
    std::string body;
};

// One printed line: KEY=VALUE fields separated by one blank; texts escaped (\\, \n, \r, \t
// and \xHH for blanks and other bytes), byte runs in upper-case hex.
struct Line {
    std::string text;

    // The format attribute counts the hidden this pointer as argument 1, so the format is argument
    // 2 and the variable arguments start at 3.
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        // One call adds at most 255 characters. Runs of unbounded length must go through hex() or
        // str(), which append piece by piece.
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would have had, not what it stored, so a
        // longer result is clamped to the 255 characters really in buf. A negative result, an
        // encoding error, adds nothing.
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n)
                                                                  : sizeof(buf) - 1);
        }
    }
    // An empty run still prints its key, as "KEY=", so a reader of the line can tell an empty
    // field from one that was cut.
    void hex(const char *key, const uint8_t *data, size_t n) {
        add(" %s=", key);
        for (size_t i = 0; i < n; ++i) {
            // High nibble first: the byte 0x3F takes the digit for 3, then the digit for 15.
            text.push_back(tran_c2c(data[i] >> 4));
            text.push_back(tran_c2c(data[i] & 15));
        }
    }
    // Blanks are escaped because a blank separates fields: the text "a b" is printed as a\x20b and
    // stays one field. The work is done per byte, so each byte of a multi-byte UTF-8 character
    // becomes its own \xHH.
    void str(const char *key, const uint8_t *data, size_t n) {
        add(" %s=", key);
        for (size_t i = 0; i < n; ++i) {
            // Held unsigned so that bytes from 0x80 up compare as large values and fall through to
            // the \xHH branch rather than counting as negative.
            uint8_t c = data[i];
            if (c == '\\') {
                text += "\\\\";
            } else if (c == '\n') {
                text += "\\n";
            } else if (c == '\r') {
                text += "\\r";
            } else if (c == '\t') {
                text += "\\t";
            } else if (c > ' ' && c < 0x7F) {
                text.push_back(static_cast<char>(c));
            } else {
                add("\\x%02X", c);
            }
        }
    }
    void emit() const {
        fprintf(stdout, "%s\n", text.c_str());
        // Flushed per line, since stdout into a pipe or file is fully buffered and lines would
        // otherwise stay hidden while run() is still waiting.
        fflush(stdout);
    }
};

// The field readers append NAME=VALUE and return true, or append " cut=NAME" and return
// false when the answer does not hold the field whole (the daemon cuts what does not fit its
// 1,472-byte answer buffer); decoding stops at the first cut.
bool read_u32(ByteIter *it, const char *name, Line *line, uint32_t *out = nullptr) {
    uint32_t v = 0;
    if (iter_get_uint32BE(it, &v) != 0) {
        line->add(" cut=%s", name);
        return false;
    }
    line->add(" %s=%u", name, v);
    // print_datagram asks for the value this way, because the status also steers the body decoder
    // and the exit code; the decoders only need it printed.
    if (out != nullptr) {
        *out = v;
    }
    return true;
}

bool read_u64(ByteIter *it, const char *name, Line *line) {
    uint64_t v = 0;
    if (iter_get_uint64BE(it, &v) != 0) {
        line->add(" cut=%s", name);
        return false;
    }
    // uint64_t is unsigned long on some platforms and unsigned long long on others; the cast makes
    // it match %llu on both.
    line->add(" %s=%llu", name, static_cast<unsigned long long>(v));
    return true;
}

bool read_addr(ByteIter *it, const char *name, Line *line) {
    uint8_t ip[4];
    // The room is checked first because the result of iter_get_bytes is not looked at below; with
    // fewer than 4 bytes left, part of ip would be printed uninitialised.
    if (it->textlen - it->cur < static_cast<int32_t>(sizeof(ip))) {
        line->add(" cut=%s", name);
        return false;
    }
    iter_get_bytes(it, ip, sizeof(ip));
    line->add(" %s=%u.%u.%u.%u", name, ip[0], ip[1], ip[2], ip[3]);
    return true;
}

// A 16-bit length and the bytes it counts: NAME_len=N NAME=... (text or hex). When fewer
// bytes follow than counted, those present are printed before the cut.
bool read_counted(ByteIter *it, const char *name, bool as_text, Line *line) {
    uint16_t len = 0;
    if (iter_get_uint16BE(it, &len) != 0) {
        line->add(" cut=%s_len", name);
        return false;
    }
    line->add(" %s_len=%u", name, len);
    // Taken before the next call, which moves cur past the run.
    const uint8_t *run = it->text + it->cur;
    // With a null destination the bytes are only stepped over, and n is the number that were
    // there. Example: a length of 10 with 4 bytes left gives n = 4, so the line shows NAME_len=10,
    // those 4 bytes and cut=NAME, and the caller stops.
    int32_t n = iter_get_bytes(it, nullptr, len);
    if (as_text) {
        line->str(name, run, static_cast<size_t>(n));
    } else {
        line->hex(name, run, static_cast<size_t>(n));
    }
    if (n < len) {
        line->add(" cut=%s", name);
        return false;
    }
    return true;
}

bool decode_identity(ByteIter *it, uint32_t, Line *line) {
    // The && chain fixes the wire order and stops at the first field that was cut, so nothing is
    // read from a wrong offset. The other decoders rely on the same pattern.
    return read_u32(it, "oemid", line) && read_u32(it, "version", line) &&
           read_u32(it, "buildtime", line);
}

bool decode_module_info(ByteIter *it, uint32_t status, Line *line) {
    return decode_identity(it, status, line) && read_counted(it, "hid", false, line) &&
           read_counted(it, "hid_str", true, line);
}

// Not logged in (status 1), the status is all there is.
bool decode_user_info(ByteIter *it, uint32_t status, Line *line) {
    // Returning true without reading leaves the iterator after the status, so if bytes do follow,
    // print_datagram shows them as rest.
    return status != 0 ||
           (read_u64(it, "uid", line) && read_counted(it, "epg_url", true, line) &&
            read_counted(it, "hid", false, line) && read_counted(it, "hid_str", true, line));
}

bool decode_play_auth(ByteIter *it, uint32_t, Line *line) {
    // The status is not consulted: an answer that ends right after it prints cut=url_len, and the
    // exit code still comes from the status.
    return read_counted(it, "url", true, line);
}

// The server's resource answer as it is, with no length of its own.
bool decode_res_query(ByteIter *it, uint32_t, Line *line) {
    int32_t n = it->textlen - it->cur;
    line->add(" res_len=%d", n);
    line->str("res", it->text + it->cur, static_cast<size_t>(n));
    // Steps over what was just printed; otherwise print_datagram would find the iterator short of
    // the end and print the same bytes again as rest.
    iter_get_bytes(it, nullptr, n);
    return true;
}

// An accepted play begin is answered with the server's whole answer body: its status 0, the
// server time, the box's public address, the access log id, and whatever follows.
bool decode_play_begin(ByteIter *it, uint32_t status, Line *line) {
    return status != 0 || (read_u32(it, "server_time", line) && read_addr(it, "natip", line) &&
                           read_u32(it, "db_key", line));
}

bool decode_status_only(ByteIter *, uint32_t, Line *) {
    // Reads nothing, so bytes after the status are not lost but appear in the rest field.
    return true;
}

// The group and word together must be unique, since find_command returns the first match; the
// order of rows has no other meaning. The printed name carries a stat- prefix so that an output
// line identifies its command without the group.
const Command kCommands[] = {
    {"", "module-info", "module-info", Port::kServ, SERV_CMD_MODULE_INFO, Body::kNone, false,
     decode_module_info},
    {"", "user-info", "user-info", Port::kServ, SERV_CMD_USER_INFO, Body::kNone, false,
     decode_user_info},
    {"", "play-auth", "play-auth", Port::kServ, SERV_CMD_PLAY_AUTH, Body::kPlay, true,
     decode_play_auth},
    {"", "res-query", "res-query", Port::kServ, SERV_CMD_RES_QUERY, Body::kBytes, true,
     decode_res_query},
    {"", "exit", "exit", Port::kServ, SERV_CMD_MODULE_EXIT, Body::kNone, false, decode_identity},
    {"stat", "ping", "stat-ping", Port::kStat, STAT_CMD_PING, Body::kNone, false, decode_identity},
    {"stat", "begin", "stat-begin", Port::kStat, STAT_CMD_PLAY_BEGIN, Body::kBytes, true,
     decode_play_begin},
    {"stat", "end", "stat-end", Port::kStat, STAT_CMD_PLAY_END, Body::kBytes, true,
     decode_status_only},
    {"stat", "alive", "stat-alive", Port::kStat, STAT_CMD_PLAY_ALIVE, Body::kBytes, false,
     decode_status_only},
};

// Ports, timeouts and size limits are written out here as text, so a change to the constants above
// has to be repeated by hand.
const char kUsage[] =
    "Usage: quelm-cli [OPTION]... COMMAND [TEXT]\n"
    "Sends one request to the quelmauth daemon's local UDP ports and prints the answer,\n"
    "decoded, as one line of KEY=VALUE fields.\n"
    "\n"
    "Service port (127.0.0.1:3558):\n"
    "  module-info             OEM id, version, build time and hardware id of the box\n"
    "  user-info               user id, portal address and hardware id (status 1: not\n"
    "                          logged in)\n"
    "  play-auth               a play authorisation; the fields of the request:\n"
    "      --media-id N --series-id N --file-id TEXT (32 bytes at most, zero-padded)\n"
    "      --product-id N --play-type N (each 0 when not given)\n"
    "      --ext-data HEX      extension bytes, sent after their length\n"
    "      --ext-len N         the extension length field as given (default: the number of\n"
    "                          --ext-data bytes; without either the field is left out)\n"
    "  res-query [TEXT]        a resource query with TEXT (or --hex HEX) as its body\n"
    "  exit                    ends the daemon\n"
    "Play statistics port (127.0.0.1:3528):\n"
    "  stat ping               OEM id, version and build time\n"
    "  stat begin [TEXT]       a play begin with the report TEXT (or --hex HEX)\n"
    "  stat end [TEXT]         a play end with its report\n"
    "  stat alive [TEXT]       a play alive with its report\n"
    "\n"
    "Options:\n"
    "  --host ADDR             the daemon's address (127.0.0.1)\n"
    "  --port N                its port (3558 for the service port, 3528 for stat)\n"
    "  --seq N                 sequence number of the request (default: the process id)\n"
    "  --timeout MS            how long to wait for the answer (5000; 90000 for play-auth,\n"
    "                          res-query, stat begin and stat end, which ask the operator)\n"
    "  --hex HEX               the body of res-query or the report of stat as hex bytes\n"
    "  --raw                   also print the bytes sent and received, in hex\n"
    "  -h, --help              this text\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hex. Datagrams that are not the answer (another\n"
    "sequence number, such as a forced-exit notice of the play statistics port) are printed\n"
    "as 'unasked' lines while the answer is awaited.\n"
    "Exit status: 0 answer with status 0, 3 answer with another status, 1 no answer (or\n"
    "none that can be read), 2 bad usage.\n";

// Returns the exit status so that parse_options can report and leave in one statement. Its value 2
// also keeps it apart from the 1 that parse_options returns for --help.
int usage_error(const std::string &what) {
    fprintf(stderr, "quelm-cli: %s\nTry 'quelm-cli --help'.\n", what.c_str());
    return kExitUsage;
}

// Accepts a whole string holding a number from 0 to max and leaves *out untouched on failure, so
// an option's default survives a rejected value.
bool parse_u32(const char *text, uint32_t max, uint32_t *out) {
    // strtoull would skip a leading blank and accept a sign, negating modulo 2^64:
    // "-18446744073709551615" would come back as 1 and pass the range check.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    // Base 0 is what makes the 0x prefix work: "0x10" gives 16.
    unsigned long long v = strtoull(text, &end, 0);
    // Three different failures: errno reports a value beyond 64 bits, *end catches trailing
    // characters as in "12x", and the last test applies the caller's limit.
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Empty text is valid and yields an empty string. On failure *out is left empty, because it is
// cleared first and assigned only at the end.
bool parse_hex(const std::string &text, std::string *out) {
    out->clear();
    // The size limit also keeps the casts to int32_t below in range.
    if (text.size() % 2 != 0 || text.size() / 2 > kMaxRequest) {
        return false;
    }
    if (text.empty()) {
        return true;
    }
    std::vector<uint8_t> bin(text.size() / 2);
    int32_t n = ascii_to_bin(text.c_str(), static_cast<int32_t>(text.size()), bin.data(), nullptr);
    // Only a result of exactly one byte per pair of digits is accepted.
    if (n != static_cast<int32_t>(bin.size())) {
        return false;
    }
    out->assign(bin.begin(), bin.end());
    return true;
}

// The pointer leads into the static table, so CliOptions may keep it for the whole run; null means
// no such command.
const Command *find_command(const std::string &group, const std::string &word) {
    for (const Command &c : kCommands) {
        if (group == c.group && word == c.word) {
            return &c;
        }
    }
    return nullptr;
}

// 0 when the options were read, 1 for --help, else the usage error's exit status.
int parse_options(int argc, char **argv, CliOptions *opt) {
    // Words are only collected in the loop and interpreted after it, which lets options stand
    // before or after the command.
    std::vector<std::string> words;
    bool only_words = false;
    // Names of the play-auth options seen. Whether they are allowed is known only once the command
    // is found, and the first one is then named in the error.
    std::vector<std::string> play_given;
    bool hex_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" and an empty argument count as words, so both can be used as TEXT. After "--"
        // everything does, which is how a TEXT beginning with a dash is passed.
        if (only_words || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_words = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            return 1;
        }
        if (arg == "--raw") {
            opt->raw = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        size_t eq = arg.find('=');
        // Only long options take the NAME=VALUE form, and the split is at the first '=', so the
        // value may contain more of them. Otherwise the next argument is the value whatever it
        // looks like: "--seq --raw" fails with '--raw' as a bad number.
        if (eq != std::string::npos && arg.compare(0, 2, "--") == 0) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return usage_error(name + " needs a value");
        }
        const char *v = value.c_str();
        uint32_t n = 0;
        if (name == "--host") {
            opt->host = value;
        } else if (name == "--port") {
            if (!parse_u32(v, 65535, &n) || n == 0) {
                return usage_error("--port wants a port from 1 to 65535, not '" + value + "'");
            }
            opt->port = static_cast<int32_t>(n);
        } else if (name == "--seq") {
            if (!parse_u32(v, UINT32_MAX, &opt->seq)) {
                return usage_error("--seq wants an unsigned 32-bit number, not '" + value + "'");
            }
            opt->has_seq = true;
        } else if (name == "--timeout") {
            // The limit of one day is 86,400,000 ms, which fits timeout_ms and the int that poll
            // takes. 0 is accepted and means a single look without waiting.
            if (!parse_u32(v, 24 * 3600 * 1000, &n)) {
                return usage_error("--timeout wants milliseconds, not '" + value + "'");
            }
            opt->timeout_ms = static_cast<int32_t>(n);
        } else if (name == "--hex") {
            if (!parse_hex(value, &opt->body)) {
                return usage_error("--hex wants an even number of hex digits");
            }
            hex_given = true;
        } else if (name == "--file-id") {
            if (value.size() > kFileIdSize) {
                return usage_error("--file-id holds 32 bytes at most");
            }
            opt->file_id = value;
            play_given.push_back(name);
        } else if (name == "--ext-data") {
            // The extension's length field has 16 bits, hence the limit of 65535 bytes.
            if (!parse_hex(value, &opt->ext_data) || opt->ext_data.size() > kMaxExtData) {
                return usage_error(
                    "--ext-data wants an even number of hex digits (65535 bytes "
                    "at most)");
            }
            opt->has_ext = true;
            play_given.push_back(name);
        } else if (name == "--ext-len") {
            if (!parse_u32(v, 0xFFFF, &n)) {
                return usage_error("--ext-len wants a number from 0 to 65535, not '" + value + "'");
            }
            opt->ext_len = static_cast<int32_t>(n);
            opt->has_ext = true;
            play_given.push_back(name);
        } else {
            // The four plain numbers share one parse and one error message; a name matching none
            // of them leaves field null, which is also how unknown options are caught.
            uint32_t *field = name == "--media-id"     ? &opt->media_id
                              : name == "--series-id"  ? &opt->series_id
                              : name == "--product-id" ? &opt->product_id
                              : name == "--play-type"  ? &opt->play_type
                                                       : nullptr;
            if (field == nullptr) {
                return usage_error("unknown option " + name);
            }
            if (!parse_u32(v, UINT32_MAX, field)) {
                return usage_error(name + " wants an unsigned 32-bit number, not '" + value + "'");
            }
            play_given.push_back(name);
        }
    }

    if (words.empty()) {
        return usage_error("no command given");
    }
    // Number of words that make up the command: 1, or 2 with the stat group. The word at this
    // index, if present, is the TEXT.
    size_t used = 1;
    if (words[0] == "stat") {
        if (words.size() < 2) {
            return usage_error("stat wants ping, begin, end or alive");
        }
        opt->cmd = find_command("stat", words[1]);
        used = 2;
    } else {
        opt->cmd = find_command("", words[0]);
    }
    if (opt->cmd == nullptr) {
        std::string typed = words[0] == "stat" ? "stat " + words[1] : words[0];
        return usage_error("unknown command '" + typed + "'");
    }
    if (opt->cmd->body != Body::kPlay && !play_given.empty()) {
        return usage_error(play_given[0] + " belongs to play-auth");
    }
    if (words.size() > used) {
        if (opt->cmd->body != Body::kBytes) {
            return usage_error(std::string(opt->cmd->name) + " takes no text");
        }
        // One word beyond the command is allowed: "res-query a b" has 3 words with used = 1, and 3
        // > 2 is refused. A TEXT together with --hex is refused too, as both would fill opt->body.
        if (hex_given || words.size() > used + 1) {
            return usage_error(std::string(opt->cmd->name) + " takes one TEXT or --hex");
        }
        opt->body = words[used];
    }
    if (hex_given && opt->cmd->body != Body::kBytes) {
        return usage_error(std::string("--hex belongs to res-query and stat begin, end, alive"));
    }
    // The larger of the two headers is subtracted for both ports, so the limit is 65507 - 18 =
    // 65489 bytes for res-query as well.
    if (opt->body.size() > kMaxRequest - kStatHeader) {
        return usage_error("the body does not fit one datagram");
    }
    return 0;
}

// The request datagram: the header with the true length, then the body.
std::vector<uint8_t> build_request(const CliOptions &opt, uint32_t seq, uint32_t stamp) {
    const Command &cmd = *opt.cmd;
    // The size is worked out before anything is written because it is the datagram's first field.
    // A play-auth without extension takes 14 + 4 + 4 + 32 + 4 + 4 = 62 bytes; 3 extension bytes
    // make it 62 + 2 + 3 = 67. The writes below must add up to the same number.
    size_t size = cmd.port == Port::kStat ? kStatHeader : kServHeader;
    if (cmd.body == Body::kPlay) {
        size += 4 + 4 + kFileIdSize + 4 + 4;
        if (opt.has_ext) {
            size += 2 + opt.ext_data.size();
        }
    } else if (cmd.body == Body::kBytes) {
        size += opt.body.size();
    }
    std::vector<uint8_t> out(size);
    ByteIter it;
    iter_set_text(&it, out.data(), static_cast<int32_t>(out.size()));
    iter_set_uint32BE(&it, static_cast<uint32_t>(size));
    iter_set_uint32BE(&it, cmd.id);
    iter_set_uint32BE(&it, seq);
    iter_set_uint16BE(&it, kRequestVersion);
    if (cmd.port == Port::kStat) {
        iter_set_uint32BE(&it, stamp);
    }
    if (cmd.body == Body::kPlay) {
        iter_set_uint32BE(&it, opt.media_id);
        iter_set_uint32BE(&it, opt.series_id);
        iter_set_bytes(&it, opt.file_id.data(), static_cast<int32_t>(opt.file_id.size()));
        // Fills the fixed field to 32 bytes: a file id of 3 bytes is followed by 29 zeros. The
        // difference cannot be negative, since parse_options refuses longer ids.
        iter_set_bytes(&it, nullptr, static_cast<int32_t>(kFileIdSize - opt.file_id.size()));
        iter_set_uint32BE(&it, opt.product_id);
        iter_set_uint32BE(&it, opt.play_type);
        if (opt.has_ext) {
            // A given --ext-len changes this field only. With --ext-len 10 and 4 data bytes the
            // field says 10, 4 bytes follow, and the datagram's own length counts the 4.
            uint16_t len = opt.ext_len >= 0 ? static_cast<uint16_t>(opt.ext_len)
                                            : static_cast<uint16_t>(opt.ext_data.size());
            iter_set_uint16BE(&it, len);
            iter_set_bytes(&it, opt.ext_data.data(), static_cast<int32_t>(opt.ext_data.size()));
        }
    } else if (cmd.body == Body::kBytes) {
        iter_set_bytes(&it, opt.body.data(), static_cast<int32_t>(opt.body.size()));
    }
    return out;
}

// IPv4 only. A dotted address is converted directly and needs no name lookup; for a name, the
// first address returned is used. False means that no address was found.
bool resolve(const std::string &host, uint16_t port, sockaddr_in *sa) {
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) == 1) {
        return true;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return false;
    }
    // The address is copied out before freeaddrinfo releases the list it lies in.
    sa->sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

std::string peer_text(const sockaddr_in &sa) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Only the short leading fields go through add(); the bytes go through hex(), which has no length
// limit.
void print_raw(const char *what, const char *dir, const std::string &peer, const uint8_t *data,
               size_t n) {
    Line line;
    line.add("%s %s=%s len=%zu", what, dir, peer.c_str(), n);
    line.hex("hex", data, n);
    line.emit();
}

// kOther keeps run() waiting, while kBad and kMine both end the wait. A kBad datagram matched the
// request but could not be read, and it leaves the exit code at kExitNoAnswer.
enum class Answer { kOther, kBad, kMine };

// Prints one datagram received while the answer is awaited and says whether it was the
// answer. *exit_code is set for the answer (or a datagram that claims to be it).
Answer print_datagram(const CliOptions &opt, uint32_t seq, const uint8_t *data, size_t n,
                      int *exit_code) {
    const Command &cmd = *opt.cmd;
    const int32_t header = cmd.port == Port::kStat ? kStatHeader : kServHeader;
    Line line;
    // Too short to show whose answer it is, so it is reported and the wait goes on. Past this
    // check the header reads below cannot run out of bytes, which is why their results are not
    // tested.
    if (n < static_cast<size_t>(header)) {
        line.add("bad reason=short len=%zu", n);
        line.emit();
        return Answer::kOther;
    }
    ByteIter it;
    // The iterator type takes a writable pointer for its set functions as well; only get functions
    // are used on it here.
    iter_set_text(&it, const_cast<uint8_t *>(data), static_cast<int32_t>(n));
    uint32_t length = 0;
    uint32_t command = 0;
    uint32_t sequence = 0;
    uint16_t version = 0;
    uint32_t stamp = 0;
    iter_get_uint32BE(&it, &length);
    iter_get_uint32BE(&it, &command);
    iter_get_uint32BE(&it, &sequence);
    iter_get_uint16BE(&it, &version);
    if (cmd.port == Port::kStat) {
        iter_get_uint32BE(&it, &stamp);
    }
    // Both parts must match: the answer to stat ping has command 0x80000001, and that to stat
    // alive 0x80000103. A forced-exit notice carries the same command as an alive answer, so there
    // the sequence number tells them apart.
    const bool mine = command == (cmd.id | LOCAL_RESP_FLAG) && sequence == seq;
    if (!mine) {
        line.add("unasked cmd=0x%08X seq=%u ver=%u", command, sequence, version);
        if (cmd.port == Port::kStat) {
            line.add(" stamp=%u", stamp);
        }
        line.add(" len=%zu", n);
        uint32_t status = 0;
        // The status is optional here: with fewer than 4 bytes after the header the line simply
        // ends without it.
        if (iter_get_uint32BE(&it, &status) == 0) {
            line.add(" status=%u", status);
            // The play statistics port tells the player to stop with this notice.
            if (cmd.port == Port::kStat && command == (STAT_CMD_PLAY_ALIVE | LOCAL_RESP_FLAG) &&
                status == 1) {
                line.add(" notice=force-exit");
            }
        }
        line.emit();
        return Answer::kOther;
    }
    line.add("%s seq=%u ver=%u", cmd.name, sequence, version);
    if (cmd.port == Port::kStat) {
        line.add(" stamp=%u", stamp);
    }
    line.add(" len=%zu", n);
    // The length field counts the whole datagram, header included: a stat end answer with only a
    // status has 18 + 4 = 22. The check comes after the header fields are added, so the bad line
    // still shows what arrived.
    if (length != n) {
        line.add(" bad=length length_field=%u", length);
        line.emit();
        *exit_code = kExitNoAnswer;
        return Answer::kBad;
    }
    uint32_t status = 0;
    // An answer of a bare header prints cut=status and counts as unreadable, because the exit code
    // depends on the status.
    if (!read_u32(&it, "status", &line, &status)) {
        line.emit();
        *exit_code = kExitNoAnswer;
        return Answer::kBad;
    }
    // Left-over bytes are shown only when every expected field was read; after a cut, the cut=
    // mark ends the line. A cut body does not change the exit code, which depends on the status
    // alone.
    if (cmd.decode(&it, status, &line) && it.cur < it.textlen) {
        line.add(" rest_len=%d", it.textlen - it.cur);
        line.hex("rest", it.text + it.cur, static_cast<size_t>(it.textlen - it.cur));
    }
    line.emit();
    *exit_code = status == 0 ? kExitOk : kExitStatus;
    return Answer::kMine;
}

// Resolves, sends once and then reads until the answer or the deadline; the request is not
// repeated. Every early return before the loop gives kExitNoAnswer.
int run(const CliOptions &opt) {
    const Command &cmd = *opt.cmd;
    uint16_t port = opt.port > 0              ? static_cast<uint16_t>(opt.port)
                    : cmd.port == Port::kStat ? kStatPort
                                              : kServPort;
    // Tested with >= 0, not > 0, so that an explicit --timeout 0 is not replaced by the default.
    int32_t timeout_ms = opt.timeout_ms >= 0 ? opt.timeout_ms
                         : cmd.server_bound  ? kServerTimeoutMs
                                             : kLocalTimeoutMs;
    // The process id makes it unlikely that two clients running at once use the same number.
    uint32_t seq = opt.has_seq ? opt.seq : static_cast<uint32_t>(getpid());
    sockaddr_in to;
    if (!resolve(opt.host, port, &to)) {
        fprintf(stderr, "quelm-cli: cannot resolve %s\n", opt.host.c_str());
        return kExitNoAnswer;
    }
    const std::string peer = peer_text(to);
    std::vector<uint8_t> req = build_request(opt, seq, static_cast<uint32_t>(time(nullptr)));

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "quelm-cli: socket: %s\n", strerror(errno));
        return kExitNoAnswer;
    }
    // A connected socket receives from the daemon's address and port only, and learns of a
    // port where nothing listens (ECONNREFUSED) instead of waiting out the timeout.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) != 0) {
        fprintf(stderr, "quelm-cli: %s: %s\n", peer.c_str(), strerror(errno));
        close(fd);
        return kExitNoAnswer;
    }
    ssize_t sent = send(fd, req.data(), req.size(), 0);
    // The message is built before close(), which could overwrite errno.
    if (sent != static_cast<ssize_t>(req.size())) {
        fprintf(stderr, "quelm-cli: send to %s: %s\n", peer.c_str(),
                sent < 0 ? strerror(errno) : "short send");
        close(fd);
        return kExitNoAnswer;
    }
    if (opt.raw) {
        print_raw("sent", "to", peer, req.data(), req.size());
    }

    // One deadline covers the whole wait, so unasked datagrams do not extend it: with 5000 ms and
    // such a datagram after 3000, the next poll gets 2000. The steady clock keeps the wait
    // unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> buf(kMaxAnswer);
    int exit_code = kExitNoAnswer;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // A negative timeout would make poll wait without end. Clamped to 0, it still picks up a
        // datagram that is already queued.
        if (left < 0) {
            left = 0;
        }
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        // A signal ended the wait early; the loop works out the remaining time again instead of
        // starting a full timeout.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            fprintf(stderr, "quelm-cli: no answer from %s within %d ms\n", peer.c_str(),
                    timeout_ms);
            break;
        }
        // poll also wakes for a pending socket error, without any data. pfd.revents is not
        // examined because recv then returns that error, which is how ECONNREFUSED gets here.
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "quelm-cli: %s: %s\n", peer.c_str(),
                    errno == ECONNREFUSED ? "nothing listens there" : strerror(errno));
            break;
        }
        // Printed before decoding, so the bytes are shown for unasked and unreadable datagrams
        // too.
        if (opt.raw) {
            print_raw("recv", "from", peer, buf.data(), static_cast<size_t>(n));
        }
        if (print_datagram(opt, seq, buf.data(), static_cast<size_t>(n), &exit_code) !=
            Answer::kOther) {
            break;
        }
    }
    close(fd);
    // Still kExitNoAnswer when the loop ended by timeout or error, since only print_datagram
    // changes it.
    return exit_code;
}

}  // namespace

int main(int argc, char **argv) {
    CliOptions opt;
    int ret = parse_options(argc, argv, &opt);
    // Here 1 means --help and is turned into exit status 0; other non-zero results are already
    // exit statuses and are passed on.
    if (ret == 1) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (ret != 0) {
        return ret;
    }
    return run(opt);
}
