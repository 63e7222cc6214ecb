/*
 * Drives http_pump both directly, with made-up events, and through a test server whose timers and
 * sockets deliver events to it. The periodic sweep is watched from outside: checkindex counts its
 * runs, checktimer holds its current timer, and both are read under msgidCS. The count of free
 * timers, compared with an earlier baseline, shows whether a handled timer left another one
 * behind. Effects arrive asynchronously, so the tests poll for them for up to kWaitMs.
 */
#include "base/http/http_pump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/adif/confile.h"
#include "base/adif/mthread.h"
#include "base/eprobe/probe.h"
#include "base/http/http_mgmt.h"
#include "tests/support/engine_core.h"
#include "tests/support/http_server.h"
#include "tests/support/tcp_pair.h"

namespace {

constexpr int kWaitMs = 5000;

uint32_t CheckIndex(HTTPMgmt *mgmt) {
    CsGuard guard(&mgmt->msgidCS);
    return mgmt->checkindex;
}

void *SweepTimer(HTTPMgmt *mgmt) {
    CsGuard guard(&mgmt->msgidCS);
    return mgmt->checktimer;
}

TEST(HttpPump, RefusesANullServerAndIgnoresOtherEvents) {
    EXPECT_EQ(http_pump(nullptr, nullptr, IOE_READ, FDT_ACCEPTED), -1);
    HTTPMgmt *mgmt = http_mgmt_alloc(nullptr, nullptr, 0, 0);
    ASSERT_EQ(http_mgmt_init(mgmt), 0);
    for (int32_t event :
         {IOE_CONNECTED, IOE_CONNFAIL, IOE_POOLACCCON_READ, IOE_POOLCON_READ, IOE_CRASH, 0, 99}) {
        // An event the pump has no work for yields 0, unlike the -1 for a null server. The
        // streamed event number tells which entry of the list failed.
        EXPECT_EQ(http_pump(mgmt, nullptr, event, FDT_ACCEPTED), 0) << event;
    }
    http_mgmt_cleanup(mgmt);
}

TEST(HttpPump, RunsTheSweepOnItsCommandAndRearmsOnlyTheServersOwnTimer) {
    ConfMgmt *conf = conf_mgmt_init(nullptr);
    conf_set_string(conf, "HTTP Server Generic Option", "Start Up", "no");
    // The first sweep comes after the check span, the later ones every 5 s.
    conf_set_string(conf, "HTTP Server Generic Option", "Check Span", "10");
    TestHttpServer::Options options;
    options.conf = conf;
    TestHttpServer server(nullptr, options);
    ASSERT_TRUE(server.ok());
    HTTPMgmt *mgmt = server.mgmt();
    void *first = nullptr;
    EXPECT_TRUE(PollUntil(
        [&] {
            // Read together: the sweep advances the index and re-arms under one lock.
            CsGuard guard(&mgmt->msgidCS);
            first = mgmt->checktimer;
            return mgmt->checkindex == 1;
        },
        kWaitMs));
    EXPECT_NE(first, nullptr);
    // The baseline is taken after the first sweep has re-armed, so it already accounts for the
    // server's own pending timer. If the extra timer re-armed as well, the count could not settle
    // back to this value.
    int32_t free_timers = FreeTimers(server.core());

    // A timer with the sweep's command that is not the server's sweep timer sweeps once and
    // starts nothing.
    void *extra = StartTimer2(server.core(), 0, HTTP_CHECK_TIMER_ID, mgmt, http_pump, mgmt);
    ASSERT_NE(extra, nullptr);
    EXPECT_TRUE(PollUntil([&] { return CheckIndex(mgmt) == 2; }, kWaitMs));
    EXPECT_TRUE(PollUntil([&] { return FreeTimers(server.core()) == free_timers; }, kWaitMs));
    EXPECT_EQ(SweepTimer(mgmt), first);
    // The server was given conf through its options, so it must stop before the configuration is
    // cleaned up.
    server.Shutdown();
    conf_mgmt_cleanup(conf);
}

TEST(HttpPump, StopsATimerWhoseMessageIsGone) {
    TestHttpServer::Options options;
    options.listen = false;
    TestHttpServer server(nullptr, options);
    ASSERT_TRUE(server.ok());
    int32_t free_timers = FreeTimers(server.core());
    // The parameter is the number 77 cast to a pointer, not an address. The pump must treat it as
    // an id that matches no message; dereferencing it would crash.
    void *timer = StartTimer2(server.core(), 0, 4242, reinterpret_cast<void *>(uintptr_t{77}),
                              http_pump, server.mgmt());
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(PollUntil([&] { return FreeTimers(server.core()) == free_timers; }, kWaitMs));
    EXPECT_EQ(http_mgmt_con_num(server.mgmt()), 0);
}

TEST(HttpPump, ServesReadsOfItsConnections) {
    TestHttpServer server([](HTTPMsg *msg) {
        msg->SetResContent(msg, "pumped", 6);
        msg->SetStatus(msg, 200, nullptr);
        msg->Reply(msg);
    });
    ASSERT_TRUE(server.ok());
    int fd = ConnectLoopback(server.port());
    ASSERT_TRUE(WriteAll(fd, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadAnswer(fd, kWaitMs).body, "pumped");
    close(fd);
}

}  // namespace
