/*
 * Builds an authentication context and its session inside the test process, with two tools beside
 * it: one diverts standard output through a pipe so that log lines can be searched, the other
 * holds a loopback port on which connects hang. The harness owns the context and takes it apart in
 * a fixed order: session, then engine, then the memory both were given. The tap's thread shares
 * its text buffer with the waiting tests under a mutex. Waits poll against a steady clock
 * deadline.
 */
#include "tests/support/sess_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/adif/frame.h"
#include "base/adif/memory.h"
#include "base/adif/mthread.h"
#include "base/eprobe/probe.h"

StdoutTap::StdoutTap() {
    // Text still buffered from before goes to the real output instead of into the tap.
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || pipe(pipe_) != 0) {
        return;
    }
    // Redirects the descriptor itself, so direct writes to it are caught as well as printf.
    dup2(pipe_[1], STDOUT_FILENO);
    thread_ = std::thread([this] { Run(); });
}

// The order matters. The flush sends buffered text into the pipe while descriptor 1 still leads
// there. Restoring descriptor 1 and closing pipe_[1] remove both write ends, without which the
// thread's read would not end and join would hang. The thread uses pipe_[0] and saved_ until then,
// so they close last.
StdoutTap::~StdoutTap() {
    fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
    }
    if (pipe_[1] >= 0) {
        close(pipe_[1]);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    for (int fd : {pipe_[0], saved_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void StdoutTap::Run() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(pipe_[0], buf, sizeof(buf));
        if (n <= 0) {
            return;
        }
        {
            // The lock covers only the append, so a slow real output does not hold up tests that
            // read the text.
            std::lock_guard<std::mutex> lock(mu_);
            text_.append(buf, static_cast<size_t>(n));
        }
        // Goes to the saved descriptor, because descriptor 1 now leads back into this pipe.
        if (write(saved_, buf, static_cast<size_t>(n)) < 0) {
            // The copy to the real output is a courtesy only.
        }
    }
}

std::string StdoutTap::Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
}

int StdoutTap::Count(const std::string &text) const {
    std::string all = Text();
    int n = 0;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        // A last line without its newline counts too. A line holding the text twice counts once.
        if (end == std::string::npos) {
            end = all.size();
        }
        if (all.compare(start, end - start, text) == 0 ||
            all.substr(start, end - start).find(text) != std::string::npos) {
            ++n;
        }
        start = end + 1;
    }
    return n;
}

bool StdoutTap::WaitFor(const std::string &text, std::chrono::milliseconds timeout, int n) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Lines from before the call count, and the count is taken before the deadline is checked, so
    // text already there succeeds even with a zero timeout.
    while (Count(text) < n) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string StdoutTap::Line(const std::string &text) const {
    std::string all = Text();
    size_t at = all.find(text);
    if (at == std::string::npos) {
        return "";
    }
    // For "one\ntwo x\n" and "x" the match is at 8, the newline before it at 3 and the one after
    // at 9, so 5 characters from 4 are returned: "two x".
    size_t start = all.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = all.find('\n', at);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

StuckListener::StuckListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Port 0 lets the kernel choose, and getsockname writes the choice back into a for the connect
    // below. On Linux a backlog of 0 still admits one finished connection.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
        return;
    }
    port_ = ntohs(a.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this connect without an accept, so ok_ means that the single place in
    // the queue is taken.
    ok_ = filler_ >= 0 && connect(filler_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
}

StuckListener::~StuckListener() {
    for (int fd : {fd_, filler_, accepted_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void StuckListener::Release() {
    // Only the first successful accept frees a place; later calls do nothing. Call it only when
    // ok() holds, since accept can block with no filler queued.
    if (accepted_ < 0) {
        accepted_ = accept(fd_, nullptr, nullptr);
    }
}

SessHarness::~SessHarness() {
    Stop();
}

// A false return leaves the parts built so far for Stop to release. Call Stop before starting
// again, or the earlier context is lost.
bool SessHarness::Start(const SessOptions &options) {
    mgmt_ = new AuthMgmt();
    mgmt_->pcore = probe_init(5, 5, 3, 600, 0);
    if (mgmt_->pcore == nullptr) {
        return false;
    }
    mgmt_->entry_count = static_cast<int32_t>(options.entries.size());
    // One node more than entry_count, so the pointer leads to a real node even with no entries.
    mgmt_->entry_node = new AuthNode[options.entries.size() + 1]();
    for (size_t i = 0; i < options.entries.size(); ++i) {
        AuthNode *node = &mgmt_->entry_node[i];
        node->type = 1;
        snprintf(node->name, sizeof(node->name), "%s", options.entries[i].name.c_str());
        // inet_addr looks up no host names, so an entry's name must be a dotted address.
        node->ip = inet_addr(options.entries[i].name.c_str());
        node->tcp_port = options.entries[i].tcp_port;
    }
    mgmt_->alive_tcp = options.alive_tcp;
    mgmt_->version = 11;
    mgmt_->oemid = 999;
    mgmt_->vendorid = 1;
    mgmt_->spid = 1;
    mgmt_->buildtime = 1357666000;
    mgmt_->uid = options.uid;
    mgmt_->sid = options.sid;
    mgmt_->start_time = time(nullptr);
    // mac, hid and the text in hid_str all show these six bytes, so change them together.
    const uint8_t mac[6] = {0x02, 0x00, 0xc6, 0x33, 0x64, 0x0a};
    memcpy(mgmt_->mac, mac, sizeof(mac));
    memcpy(mgmt_->hid, mac, sizeof(mac));
    snprintf(mgmt_->hid_str, sizeof(mgmt_->hid_str), "0200C633640A");
    snprintf(mgmt_->localip, sizeof(mgmt_->localip), "127.0.0.1");
    mgmt_->lip = htonl(INADDR_LOOPBACK);
    mgmt_->localhost = htonl(INADDR_LOOPBACK);
    if (options.with_stat) {
        stat_ = new AuthStat();
        InitializeCriticalSection(&stat_->rescs);
        stat_->mgmt = mgmt_;
        mgmt_->stat = stat_;
    }
    sess_ = auth_sess_init(mgmt_);
    if (sess_ == nullptr) {
        return false;
    }
    mgmt_->sess = sess_;
    // Tells Stop that StopProbe is due. The engine starts last, when mgmt_->sess is already set.
    mgmt_->started = 1;
    StartProbe(mgmt_->pcore, 1);
    return true;
}

// Also handles a Start that failed halfway: parts not built are skipped, and an engine that was
// not started is only cleaned up. A second call returns at once.
void SessHarness::Stop() {
    if (mgmt_ == nullptr) {
        return;
    }
    set_clean_tag();
    if (sess_ != nullptr) {
        auth_sess_clean(sess_);
        sess_ = nullptr;
        mgmt_->sess = nullptr;
    }
    if (mgmt_->pcore != nullptr) {
        if (mgmt_->started != 0) {
            StopProbe(mgmt_->pcore);
        }
        probe_cleanup(mgmt_->pcore);
    }
    // The redirect decoder made the edge list with the tracked allocator.
    kfree_dbg(mgmt_->edge_node, "tests/support/sess_harness", __LINE__);
    delete[] mgmt_->entry_node;
    if (stat_ != nullptr) {
        DeleteCriticalSection(&stat_->rescs);
        delete stat_;
        stat_ = nullptr;
    }
    delete mgmt_;
    mgmt_ = nullptr;
    // The tag is process-wide, so it is lowered again for the next harness in the same process.
    clear_clean_tag();
}

bool SessHarness::WaitState(int32_t state, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Needs a successful Start, as sess_ is not checked. A state entered and left between two
    // looks, 2 ms apart, can be missed.
    while (sess_->state.load() != state) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

uint64_t SessHarness::Uid() const {
    // Uid and Sid each take the lock separately, so a pair read with both can straddle a change.
    CsGuard g(&sess_->reqcs);
    return mgmt_->uid;
}

uint64_t SessHarness::Sid() const {
    CsGuard g(&sess_->reqcs);
    return mgmt_->sid;
}
