// The real daemon against an operator that answers a local exchange (play authorisation,
// resource query, play begin, play end) with the answer to something else: a registration
// with another uid, a redirect, a login with another sid, or the right answer under another
// sequence id. The local caller is told the exchange failed, and the session keeps its uid,
// its sid, its server and its READY state. Also: a login answer whose EPG address is too long
// leaves no session id behind, and a SIGTERM during a slow exchange ends the daemon at once
// with the caller answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/http_api.h"
#include "tests/support/http_server.h"
#include "tests/support/local_ports.h"
#include "tests/support/sess_daemon.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kConf[] =
    "entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\nlog_server = 127.0.0.1\n";
constexpr char kLoginOk[] = "login ok, sid: 200001, balance: 100.";
constexpr char kReady[] = "SESS_STATE_READY, auth start success. readdying...";
constexpr char kPlayUrl[] = "rtsp://198.51.100.1/media/1";
constexpr char kResInfo[] = "<res>channel-list</res>";
// The edge the session logs in on (the first of the redirect list), and the one a redirect
// or a reconnect would move it to.
constexpr char kEdge[] = "127.0.0.2:3540";
constexpr char kOtherEdge[] = "127.0.0.3:3540";

constexpr uint16_t kServicePort = 3558;
constexpr uint16_t kStatPort = 3528;
constexpr uint32_t kServPlayAuth = 3;
constexpr uint32_t kServResQuery = 5;
constexpr uint32_t kStatCmdPlayBegin = 0x101;
constexpr uint32_t kStatCmdPlayEnd = 0x102;
constexpr uint32_t kServFailed = 3;   // the service port: the session could not complete it
constexpr uint32_t kStatFailed = 1;   // the play statistics port: the session call failed
constexpr int kHttpQueryFailed = -6;  // /query: the session call failed

// Long enough for a daemon that takes a wrong answer to finish what that sets off (a
// reconnect, a new login) and still answer, so that such a daemon fails on what it
// answered; one that refuses the answer replies in moments.
constexpr milliseconds kAnswerWait = seconds(30);

std::vector<std::string> Opsim(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {
        "--listen",   "127.0.0.1", "--redirect", "127.0.0.2:3540:3541,127.0.0.3:3540:3541",
        "--play-url", kPlayUrl,    "--res-info", kResInfo};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The text between <tag> and </tag> of an XML answer; "?" when there is none.
std::string XmlValue(const std::string &xml, const std::string &tag) {
    size_t from = xml.find("<" + tag + ">");
    size_t to = xml.find("</" + tag + ">");
    if (from == std::string::npos || to == std::string::npos || to < from) {
        return "?";
    }
    from += tag.size() + 2;
    return xml.substr(from, to - from);
}

std::string PlayRequestBody() {
    std::string file_id = "file-0001";
    file_id.resize(32, '\0');
    return Be32(11) + Be32(12) + file_id + Be32(13) + Be32(14);
}

// The local interface an exchange is asked through, and the stand-in's key for its answer.
enum class Via {
    kServicePlayAuth,  // service port, command 3
    kServiceResQuery,  // service port, command 5
    kStatPlayBegin,    // play statistics port, 0x101
    kStatPlayEnd,      // play statistics port, 0x102
    kHttpPlayAuth,     // GET /playauth
    kHttpQuery,        // GET /query
};

struct ExchangeRoute {
    const char *name;
    Via via;
    const char *key;  // the stand-in's CMD of the exchange's answer
};

struct WrongAnswer {
    const char *name;
    const char *kind;    // the stand-in's fault
    const char *struck;  // part of the stand-in's answer line once it went out
};

const ExchangeRoute kRoutes[] = {
    {"ServicePortPlayAuth", Via::kServicePlayAuth, "playauth"},
    {"ServicePortResQuery", Via::kServiceResQuery, "resinfo"},
    {"StatPortPlayBegin", Via::kStatPlayBegin, "playbegin"},
    {"StatPortPlayEnd", Via::kStatPlayEnd, "playend"},
    {"HttpPlayAuth", Via::kHttpPlayAuth, "playauth"},
    {"HttpQuery", Via::kHttpQuery, "resinfo"},
};

const WrongAnswer kWrongAnswers[] = {
    // A registration answer for another uid: taking it would replace the uid (and log in
    // again).
    {"RegistrationWithAnotherUid", "cmd:30:777", " cmd=30 REGISTER_RESP "},
    // A redirect to the edge list: taking it would move the session to the other edge.
    {"Redirect", "cmd:2", " cmd=2 REDIRECT "},
    // A login answer with another sid: taking it would replace the sid.
    {"LoginWithAnotherSid", "cmd:28:999", " cmd=28 LOGIN_RESP "},
    // The exchange's own answer, but to another request.
    {"AnotherSequenceId", "badseq", " fault=badseq "},
};

void PrintTo(const ExchangeRoute &r, std::ostream *os) {
    *os << r.name;
}

void PrintTo(const WrongAnswer &w, std::ostream *os) {
    *os << w.kind;
}

void PrintTo(Via via, std::ostream *os) {
    *os << (via == Via::kServicePlayAuth ? "service port" : "HTTP");
}

using ExchangeCase = std::tuple<ExchangeRoute, WrongAnswer>;

class ExchangeDaemonTest : public SessDaemonTest {
  protected:
    // Starts the stand-in with extra options and the daemon, and waits until it is logged
    // in on the first edge and READY.
    void StartLoggedIn(const std::vector<std::string> &extra) {
        ASSERT_TRUE(StartOpsim(Opsim(extra)));
        ASSERT_TRUE(StartDaemon(kConf));
        ASSERT_TRUE(WaitOut(kLoginOk, seconds(20))) << "no login";
        ASSERT_TRUE(WaitUntil([&] { return SessionState() == kReady; }, seconds(10)))
            << SessionState();
        ASSERT_GE(OpsimCount({"opsim: accept role=edge", "local=" + std::string(kEdge)}), 1)
            << "the session did not log in on the first edge";
        ASSERT_EQ(OpsimCount({"local=" + std::string(kOtherEdge)}), 0);
    }

    HttpAnswer Http(const std::string &uri, int timeout_ms = 15000) {
        return AskInHost(&host_, HttpRequest(uri), 8080, timeout_ms);
    }

    // The session state as /doctor describes it.
    std::string SessionState() {
        HttpAnswer a = Http("/doctor");
        return a.complete ? XmlValue(a.body, "sess_status") : "(no answer)";
    }

    // One datagram to port from a new client in the namespace, and its answer (raw; "" when
    // none came within timeout).
    std::string AskUdp(uint16_t port, const std::string &request, milliseconds timeout) {
        UdpClient client("127.0.0.1", &host_);
        std::string answer;
        if (!client.ok() || !client.Send(port, request) || !client.Receive(&answer, timeout)) {
            return "";
        }
        return answer;
    }

    // Runs the exchange through via and checks that the caller is told it failed.
    void ExpectExchangeFails(Via via) {
        switch (via) {
            case Via::kServicePlayAuth: {
                std::string raw = AskUdp(
                    kServicePort, ServRequest(kServPlayAuth, 301, PlayRequestBody()), kAnswerWait);
                ASSERT_FALSE(raw.empty()) << "no answer to the play authorisation";
                LocalReply r = ParseServReply(raw);
                EXPECT_EQ(r.command, kServPlayAuth | 0x80000000u);
                EXPECT_EQ(r.sequence, 301u);
                EXPECT_EQ(r.status, kServFailed);
                EXPECT_EQ(r.body.find(kPlayUrl), std::string::npos) << r.body;
                break;
            }
            case Via::kServiceResQuery: {
                std::string raw =
                    AskUdp(kServicePort, ServRequest(kServResQuery, 302, "q=1"), kAnswerWait);
                ASSERT_FALSE(raw.empty()) << "no answer to the resource query";
                LocalReply r = ParseServReply(raw);
                EXPECT_EQ(r.command, kServResQuery | 0x80000000u);
                EXPECT_EQ(r.sequence, 302u);
                EXPECT_EQ(r.status, kServFailed);
                EXPECT_EQ(r.body.find(kResInfo), std::string::npos) << r.body;
                break;
            }
            case Via::kStatPlayBegin:
            case Via::kStatPlayEnd: {
                uint32_t command = via == Via::kStatPlayBegin ? kStatCmdPlayBegin : kStatCmdPlayEnd;
                std::string raw =
                    AskUdp(kStatPort, StatRequest(command, 303, "report-bytes"), kAnswerWait);
                ASSERT_FALSE(raw.empty()) << "no answer to the play report";
                LocalReply r = ParseStatReply(raw);
                EXPECT_EQ(r.command, command | 0x80000000u);
                EXPECT_EQ(r.sequence, 303u);
                ASSERT_TRUE(r.has_status) << r.raw.size();
                EXPECT_EQ(r.status, kStatFailed);
                break;
            }
            case Via::kHttpPlayAuth: {
                HttpAnswer a = Http("/playauth?mid=11&sid=12&fid=file-0001&pid=13&playtype=14",
                                    static_cast<int>(kAnswerWait.count()));
                ASSERT_TRUE(a.complete) << "no answer to /playauth";
                EXPECT_EQ(a.status, 200);
                EXPECT_EQ(XmlValue(a.body, "status"), std::to_string(kServFailed)) << a.body;
                EXPECT_EQ(XmlValue(a.body, "return_url"), "") << a.body;
                break;
            }
            case Via::kHttpQuery: {
                HttpAnswer a = Http("/query?reqinfo=q%3D1", static_cast<int>(kAnswerWait.count()));
                ASSERT_TRUE(a.complete) << "no answer to /query";
                EXPECT_EQ(a.status, 200);
                EXPECT_EQ(XmlValue(a.body, "status"), std::to_string(kHttpQueryFailed)) << a.body;
                EXPECT_EQ(a.body.find(kResInfo), std::string::npos) << a.body;
                break;
            }
        }
    }

    // An exchange the stand-in answers rightly, asked through the service port: it must
    // succeed, and on the edge the session logged in on.
    void ExpectSoundExchange(const std::string &faulted_key) {
        int before = OpsimCount({"opsim: accept role=edge", "local=" + std::string(kEdge)});
        if (faulted_key == "resinfo") {
            std::string raw = AskUdp(
                kServicePort, ServRequest(kServPlayAuth, 401, PlayRequestBody()), kAnswerWait);
            ASSERT_FALSE(raw.empty()) << "no answer to the play authorisation";
            LocalReply r = ParseServReply(raw);
            EXPECT_EQ(r.status, 0u);
            EXPECT_EQ(r.body, Be16(sizeof(kPlayUrl) - 1) + kPlayUrl);
        } else {
            std::string raw =
                AskUdp(kServicePort, ServRequest(kServResQuery, 402, "q=1"), kAnswerWait);
            ASSERT_FALSE(raw.empty()) << "no answer to the resource query";
            LocalReply r = ParseServReply(raw);
            EXPECT_EQ(r.status, 0u);
            EXPECT_EQ(r.body, kResInfo);
        }
        EXPECT_GT(OpsimCount({"opsim: accept role=edge", "local=" + std::string(kEdge)}), before)
            << "the exchange after the wrong answer did not go to " << kEdge;
    }

    // The login the stand-in gave is still the daemon's: uid, sid and the portal.
    void ExpectLoginKept() {
        HttpAnswer user = Http("/user");
        ASSERT_TRUE(user.complete);
        EXPECT_EQ(XmlValue(user.body, "status"), "0") << user.body;
        EXPECT_EQ(XmlValue(user.body, "uid"), "100001") << user.body;
        EXPECT_EQ(XmlValue(user.body, "portal"), "http://198.51.100.1/epg/index.html") << user.body;
        HttpAnswer ping = Http("/ping");
        ASSERT_TRUE(ping.complete);
        EXPECT_NE(ping.body.find("session id: 200001<br />"), std::string::npos) << ping.body;
        ExpectUserInfo(100001);
    }
};

class WrongExchangeAnswer : public ExchangeDaemonTest,
                            public testing::WithParamInterface<ExchangeCase> {};

TEST_P(WrongExchangeAnswer, FailsTheExchangeAndLeavesTheSessionAsItWas) {
    const ExchangeRoute &route = std::get<0>(GetParam());
    const WrongAnswer &wrong = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn({"--fault", std::string(route.key) + "=" + wrong.kind}));
    int registers = OpsimCount({"opsim: req ", " REGISTER seq="});
    int logins = OpsimCount({"opsim: req ", " LOGIN seq="});

    ExpectExchangeFails(route.via);
    ASSERT_GE(
        OpsimCount({"opsim: ans role=edge", wrong.struck, std::string(" fault=") + wrong.kind}), 1)
        << "the wrong answer was never sent";

    EXPECT_EQ(SessionState(), kReady);
    ExpectLoginKept();
    ExpectSoundExchange(route.key);
    // Nothing moved the session: no registration or login since, no connection to the
    // other edge, no restart.
    EXPECT_EQ(OpsimCount({"opsim: req ", " REGISTER seq="}), registers);
    EXPECT_EQ(OpsimCount({"opsim: req ", " LOGIN seq="}), logins);
    EXPECT_EQ(OpsimCount({"local=" + std::string(kOtherEdge)}), 0);
    EXPECT_EQ(OutCount("connect " + std::string(kOtherEdge)), 0);
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 1);
    EXPECT_EQ(OutCount("login ok, sid:"), 1);
    EXPECT_EQ(SessionState(), kReady);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, WrongExchangeAnswer,
                         testing::Combine(testing::ValuesIn(kRoutes),
                                          testing::ValuesIn(kWrongAnswers)),
                         [](const testing::TestParamInfo<ExchangeCase> &param) {
                             return std::string(std::get<0>(param.param).name) + "_" +
                                    std::get<1>(param.param).name;
                         });

// The first login answer carries a valid sid and an EPG address one byte longer than the
// daemon keeps: the login fails whole, no session id is shown until the next login, which
// the session makes after its back-off.
TEST_F(ExchangeDaemonTest, LoginWithAnOverLongEpgAddressLeavesNoSessionId) {
    ASSERT_TRUE(StartOpsim(Opsim({"--fault", "login=longepg/1"})));
    ASSERT_TRUE(StartDaemon(kConf));
    ASSERT_TRUE(WaitOpsim(
        {"opsim: ans role=edge", " cmd=28 LOGIN_RESP ", " sid=200001 ", " fault=longepg:1024 "},
        seconds(20)))
        << "the long login answer was never sent";

    // Until the stand-in sends the next login answer, every look at the user shows no
    // login. (It prints an answer before sending it, so an answer the daemon gave before
    // that line was there was given before the daemon could have the new sid.)
    auto second_login = [&] {
        int all = OpsimCount({"opsim: ans role=edge", " cmd=28 LOGIN_RESP ", " status=0 "});
        return all - OpsimCount({"opsim: ans role=edge", " cmd=28 LOGIN_RESP ", "longepg"});
    };
    int looks = 0;
    auto until = Clock::now() + seconds(40);
    while (second_login() == 0 && Clock::now() < until) {
        HttpAnswer user = Http("/user");
        LocalReply info = AskServiceCommand(2, 500 + static_cast<uint32_t>(looks));
        if (second_login() != 0) {
            break;
        }
        ASSERT_TRUE(user.complete);
        EXPECT_EQ(XmlValue(user.body, "status"), "1") << "look " << looks << ": " << user.body;
        EXPECT_EQ(info.status, 1u) << "look " << looks;
        HttpAnswer ping = Http("/ping");
        if (second_login() != 0) {
            break;
        }
        EXPECT_NE(ping.body.find("session id: 0<br />"), std::string::npos)
            << "look " << looks << ": " << ping.body;
        ++looks;
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GE(looks, 1) << "the next login came before the user could be looked at";
    ASSERT_TRUE(WaitOut(kLoginOk, seconds(40))) << "the daemon did not log in again";

    EXPECT_EQ(OutCount("login ok, sid:"), 1);
    EXPECT_EQ(OpsimCount({"opsim: req ", " LOGIN seq="}), 2);
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 1);
    ASSERT_TRUE(WaitUntil([&] { return SessionState() == kReady; }, seconds(10))) << SessionState();
    ExpectLoginKept();
}

// SIGTERM while the operator holds a play authorisation's answer back for 20 s: the daemon
// does not wait for it, and the caller is answered before the daemon is gone.
class TermDuringExchange : public ExchangeDaemonTest, public testing::WithParamInterface<Via> {};

TEST_P(TermDuringExchange, EndsAtOnceAndAnswersTheCaller) {
    Via via = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn({"--fault", "playauth=delay:20000"}));

    UdpClient client("127.0.0.1", &host_);
    ASSERT_TRUE(client.ok());
    HttpAnswer http;
    // Joined on every way out of the test; the client gives up after 15 s.
    struct Joiner {
        std::thread t;
        ~Joiner() {
            if (t.joinable()) {
                t.join();
            }
        }
    } asker;
    if (via == Via::kServicePlayAuth) {
        ASSERT_TRUE(client.Send(kServicePort, ServRequest(kServPlayAuth, 601, PlayRequestBody())));
    } else {
        asker.t = std::thread([&] {
            http = AskInHost(
                &host_, HttpRequest("/playauth?mid=11&sid=12&fid=file-0001&pid=13&playtype=14"),
                8080, 15000);
        });
    }
    ASSERT_TRUE(WaitOpsim({"opsim: req role=edge", " cmd=13 PLAY_AUTH "}, seconds(10)))
        << "the play authorisation never reached the stand-in";

    Clock::time_point term_at = Clock::now();
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    std::optional<int> status = daemon_->WaitExit(seconds(5));
    double took = std::chrono::duration<double>(Clock::now() - term_at).count();
    ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    printf("SIGTERM during a held play authorisation: ended %.2f s after it\n", took);
    RecordProperty("exit_ms", static_cast<int>(took * 1000));

    if (via == Via::kServicePlayAuth) {
        // Whatever the daemon sent before it ended is queued for the client by now.
        std::string raw;
        ASSERT_TRUE(client.Receive(&raw, seconds(1))) << "the caller got no answer";
        LocalReply r = ParseServReply(raw);
        EXPECT_EQ(r.command, kServPlayAuth | 0x80000000u);
        EXPECT_EQ(r.sequence, 601u);
        EXPECT_EQ(r.status, kServFailed);
        EXPECT_EQ(r.body, Be16(0));  // no URL
    } else {
        asker.t.join();
        ASSERT_TRUE(http.complete) << "the caller got no answer";
        EXPECT_EQ(http.status, 200);
        EXPECT_EQ(XmlValue(http.body, "status"), std::to_string(kServFailed)) << http.body;
        EXPECT_EQ(XmlValue(http.body, "return_url"), "") << http.body;
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, TermDuringExchange,
                         testing::Values(Via::kServicePlayAuth, Via::kHttpPlayAuth),
                         [](const testing::TestParamInfo<Via> &param) {
                             return param.param == Via::kServicePlayAuth ? "ServicePort" : "Http";
                         });

}  // namespace
