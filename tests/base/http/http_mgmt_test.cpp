#include "base/http/http_mgmt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/adif/confile.h"
#include "base/eprobe/rac_core.h"
#include "tests/support/engine_core.h"
#include "tests/support/http_server.h"
#include "tests/support/tcp_pair.h"
#include "tests/support/test_files.h"

namespace {

constexpr int kWaitMs = 5000;

// What the owner callbacks were called with. They are plain functions and can reach it only as a
// global; init_result works the other way and is set by a test to choose what OwnerInit returns.
struct OwnerLog {
    HTTPMgmt *init_mgmt = nullptr;
    void *init_ext = nullptr;
    ConfMgmt *init_conf = nullptr;
    void *clean_ext = nullptr;
    int32_t init_result = 0;
};
OwnerLog g_owner;

int32_t OwnerInit(HTTPMgmt *mgmt, void *extdata, ConfMgmt *hconf) {
    g_owner.init_mgmt = mgmt;
    g_owner.init_ext = extdata;
    g_owner.init_conf = hconf;
    return g_owner.init_result;
}

int32_t OwnerClean(void *extdata) {
    g_owner.clean_ext = extdata;
    return 0;
}

// A listening socket on a loopback port the kernel chose.
int ListeningSocket(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(sa);
    // The port was left at 0, so bind picks a free one and getsockname reads it back. The chain
    // stops at the first failure, and the socket is closed before -1 is returned.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

TEST(HttpMgmt, TakesItsSettingsFromAProfileFileOrItsDefaults) {
    struct Case {
        const char *profile;  // file content, null for no profile
        int32_t srvport, startup, alive, timerid, checkspan;
    } cases[] = {
        {nullptr, 80, 0, 20, 98765789, 5000},
        {"[HTTP Server Generic Option]\nListen Port = 8181\nStart Up = no\n"
         "Connection life = 7\nTimer ID = 1234\nCheck Span = 250\n",
         8181, 0, 7, 1234, 250},
    };
    for (const Case &c : cases) {
        TestTempDir dir;
        std::string file = c.profile != nullptr ? dir.Write("http.conf", c.profile) : "";
        // The 16 bytes are the owner's area beside the manager, and the 8 are added to each
        // message record, which is what the pool's unit size is checked for below.
        HTTPMgmt *mgmt = http_mgmt_alloc(nullptr, c.profile ? file.c_str() : nullptr, 16, 8);
        ASSERT_NE(mgmt, nullptr);
        EXPECT_EQ(mgmt->hconf != nullptr, c.profile != nullptr);
        // Marks a profile the manager loaded itself and therefore has to release; it is 0 for a
        // profile that belongs to someone else.
        EXPECT_EQ(mgmt->allocconf, c.profile != nullptr ? 1u : 0u);
        ASSERT_EQ(http_mgmt_init(mgmt), 0);
        EXPECT_EQ(mgmt->srvport, c.srvport);
        EXPECT_EQ(mgmt->startup, c.startup);
        EXPECT_EQ(mgmt->msg_alive_time, c.alive);
        EXPECT_EQ(mgmt->timerid, c.timerid);
        EXPECT_EQ(mgmt->checkspan, c.checkspan);
        // The last id given out, not the next one: the first connection gets 2.
        EXPECT_EQ(mgmt->msgid, 1u);
        EXPECT_EQ(mgmt->checkindex, 0u);
        EXPECT_EQ(mgmt->listendev, nullptr);
        // No handler was registered, so this is the built-in default.
        EXPECT_NE(mgmt->req_handler, nullptr);
        EXPECT_STREQ(mgmt->rootdir, "");
        for (HASHTAB *table : mgmt->msg_tables) {
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(ht_num(table), 0);
        }
        ASSERT_NE(mgmt->msg_pool, nullptr);
        EXPECT_EQ(mgmt->msg_pool->unitsize, static_cast<int32_t>(sizeof(HTTPMsg)) + 8);
        EXPECT_EQ(mgmt->msg_pool->escalate, HTTP_MSG_POOL_STEP);
        EXPECT_EQ(mgmt->msg_pool->autoalloc, 1);
        EXPECT_NE(mgmt->framebuf, nullptr);
        EXPECT_EQ(http_mgmt_obj(mgmt), static_cast<void *>(mgmt->extdata));
        // With no listener the configured port is reported. A type other than HTTP_CASE_TCP gives
        // 0.
        EXPECT_EQ(http_mgmt_service_port(mgmt, HTTP_CASE_TCP), c.srvport);
        EXPECT_EQ(http_mgmt_service_port(mgmt, 1), 0);
        EXPECT_EQ(http_mgmt_con_num(mgmt), 0);
        EXPECT_EQ(http_mgmt_cleanup(mgmt), 0);
    }
}

TEST(HttpMgmt, GivesMissingNumbersTheirDefaultsAndListensWhenStartUpIsMissing) {
    TestTempDir dir;
    std::string conf = dir.Write("http.conf",
                                 "[HTTP Server Generic Option]\n"
                                 "Listen Port = 0\n"
                                 "Connection life = -1\n");
    TestHttpServer::Options options;
    options.confname = conf.c_str();
    // The helper is told not to listen, so the listener found below was opened because the profile
    // has no Start Up line.
    options.listen = false;
    options.own_handler = false;
    TestHttpServer server(nullptr, options);
    ASSERT_TRUE(server.ok());
    HTTPMgmt *mgmt = server.mgmt();
    // The value kept when the line is missing. It counts as switched on, unlike the "no" of the
    // other tests, which gives 0.
    EXPECT_EQ(mgmt->startup, 255);
    // The profile's -1 is replaced by the default just as a missing line would be.
    EXPECT_EQ(mgmt->msg_alive_time, 20);
    EXPECT_EQ(mgmt->timerid, 98765789);
    EXPECT_EQ(mgmt->checkspan, 5000);
    ASSERT_NE(mgmt->listendev, nullptr);
    // The configured port was 0, so the real one has to be asked for before a client can connect.
    int32_t port = http_mgmt_service_port(mgmt, HTTP_CASE_TCP);
    ASSERT_GT(port, 0);
    // The default handler answers 200 with an empty body.
    CurlResult r = RunCurl({"-i", "http://127.0.0.1:" + std::to_string(port) + "/anything"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\r\nContent-Length: 0\r\n"), std::string::npos) << r.out;
    // The output ends with the blank line that closes the head, so no body follows.
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\n\r\n");
}

TEST(HttpMgmt, ReleasesOnlyTheProfileItLoadedItself) {
    TestTempDir dir;
    std::string file = dir.Write("http.conf", "[HTTP Server Generic Option]\nStart Up = no\n");
    ConfMgmt *owned = conf_mgmt_init(nullptr);
    ASSERT_NE(owned, nullptr);
    // Differs from the default of 20, so a 9 shows that the value came from this profile.
    conf_set_string(owned, "HTTP Server Generic Option", "Connection life", "9");
    conf_set_string(owned, "HTTP Server Generic Option", "Start Up", "no");

    HTTPMgmt *mgmt = http_mgmt_alloc(nullptr, file.c_str(), 0, 0);
    ASSERT_NE(mgmt, nullptr);
    // Replacing the loaded profile releases it (a leak otherwise); the owner's profile is
    // not the server's to release (a double release otherwise).
    ASSERT_EQ(http_mgmt_obj_init(mgmt, nullptr, owned), 0);
    EXPECT_EQ(mgmt->hconf, owned);
    // Cleared together with the switch, so cleanup leaves the owner's profile alone.
    EXPECT_EQ(mgmt->allocconf, 0u);
    EXPECT_EQ(mgmt->msg_alive_time, 9);
    ASSERT_EQ(http_mgmt_init(mgmt), 0);
    EXPECT_EQ(mgmt->msg_alive_time, 9);
    http_mgmt_cleanup(mgmt);
    // Read after the manager is gone: the profile must still be usable, and its owner releases it
    // on the next line.
    EXPECT_STREQ(conf_get_string(owned, "HTTP Server Generic Option", "Connection life"), "9");
    conf_mgmt_cleanup(owned);

    // Without a profile the numbers return to their defaults and startup is untouched.
    HTTPMgmt *plain = http_mgmt_alloc(nullptr, nullptr, 0, 0);
    // Both fields get values that differ from what a fresh read would give, so it shows which of
    // them the call resets.
    plain->startup = 0;
    plain->msg_alive_time = 3;
    EXPECT_EQ(http_set_conf(plain, nullptr), 0);
    EXPECT_EQ(plain->msg_alive_time, 20);
    EXPECT_EQ(plain->startup, 0);
    http_mgmt_cleanup(plain);
}

TEST(HttpMgmt, RunsTheOwnerCallbacksWithItsArea) {
    g_owner = OwnerLog();
    // An unusual value, to show that http_mgmt_init hands the callback's result on unchanged.
    g_owner.init_result = -7;
    HTTPMgmt *mgmt = http_mgmt_alloc(nullptr, nullptr, 64, 0);
    ASSERT_NE(mgmt, nullptr);
    // Only registers the callback: the result is 0 here, and the -7 appears when http_mgmt_init
    // runs it.
    EXPECT_EQ(http_mgmt_obj_init(mgmt, OwnerInit, nullptr), 0);
    EXPECT_EQ(http_mgmt_obj_clean(mgmt, OwnerClean), 0);
    EXPECT_EQ(http_mgmt_init(mgmt), -7);
    EXPECT_EQ(g_owner.init_mgmt, mgmt);
    EXPECT_EQ(g_owner.init_ext, http_mgmt_obj(mgmt));
    EXPECT_EQ(g_owner.init_conf, nullptr);
    // The whole area is the owner's.
    memset(http_mgmt_obj(mgmt), 0x5A, 64);
    // Saved now because the manager cannot be asked after cleanup. The address is only compared
    // later, not read through.
    void *area = http_mgmt_obj(mgmt);
    // Cleanup still works and still calls the owner's callback although init returned an error.
    EXPECT_EQ(http_mgmt_cleanup(mgmt), 0);
    EXPECT_EQ(g_owner.clean_ext, area);
}

TEST(HttpMgmt, RefusesNullArguments) {
    // The negative area size is what is refused here; other tests pass a null core and a null
    // profile and get a manager.
    EXPECT_EQ(http_mgmt_alloc(nullptr, nullptr, -1, 0), nullptr);
    EXPECT_EQ(http_mgmt_obj_init(nullptr, OwnerInit, nullptr), -1);
    EXPECT_EQ(http_mgmt_obj_clean(nullptr, OwnerClean), -1);
    EXPECT_EQ(http_mgmt_init(nullptr), -1);
    EXPECT_EQ(http_mgmt_obj(nullptr), nullptr);
    EXPECT_EQ(http_mgmt_set_reqhandler(nullptr, nullptr), -1);
    EXPECT_EQ(http_mgmt_service_start(nullptr, 0, HTTP_CASE_TCP), -1);
    EXPECT_EQ(http_mgmt_service_stop(nullptr, 0), -1);
    // Functions that return a port or a count answer 0 for a null manager, those that return a
    // pointer answer null, and the others -1.
    EXPECT_EQ(http_mgmt_service_port(nullptr, HTTP_CASE_TCP), 0);
    EXPECT_EQ(http_mgmt_con_num(nullptr), 0);
    EXPECT_EQ(http_mgmt_pcore(nullptr), nullptr);
    EXPECT_EQ(http_set_rootdir(nullptr, "/"), -1);
    EXPECT_EQ(http_set_conf(nullptr, nullptr), -1);
    EXPECT_EQ(http_mgmt_cleanup(nullptr), -1);
}

TEST(HttpMgmt, CutsTheRootDirectoryTo511Bytes) {
    HTTPMgmt *mgmt = http_mgmt_alloc(nullptr, nullptr, 0, 0);
    ASSERT_EQ(http_mgmt_init(mgmt), 0);
    std::string dir(600, 'd');
    EXPECT_EQ(http_set_rootdir(mgmt, dir.c_str()), 0);
    // The remaining byte of a 512-byte field is the terminator: 600 characters are cut to 511 and
    // still form a valid string.
    EXPECT_EQ(strlen(mgmt->rootdir), 511u);
    EXPECT_EQ(http_set_rootdir(mgmt, "/srv"), 0);
    // The shorter name replaces the longer one completely; none of the old characters show behind
    // it.
    EXPECT_STREQ(mgmt->rootdir, "/srv");
    http_mgmt_cleanup(mgmt);
}

TEST(HttpMgmtService, StartsOnlyForTcpAndOncePerPort) {
    TestHttpServer server(nullptr);
    ASSERT_TRUE(server.ok());
    HTTPMgmt *mgmt = server.mgmt();
    EXPECT_EQ(http_mgmt_pcore(mgmt), server.core());
    // Kept to tell the same listener from a newly opened one on the same port.
    void *dev = mgmt->listendev;
    EXPECT_EQ(http_mgmt_service_start(mgmt, 0, 1), -1);
    // Asking again while the listener is up succeeds without opening anything, so the device stays
    // the same.
    EXPECT_EQ(http_mgmt_service_start(mgmt, 0, HTTP_CASE_TCP), 0);
    EXPECT_EQ(mgmt->listendev, dev);
    EXPECT_EQ(http_mgmt_service_port(mgmt, HTTP_CASE_TCP), server.port());
}

TEST(HttpMgmtService, FailsOnAPortInUseAndListensNowhere) {
    TestHttpServer server(nullptr);
    ASSERT_TRUE(server.ok());
    uint16_t busy = 0;
    int holder = ListeningSocket(&busy);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(http_mgmt_service_start(server.mgmt(), busy, HTTP_CASE_TCP), -1);
    EXPECT_EQ(server.mgmt()->listendev, nullptr);
    // The new port is stored even though listening failed, so this call does not tell whether the
    // server is reachable; listendev does.
    EXPECT_EQ(http_mgmt_service_port(server.mgmt(), HTTP_CASE_TCP), busy);
    // The old port was given up before the new one was tried.
    EXPECT_TRUE(PollUntil(
        [&] {
            int fd = ConnectLoopback(server.port());
            if (fd >= 0) {
                // A connect that still succeeds must be closed again, or each round of polling
                // would leave a descriptor behind.
                close(fd);
            }
            return fd < 0;
        },
        kWaitMs));
    close(holder);
}

TEST(HttpMgmtService, StopClosesTheListenerAndTheSweepTimer) {
    TestHttpServer server(nullptr);
    ASSERT_TRUE(server.ok());
    HTTPMgmt *mgmt = server.mgmt();
    // Counted while the sweep timer is running, so stopping must raise the number by exactly one.
    int32_t free_timers = FreeTimers(server.core());
    EXPECT_NE(mgmt->checktimer, nullptr);
    EXPECT_EQ(http_mgmt_service_stop(mgmt, server.port()), 0);
    EXPECT_EQ(mgmt->listendev, nullptr);
    EXPECT_EQ(mgmt->checktimer, nullptr);
    EXPECT_EQ(FreeTimers(server.core()), free_timers + 1);
    EXPECT_TRUE(PollUntil(
        [&] {
            int fd = ConnectLoopback(server.port());
            if (fd >= 0) {
                close(fd);
            }
            return fd < 0;
        },
        kWaitMs));
}

TEST(HttpMgmt, CountsLiveConnectionsOverAllTables) {
    TestHttpServer server(nullptr);
    ASSERT_TRUE(server.ok());
    // Six connections get ids 2 to 7, so with four tables two of them hold two records and two
    // hold one. A count that skipped a table would come out wrong.
    int fds[6];
    for (int &fd : fds) {
        fd = ConnectLoopback(server.port());
        ASSERT_GE(fd, 0);
    }
    EXPECT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 6; }, kWaitMs));
    for (int i = 0; i < 3; ++i) {
        close(fds[i]);
    }
    // The server learns of each close through an event, so the count falls some time after close
    // returns.
    EXPECT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 3; }, kWaitMs));
    for (int i = 3; i < 6; ++i) {
        close(fds[i]);
    }
}

TEST(HttpMgmt, CleanupClosesLiveConnectionsAndRunsTheOwnerClean) {
    g_owner = OwnerLog();
    // Built by hand, because here the manager is cleaned up while the core lives on and can still
    // be asked for its free devices.
    CorePtr core = MakeCore(2);
    // Taken before the listener exists, so both its device and the connection's must be given back
    // to reach this number again.
    int32_t free_devices = FreeDevices(core.get());
    HTTPMgmt *mgmt = http_mgmt_alloc(core.get(), nullptr, 8, 0);
    http_mgmt_obj_clean(mgmt, OwnerClean);
    ASSERT_EQ(http_mgmt_init(mgmt), 0);
    StartProbe(core.get(), 1);
    ASSERT_EQ(http_mgmt_service_start(mgmt, 0, HTTP_CASE_TCP), 0);
    int fd = ConnectLoopback(static_cast<uint16_t>(http_mgmt_service_port(mgmt, HTTP_CASE_TCP)));
    ASSERT_GE(fd, 0);
    // The client may be connected before the server has a record for it, and cleanup is meant to
    // meet a live one.
    ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(mgmt) == 1; }, kWaitMs));
    void *area = http_mgmt_obj(mgmt);
    // The connection is idle, so no event of the server is under way.
    EXPECT_EQ(http_mgmt_cleanup(mgmt), 0);
    EXPECT_EQ(g_owner.clean_ext, area);
    // The client did nothing to end the connection, so the close it sees comes from the cleanup.
    EXPECT_TRUE(WaitForClose(fd, kWaitMs));
    EXPECT_TRUE(PollUntil([&] { return FreeDevices(core.get()) == free_devices; }, kWaitMs));
    close(fd);
}

// The owner's teardown, in the order the daemon takes it: stop listening while the workers
// run, stop the workers, then clean up the server and the core.
void TearDownLikeTheDaemon(HTTPMgmt *mgmt, rac_core_t *core) {
    http_mgmt_service_stop(mgmt, http_mgmt_service_port(mgmt, HTTP_CASE_TCP));
    StopProbe(core);
    http_mgmt_cleanup(mgmt);
    probe_cleanup(core);
}

TEST(HttpMgmt, TeardownClosesAConnectionAcceptedForAWorkerThatNeverDeliveredIt) {
    // The listener's worker accepts a connection and queues it for another worker, which
    // stops before it runs: the server never hears of the connection.
    rac_core_t *core = probe_init(5, 2, 3, 600, 0);  // unstarted: the test plays the worker
    ASSERT_NE(core, nullptr);
    HTTPMgmt *mgmt = http_mgmt_alloc(core, nullptr, 8, 0);
    ASSERT_EQ(http_mgmt_init(mgmt), 0);
    ASSERT_EQ(http_mgmt_service_start(mgmt, 0, HTTP_CASE_TCP), 0);
    auto *listener = static_cast<rac_connection_t *>(mgmt->listendev);
    rac_base_t *own = listener->base;
    own->stub_connection->read->handler(own->stub_connection->read);  // starts the watching
    int fd = ConnectLoopback(static_cast<uint16_t>(http_mgmt_service_port(mgmt, HTTP_CASE_TCP)));
    ASSERT_GE(fd, 0);
    std::string request = "GET /ping HTTP/1.1\r\nHost: box\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    listener->read->handler(listener->read);  // the listener is readable
    EXPECT_EQ(http_mgmt_con_num(mgmt), 0);
    TearDownLikeTheDaemon(mgmt, core);
    EXPECT_TRUE(WaitForClose(fd, kWaitMs));
    close(fd);
}

TEST(HttpMgmt, TeardownWhileClientsKeepComingAnswersOrClosesEveryConnection) {
    // Clients connect and ask without pause while the server and its engine are torn
    // down; whatever the moment a connection met, it gets its answer or is closed: none is
    // left open without an answer. Each round races anew.
    constexpr int kRounds = 10;
    constexpr int kClients = 4;
    long answered = 0;
    long closed = 0;
    for (int round = 0; round < kRounds; ++round) {
        rac_core_t *core = probe_init(5, 5, 3, 600, 0);
        ASSERT_NE(core, nullptr);
        HTTPMgmt *mgmt = http_mgmt_alloc(core, nullptr, 8, 0);
        ASSERT_EQ(http_mgmt_init(mgmt), 0);
        StartProbe(core, 1);
        ASSERT_EQ(http_mgmt_service_start(mgmt, 0, HTTP_CASE_TCP), 0);
        const auto port = static_cast<uint16_t>(http_mgmt_service_port(mgmt, HTTP_CASE_TCP));
        std::atomic<long> round_answers{0};
        std::atomic<long> round_closed{0};
        std::atomic<long> left_open{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                const std::string request = "GET / HTTP/1.1\r\nHost: box\r\n\r\n";
                // Until the listener is gone; a connection a teardown has begun to close
                // may still be made meanwhile.
                for (int fd; (fd = ConnectLoopback(port)) >= 0;) {
                    HttpAnswer a;
                    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(request.size())) {
                        a = ReadAnswer(fd, kWaitMs);
                    }
                    if (a.complete && a.status == 200) {
                        ++round_answers;
                    } else if (!a.complete && StaysQuiet(fd, 0)) {
                        ++left_open;
                    } else {
                        ++round_closed;
                    }
                    close(fd);
                }
            });
        }
        ASSERT_TRUE(PollUntil([&] { return round_answers.load() >= 20; }, kWaitMs));
        TearDownLikeTheDaemon(mgmt, core);
        for (std::thread &t : clients) {
            t.join();
        }
        EXPECT_EQ(left_open.load(), 0) << "round " << round;
        answered += round_answers.load();
        closed += round_closed.load();
    }
    RecordProperty("answered", static_cast<int>(answered));
    RecordProperty("closed", static_cast<int>(closed));
}

}  // namespace
