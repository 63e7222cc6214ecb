#include "tests/support/local_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_serv.h"
#include "daemon/auth/auth_sess.h"
#include "daemon/auth/auth_stat.h"

namespace {

constexpr char kTestLogKey[] = "LocalKey";
// Length, command and sequence of four bytes each plus a two-byte version: 4 + 4 + 4 + 2 = 14. The
// stat header adds a four-byte stamp at offset 14, which makes 18.
constexpr size_t kServHeader = 14;
constexpr size_t kStatHeader = 18;

// Returns only lines that end in a newline, so a line still being written to a log is left out
// until it is whole: "a\nb" gives just "a".
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        lines.push_back(text.substr(from, nl - from));
    }
    return lines;
}

// The parts may stand in any order and may overlap; an empty list matches every line.
bool HasAll(const std::string &line, const std::vector<std::string> &parts) {
    for (const std::string &p : parts) {
        if (line.find(p) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// Takes datagrams of any size. Header fields that do not fit read as 0, and the status is taken
// only when four bytes follow the header. The field after keeps everything past the header, status
// included, while body starts behind the status: 20 bytes with a 14-byte header give 6 bytes in
// after and 2 in body.
LocalReply ParseReply(const std::string &d, size_t header) {
    LocalReply r;
    r.raw = d;
    r.length = GetBe32(d, 0);
    r.command = GetBe32(d, 4);
    r.sequence = GetBe32(d, 8);
    r.version = GetBe16(d, 12);
    if (header == kStatHeader) {
        r.stamp = GetBe32(d, 14);
    }
    if (d.size() >= header) {
        r.after = d.substr(header);
    }
    if (d.size() >= header + 4) {
        r.has_status = true;
        r.status = GetBe32(d, header);
        r.body = d.substr(header + 4);
    }
    return r;
}

}  // namespace

// The braces build a string of exactly two characters, so zero bytes are kept: 0x0102 gives the
// bytes 01 02, and 0 gives two zero bytes. The wider writers are put together from this one, high
// half first.
std::string Be16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Be32(uint32_t v) {
    return Be16(static_cast<uint16_t>(v >> 16)) + Be16(static_cast<uint16_t>(v));
}

std::string Be64(uint64_t v) {
    return Be32(static_cast<uint32_t>(v >> 32)) + Be32(static_cast<uint32_t>(v));
}

// Returns 0 when the field does not fit, which a caller cannot tell from a real 0 without looking
// at the size. The casts to uint8_t matter where char is signed: a byte of 0xFF would otherwise
// become -1 and set all the upper bits.
uint16_t GetBe16(const std::string &s, size_t off) {
    if (s.size() < off + 2) {
        return 0;
    }
    return static_cast<uint16_t>((static_cast<uint8_t>(s[off]) << 8) |
                                 static_cast<uint8_t>(s[off + 1]));
}

// Checks for all four bytes before reading either half, so a field cut off after two bytes gives 0
// and not half a value.
uint32_t GetBe32(const std::string &s, size_t off) {
    if (s.size() < off + 4) {
        return 0;
    }
    return (static_cast<uint32_t>(GetBe16(s, off)) << 16) | GetBe16(s, off + 2);
}

uint64_t GetBe64(const std::string &s, size_t off) {
    if (s.size() < off + 8) {
        return 0;
    }
    return (static_cast<uint64_t>(GetBe32(s, off)) << 32) | GetBe32(s, off + 4);
}

// A negative length means the true size, so a four-byte body announces 14 + 4 = 18. Any other
// value is written as given, which lets a test announce a length that differs from what it sends.
std::string ServRequest(uint32_t command, uint32_t sequence, const std::string &body,
                        uint16_t version, int64_t length) {
    uint32_t len = length < 0 ? static_cast<uint32_t>(kServHeader + body.size())
                              : static_cast<uint32_t>(length);
    return Be32(len) + Be32(command) + Be32(sequence) + Be16(version) + body;
}

// Same length rule as ServRequest, but the stamp counts as header: a four-byte body announces 18 +
// 4 = 22.
std::string StatRequest(uint32_t command, uint32_t sequence, const std::string &body,
                        uint16_t version, uint32_t stamp, int64_t length) {
    uint32_t len = length < 0 ? static_cast<uint32_t>(kStatHeader + body.size())
                              : static_cast<uint32_t>(length);
    return Be32(len) + Be32(command) + Be32(sequence) + Be16(version) + Be32(stamp) + body;
}

LocalReply ParseServReply(const std::string &datagram) {
    return ParseReply(datagram, kServHeader);
}

LocalReply ParseStatReply(const std::string &datagram) {
    return ParseReply(datagram, kStatHeader);
}

UdpClient::UdpClient(const std::string &address, NetnsHost *host) {
    fd_ = BindUdp(host, address, 0, &port_);
    if (fd_ >= 0) {
        int big = 1 << 20;
        // Asks for 1 MiB so that bursts of answers can wait in the socket until the test reads
        // them. The kernel may grant less, and the result is not checked because the client works
        // either way.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
}

UdpClient::~UdpClient() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// True means that the local socket took the whole datagram, not that anyone received it. An
// address that is not dotted IPv4 gives false before anything is sent.
bool UdpClient::Send(uint16_t to_port, const std::string &data, const std::string &to_address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    if (fd_ < 0 || inet_pton(AF_INET, to_address.c_str(), &to.sin_addr) != 1) {
        return false;
    }
    ssize_t n =
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    return n == static_cast<ssize_t>(data.size());
}

bool UdpClient::Receive(std::string *data, std::chrono::milliseconds timeout, sockaddr_in *from) {
    return fd_ >= 0 && ReceiveDatagram(fd_, data, timeout, from);
}

// The socket is closed again before returning, so the port is not reserved for the caller.
uint16_t FreeUdpPort() {
    uint16_t port = 0;
    int fd = BindUdp(nullptr, "127.0.0.1", 0, &port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Sends all requests before reading, so the result is whichever answer arrives first. Later
// answers stay queued in the client and would be met by its next Receive. An empty result means a
// failed send or no answer in time.
std::string FirstAnswer(UdpClient *client, uint16_t port, const std::vector<std::string> &requests,
                        std::chrono::milliseconds timeout) {
    for (const std::string &r : requests) {
        if (!client->Send(port, r)) {
            return "";
        }
    }
    std::string d;
    return client->Receive(&d, timeout) ? d : "";
}

// Proves a silence without waiting for a timeout. Once handled reports that the request was
// processed, the asker sends a barrier that must be answered; an answer to the request would have
// been queued before it. The request and the barrier need different sequences, and the asker must
// have no old answers waiting. Returns "" when the request was dropped as expected.
std::string CheckDropped(UdpClient *sender, UdpClient *asker, uint16_t port,
                         const std::string &request, const std::function<bool()> &handled,
                         const std::string &barrier, const std::string &to) {
    if (!sender->Send(port, request, to)) {
        return "cannot send the request";
    }
    // Without this wait a datagram lost on the way would pass for one the receiver chose to drop.
    if (!WaitUntil(handled, std::chrono::seconds(10))) {
        return "the request was not handled";
    }
    std::string d;
    if (!asker->Send(port, barrier) || !asker->Receive(&d, std::chrono::seconds(10))) {
        return "no answer to the barrier";
    }
    std::string problems;
    // Offset 8 is the sequence in both headers. With request 7 and barrier 8, a first answer
    // carrying 7 shows that the request was answered.
    if (GetBe32(d, 8) != GetBe32(barrier, 8)) {
        problems += "the request was answered; ";
    }
    if (GetBe16(d, 12) != 1) {
        problems += "version " + std::to_string(GetBe16(d, 12)) + "; ";
    }
    // A separate sender has its own queue, which the barrier cannot check, so it is polled once
    // here. This reuses d and therefore has to come after the checks on the barrier's answer.
    if (sender != asker && sender->Receive(&d, std::chrono::milliseconds(0))) {
        problems += "an answer went to the sender; ";
    }
    return problems;
}

// Each client sends total / 4 requests, so a total of 10 sends 8. The request callback runs in
// four threads at once and must allow that; its first argument counts from 0 within each client,
// while the sequence is unique over all of them.
std::string RunConcurrentClients(uint16_t port, int total,
                                 const std::function<std::string(int, uint32_t)> &request,
                                 LocalReply (*parse)(const std::string &), NetnsHost *host) {
    constexpr int kClients = 4;
    constexpr int kWindow = 8;
    constexpr std::chrono::seconds kAnswerWait(30);
    // Sized before the threads start, so each thread writes only its own element and needs no
    // lock. The elements are read after the joins.
    std::vector<std::string> problems(kClients);
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<UdpClient>("127.0.0.1", host));
        if (!clients.back()->ok()) {
            // Clients are all made before the first thread, so this early return cannot leave a
            // running thread behind.
            return "cannot make client " + std::to_string(c);
        }
    }
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            UdpClient &client = *clients[c];
            std::set<uint32_t> outstanding;
            std::set<uint32_t> answered;
            const int per = total / kClients;
            int sent = 0;
            while (static_cast<int>(answered.size()) < per) {
                // Tops the window up after each answer, so up to 8 requests per client stay in
                // flight until all are sent.
                while (sent < per && static_cast<int>(outstanding.size()) < kWindow) {
                    // The top byte names the client and the rest counts its requests: the fifth
                    // request of client 0 is 0x01000004. An answer delivered to the wrong client
                    // thus shows up as a foreign sequence. The count must stay below 2^24 to keep
                    // out of the top byte.
                    uint32_t seq = static_cast<uint32_t>((c + 1) << 24 | sent);
                    if (!client.Send(port, request(sent, seq))) {
                        problems[c] = "send failed";
                        return;
                    }
                    outstanding.insert(seq);
                    ++sent;
                }
                std::string d;
                if (!client.Receive(&d, kAnswerWait)) {
                    problems[c] = "lost " + std::to_string(outstanding.size()) + " answers after " +
                                  std::to_string(answered.size());
                    return;
                }
                LocalReply r = parse(d);
                // A well-formed answer announces its own size and has the top bit of the command
                // set.
                if (r.length != d.size() || (r.command & 0x80000000u) == 0) {
                    problems[c] = "malformed answer of " + std::to_string(d.size()) + " bytes";
                    return;
                }
                // Erasing succeeds once per sequence. When it fails, the answered set tells a
                // repeated answer from one that this client was never owed.
                if (outstanding.erase(r.sequence) != 1) {
                    problems[c] = std::string(answered.count(r.sequence) != 0 ? "answered twice: "
                                                                              : "not its own: ") +
                                  std::to_string(r.sequence);
                    return;
                }
                answered.insert(r.sequence);
            }
            std::string extra;
            // Every request has its answer by now, so anything that arrives in this short wait is
            // a surplus.
            if (client.Receive(&extra, std::chrono::milliseconds(50))) {
                problems[c] = "an answer too many";
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    std::string all;
    for (int c = 0; c < kClients; ++c) {
        if (!problems[c].empty()) {
            all += "client " + std::to_string(c) + ": " + problems[c] + "; ";
        }
    }
    return all;
}

// Sends each burst whole before reading any answer, unlike the sliding window of
// RunConcurrentClients. Returns "" when each request got exactly one good answer within its round.
std::string RunBursts(UdpClient *client, uint16_t port, int rounds, int burst,
                      const std::function<std::string(int, uint32_t)> &request,
                      LocalReply (*parse)(const std::string &)) {
    int missing = 0;
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        std::set<uint32_t> outstanding;
        for (int i = 0; i < burst; ++i) {
            int index = round * burst + i;
            // Numbers run on over the rounds, starting at 1: round 2 of bursts of 10, request 3,
            // has index 23 and sequence 24. An answer that comes after its round ended therefore
            // counts as wrong in the next round instead of matching there.
            uint32_t seq = static_cast<uint32_t>(index + 1);
            if (!client->Send(port, request(index, seq))) {
                return "cannot send request " + std::to_string(index);
            }
            outstanding.insert(seq);
        }
        std::string d;
        // The two seconds start anew with each receive, so a round ends when all are answered or
        // after two seconds of silence.
        while (!outstanding.empty() && client->Receive(&d, std::chrono::seconds(2))) {
            LocalReply r = parse(d);
            bool right = r.length == d.size() && (r.command & 0x80000000u) != 0;
            // A malformed answer is not erased from the set, so its request may be counted as
            // missing as well as wrong.
            wrong += right && outstanding.erase(r.sequence) == 1 ? 0 : 1;
        }
        missing += static_cast<int>(outstanding.size());
    }
    if (missing == 0 && wrong == 0) {
        return "";
    }
    return std::to_string(missing) + " of " + std::to_string(rounds * burst) +
           " requests unanswered, " + std::to_string(wrong) + " answers wrong";
}

StdoutCapture::StdoutCapture() : path_(dir_.File("stdout.txt")) {
    // Text buffered so far belongs to the old standard output and must leave before the descriptor
    // is switched.
    fflush(stdout);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        saved_ = dup(STDOUT_FILENO);
        // Descriptor 1 now refers to the file and keeps it open, so fd can be closed. The copy
        // does not inherit close-on-exec.
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

StdoutCapture::~StdoutCapture() {
    // Flushes while descriptor 1 is still the file; later, the buffered rest would land in the
    // restored output.
    fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
}

std::string StdoutCapture::text() const {
    return TestTempDir::Read(path_);
}

// Finds the first complete line with " level func[" and the text in it. The bracket ends the
// function name, so a longer name with the same beginning does not match.
std::string AppLogLine(const std::string &log, const std::string &level, const std::string &func,
                       const std::string &text) {
    for (const std::string &l : SplitLines(log)) {
        if (HasAll(l, {" " + level + " " + func + "[", text})) {
            return l;
        }
    }
    return "";
}

LocalContext::LocalContext() = default;

LocalContext::~LocalContext() {
    Teardown();
}

bool LocalContext::Build(int32_t workers) {
    clear_clean_tag();
    capture_ = std::make_unique<StdoutCapture>();
    mgmt_ = new AuthMgmt();
    core_ = MakeCore(workers);
    if (core_ == nullptr) {
        error_ = "no engine core";
        return false;
    }
    mgmt_->pcore = core_.get();
    mgmt_->localhost = inet_addr("127.0.0.1");
    mgmt_->local_serv_port = FreeUdpPort();
    mgmt_->local_stat_port = FreeUdpPort();
    mgmt_->oemid = 999;
    mgmt_->version = 11;
    mgmt_->buildtime = 1357636551;
    mgmt_->alive_tcp = 1;
    const uint8_t mac[6] = {0x02, 0x11, 0xAA, 0xBB, 0xCC, 0xDD};
    memcpy(mgmt_->hid, mac, sizeof(mac));
    memcpy(mgmt_->mac, mac, sizeof(mac));
    snprintf(mgmt_->hid_str, sizeof(mgmt_->hid_str), "0211AABBCCDD");
    snprintf(mgmt_->localip, sizeof(mgmt_->localip), "127.0.0.1");
    mgmt_->lip = inet_addr("127.0.0.1");
    snprintf(mgmt_->log_server, sizeof(mgmt_->log_server), "127.0.0.1");
    snprintf(mgmt_->log_des_key, sizeof(mgmt_->log_des_key), "%s", kTestLogKey);
    mgmt_->logcache = logcache_init(mgmt_);
    if (mgmt_->logcache != nullptr) {
        log_upload_gate_init(&gate_);
        gate_made_ = true;
        mgmt_->logcache->upload_gate = &gate_;
    }
    uint16_t port = 0;
    log_server_ = BindUdp(nullptr, "127.0.0.1", 0, &port);
    if (mgmt_->logcache == nullptr || log_server_ < 0) {
        error_ = "no log cache or test log server";
        return false;
    }
    int big = 4 << 20;
    setsockopt(log_server_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    mgmt_->logcache->logserver_port = port;
    // No entry servers: the session never logs in and every exchange fails at once.
    mgmt_->sess = auth_sess_init(mgmt_);
    if (mgmt_->sess == nullptr) {
        error_ = "no session";
        return false;
    }
    return true;
}

// Starts the engine at most once. Tests may call it when they are ready, and Teardown calls it
// again in case they did not.
void LocalContext::Start() {
    if (core_ != nullptr && !started_) {
        StartProbe(core_.get(), 1);
        started_ = true;
    }
}

void LocalContext::Teardown() {
    if (mgmt_ == nullptr) {
        return;
    }
    set_clean_tag();
    if (mgmt_->serv != nullptr) {
        auth_serv_clean(mgmt_->serv);
        mgmt_->serv = nullptr;
    }
    if (mgmt_->stat != nullptr) {
        auth_stat_clean(mgmt_->stat);
        mgmt_->stat = nullptr;
    }
    if (mgmt_->sess != nullptr) {
        auth_sess_clean(mgmt_->sess);
        mgmt_->sess = nullptr;
    }
    // The engine runs the closings the cleanups queued.
    Start();
    if (mgmt_->logcache != nullptr) {
        logcache_clean(mgmt_->logcache);
    }
    if (gate_made_) {
        log_upload_gate_clean(&gate_);
        gate_made_ = false;
    }
    core_.reset();
    delete mgmt_;
    mgmt_ = nullptr;
    if (log_server_ >= 0) {
        close(log_server_);
        log_server_ = -1;
    }
    // The test's own failure reports went to the capture too: show it all when it failed.
    std::string out = Out();
    capture_.reset();
    if (testing::Test::HasFailure()) {
        fprintf(stdout, "---- application log of the failed test ----\n%s", out.c_str());
        fflush(stdout);
    }
    clear_clean_tag();
}

bool LocalContext::Cached(const std::string &text) const {
    if (mgmt_ == nullptr || mgmt_->logcache == nullptr) {
        return false;
    }
    LogCache *cache = mgmt_->logcache;
    // Reading moves the viewer's cursor, which nobody else uses here.
    uint32_t cursor = 0;
    while (BUFINFO *b = logcache_get_buf_with_data(cache, cursor)) {
        // The length is bounded by the array, so an entry that fills it without a terminating zero
        // is still read correctly.
        if (std::string(b->buf, strnlen(b->buf, sizeof(b->buf))).find(text) != std::string::npos) {
            return true;
        }
        // Asking from the id after the one just seen moves the search on; the loop ends when the
        // cache has no further entry.
        cursor = b->id + 1;
    }
    return false;
}

bool LocalContext::WaitCached(const std::string &text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Cached(text); }, timeout);
}

// Takes what is waiting without blocking and adds it to uploads_, so the result holds every upload
// read so far, not just the new ones. A datagram that does not decode stays in the list with its
// reason, where a failing test can show it.
std::vector<std::string> LocalContext::Uploads() {
    std::string d;
    while (log_server_ >= 0 && ReceiveDatagram(log_server_, &d, std::chrono::milliseconds(0))) {
        LogUpload u;
        std::string why;
        if (DecodeLogUpload(d, kTestLogKey, &u, &why)) {
            uploads_.push_back(u.line);
        } else {
            uploads_.push_back("undecodable: " + why);
        }
    }
    return uploads_;
}

bool LocalContext::Uploaded(const std::string &text) {
    for (const std::string &l : Uploads()) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool LocalContext::WaitUploaded(const std::string &text, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return Uploaded(text); }, timeout);
}

// Compares one message with the three places it can reach. The application log must have it in any
// case; kNone wants it neither cached nor uploaded, kError wants both, and any other level wants
// it cached but not uploaded. It looks once without waiting and returns "" when all three agree.
std::string LocalContext::CheckMessage(const std::string &func, const std::string &text,
                                       const std::string &app_level, CacheLevel cache) {
    std::string problems;
    if (AppLogLine(Out(), app_level, func, text).empty()) {
        problems +=
            "no application log line \"" + app_level + " " + func + "[...] " + text + "\"; ";
    }
    bool cached = false;
    if (mgmt_ != nullptr && mgmt_->logcache != nullptr) {
        uint32_t cursor = 0;
        std::string mark = " " + func + "[";
        while (BUFINFO *b = logcache_get_buf_with_data(mgmt_->logcache, cursor)) {
            std::string line(b->buf, strnlen(b->buf, sizeof(b->buf)));
            // The function mark and the text must be in the same entry; two entries with one each
            // do not count.
            cached = cached ||
                     (line.find(mark) != std::string::npos && line.find(text) != std::string::npos);
            cursor = b->id + 1;
        }
    }
    bool uploaded = Uploaded(text);
    bool want_cached = cache != CacheLevel::kNone;
    bool want_uploaded = cache == CacheLevel::kError;
    if (cached != want_cached) {
        problems += std::string(cached ? "cached" : "not cached") + " by " + func + "; ";
    }
    if (uploaded != want_uploaded) {
        problems += std::string(uploaded ? "uploaded" : "not uploaded") + "; ";
    }
    return problems.empty() ? "" : problems + "for \"" + text + "\"";
}

// Repeats the check until it passes or time runs out, and then returns the findings of the last
// look, so a failure tells what was still wrong.
std::string LocalContext::WaitMessage(const std::string &func, const std::string &text,
                                      const std::string &app_level, CacheLevel cache,
                                      std::chrono::milliseconds timeout) {
    std::string found;
    WaitUntil(
        [&] {
            found = CheckMessage(func, text, app_level, cache);
            return found.empty();
        },
        timeout);
    return found;
}

// The message in the log cache is the sign that the request was handled. It must not be there from
// an earlier request, or the wait would end at once.
std::string LocalContext::Dropped(UdpClient *sender, UdpClient *asker, uint16_t port,
                                  const std::string &request, const std::string &message,
                                  const std::string &barrier) {
    return CheckDropped(
        sender, asker, port, request, [&] { return Cached(message); }, barrier);
}

std::string OpsimPath() {
    return std::string(QUELM_BUILD_DIR) + "/quelm-opsim";
}

PortsDaemon::PortsDaemon(NetnsHost *host) : host_(host), daemon_(host) {}

PortsDaemon::~PortsDaemon() = default;

// The opsim process must report ready before the daemon starts, because the daemon's entry and log
// servers are configured to its address. On false, error() holds the reason together with the
// output collected so far.
bool PortsDaemon::Start(const std::vector<std::string> &opsim_args, bool wait_login,
                        const std::string &conf) {
    NetnsSpawnOptions opsim;
    opsim.argv = {OpsimPath(), "--listen", "127.0.0.1", "--direct", "--log-key", kLogKey};
    opsim.argv.insert(opsim.argv.end(), opsim_args.begin(), opsim_args.end());
    opsim_out_ = dir_.File("opsim.out");
    opsim.out_path = opsim_out_;
    // Both streams go to one file, so startup errors show up in OpsimOut as well.
    opsim.err_path = opsim_out_;
    if (host_->Spawn(opsim).pid < 0) {
        error_ = "cannot start " + OpsimPath() + ": " + host_->error();
        return false;
    }
    if (!WaitOpsim({"opsim: ready"}, 1, std::chrono::seconds(10))) {
        error_ = "the stand-in did not get ready: " + OpsimOut();
        return false;
    }
    std::string full =
        "entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\n"
        "log_server = 127.0.0.1\nlog_des_key = " +
        std::string(kLogKey) + "\n" + conf;
    if (!daemon_.Install(full) || !daemon_.Start()) {
        error_ = daemon_.error();
        return false;
    }
    // A test that does not need a login waits only for the first port's start message.
    const char *mark = wait_login ? "] login ok, sid: " : "] local udp port:";
    if (!daemon_.WaitForOut(mark, std::chrono::seconds(20))) {
        error_ = std::string("the daemon did not reach \"") + mark + "\":\n" + daemon_.Out() +
                 daemon_.Err() + "\nstand-in:\n" + OpsimOut();
        return false;
    }
    // Both ports are listening once the second has logged its start.
    if (!daemon_.WaitForOut("local udp port:3528 listen ok.", std::chrono::seconds(20))) {
        error_ = "the play statistics port did not start:\n" + daemon_.Out();
        return false;
    }
    return true;
}

std::string PortsDaemon::OpsimOut() const {
    return TestTempDir::Read(opsim_out_);
}

int PortsDaemon::OpsimCount(const std::vector<std::string> &parts) const {
    int n = 0;
    for (const std::string &l : SplitLines(OpsimOut())) {
        n += HasAll(l, parts) ? 1 : 0;
    }
    return n;
}

// Counts from the start of the output, not from the call: with two matching lines already there,
// waiting for one more takes a count of 3.
bool PortsDaemon::WaitOpsim(const std::vector<std::string> &parts, int count,
                            std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return OpsimCount(parts) >= count; }, timeout);
}

// nth starts at 1, and only matching lines are counted. Gives "" when there are fewer.
std::string PortsDaemon::OpsimLine(const std::vector<std::string> &parts, int nth) const {
    int seen = 0;
    for (const std::string &l : SplitLines(OpsimOut())) {
        if (HasAll(l, parts) && ++seen == nth) {
            return l;
        }
    }
    return "";
}

// The leading space keeps "id" from matching inside "sid=". In "x port=80 n=1" the key "port" is
// found at 1, the value starts at 1 + 4 + 2 = 7 and ends before the space at 9, giving "80". For
// the last field no space is found, and substr stops at the end of the line.
std::string OpsimField(const std::string &line, const std::string &key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return "";
    }
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

void PortsDaemonTest::SetUp() {
    NetnsTest::SetUp();
    // The base fixture may have skipped or failed the test; daemon_ then stays null, which
    // TearDown checks for.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    daemon_ = std::make_unique<PortsDaemon>(&host_);
    client_ = std::make_unique<UdpClient>("127.0.0.1", &host_);
    ASSERT_TRUE(client_->ok());
}

void PortsDaemonTest::TearDown() {
    if (daemon_ == nullptr || daemon_->daemon().pid() < 0) {
        return;
    }
    DaemonHost &d = daemon_->daemon();
    // A daemon that ended during the test is not asked for its exit status here, but its error
    // output is still searched below.
    if (d.Running()) {
        std::optional<int> status = d.Terminate(std::chrono::seconds(30));
        EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "the daemon did not end in order: " << (status ? *status : -1);
    }
    // Read after the daemon has ended, because leak reports are written at exit.
    std::string err = d.Err();
    for (const char *mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(err.find(mark), std::string::npos) << err;
    }
}

// The assertion leaves only this function, so a test that must not go on without a daemon has to
// check HasFatalFailure after the call.
void PortsDaemonTest::StartDaemon(const std::vector<std::string> &opsim_args, bool wait_login) {
    ASSERT_TRUE(daemon_->Start(opsim_args, wait_login)) << daemon_->error();
}

// A missing answer fails the test but does not stop it; the parsers above turn the empty datagram
// into a reply with zero header fields.
LocalReply PortsDaemonTest::AskPort(uint16_t port, const std::string &request,
                                    LocalReply (*parse)(const std::string &),
                                    std::chrono::milliseconds timeout) {
    std::string d = FirstAnswer(client_.get(), port, {request}, timeout);
    EXPECT_FALSE(d.empty()) << "no answer\n" << Out();
    return parse(d);
}

// Uses the message in the daemon's output as the sign of handling. Each look has no wait of its
// own, since CheckDropped repeats it. The message must not have been printed earlier in the test.
std::string PortsDaemonTest::Dropped(UdpClient *sender, uint16_t port, const std::string &request,
                                     const std::string &message, const std::string &barrier,
                                     const std::string &to) {
    return CheckDropped(
        sender, client_.get(), port, request,
        [&] { return daemon_->daemon().WaitForOut(message, std::chrono::milliseconds(0)); },
        barrier, to);
}

int CountOf(const std::string &text, const std::string &part) {
    return CountLogged(text, part);
}
