/*
 * Runs an HTTP server inside the test process and provides the clients that question it over
 * loopback. The constructor brings up the core, the management object and the listener in that
 * order and returns early when one of the first two fails, leaving a null pointer that shows how
 * far it came. Requests come back through a static callback, which finds its server by a pointer
 * copied into the management object's extra space. Shutdown keeps that space alive until the
 * engine has stopped. The functions that read from a socket turn their time-out into one deadline,
 * so retries do not lengthen the wait.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/adif/mthread.h"
#include "tests/support/tcp_pair.h"

extern char **environ;

namespace {

// Checks that the extra space exists and nothing more; the constructor copies the owner pointer in
// after http_mgmt_init.
int32_t store_owner(HTTPMgmt * /*mgmt*/, void *extdata, ConfMgmt * /*hconf*/) {
    return extdata != nullptr ? 0 : -1;
}

// Stops at 0 because poll takes a negative time-out as "wait for ever"; with 0 it looks once and
// returns.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One byte from fd within the deadline: 1 read, 0 end of stream, -1 error or time-out.
int read_byte(int fd, char *c, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        struct pollfd pf = {fd, POLLIN, 0};
        int ready = poll(&pf, 1, remaining_ms(deadline));
        if (ready <= 0) {
            return -1;
        }
        ssize_t n = recv(fd, c, 1, 0);
        if (n == 1) {
            return 1;
        }
        if (n == 0) {
            return 0;
        }
        // An interrupted or empty read goes round again under the same deadline.
        if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
}

}  // namespace

TestHttpServer::TestHttpServer(Handler handler) : TestHttpServer(std::move(handler), Options()) {}

TestHttpServer::TestHttpServer(Handler handler, const Options &options)
    : core_(MakeCore(options.workers)), handler_(std::move(handler)) {
    if (core_ == nullptr) {
        return;
    }
    // Must be taken before the server registers devices: Shutdown waits until the count is back at
    // exactly this number.
    free_devices_ = FreeDevices(core_.get());
    mgmt_ = http_mgmt_alloc(core_.get(), options.confname, sizeof(TestHttpServer *), 0);
    if (mgmt_ == nullptr) {
        return;
    }
    http_mgmt_obj_init(mgmt_, store_owner, options.conf);
    if (http_mgmt_init(mgmt_) != 0) {
        http_mgmt_cleanup(mgmt_);
        // Cleared so that ok() reports failure and Shutdown does not clean up the same object
        // twice.
        mgmt_ = nullptr;
        return;
    }
    TestHttpServer *self = this;
    // Has to be in place before the listener starts, since OnRequest uses the pointer unchecked.
    memcpy(http_mgmt_obj(mgmt_), &self, sizeof(self));
    if (options.own_handler) {
        http_mgmt_set_reqhandler(mgmt_, OnRequest);
    }
    StartProbe(core_.get(), 1);
    if (options.listen) {
        // Set before the start is tried: if that fails, port_ stays 0 and ok() turns false, while
        // a server told not to listen is ok with port 0.
        listening_ = true;
        if (http_mgmt_service_start(mgmt_, 0, HTTP_CASE_TCP) == 0) {
            port_ = static_cast<uint16_t>(http_mgmt_service_port(mgmt_, HTTP_CASE_TCP));
        }
    }
}

TestHttpServer::~TestHttpServer() {
    Shutdown();
}

int32_t TestHttpServer::OnRequest(HTTPMsg *msg) {
    TestHttpServer *self = nullptr;
    memcpy(&self, msg->GetMgmtObj(msg), sizeof(self));
    // Counted before the handler runs, so requests() includes requests still being handled.
    self->requests_++;
    if (self->handler_) {
        self->handler_(msg);
    }
    return 0;
}

uint64_t TestHttpServer::TotalRecv() const {
    // Reads through mgmt_ unchecked, so call it on a server that is set up and not yet shut down.
    CsGuard guard(&mgmt_->countCS);
    return mgmt_->total_recv;
}

uint64_t TestHttpServer::TotalSent() const {
    CsGuard guard(&mgmt_->countCS);
    return mgmt_->total_sent;
}

void TestHttpServer::Shutdown() {
    // A null core means that set-up failed or an earlier call did the work, so the destructor may
    // follow an explicit Shutdown.
    if (core_ == nullptr) {
        return;
    }
    if (mgmt_ != nullptr) {
        http_mgmt_service_stop(mgmt_, port_);
        // Closing happens on the workers: wait for it, so that the sockets are closed and
        // no event is on its way when the server goes.
        PollUntil(
            [&] {
                return http_mgmt_con_num(mgmt_) == 0 && FreeDevices(core_.get()) == free_devices_;
            },
            5000);
    }
    // The wait above can run out with connections left, so the engine stops before the object its
    // workers use is freed.
    StopProbe(core_.get());
    if (mgmt_ != nullptr) {
        http_mgmt_cleanup(mgmt_);
        mgmt_ = nullptr;
    }
    core_.reset();
}

int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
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

std::string HttpAnswer::Header(const std::string &name) const {
    // The leading line break ties the match to the start of a line, so "Length" does not find
    // "Content-Length". In "HTTP/1.1 200 OK\r\nAge: 5\r\n" the key for "Age" is found at 15, the
    // value starts at 15 + 7 = 22 and ends before the break at 23.
    std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

int HttpAnswer::HeaderCount(const std::string &name) const {
    std::string key = "\r\n" + name + ": ";
    int count = 0;
    for (size_t at = head.find(key); at != std::string::npos; at = head.find(key, at + 1)) {
        ++count;
    }
    return count;
}

HttpAnswer ReadAnswer(int fd, int timeout_ms) {
    HttpAnswer answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char c;
    // The size test comes first because size() - 4 would wrap round on a shorter head.
    while (answer.head.size() < 4 || answer.head.compare(answer.head.size() - 4, 4, "\r\n\r\n")) {
        if (read_byte(fd, &c, deadline) != 1) {
            return answer;
        }
        answer.head.push_back(c);
    }
    if (answer.head.compare(0, 9, "HTTP/1.1 ") == 0) {
        answer.status = atoi(answer.head.c_str() + 9);
    }
    // Without the header this is atoll("") = 0, so the answer is complete with an empty body.
    long long length = atoll(answer.Header("Content-Length").c_str());
    while (static_cast<long long>(answer.body.size()) < length) {
        char buf[65536];
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, remaining_ms(deadline)) <= 0) {
            return answer;
        }
        // Asks for no more than the body still lacks, which leaves a following response in the
        // socket.
        size_t want = static_cast<size_t>(length) - answer.body.size();
        ssize_t n = recv(fd, buf, want < sizeof(buf) ? want : sizeof(buf), 0);
        if (n <= 0) {
            return answer;
        }
        answer.body.append(buf, static_cast<size_t>(n));
    }
    answer.complete = true;
    return answer;
}

bool WaitForClose(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, remaining_ms(deadline)) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

bool StaysQuiet(int fd, int ms) {
    struct pollfd pf = {fd, POLLIN, 0};
    // End of stream and errors also make poll return non-zero, so a closed connection does not
    // pass as quiet.
    return poll(&pf, 1, ms) == 0;
}

CurlResult RunCurl(const std::vector<std::string> &args) {
    CurlResult result;
    int out[2];
    if (pipe(out) != 0) {
        return result;
    }
    std::vector<std::string> all = {"curl", "-sS", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of all, so all must stay unchanged until the spawn.
    for (std::string &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these in the order added: the pipe has to become its standard output
    // before both original ends are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the read loop below would not see end of stream.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }
    char buf[65536];
    ssize_t n;
    // Drained before waitpid, because curl would block on a full pipe and never exit.
    while ((n = read(out[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            result.out.append(buf, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
