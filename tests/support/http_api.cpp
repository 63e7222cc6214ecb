#include "tests/support/http_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_sess.h"
#include "tests/support/daemon_host.h"
#include "tests/support/engine_core.h"
#include "tests/support/netns.h"

namespace {

// Goes into the record as the upload key and is used again by Uploads to decipher, so both sides
// must share it.
constexpr char kApiLogKey[] = "HttpKeys";

// A minimal JSON reader that only says whether the text is well formed.
class JsonReader {
  public:
    // Only a reference to text is kept, so text must outlive the reader.
    explicit JsonReader(const std::string &text) : s_(text) {}

    // Returns "" for valid text. Anything but white space after the first value is refused: "1 2"
    // stops with "text after the value at offset 2".
    std::string Check() {
        Space();
        if (!Value(0)) {
            return problem_.empty() ? Where("no value") : problem_;
        }
        Space();
        return pos_ == s_.size() ? "" : Where("text after the value");
    }

  private:
    std::string Where(const std::string &what) {
        return what + " at offset " + std::to_string(pos_) + " of " + s_;
    }
    // Keeps the first problem only, so the message points at the innermost place where reading
    // stopped while the outer calls unwind. It returns false so that callers can return its result
    // directly.
    bool Fail(const std::string &what) {
        if (problem_.empty()) {
            problem_ = Where(what);
        }
        return false;
    }
    void Space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // Moves on only when c is there, so callers can also use it to test for an optional character.
    bool Eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool Literal(const char *word) {
        size_t n = strlen(word);
        // compare clips at the end of the text, so a cut word such as "tru" differs from "true"
        // without reading past the end.
        if (s_.compare(pos_, n, word) == 0) {
            pos_ += n;
            return true;
        }
        return Fail("bad literal");
    }
    bool String() {
        if (!Eat('"')) {
            return Fail("expected a string");
        }
        while (pos_ < s_.size()) {
            // The unsigned cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative
            // where char is signed and being taken for control characters below.
            auto c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return Fail("raw control character in a string");
            }
            if (c == '\\') {
                if (pos_ >= s_.size()) {
                    break;
                }
                char e = s_[pos_++];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (pos_ >= s_.size() || !isxdigit(static_cast<unsigned char>(s_[pos_]))) {
                            return Fail("bad \\u escape");
                        }
                        ++pos_;
                    }
                } else if (strchr("\"\\/bfnrt", e) == nullptr) {
                    return Fail("bad escape");
                }
            }
        }
        return Fail("unterminated string");
    }
    bool Number() {
        size_t start = pos_;
        Eat('-');
        while (pos_ < s_.size() && (isdigit(static_cast<unsigned char>(s_[pos_])) ||
                                    strchr(".eE+-", s_[pos_]) != nullptr)) {
            ++pos_;
        }
        return pos_ > start ? true : Fail("bad number");
    }
    bool Value(int depth) {
        // Bounds the recursion. The outermost value has depth 0, so 65 nested empty arrays pass
        // and the 66th is refused.
        if (depth > 64) {
            return Fail("too deep");
        }
        Space();
        if (pos_ >= s_.size()) {
            return Fail("end of text");
        }
        char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            Space();
            if (Eat('}')) {
                return true;
            }
            // A comma leads back to a required name, so an object that ends in a comma fails with
            // "expected a string". Names are not compared, so duplicates pass.
            do {
                Space();
                if (!String()) {
                    return false;
                }
                Space();
                if (!Eat(':')) {
                    return Fail("expected ':'");
                }
                if (!Value(depth + 1)) {
                    return false;
                }
                Space();
            } while (Eat(','));
            return Eat('}') ? true : Fail("expected '}'");
        }
        if (c == '[') {
            ++pos_;
            Space();
            if (Eat(']')) {
                return true;
            }
            // A value must follow each comma: "[1,]" reaches Number at the bracket and fails at
            // offset 3.
            do {
                if (!Value(depth + 1)) {
                    return false;
                }
                Space();
            } while (Eat(','));
            return Eat(']') ? true : Fail("expected ']'");
        }
        if (c == '"') {
            return String();
        }
        if (c == 't') {
            return Literal("true");
        }
        if (c == 'f') {
            return Literal("false");
        }
        if (c == 'n') {
            return Literal("null");
        }
        // Whatever starts no other kind of value ends up here, so a stray "x" is reported as a bad
        // number.
        return Number();
    }

    const std::string &s_;
    size_t pos_ = 0;
    std::string problem_;
};

}  // namespace

HttpApiContext::HttpApiContext() = default;

HttpApiContext::~HttpApiContext() {
    Teardown();
}

bool HttpApiContext::Build(const Options &options) {
    clear_clean_tag();
    capture_ = std::make_unique<StdoutCapture>();
    mgmt_ = new AuthMgmt();
    core_ = probe_init(5, options.workers, 3, 600, 0);
    if (core_ == nullptr) {
        error_ = "no engine core";
        return false;
    }
    mgmt_->pcore = core_;
    mgmt_->localhost = inet_addr("127.0.0.1");
    mgmt_->oemid = 999;
    mgmt_->version = 11;
    mgmt_->buildtime = 1357636551;
    snprintf(mgmt_->buildtime_str, sizeof(mgmt_->buildtime_str), "Jan  8 2013 17:25:51");
    mgmt_->alive_tcp = 1;
    mgmt_->local_serv_port = FreeUdpPort();
    mgmt_->local_stat_port = FreeUdpPort();
    snprintf(mgmt_->hid_str, sizeof(mgmt_->hid_str), "0211AABBCCDD");
    snprintf(mgmt_->localip, sizeof(mgmt_->localip), "%s", options.localip.c_str());
    mgmt_->lip = inet_addr(options.localip.c_str());
    mgmt_->loginfo_remote = options.loginfo_remote;
    snprintf(mgmt_->log_server, sizeof(mgmt_->log_server), "127.0.0.1");
    snprintf(mgmt_->log_des_key, sizeof(mgmt_->log_des_key), "%s", kApiLogKey);
    mgmt_->logcache = logcache_init(mgmt_);
    if (mgmt_->logcache != nullptr) {
        log_upload_gate_init(&gate_);
        gate_made_ = true;
        mgmt_->logcache->upload_gate = &gate_;
    }
    uint16_t log_port = 0;
    log_server_ = BindUdp(nullptr, "127.0.0.1", 0, &log_port);
    if (mgmt_->logcache == nullptr || log_server_ < 0) {
        error_ = "no log cache or test log server";
        return false;
    }
    mgmt_->logcache->logserver_port = log_port;
    if (options.session) {
        mgmt_->sess = auth_sess_init(mgmt_);
        if (mgmt_->sess == nullptr) {
            error_ = "no session";
            return false;
        }
    }
    // A port found free may be taken by another test before the listen: try a few.
    for (int attempt = 0; attempt < 5 && http_ == nullptr; ++attempt) {
        port_ = options.port != 0 ? options.port : FreeTcpPort();
        mgmt_->local_http_port = port_;
        http_ = auth_http_init(mgmt_);
        mgmt_->http = http_;
        if (options.port != 0) {
            break;
        }
    }
    if (http_ == nullptr) {
        error_ = "auth_http_init failed on port " + std::to_string(port_);
        return false;
    }
    StartProbe(core_, 1);
    started_ = true;
    return true;
}

void HttpApiContext::StopApi() {
    if (mgmt_ == nullptr || stopped_) {
        return;
    }
    // The tag is set before the API is stopped, so code that looks at it during the stop already
    // sees the shutdown. http_ stays valid until Teardown, which lets tests look at a stopped API.
    set_clean_tag();
    if (http_ != nullptr) {
        auth_http_stop(http_);
    }
    stopped_ = true;
}

void HttpApiContext::Teardown() {
    if (mgmt_ == nullptr) {
        return;
    }
    StopApi();
    if (mgmt_->sess != nullptr) {
        auth_sess_clean(mgmt_->sess);
        mgmt_->sess = nullptr;
    }
    if (core_ != nullptr && !started_) {
        // Queued closings run only on running workers.
        StartProbe(core_, 1);
        started_ = true;
    }
    if (mgmt_->logcache != nullptr) {
        logcache_clean(mgmt_->logcache);
        mgmt_->logcache = nullptr;
    }
    if (gate_made_) {
        log_upload_gate_clean(&gate_);
        gate_made_ = false;
    }
    if (core_ != nullptr) {
        StopProbe(core_);
    }
    if (http_ != nullptr) {
        auth_http_clean(http_);
        http_ = nullptr;
        mgmt_->http = nullptr;
    }
    if (core_ != nullptr) {
        probe_cleanup(core_);
        core_ = nullptr;
    }
    delete mgmt_;
    mgmt_ = nullptr;
    if (log_server_ >= 0) {
        close(log_server_);
        log_server_ = -1;
    }
    std::string out = Out();
    last_out_ = out;
    capture_.reset();
    if (testing::Test::HasFailure()) {
        fprintf(stdout, "---- application log of the failed test ----\n%s", out.c_str());
        fflush(stdout);
    }
    clear_clean_tag();
}

void HttpApiContext::SetLogin(uint64_t uid, uint64_t sid, const std::string &epg_url) {
    auto set = [&] {
        mgmt_->uid = uid;
        mgmt_->sid = sid;
        snprintf(mgmt_->epg_url, sizeof(mgmt_->epg_url), "%s", epg_url.c_str());
    };
    if (mgmt_->sess != nullptr) {
        // uid, sid and epg_url change under one hold of the lock, so a reader that takes reqcs
        // can't see a mix of old and new values. Without a session there is no such lock.
        CsGuard guard(&mgmt_->sess->reqcs);
        set();
    } else {
        set();
    }
}

// Walks the cache by id: each step asks for data from the last id plus one, so after id 7 it asks
// from 8, until nothing is returned. Reading moves the viewer's index, so that is saved first and
// put back at the end.
std::vector<std::string> HttpApiContext::CachedLines() const {
    std::vector<std::string> lines;
    if (mgmt_ == nullptr || mgmt_->logcache == nullptr) {
        return lines;
    }
    LogCache *cache = mgmt_->logcache;
    uint32_t saved;
    {
        CsGuard guard(&cache->logcs);
        saved = cache->nlog_read_cur_index;
    }
    uint32_t cursor = 0;
    while (BUFINFO *b = logcache_get_buf_with_data(cache, cursor)) {
        // strnlen stops at the end of the array, so a line that fills buf without a terminator
        // stays within bounds.
        lines.emplace_back(b->buf, strnlen(b->buf, sizeof(b->buf)));
        cursor = b->id + 1;
    }
    CsGuard guard(&cache->logcs);
    cache->nlog_read_cur_index = saved;
    return lines;
}

bool HttpApiContext::Cached(const std::string &text) const {
    for (const std::string &l : CachedLines()) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool HttpApiContext::WaitCached(const std::string &text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Cached(text); }, timeout);
}

// Drains the datagrams waiting on the socket without blocking and adds them to uploads_. The
// result is therefore the whole history, and repeated calls lose nothing. A datagram that can't be
// decoded stays in the list with its reason, so a test can see it.
std::vector<std::string> HttpApiContext::Uploads() {
    std::string d;
    while (log_server_ >= 0 && ReceiveDatagram(log_server_, &d, std::chrono::milliseconds(0))) {
        LogUpload u;
        std::string why;
        uploads_.push_back(DecodeLogUpload(d, kApiLogKey, &u, &why) ? u.line
                                                                    : "undecodable: " + why);
    }
    return uploads_;
}

bool HttpApiContext::WaitUploaded(const std::string &text, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            // Searches the whole history, so a line uploaded before the wait began counts as well.
            for (const std::string &l : Uploads()) {
                if (l.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

uint16_t FreeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    // Binding to all addresses makes the kernel pick a port that is free on each of them. The port
    // is released on return and can be taken by someone else before it is used; 0 means failure.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(sa);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    close(fd);
    return port;
}

std::string HttpRequest(const std::string &uri, const std::string &method) {
    return method + " " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: http-api-test\r\n\r\n";
}

int ConnectFrom(uint16_t port, const std::string &from) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from.c_str());
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

HttpAnswer AskRaw(uint16_t port, const std::string &request, const std::string &from,
                  int timeout_ms) {
    HttpAnswer answer;
    int fd = ConnectFrom(port, from);
    if (fd < 0) {
        return answer;
    }
    // MSG_NOSIGNAL turns a connection closed by the peer into an error result, where SIGPIPE would
    // end the whole test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        answer = ReadAnswer(fd, timeout_ms);
    }
    close(fd);
    return answer;
}

HttpAnswer AskGet(uint16_t port, const std::string &uri, const std::string &from) {
    return AskRaw(port, HttpRequest(uri), from);
}

bool AskGetsNoAnswer(uint16_t port, const std::string &request, int quiet_ms,
                     const std::string &from) {
    int fd = ConnectFrom(port, from);
    // A failed connection gives false, so an API that is down is not mistaken for one that stays
    // silent.
    if (fd < 0) {
        return false;
    }
    bool quiet = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size()) &&
                 StaysQuiet(fd, quiet_ms);
    close(fd);
    return quiet;
}

// Tries each place where text occurs and looks for the level between the start of that line and
// the text. In "a\nX INFO text" the text is at 9 and its line starts at 2, so "X INFO " is
// searched for " INFO ". The level needs a space on both sides, so it can't be the first word of a
// line.
bool AppLogHas(const std::string &out, const std::string &level, const std::string &text) {
    for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1)) {
        // At position 0 there is nothing before the text, and pos - 1 would wrap around and make
        // rfind search the whole log.
        size_t line = pos == 0 ? std::string::npos : out.rfind('\n', pos - 1);
        line = line == std::string::npos ? 0 : line + 1;
        if (out.substr(line, pos - line).find(" " + level + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string JsonProblem(const std::string &text) {
    return JsonReader(text).Check();
}

void HttpDaemonTest::TearDown() {
    // The dump is taken before the daemon is told to end, so it shows the output up to the end of
    // the test and none of the shutdown.
    if (HasFailure()) {
        fprintf(stdout, "%s", Dump().c_str());
        fflush(stdout);
    }
    if (daemon_ != nullptr && daemon_->Running()) {
        daemon_->Terminate(std::chrono::seconds(10));
    }
}

bool HttpDaemonTest::StartOpsim(const std::vector<std::string> &args) {
    NetnsSpawnOptions opsim;
    opsim.argv = {OpsimPath(), "--listen", "127.0.0.1", "--direct", "--log-key", kLogKey};
    opsim.argv.insert(opsim.argv.end(), args.begin(), args.end());
    // Both output streams go to one file, which OpsimCount reads. The path is stored before the
    // wait below, because that wait already needs it.
    opsim_out_ = host_.work_dir() + "/opsim.out";
    opsim.out_path = opsim_out_;
    opsim.err_path = opsim_out_;
    if (host_.Spawn(opsim).pid < 0) {
        ADD_FAILURE() << "cannot start " << OpsimPath() << ": " << host_.error();
        return false;
    }
    if (!WaitOpsim({"opsim: ready"}, 1, std::chrono::seconds(10))) {
        ADD_FAILURE() << "the stand-in did not get ready";
        return false;
    }
    return true;
}

bool HttpDaemonTest::StartDaemon(const std::string &conf, bool wait_login, uint16_t port) {
    daemon_ = std::make_unique<DaemonHost>(&host_);
    // conf comes after the fixed settings. port is not written into the configuration: it only
    // selects the line to wait for, so it must match the port that conf or the daemon's default
    // gives.
    std::string full =
        "entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\n"
        "log_server = 127.0.0.1\nlog_des_key = " +
        std::string(kLogKey) + "\n" + conf;
    if (!daemon_->Install(full) || !daemon_->Start()) {
        ADD_FAILURE() << daemon_->error();
        return false;
    }
    std::string mark = "local http port:" + std::to_string(port) + " listen ok.";
    if (!daemon_->WaitForOut(mark, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the HTTP API did not start";
        return false;
    }
    // The API listens before login is waited for, so with wait_login false a test can ask it while
    // the daemon may still be logged out.
    return !wait_login || WaitLogin();
}

bool HttpDaemonTest::WaitLogin(int count, std::chrono::milliseconds timeout) {
    // Counts logins since this daemon started, so waiting for a second login takes count 2, not 1.
    bool ok = WaitUntil([&] { return OutCount("] login ok, sid: ") >= count; }, timeout);
    if (!ok) {
        ADD_FAILURE() << "the daemon did not log in " << count << " time(s)";
    }
    return ok;
}

HttpAnswer HttpDaemonTest::Curl(const std::string &uri, const std::vector<std::string> &extra,
                                const std::string &host, uint16_t port) {
    // curl's own limit of 15 seconds is below the 20 of Run, so a hanging request ends with curl's
    // error text and not with a killed process. Without -f an HTTP error status still exits with
    // 0, so a 404 is a complete answer.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "15", "-i"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + host + ":" + std::to_string(port) + uri);
    NetnsRunResult r = host_.Run(argv, std::chrono::seconds(20));
    HttpAnswer a;
    size_t end = r.out.find("\r\n\r\n");
    // When curl fails or prints no full header, the body carries its error text for the test's
    // message.
    if (r.ExitCode() != 0 || end == std::string::npos) {
        a.body = r.err;
        return a;
    }
    a.complete = true;
    // Splits at the first empty line, which stays in the head. For "HTTP/1.1 200 OK" the first
    // space is at 8, so atoi reads from 9 and stops after 200.
    a.head = r.out.substr(0, end + 4);
    a.body = r.out.substr(end + 4);
    a.status = atoi(a.head.c_str() + a.head.find(' ') + 1);
    return a;
}

int ConnectInHost(NetnsHost *host, uint16_t port) {
    // A socket keeps the network namespace it was created in, so the connect below reaches the
    // loopback of host even though the calling thread is outside it.
    int fd = host->Socket(AF_INET, SOCK_STREAM);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

HttpAnswer AskInHost(NetnsHost *host, const std::string &request, uint16_t port, int timeout_ms) {
    HttpAnswer a;
    int fd = ConnectInHost(host, port);
    if (fd < 0) {
        return a;
    }
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        a = ReadAnswer(fd, timeout_ms);
    }
    close(fd);
    return a;
}

int HttpDaemonTest::Connect(uint16_t port) {
    return ConnectInHost(&host_, port);
}

HttpAnswer HttpDaemonTest::Raw(const std::string &request, uint16_t port) {
    return AskInHost(&host_, request, port);
}

bool HttpDaemonTest::RawNoAnswer(const std::string &request, int quiet_ms, uint16_t port) {
    int fd = Connect(port);
    if (fd < 0) {
        return false;
    }
    // Silence counts only when the whole request was sent, so a failed send also gives false.
    bool quiet = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size()) &&
                 StaysQuiet(fd, quiet_ms);
    close(fd);
    return quiet;
}

int HttpDaemonTest::OutCount(const std::string &text) const {
    // Gives 0 before a daemon exists, so a wait can poll it at any time.
    return daemon_ != nullptr ? CountOf(daemon_->Out(), text) : 0;
}

// Counts the lines that contain all parts, in any order: for "a" and "b", the lines "b a", "a" and
// "ab" give 2. The file is read again on each call, a last line without a newline counts too, and
// an empty list of parts matches every line.
int HttpDaemonTest::OpsimCount(const std::vector<std::string> &parts) const {
    std::string out = TestTempDir::Read(opsim_out_);
    int n = 0;
    size_t from = 0;
    while (from < out.size()) {
        size_t to = out.find('\n', from);
        std::string line =
            out.substr(from, to == std::string::npos ? std::string::npos : to - from);
        bool all = true;
        for (const std::string &p : parts) {
            all = all && line.find(p) != std::string::npos;
        }
        n += all ? 1 : 0;
        if (to == std::string::npos) {
            break;
        }
        from = to + 1;
    }
    return n;
}

bool HttpDaemonTest::WaitOpsim(const std::vector<std::string> &parts, int count,
                               std::chrono::milliseconds timeout) const {
    // The count covers the whole output file, so lines from before the call are included and more
    // than count is accepted.
    return WaitUntil([&] { return OpsimCount(parts) >= count; }, timeout);
}

std::string HttpDaemonTest::Dump() const {
    std::string d = "---- daemon output ----\n";
    if (daemon_ != nullptr) {
        d += daemon_->Out() + daemon_->Err();
    }
    d += "\n---- stand-in output ----\n" + TestTempDir::Read(opsim_out_) + "\n";
    return d;
}

size_t RawControlAt(const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && b != '\n') || b == 0x7F) {
            return i;
        }
    }
    return std::string::npos;
}
