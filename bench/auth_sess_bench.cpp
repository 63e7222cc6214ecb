// Session figures, each beside a baseline measured in the same run:
//   start to READY of a session in this process against quelm-opsim on loopback, direct
//   and through a redirect                 vs  a blocking client doing the same exchanges
//                                              (register and login, plus the redirect)
//   start of the whole daemon to READY in a private network namespace (root only), direct
//   and through a redirect                 vs  the in-process figure above
//   encoding a login request and decoding a login answer, per PDU
//                                          vs  DES over the same number of bytes
// Start-to-READY runs are repeated (median, mean, spread and maximum in the table); the
// target is a median under 20 ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/adif/frame.h"
#include "base/adif/memory.h"
#include "base/adif/mthread.h"
#include "base/eprobe/probe.h"
#include "base/secab/des.h"
#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_pdu.h"
#include "daemon/auth/auth_sess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 40;
constexpr uint16_t kEntryPort = 35380;  // the stand-in's entry server in this process' network
constexpr uint16_t kEdgePort = 35400;

// The folder this benchmark was built in: quelm-opsim and quelmauthd.dbg sit one above.
std::string BuildDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return ".";
    }
    buf[n] = '\0';
    std::string p(buf);
    p = p.substr(0, p.rfind('/'));     // .../build/bench
    return p.substr(0, p.rfind('/'));  // .../build
}

// A child process whose standard output the parent reads line by line.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string buffered;

    bool Start(const std::vector<std::string> &argv) {
        int p[2];
        if (pipe(p) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(p[1], STDOUT_FILENO);
            dup2(p[1], STDERR_FILENO);
            close(p[0]);
            std::vector<char *> args;
            for (const std::string &a : argv) {
                args.push_back(const_cast<char *>(a.c_str()));
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(p[1]);
        out = p[0];
        return pid > 0;
    }
    // Waits for a line holding text; the time it was read, or nothing after timeout_ms.
    bool WaitLine(const std::string &text, int timeout_ms, Clock::time_point *when = nullptr) {
        auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl;
            while ((nl = buffered.find('\n')) != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                if (line.find(text) != std::string::npos) {
                    if (when != nullptr) {
                        *when = Clock::now();
                    }
                    return true;
                }
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                    .count());
            if (left <= 0) {
                return false;
            }
            struct pollfd pf = {out, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) {
                return false;
            }
            char buf[65536];
            ssize_t n = read(out, buf, sizeof(buf));
            if (n <= 0) {
                return false;
            }
            buffered.append(buf, static_cast<size_t>(n));
        }
    }
    void Stop() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (out >= 0) {
            close(out);
            out = -1;
        }
    }
    ~Child() { Stop(); }
};

// The stand-in on loopback, kept for the whole run.
Child *Opsim(bool redirect) {
    static Child direct_child;
    static Child redirect_child;
    Child *c = redirect ? &redirect_child : &direct_child;
    if (c->pid > 0) {
        return c;
    }
    uint16_t port = redirect ? kEntryPort + 1 : kEntryPort;
    // The stand-in prints a line per request: a file takes them, so that it never blocks
    // on a full pipe that nobody reads.
    std::string log = "/tmp/quelm-sess-bench-opsim." + std::to_string(getpid()) +
                      (redirect ? ".redirect" : ".direct");
    std::vector<std::string> argv = {
        "sh",    "-c",       "exec " + BuildDir() + "/quelm-opsim \"$@\" > " + log + " 2>&1; ",
        "opsim", "--listen", "127.0.0.1:" + std::to_string(port)};
    if (redirect) {
        argv.push_back("--redirect");
        argv.push_back("127.0.0.2:" + std::to_string(kEdgePort) + ":" +
                       std::to_string(kEdgePort + 1));
    } else {
        argv.push_back("--direct");
    }
    bool ready = false;
    if (c->Start(argv)) {
        auto until = Clock::now() + std::chrono::seconds(5);
        while (!ready && Clock::now() < until) {
            FILE *f = fopen(log.c_str(), "r");
            char line[512];
            while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
                ready = ready || strstr(line, "opsim: ready") != nullptr;
            }
            if (f != nullptr) {
                fclose(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    unlink(log.c_str());
    if (!ready) {
        c->Stop();
        return nullptr;
    }
    return c;
}

// A context and session as the daemon builds them, on a running engine.
struct Session {
    AuthMgmt *mgmt = nullptr;
    AuthSess *sess = nullptr;

    void Start(uint16_t port) {
        mgmt = new AuthMgmt();
        mgmt->pcore = probe_init(5, 5, 3, 600, 0);
        mgmt->entry_count = 1;
        mgmt->entry_node = new AuthNode[1]();
        mgmt->entry_node[0].type = 1;
        snprintf(mgmt->entry_node[0].name, sizeof(mgmt->entry_node[0].name), "127.0.0.1");
        mgmt->entry_node[0].ip = htonl(INADDR_LOOPBACK);
        mgmt->entry_node[0].tcp_port = port;
        mgmt->alive_tcp = 1;
        mgmt->version = 11;
        mgmt->oemid = 999;
        mgmt->vendorid = 1;
        mgmt->spid = 1;
        mgmt->lip = htonl(INADDR_LOOPBACK);
        mgmt->start_time = time(nullptr);
        sess = auth_sess_init(mgmt);
        mgmt->sess = sess;
        mgmt->started = 1;
        StartProbe(mgmt->pcore, 1);
    }
    bool WaitReady(int timeout_ms) {
        auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (sess->state.load() != SESS_STATE_READY) {
            if (Clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        return true;
    }
    void Stop() {
        set_clean_tag();
        auth_sess_clean(sess);
        StopProbe(mgmt->pcore);
        probe_cleanup(mgmt->pcore);
        kfree_dbg(mgmt->edge_node, "bench/auth_sess_bench", __LINE__);
        delete[] mgmt->entry_node;
        delete mgmt;
        clear_clean_tag();
    }
};

void AddSpread(benchmark::State &state, std::vector<double> *ms) {
    if (ms->empty()) {
        return;
    }
    std::sort(ms->begin(), ms->end());
    state.counters["median_ms"] = (*ms)[ms->size() / 2];
    state.counters["p90_ms"] = (*ms)[ms->size() * 9 / 10];
    state.counters["max_ms"] = ms->back();
}

// Sends standard output (where the session logs every step) to /dev/null while alive, so
// the table stays readable.
class QuietStdout {
  public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    int saved_ = -1;
};

// Start to READY of the session in this process.
void BM_SessionStartToReady(benchmark::State &state) {
    QuietStdout quiet;
    bool redirect = state.range(0) != 0;
    Child *opsim = Opsim(redirect);
    if (opsim == nullptr) {
        state.SkipWithError("quelm-opsim did not start");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        Session s;
        auto t0 = Clock::now();
        s.Start(redirect ? kEntryPort + 1 : kEntryPort);
        bool ready = s.WaitReady(5000);
        auto took = std::chrono::duration<double>(Clock::now() - t0).count();
        s.Stop();
        if (!ready) {
            state.SkipWithError("the session did not reach READY");
            return;
        }
        state.SetIterationTime(took);
        ms.push_back(took * 1000);
    }
    AddSpread(state, &ms);
}
BENCHMARK(BM_SessionStartToReady)
    ->ArgName("redirect")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

// One blocking exchange on fd: request cmd, the answer decoded into ans.
bool Exchange(int fd, uint32_t cmd, AuthMgmt *mgmt, AuthPdu *ans) {
    AuthPdu req;
    auth_pdu_init(&req, mgmt);
    req.cmdid = cmd;
    req.seqid = 7;
    req.version = AUTH_PDU_VERSION;
    if (cmd == AUTH_LOGIN_REQ) {
        req.data.login_req.uid = 100001;
    }
    FRAME_PTR frm = nullptr;
    if (auth_pdu_encode(&req, &frm) != 0 ||
        write(fd, bytePointer(frm), static_cast<size_t>(frameLength(frm))) != frameLength(frm)) {
        deleteFrame(&frm);
        return false;
    }
    emptyFrame(frm);
    for (;;) {
        char buf[2048];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            deleteFrame(&frm);
            return false;
        }
        putnLastBytes(&frm, buf, static_cast<int32_t>(n));
        auth_pdu_init(ans, mgmt);
        int32_t r = auth_pdu_decode(ans, frm);
        if (r != AUTH_PDU_DEC_INCOMPLETE && r != AUTH_PDU_DEC_SHORT_HEADER) {
            deleteFrame(&frm);
            return r == 0;
        }
    }
}

int Connect(uint32_t ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval limit = {5, 0};  // no read waits for ever
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Baseline: the same exchanges by a blocking client, without engine, timers or logs.
void BM_ClientExchangesBaseline(benchmark::State &state) {
    bool redirect = state.range(0) != 0;
    if (Opsim(redirect) == nullptr) {
        state.SkipWithError("quelm-opsim did not start");
        return;
    }
    AuthMgmt mgmt = {};
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = Clock::now();
        AuthPdu ans;
        int fd = Connect(htonl(INADDR_LOOPBACK), redirect ? kEntryPort + 1 : kEntryPort);
        bool ok = fd >= 0 && Exchange(fd, AUTH_REGISTER_REQ, &mgmt, &ans);
        if (ok && redirect) {
            close(fd);
            fd = Connect(inet_addr("127.0.0.2"), kEdgePort);
            ok = fd >= 0 && Exchange(fd, AUTH_REGISTER_REQ, &mgmt, &ans);
        }
        ok = ok && Exchange(fd, AUTH_LOGIN_REQ, &mgmt, &ans);
        if (fd >= 0) {
            close(fd);
        }
        auto took = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError("the exchange failed");
            break;
        }
        state.SetIterationTime(took);
        ms.push_back(took * 1000);
    }
    kfree_dbg(mgmt.edge_node, "bench/auth_sess_bench", __LINE__);
    AddSpread(state, &ms);
}
BENCHMARK(BM_ClientExchangesBaseline)
    ->ArgName("redirect")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

// The whole daemon in a private namespace: from the line printed just before it starts to
// its "login ok" line, both read here as they arrive.
void BM_DaemonStartToReady(benchmark::State &state) {
    if (geteuid() != 0) {
        state.SkipWithError("needs root for the namespace");
        return;
    }
    bool redirect = state.range(0) != 0;
    std::string dir = "/tmp/quelm-sess-bench." + std::to_string(getpid());
    std::string build = BuildDir();
    std::string setup =
        "mkdir -p " + dir + " && cp " + build + "/quelmauthd.dbg " + dir +
        "/ && printf 'entry_name = 127.0.0.1\\nentry_name1 = 127.0.0.1\\nlog_server = "
        "127.0.0.1\\n' > " +
        dir + "/quelmauth.conf";
    if (system(setup.c_str()) != 0) {
        state.SkipWithError("cannot install the daemon");
        return;
    }
    std::string opsim = build + "/quelm-opsim --listen 127.0.0.1 " +
                        (redirect ? "--redirect 127.0.0.2:3540:3541" : "--direct");
    std::string script =
        "ip link set lo up; ip tuntap add dev eth0 mode tap; ip link set eth0 address "
        "02:00:c6:33:64:0a; ip addr add 198.51.100.10/24 dev eth0; ip link set eth0 up; " +
        opsim + " > " + dir + "/opsim.out 2>&1 & " + "while ! grep -q 'opsim: ready' " + dir +
        "/opsim.out 2>/dev/null; do sleep 0.01; done; echo BENCH-START; " + dir +
        "/quelmauthd.dbg & wait";
    std::vector<double> ms;
    for (auto _ : state) {
        Child ns;
        Clock::time_point t0;
        Clock::time_point t1;
        bool ok = ns.Start({"unshare", "-n", "-p", "-f", "--mount-proc", "sh", "-c", script}) &&
                  ns.WaitLine("BENCH-START", 10000, &t0) && ns.WaitLine("login ok", 10000, &t1);
        ns.Stop();
        if (!ok) {
            state.SkipWithError("the daemon did not log in (is the session part of its build?)");
            break;
        }
        double took = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(took);
        ms.push_back(took * 1000);
    }
    std::string clean = "rm -rf " + dir;
    if (system(clean.c_str()) != 0) {
        // A folder left in /tmp is harmless.
    }
    AddSpread(state, &ms);
}
BENCHMARK(BM_DaemonStartToReady)
    ->ArgName("redirect")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Encoding a login request through the session's encoder.
void BM_SessEncodeLogin(benchmark::State &state) {
    QuietStdout quiet;
    Session s;
    s.mgmt = new AuthMgmt();
    s.mgmt->uid = 100001;
    s.sess = new AuthSess();
    s.sess->mgmt = s.mgmt;
    InitializeCriticalSection(&s.sess->reqcs);
    InitializeCriticalSection(&s.sess->pducs);
    s.sess->reqfrm = createFrame(1024);
    int64_t bytes = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(auth_sess_pdu_encode(s.sess, AUTH_LOGIN_REQ));
        bytes += frameLength(s.sess->reqfrm);
    }
    state.SetBytesProcessed(bytes);
    deleteFrame(&s.sess->reqfrm);
    DeleteCriticalSection(&s.sess->reqcs);
    DeleteCriticalSection(&s.sess->pducs);
    delete s.sess;
    delete s.mgmt;
}
BENCHMARK(BM_SessEncodeLogin);

// Decoding a login answer as the session does.
void BM_PduDecodeLoginAnswer(benchmark::State &state) {
    AuthMgmt mgmt = {};
    AuthPdu ans;
    auth_pdu_init(&ans, &mgmt);
    ans.cmdid = AUTH_LOGIN_RESP;
    ans.seqid = 7;
    ans.version = 3;
    ans.data.login_resp.sid = 200001;
    const char url[] = "http://198.51.100.1/epg/index.html";
    ans.data.login_resp.epg_url_len = sizeof(url) - 1;
    memcpy(ans.data.login_resp.epg_url, url, sizeof(url) - 1);
    FRAME_PTR wire = nullptr;
    auth_pdu_encode_resp(&ans, &wire);
    FRAME_PTR frm = createFrame(1024);
    AuthPdu out;
    auth_pdu_init(&out, &mgmt);
    for (auto _ : state) {
        emptyFrame(frm);
        putnLastBytes(&frm, bytePointer(wire), frameLength(wire));
        benchmark::DoNotOptimize(auth_pdu_decode(&out, frm));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frameLength(wire));
    deleteFrame(&frm);
    deleteFrame(&wire);
}
BENCHMARK(BM_PduDecodeLoginAnswer);

// Baseline: DES alone over a login-sized body (86 - 14 = 72 bytes enciphered).
void BM_DesBaseline(benchmark::State &state) {
    uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DesCtx ctx;
    uint8_t in[72] = {};
    uint8_t out[80];
    for (auto _ : state) {
        int32_t n = 0;
        DesSetKey(&ctx, key);
        DesEncrypt(&ctx, in, 64, out, &n);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 72);
}
BENCHMARK(BM_DesBaseline);

}  // namespace

BENCHMARK_MAIN();
