// The local HTTP API of the real daemon, in a network namespace beside the operator
// stand-in, with curl as the client (raw sockets where curl cannot send the case).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_api.h"

namespace {

// The /playauth, /query, /doctor, /restart and /exit bodies are compared with this prefix byte for
// byte, newline included; /user is only searched for parts.
const std::string kXmlHead = "<?xml version=\"1.0\"?>\n";
// HTML answers are compared whole, so the line breaks in the head and the tail are part of what
// the daemon must send.
const std::string kPageHead = "<html>\n<head>\n</head>\n<body>\n";
const std::string kPageTail = "</body>\n</html>\n";
// The MAC of the namespace's eth0 as the hardware id text.
const std::string kHid = "0200C633640A";

// The tail follows directly, so the caller's text must bring its own final newline. Page("") is
// the page with an empty body that goes with a Refresh header.
std::string Page(const std::string &lines) {
    return kPageHead + lines + kPageTail;
}

class AuthHttpDaemonTest : public HttpDaemonTest {};

TEST_F(AuthHttpDaemonTest, UserBeforeAndAfterLoginInAllThreeForms) {
    // Started before the stand-in: nothing answers its probes yet.
    ASSERT_TRUE(StartDaemon("default_epg_url = http://198.51.100.9/boot.html?a=1&b=2\n", false));
    // The rand value is accepted and appears nowhere in the answer.
    HttpAnswer jsonp = Curl("/user?output=json&callback=cb&rand=1");
    EXPECT_EQ(jsonp.status, 200);
    EXPECT_EQ(jsonp.Header("Content-Type"), "text/javascript");
    // In the JSON forms the portal's & is written as &amp;, while the XML form checked below keeps
    // the bare &.
    EXPECT_EQ(jsonp.body, "cb({\"status\":\"1\",\"uid\":\"0\",\"hid\":\"" + kHid +
                              "\",\"oemid\":\"999\",\"portal\":\"http://198.51.100.9/"
                              "boot.html?a=1&amp;b=2\"});");
    HttpAnswer xml = Curl("/user");
    EXPECT_EQ(xml.Header("Content-Type"), "text/xml");
    EXPECT_NE(xml.body.find("<status>1</status>\n<uid>0</uid>\n"), std::string::npos) << xml.body;
    EXPECT_NE(xml.body.find("<portal>http://198.51.100.9/boot.html?a=1&b=2</portal>"),
              std::string::npos);

    // The portal given here differs from default_epg_url, so the later answers show that the login
    // replaced the configured one.
    ASSERT_TRUE(StartOpsim({"--uid", "100001", "--sid", "4711", "--epg-url",
                            "http://198.51.100.9/portal/index.html?x=1&y=2"}));
    // Without this wait the next request could still get the answer from before the login, with
    // status 1.
    ASSERT_TRUE(WaitLogin());
    HttpAnswer json = Curl("/user?output=json");
    EXPECT_EQ(json.Header("Content-Type"), "application/json");
    EXPECT_EQ(json.body, "{\"status\":\"0\",\"uid\":\"100001\",\"hid\":\"" + kHid +
                             "\",\"oemid\":\"999\",\"portal\":\"http://198.51.100.9/portal/"
                             "index.html?x=1&amp;y=2\"}");
    EXPECT_EQ(JsonProblem(json.body), "");
    xml = Curl("/user");
    // One search text covers three fields, which also fixes their order and the line breaks
    // between them.
    EXPECT_NE(xml.body.find("<status>0</status>\n<uid>100001</uid>\n<hid>" + kHid + "</hid>\n"),
              std::string::npos)
        << xml.body;
    EXPECT_NE(xml.body.find("<portal>http://198.51.100.9/portal/index.html?x=1&y=2</portal>"),
              std::string::npos);
    EXPECT_NE(xml.body.find("<version>11</version><buildtime>"), std::string::npos);
    jsonp = Curl("/user?output=json&callback=cb");
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the body open.
    EXPECT_EQ(jsonp.body.rfind("cb({\"status\":\"0\",\"uid\":\"100001\",", 0), 0u) << jsonp.body;
}

// Two kinds of request get no answer at all, not even an error status: a POST, and the favicon
// path in any mix of case.
TEST_F(AuthHttpDaemonTest, PostIsUnansweredLowerCaseGetIsServedFaviconNever) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    EXPECT_TRUE(RawNoAnswer(HttpRequest("/user", "POST")));
    // The daemon is another process, so its output line may come later than the end of the
    // connection; the count is polled for up to five seconds.
    EXPECT_TRUE(WaitUntil([&] { return OutCount("unsupported method: POST.") == 1; },
                          std::chrono::seconds(5)));
    // Method and path both have the unusual case here, so one request covers both comparisons.
    HttpAnswer a = Raw(HttpRequest("/USER", "get"));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<user>"), std::string::npos);
    for (const char *uri : {"/favicon.ico", "/FAVICON.ICO", "/FavIcon.ico"}) {
        EXPECT_TRUE(RawNoAnswer(HttpRequest(uri), 1000)) << uri;
    }
    // curl gives up on the favicon too.
    EXPECT_FALSE(Curl("/favicon.ico", {"--max-time", "1"}).complete);
    // /users begins with /user but is a different path: it gets the "Not Available" page, and with
    // status 200 rather than 404.
    HttpAnswer users = Curl("/users");
    EXPECT_EQ(users.status, 200);
    EXPECT_EQ(users.body, Page("URL: /users Not Available.\n"));
}

// The sender's address decides before the route does: each of these paths gets the same 403 page,
// the log viewer included as long as loginfo_remote is not set.
TEST_F(AuthHttpDaemonTest, OtherSourceAddressIsForbiddenAndSoIsTheViewerByDefault) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    // From the box's eth0 address the peer is not 127.0.0.1.
    for (const char *uri : {"/ping", "/user", "/loginfo", "/loginfo?index=0", "/exit"}) {
        HttpAnswer a = Curl(uri, {}, "198.51.100.10");
        EXPECT_EQ(a.status, 403) << uri;
        EXPECT_EQ(a.Header("Content-Type"), "text/html");
        EXPECT_EQ(a.body, Page("Forbidden: this page answers requests from 127.0.0.1 only.\n"));
    }
    // Five refused requests give at least five lines. The lower bound leaves room for further
    // ones.
    EXPECT_GE(OutCount("request is not from localhost."), 5);
    // /exit was among the refused paths, so a daemon that still runs shows that the route was not
    // carried out.
    EXPECT_TRUE(daemon_->Running());
    HttpAnswer local = Curl("/loginfo");
    EXPECT_EQ(local.status, 200);
    // The script in the page polls the address the page was asked on, here loopback. The next test
    // gets the eth0 address in the same place.
    EXPECT_NE(local.body.find("'http://127.0.0.1:8080/loginfo?index='+index"), std::string::npos);
    EXPECT_EQ(Curl("/ping").status, 200);
}

// loginfo_remote = 1 opens the viewer page and its polls to other peers and nothing else: /ping
// from the same address remains 403.
TEST_F(AuthHttpDaemonTest, RemoteViewerWhenConfiguredPollsTheBoxAddress) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon("loginfo_remote = 1\n"));
    HttpAnswer page = Curl("/loginfo", {}, "198.51.100.10");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("'http://198.51.100.10:8080/loginfo?index='+index"),
              std::string::npos);
    HttpAnswer poll = Curl("/loginfo?index=0", {}, "198.51.100.10");
    EXPECT_EQ(poll.status, 200);
    EXPECT_NE(poll.body.find("<dd>"), std::string::npos);
    EXPECT_EQ(Curl("/ping", {}, "198.51.100.10").status, 403);
}

// Before login "/" answers in rounds of five: four pages that reload after 3 seconds, then a
// redirect to the default portal. After login it redirects at once.
TEST_F(AuthHttpDaemonTest, RefreshSeriesThenPortalRedirectBeforeAndAfterLogin) {
    ASSERT_TRUE(StartDaemon("default_epg_url = 198.51.100.9/boot.html\n", false));
    // Requests 1 to 4 get the refresh page, 5 gets the redirect and resets the round, and 6 is the
    // first refresh of the next one.
    for (int i = 1; i <= 6; ++i) {
        HttpAnswer a = Curl("/");
        if (i == 5) {
            EXPECT_EQ(a.status, 301);
            EXPECT_EQ(a.Header("Location"),
                      "http://198.51.100.9/boot.html?uid=0&hid=" + kHid + "&oemid=999");
        } else {
            EXPECT_EQ(a.status, 200) << i;
            EXPECT_EQ(a.Header("Refresh"), "3;URL=/") << i;
            EXPECT_EQ(a.Header("Cache-Control"), "no-cache, no-store");
            EXPECT_EQ(a.body, Page(""));
        }
    }
    // This is the second request of the new round, so it is answered with Refresh. The header
    // repeats the URI, and a decoded CR LF would start a header line of its own; it must come back
    // as %0D%0A.
    HttpAnswer injected = Curl("/?a=%0d%0aSet-Cookie:%20x=1");
    EXPECT_EQ(injected.Header("Refresh"), "3;URL=/?a=%0D%0ASet-Cookie:%20x=1");
    EXPECT_EQ(injected.HeaderCount("Set-Cookie"), 0) << injected.head;

    ASSERT_TRUE(StartOpsim({"--uid", "100001", "--epg-url", "198.51.100.9/portal/index.html"}));
    ASSERT_TRUE(WaitLogin());
    // Only two refreshes of the current round have been used, so this 301 comes from the login and
    // not from the fifth request.
    HttpAnswer portal = Curl("/");
    EXPECT_EQ(portal.status, 301);
    EXPECT_EQ(portal.Header("Location"),
              "http://198.51.100.9/portal/index.html?uid=100001&hid=" + kHid + "&oemid=999");
    EXPECT_EQ(portal.Header("Pragma"), "no-cache");
}

// The /url route gives a page before login and a redirect after it, for the same kind of request.
TEST_F(AuthHttpDaemonTest, UrlRouteRedirectsOnlyOnceRegistered) {
    ASSERT_TRUE(StartDaemon("", false));
    // The %3C and %3E are decoded to angle brackets, and the page then shows them as &lt; and
    // &gt;.
    HttpAnswer before = Curl("/url?q=example.com/a%3Cb%3E");
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body,
              Page("URL: /url?q=example.com/a&lt;b&gt; Not Available . login failed. \n"));
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(WaitLogin());
    HttpAnswer a = Curl("/url?q=example.com/a?b=1");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.Header("Location"), "http://example.com/a?b=1");
    HttpAnswer injected = Curl("/url?q=example.com/%0d%0aSet-Cookie:%20a=1");
    EXPECT_EQ(injected.Header("Location"), "http://example.com/%0D%0ASet-Cookie:%20a=1");
    EXPECT_EQ(injected.HeaderCount("Set-Cookie"), 0);
}

TEST_F(AuthHttpDaemonTest, PlayauthLogsInAgainAfter105AndAnswersTheSecondRequest) {
    ASSERT_TRUE(StartOpsim(
        {"--refuse", "playauth=1:105", "--play-url", "rtsp://198.51.100.9/live/1?a=1&b=2"}));
    ASSERT_TRUE(StartDaemon());
    HttpAnswer a = Curl("/playauth?output=json&mid=11&sid=12&fid=film&pid=13&playtype=1");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.body, "{\"status\":\"0\",\"return_url\":\"rtsp://198.51.100.9/live/1?a=1&b=2\"}");
    // Both the refused and the repeated request must carry the same media fields.
    EXPECT_EQ(OpsimCount({"PLAY_AUTH ", "media_id=11 series_id=12", "file_id=film"}), 2) << Dump();
    // One login from the start and one caused by the 105.
    EXPECT_EQ(OutCount("] login ok, sid: "), 2);
    EXPECT_EQ(OutCount("sess->res_status = 105"), 1);
    HttpAnswer xml = Curl("/playauth?mid=2");
    // Here the XML form escapes the & and the JSON form above leaves it bare, the reverse of what
    // /user does.
    EXPECT_EQ(xml.body, kXmlHead +
                            "<playauth>\n<status>0</status>\n"
                            "<return_url>rtsp://198.51.100.9/live/1?a=1&amp;b=2"
                            "</return_url>\n</playauth>");
}

// /query has three forms: JSON has an empty body even though the server sent text, XML passes that
// text on unchanged, and a callback gets it percent-encoded.
TEST_F(AuthHttpDaemonTest, QueryAnswersEmptyJsonAndTheServerTextOtherwise) {
    ASSERT_TRUE(StartOpsim({"--res-info", "<res id=\"1\">a&b</res>"}));
    ASSERT_TRUE(StartDaemon());
    // a%2541 becomes a%41 after the first decoding and aA after the second: two bytes, 61 and 41
    // in hex.
    HttpAnswer json = Curl("/query?output=json&reqinfo=a%2541");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.Header("Content-Type"), "application/json");
    EXPECT_EQ(json.Header("Content-Length"), "0");
    EXPECT_EQ(json.body, "");
    // The value is decoded twice: %2541 reaches the server as A.
    EXPECT_TRUE(WaitOpsim({"RES_INFO ", "data_len=2 data=6141"})) << Dump();
    HttpAnswer xml = Curl("/query?reqinfo=x");
    EXPECT_EQ(xml.Header("Content-Type"), "text/xml");
    EXPECT_EQ(xml.body, kXmlHead + "<res id=\"1\">a&b</res>");
    // Percent-encoding keeps markup characters and quotes of the server's text out of the script
    // string that surrounds it.
    HttpAnswer cb = Curl("/query?callback=cb&reqinfo=x");
    EXPECT_EQ(cb.Header("Content-Type"), "text/javascript");
    EXPECT_EQ(cb.body, "cb('%3Cres%20id%3D%221%22%3Ea%26b%3C%2Fres%3E');");
}

// The order of the sections is fixed by the page: state, login, proxy, playauth.
TEST_F(AuthHttpDaemonTest, DoctorListsTheStateFirstAndTheProxyBeforePlayauth) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    // The playauth section is expected with status 0 below, so an authorisation has to succeed
    // before the page is asked for.
    ASSERT_EQ(Curl("/playauth?mid=1").status, 200);
    ASSERT_EQ(Curl("/query?reqinfo=x").status, 200);
    HttpAnswer a = Curl("/doctor");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/xml");
    const std::string &d = a.body;
    // Only the beginning of the state's name is compared, so the session may be in whichever state
    // it has reached.
    EXPECT_EQ(d.rfind(kXmlHead + "<doctor><sess_status>SESS_STATE_", 0), 0u) << d;
    size_t login = d.find("<login status=\"0\">");
    size_t proxy = d.find("<proxy status=\"0\">");
    size_t play = d.find("<playauth status=\"0\">");
    // npos is the largest size_t, so a missing section could pass a "less than" check below; these
    // assertions rule that out first.
    ASSERT_NE(login, std::string::npos) << d;
    ASSERT_NE(proxy, std::string::npos) << d;
    ASSERT_NE(play, std::string::npos) << d;
    EXPECT_LT(d.find("</sess_status>"), login);
    EXPECT_LT(login, proxy);
    EXPECT_LT(proxy, play);
    // The closing tag is 9 characters long, and nothing may follow it.
    EXPECT_EQ(d.substr(d.size() - 9), "</doctor>");
}

TEST_F(AuthHttpDaemonTest, GetpidAnswersTheDaemonsProcessId) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    HttpAnswer a = Curl("/getpid");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::to_string(daemon_->pid()));
}

// /restart answers first and then takes the daemon through teardown, a new start and a new login.
TEST_F(AuthHttpDaemonTest, RestartAnswersThenTheDaemonLogsInAgain) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    HttpAnswer a = Curl("/restart");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kXmlHead + "<status>0</status>");
    // The login from the first start counts as one, so the second shows that the restart went all
    // the way through.
    ASSERT_TRUE(WaitLogin(2));
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 2);
    EXPECT_EQ(OutCount("http clean ok."), 1);
    EXPECT_TRUE(daemon_->WaitForOut("local http port:8080 listen ok."));
    // The line from the first start is already in the output, so only a count of 2 proves that the
    // port was opened again after the teardown.
    EXPECT_TRUE(WaitUntil([&] { return OutCount("local http port:8080 listen ok.") == 2; },
                          std::chrono::seconds(10)));
    EXPECT_NE(Curl("/user").body.find("<status>0</status>"), std::string::npos);
    EXPECT_TRUE(daemon_->Running());
}

// /exit must still deliver its answer, then tear the HTTP part down once and end the process
// normally.
TEST_F(AuthHttpDaemonTest, ExitAnswersThenEndsTheProcessWithStatus0) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    HttpAnswer a = Curl("/exit");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kXmlHead + "<status>0</status>");
    std::optional<int> status = daemon_->WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    // WEXITSTATUS has a meaning only for a process that ended by itself, so death by a signal is
    // excluded first.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(OutCount("http clean ok."), 1);
}

TEST_F(AuthHttpDaemonTest, JsonAlwaysParsesAndOddCallbacksAreNotEchoed) {
    // After C++ unescaping, the portal holds two plain quotes, one & and two backslashes.
    ASSERT_TRUE(StartOpsim({"--epg-url", "http://198.51.100.9/p?q=\"x\"&z=\\\\end"}));
    ASSERT_TRUE(StartDaemon());
    HttpAnswer json = Curl("/user?output=json");
    EXPECT_EQ(JsonProblem(json.body), "") << json.body;
    // In the JSON text each quote gets a backslash in front, the two backslashes become four, and
    // the & becomes &amp;.
    EXPECT_NE(json.body.find("\"portal\":\"http://198.51.100.9/p?q=\\\"x\\\"&amp;z=\\\\\\\\end\""),
              std::string::npos)
        << json.body;
    // A callback with parentheses and slashes is dropped, and the answer falls back to plain JSON
    // with the matching type.
    HttpAnswer odd = Curl("/user?output=json&callback=alert(document.cookie)//");
    EXPECT_EQ(odd.Header("Content-Type"), "application/json");
    EXPECT_EQ(JsonProblem(odd.body), "") << odd.body;
    HttpAnswer play = Curl("/playauth?output=json&callback=x-y");
    EXPECT_EQ(play.Header("Content-Type"), "application/json");
    EXPECT_EQ(JsonProblem(play.body), "") << play.body;
    HttpAnswer page = Curl("/%3Cscript%3Ealert(1)%3C/script%3E");
    EXPECT_EQ(page.body, Page("URL: /&lt;script&gt;alert(1)&lt;/script&gt; Not Available.\n"));
}

// The viewer page and the polls share one read cursor in the daemon: the page sets it back to the
// oldest line, and each poll moves it on by up to twenty lines.
TEST_F(AuthHttpDaemonTest, LogViewerPollsReturnAtMostTwentyLinesThenOnlyNewOnes) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    ASSERT_EQ(Curl("/loginfo").status, 200);
    HttpAnswer first = Curl("/loginfo?index=7");
    int n = CountOf(first.body, "<dd>");
    EXPECT_EQ(n, 20) << first.body;  // a logged-in daemon has cached more than 20 lines
    EXPECT_EQ(CountOf(first.body, "</dd>"), 20);
    // Drain, then one request of another route gives exactly its own new lines.
    for (int i = 0; i < 20 && CountOf(Curl("/loginfo?index=0").body, "<dd>") > 0; ++i) {
    }
    ASSERT_EQ(Curl("/users").status, 200);
    // The polls themselves add no request line to the log, so the drained cache now holds the line
    // about /users.
    HttpAnswer next = Curl("/loginfo?index=0");
    EXPECT_NE(next.body.find("url: /users.</dd>"), std::string::npos) << next.body;
    // The daemon may log on its own in the meantime, so the number of lines is limited and not
    // fixed.
    EXPECT_LT(CountOf(next.body, "<dd>"), 20);
}

}  // namespace
