#include "tests/support/daemon_host.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/secab/des.h"
#include "tests/support/proc_stats.h"

DaemonHost::DaemonHost(NetnsHost *host) : host_(host) {}

DaemonHost::~DaemonHost() {
    // The host is used here, so it has to outlive this object. Running() keeps SIGKILL away from a
    // daemon that has already ended.
    if (pid_ > 0 && host_ != nullptr && host_->started() && Running()) {
        host_->Signal(pid_, SIGKILL);
        host_->WaitExit(pid_, std::chrono::seconds(5));
    }
}

bool DaemonHost::Fail(const std::string &what) {
    error_ = what;
    return false;
}

bool DaemonHost::Install(const std::string &conf, const std::string &subdir) {
    namespace fs = std::filesystem;
    std::string target = dir_.path();
    if (!subdir.empty()) {
        target += "/" + subdir;
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) {
            return Fail("cannot make " + target + ": " + ec.message());
        }
    }
    // InstallDaemon writes into a TestTempDir; copy by hand for a sub-folder.
    if (subdir.empty()) {
        exe_ = InstallDaemon(dir_, conf);
    } else {
        std::error_code ec;
        exe_ = target + "/quelmauthd.dbg";
        fs::copy_file(DaemonBuildPath(), exe_, fs::copy_options::overwrite_existing, ec);
        if (!ec) {
            fs::permissions(exe_, fs::perms::owner_all, fs::perm_options::add, ec);
        }
        // ec still holds the result of the copy or the permission change, so the configuration is
        // written only when both worked. Any failure clears exe_, which is the sign of failure the
        // check below shares with InstallDaemon.
        FILE *f = ec ? nullptr : fopen((target + "/quelmauth.conf").c_str(), "wb");
        if (f == nullptr || fwrite(conf.data(), 1, conf.size(), f) != conf.size()) {
            exe_.clear();
        }
        if (f != nullptr) {
            fclose(f);
        }
    }
    if (exe_.empty()) {
        return Fail("cannot install the daemon from " + DaemonBuildPath());
    }
    // The captured output stays in the top folder even when the binary went into a sub-folder.
    out_path_ = dir_.File("daemon.out");
    err_path_ = dir_.File("daemon.err");
    return true;
}

bool DaemonHost::Start(const DaemonStartOptions &options) {
    if (exe_.empty()) {
        return Fail("not installed");
    }
    NetnsSpawnOptions spawn;
    spawn.argv = {exe_};
    spawn.argv.insert(spawn.argv.end(), options.args.begin(), options.args.end());
    spawn.parent = options.parent;
    spawn.cwd = options.cwd;
    spawn.out_path = out_path_;
    spawn.err_path = err_path_;
    NetnsChild child = host_->Spawn(spawn);
    if (child.pid < 0) {
        return Fail("spawn failed: " + host_->error());
    }
    // Here the spawned process is the daemon itself, so its pid can be used at once.
    if (options.parent == NetnsParent::kFirstProcess) {
        pid_ = child.pid;
        return true;
    }
    // The starter forks the daemon and ends; the daemon is the one left running from exe_.
    starter_status_ = host_->WaitExit(child.pid, std::chrono::seconds(20));
    // Only a starter that is still running fails the start; whatever status it ended with is kept
    // for the test to look at through starter_status().
    if (!starter_status_) {
        return Fail("the starter did not end");
    }
    pid_t found = -1;
    WaitUntil(
        [&] {
            // The daemon is looked up by its executable path because its pid is not known from the
            // spawn. A match on the starter's own pid does not count, so polling goes on until
            // another process shows up or 10 seconds pass.
            found = host_->FindProcess(exe_);
            return found > 0 && found != child.pid;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (found <= 0 || found == child.pid) {
        return Fail("no detached daemon found");
    }
    pid_ = found;
    return true;
}

bool DaemonHost::Signal(int sig) {
    return pid_ > 0 && host_->Signal(pid_, sig);
}

std::optional<int> DaemonHost::WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    return host_->WaitExit(pid_, timeout);
}

std::optional<int> DaemonHost::Terminate(std::chrono::milliseconds timeout) {
    // An empty result therefore means either that the signal could not be sent or that the daemon
    // outlived the timeout.
    if (!Signal(SIGTERM)) {
        return std::nullopt;
    }
    return WaitExit(timeout);
}

bool DaemonHost::Running() {
    if (pid_ <= 0) {
        return false;
    }
    // The pid is looked up in a fresh process list on each call; a pid that is no longer listed
    // counts as not running.
    for (const NetnsProcessInfo &p : host_->Processes()) {
        if (p.pid == pid_) {
            return p.state != 'Z' && p.state != 'X';
        }
    }
    return false;
}

bool DaemonHost::WaitForOut(const std::string &text, std::chrono::milliseconds timeout) const {
    return WaitForText(out_path_, text, timeout);
}

pid_t DaemonHost::HostPid() {
    return pid_ > 0 ? HostPidOf(host_->HostPids(), pid_) : -1;
}

std::string DaemonHost::Out() const {
    return TestTempDir::Read(out_path_);
}

std::string DaemonHost::Err() const {
    return TestTempDir::Read(err_path_);
}

std::vector<std::string> LineFollower::NewLines() {
    std::vector<std::string> lines;
    FILE *f = fopen(path_.c_str(), "rb");
    if (f == nullptr) {
        return lines;
    }
    // offset_ counts every byte read, including those of an unfinished line, so that tail must
    // survive in partial_. If the file holds "ab\ncd", the call returns "ab" with offset_ 5 and
    // partial_ "cd"; once "e\n" is appended, the next call returns "cde".
    if (fseeko(f, static_cast<off_t>(offset_), SEEK_SET) == 0) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            offset_ += n;
            partial_.append(buf, n);
        }
    }
    fclose(f);
    size_t from = 0;
    for (size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1) {
        lines.push_back(partial_.substr(from, nl - from));
    }
    // from is one past the last line feed, or 0 when there was none, in which case nothing is
    // dropped.
    partial_.erase(0, from);
    return lines;
}

namespace {

uint32_t Be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// The datagram is an 18-byte clear header (4+4+4+2+4 bytes, big-endian) followed by the
// DES-encrypted body. The body is 24 fixed bytes, then the hid and the line, each behind a 4-byte
// length: a 5-byte hid and a 10-byte line make 24+4+5+4+10 = 47 bytes.
bool DecodeLogUpload(const std::string &datagram, const std::string &key, LogUpload *out,
                     std::string *why) {
    auto fail = [&](const std::string &reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    };
    constexpr size_t kHeader = 18;
    // DES works on 8-byte blocks, so a body needs at least one.
    if (datagram.size() < kHeader + 8) {
        return fail("datagram of " + std::to_string(datagram.size()) + " bytes");
    }
    if (key.size() != 8) {
        return fail("key of " + std::to_string(key.size()) + " characters");
    }
    const auto *d = reinterpret_cast<const uint8_t *>(datagram.data());
    // Fields are gathered in a local, so *out stays untouched unless the whole datagram decodes.
    LogUpload u;
    u.length = Be32(d);
    u.command = Be32(d + 4);
    u.sequence = Be32(d + 8);
    u.version = static_cast<uint16_t>((d[12] << 8) | d[13]);
    u.stamp = Be32(d + 14);
    u.cipher_length = static_cast<int32_t>(datagram.size() - kHeader);
    DesCtx ctx;
    DesSetKey(&ctx, reinterpret_cast<const uint8_t *>(key.data()));
    std::string plain(datagram.size() - kHeader, '\0');
    int32_t plain_len = 0;
    if (DesDecrypt(&ctx, d + kHeader, u.cipher_length, reinterpret_cast<uint8_t *>(&plain[0]),
                   &plain_len) != 0) {
        return fail("the body does not decipher with the key");
    }
    // The buffer was sized for the ciphertext; the bounds checks below must use the deciphered
    // length instead.
    plain.resize(static_cast<size_t>(plain_len));
    const auto *p = reinterpret_cast<const uint8_t *>(plain.data());
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= plain.size(); };
    if (!need(24)) {
        return fail("body of " + std::to_string(plain.size()) + " bytes");
    }
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    u.uid = (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4);
    u.oemid = Be32(p + 8);
    u.body_version = Be32(p + 12);
    u.buildtime = Be32(p + 16);
    memcpy(u.address, p + 20, 4);
    at = 24;
    if (!need(4)) {
        return fail("no hid length");
    }
    uint32_t hid_len = Be32(p + at);
    at += 4;
    if (!need(hid_len)) {
        return fail("hid length " + std::to_string(hid_len) + " past the body");
    }
    u.hid.assign(plain, at, hid_len);
    at += hid_len;
    if (!need(4)) {
        return fail("no line length");
    }
    uint32_t line_len = Be32(p + at);
    at += 4;
    if (!need(line_len)) {
        return fail("line length " + std::to_string(line_len) + " past the body");
    }
    u.line.assign(plain, at, line_len);
    at += line_len;
    // The record must be used up exactly. at cannot exceed the size here, so the subtraction does
    // not wrap.
    if (at != plain.size()) {
        return fail(std::to_string(plain.size() - at) + " bytes after the line");
    }
    *out = u;
    return true;
}

std::vector<CachedLine> ReadCachedLines(LogCache *cache) {
    std::vector<CachedLine> out;
    uint32_t cursor = 0;
    while (BUFINFO *b = logcache_get_buf_with_data(cache, cursor)) {
        // strnlen stops at the end of the buffer if no terminator is found, and the text is copied
        // out of the cache entry.
        out.push_back({b->id, std::string(b->buf, strnlen(b->buf, sizeof(b->buf)))});
        // The lookup leaves the next position in the cache, and it has to be fed back for the loop
        // to advance.
        cursor = cache->nlog_read_cur_index;
    }
    return out;
}

bool CacheHas(LogCache *cache, const std::string &text) {
    for (const CachedLine &line : ReadCachedLines(cache)) {
        if (line.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// "9:05:12 text" gives 8, the trailing space included. Only the digit count is checked, not the
// range, so "99:99:99 " gives 9, while "123:00:00 " gives 0.
size_t ClockPrefixLength(const std::string &line) {
    size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        size_t digits = 0;
        while (at < line.size() && digits < 3 && line[at] >= '0' && line[at] <= '9') {
            ++at;
            ++digits;
        }
        char sep = field < 2 ? ':' : ' ';
        if (digits < 1 || digits > 2 || at >= line.size() || line[at] != sep) {
            return 0;
        }
        ++at;
    }
    return at;
}

bool ReceiveDatagram(int fd, std::string *data, std::chrono::milliseconds timeout,
                     sockaddr_in *from) {
    pollfd pfd = {fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is worked out again on each pass, so interrupted or empty wakeups do not
        // stretch the timeout. A timeout of 0 still polls once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            return false;
        }
        int rc = poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        char buf[65536];
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        // poll can report a datagram that is gone by the time it is read; without MSG_DONTWAIT the
        // read could then block past the deadline. The buffer exceeds the largest UDP payload, so
        // nothing is cut off, and an empty datagram counts as received.
        ssize_t n =
            recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa), &len);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        data->assign(buf, static_cast<size_t>(n));
        if (from != nullptr) {
            *from = sa;
        }
        return true;
    }
}

int BindUdp(NetnsHost *host, const std::string &address, uint16_t port, uint16_t *bound_port) {
    int fd = host != nullptr ? host->Socket(AF_INET, SOCK_DGRAM)
                             : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        // close may overwrite errno, so the bind error is saved for the caller.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    socklen_t len = sizeof(sa);
    // With port 0 the kernel picks the port, so the real one has to be read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    if (bound_port != nullptr) {
        *bound_port = ntohs(sa.sin_port);
    }
    return fd;
}

int RepeatedTimes(const std::string &line) {
    static const std::string kMark = "] last message repeated ";
    size_t at = line.find(kMark);
    if (at == std::string::npos) {
        return 0;
    }
    size_t digits = at + kMark.size();
    size_t end = digits;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
        ++end;
    }
    std::string tail = line.substr(end);
    if (end == digits || (tail != " times" && tail != " times\n")) {
        return 0;
    }
    return atoi(line.c_str() + digits);
}

bool IsLogLineStart(const std::string &text, size_t at) {
    // Digits and separators in the order "Y-M-D h:m:s ".
    const char seps[] = {'-', '-', ' ', ':', ':', ' '};
    size_t p = at;
    for (char sep : seps) {
        size_t first = p;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
            ++p;
        }
        if (p == first || p >= text.size() || text[p] != sep) {
            return false;
        }
        ++p;
    }
    return true;
}

namespace {

int Occurrences(const std::string &text, size_t from, size_t to, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part, from); at != std::string::npos && at + part.size() <= to;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

}  // namespace

int CountLogged(const std::string &log, const std::string &part) {
    if (part.empty()) {
        return 0;
    }
    int n = Occurrences(log, 0, log.size(), part);
    size_t entry = std::string::npos;  // where the last message written begins
    for (size_t line = 0; line < log.size();) {
        size_t eol = log.find('\n', line);
        size_t next = eol == std::string::npos ? log.size() : eol + 1;
        if (IsLogLineStart(log, line)) {
            int repeats = RepeatedTimes(log.substr(line, next - line));
            if (repeats == 0) {
                entry = line;
            } else if (entry != std::string::npos) {
                n += repeats * Occurrences(log, entry, line, part);
            }
        }
        line = next;
    }
    return n;
}
