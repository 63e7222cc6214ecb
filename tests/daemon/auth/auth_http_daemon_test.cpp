// The local HTTP API of the real daemon, in a network namespace beside the operator
// stand-in, with curl as the client (raw sockets where curl cannot send the case).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_api.h"
#include "tests/support/local_ports.h"
#include "tests/support/test_files.h"

namespace {

// Answers are compared byte for byte, so this head includes its line feed. The XML answers below
// begin with it, while the JSON and callback forms go without it.
const std::string kXmlHead = "<?xml version=\"1.0\"?>\n";
const std::string kPageHead = "<html>\n<head>\n</head>\n<body>\n";
const std::string kPageTail = "</body>\n</html>\n";
// The MAC of the namespace's eth0 as the hardware id text.
const std::string kHid = "0200C633640A";

// Adds no line feed after lines, so a caller passes text that ends with its own. Page("") is the
// frame with an empty body, which is what the refresh answers carry.
std::string Page(const std::string &lines) {
    return kPageHead + lines + kPageTail;
}

// Adds nothing to the shared fixture and only gives these tests a suite name of their own.
class AuthHttpDaemonTest : public HttpDaemonTest {};

TEST_F(AuthHttpDaemonTest, UserBeforeAndAfterLoginInAllThreeForms) {
    // Started before the stand-in: nothing answers its probes yet.
    ASSERT_TRUE(StartDaemon("default_epg_url = http://198.51.100.9/boot.html?a=1&b=2\n", false));
    HttpAnswer jsonp = Curl("/user?output=json&callback=cb&rand=1");
    EXPECT_EQ(jsonp.status, 200);
    EXPECT_EQ(jsonp.Header("Content-Type"), "text/javascript");
    // The portal's & is written as &amp; in the JSON forms too, so a=1&b=2 comes out as
    // a=1&amp;b=2. Numbers are sent as strings, and the callback form is the same object inside
    // cb( and );.
    EXPECT_EQ(jsonp.body, "cb({\"status\":\"1\",\"uid\":\"0\",\"hid\":\"" + kHid +
                              "\",\"oemid\":\"999\",\"portal\":\"http://198.51.100.9/"
                              "boot.html?a=1&amp;b=2\"});");
    HttpAnswer xml = Curl("/user");
    EXPECT_EQ(xml.Header("Content-Type"), "text/xml");
    EXPECT_NE(xml.body.find("<status>1</status>\n<uid>0</uid>\n"), std::string::npos) << xml.body;
    EXPECT_NE(xml.body.find("<portal>http://198.51.100.9/boot.html?a=1&amp;b=2</portal>"),
              std::string::npos);

    ASSERT_TRUE(StartOpsim({"--uid", "100001", "--sid", "4711", "--epg-url",
                            "http://198.51.100.9/portal/index.html?x=1&y=2"}));
    ASSERT_TRUE(WaitLogin());
    HttpAnswer json = Curl("/user?output=json");
    EXPECT_EQ(json.Header("Content-Type"), "application/json");
    EXPECT_EQ(json.body, "{\"status\":\"0\",\"uid\":\"100001\",\"hid\":\"" + kHid +
                             "\",\"oemid\":\"999\",\"portal\":\"http://198.51.100.9/portal/"
                             "index.html?x=1&amp;y=2\"}");
    EXPECT_EQ(JsonProblem(json.body), "");
    xml = Curl("/user");
    EXPECT_NE(xml.body.find("<status>0</status>\n<uid>100001</uid>\n<hid>" + kHid + "</hid>\n"),
              std::string::npos)
        << xml.body;
    EXPECT_NE(xml.body.find("<portal>http://198.51.100.9/portal/index.html?x=1&amp;y=2</portal>"),
              std::string::npos);
    // Only the opening tag of buildtime is compared, which leaves its value free to differ from
    // build to build.
    EXPECT_NE(xml.body.find("<version>11</version><buildtime>"), std::string::npos);
    jsonp = Curl("/user?output=json&callback=cb");
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the body.
    EXPECT_EQ(jsonp.body.rfind("cb({\"status\":\"0\",\"uid\":\"100001\",", 0), 0u) << jsonp.body;
}

TEST_F(AuthHttpDaemonTest, PostAndHeadGet405LowerCaseGetIsServedFaviconIs404) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    // One row is one curl call: args select the method, and the 404 rows leave them empty for a
    // plain GET. The favicon rows differ only in letter case and must all give the same answer.
    struct Case {
        std::vector<std::string> args;  // curl's
        const char *uri;
        int status;
    } cases[] = {
        {{"-X", "POST", "--data", "a=1"}, "/user", 405},
        {{"-X", "POST"}, "/exit", 405},
        {{"-I"}, "/ping", 405},  // HEAD
        {{"-X", "DELETE"}, "/", 405},
        {{}, "/favicon.ico", 404},
        {{}, "/FAVICON.ICO", 404},
        {{}, "/FavIcon.ico", 404},
    };
    for (const Case &c : cases) {
        HttpAnswer a = Curl(c.uri, c.args);
        EXPECT_EQ(a.status, c.status) << c.uri;
        // Expected for the 405 and the 404 rows alike, as is the empty body below. Allow is
        // checked for the 405 rows only.
        EXPECT_EQ(a.Header("Connection"), "close") << c.uri;
        if (c.status == 405) {
            EXPECT_EQ(a.Header("Allow"), "GET") << c.uri;
        }
        EXPECT_EQ(a.body, "") << c.uri;
    }
    EXPECT_TRUE(daemon_->Running());
    // DELETE is the last refused method in the table. Waiting for its line first gives the
    // daemon's output time to arrive before the other methods are looked up without a wait.
    EXPECT_TRUE(WaitUntil([&] { return OutCount("unsupported method: DELETE.") == 1; },
                          std::chrono::seconds(5)));
    EXPECT_TRUE(AppLogHas(daemon_->Out(), "ERROR", "unsupported method: POST."));
    EXPECT_TRUE(AppLogHas(daemon_->Out(), "WARNING", "unsupported method: HEAD.")) << Dump();
    EXPECT_TRUE(AppLogHas(daemon_->Out(), "ERROR", "unsupported method: DELETE."));
    // HEAD is logged as a warning while POST and DELETE are errors. This makes sure it was not
    // logged at both levels.
    EXPECT_FALSE(AppLogHas(daemon_->Out(), "ERROR", "unsupported method: HEAD."));
    // Sent over a raw socket with a lower-case method and an upper-case path; both must be matched
    // without regard to case.
    HttpAnswer a = Raw(HttpRequest("/USER", "get"));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<user>"), std::string::npos);
    // A route has to match as a whole: /users is not taken for /user. An unknown route answers 200
    // with a page that names it, not 404.
    HttpAnswer users = Curl("/users");
    EXPECT_EQ(users.status, 200);
    EXPECT_EQ(users.body, Page("URL: /users Not Available.\n"));
}

TEST_F(AuthHttpDaemonTest, OtherSourceAddressIsForbiddenAndSoIsTheViewerByDefault) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    // From the box's eth0 address the peer is not 127.0.0.1.
    for (const char *uri : {"/ping", "/user", "/loginfo", "/loginfo?index=0", "/exit"}) {
        // The last argument is the address the request is sent from, here the box's own eth0
        // address, so the request does not count as local although it comes from the same machine.
        HttpAnswer a = Curl(uri, {}, "198.51.100.10");
        EXPECT_EQ(a.status, 403) << uri;
        EXPECT_EQ(a.Header("Content-Type"), "text/html");
        EXPECT_EQ(a.body, Page("Forbidden: this page answers requests from 127.0.0.1 only.\n"));
    }
    // Repeats in a row may be folded into a count line.
    EXPECT_GE(OutCount("request is not from localhost."), 3);
    // The loop also asked for /exit, so a daemon that still runs shows the refusal came before the
    // route had its effect.
    EXPECT_TRUE(daemon_->Running());
    HttpAnswer local = Curl("/loginfo");
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.Header("Content-Type"), "text/html; charset=GBK");
    // The script polls a path without a host, so the browser sends the polls to whatever address
    // the page was opened from.
    EXPECT_NE(local.body.find("'/loginfo?index='+index"), std::string::npos);
    EXPECT_EQ(Curl("/ping").status, 200);
}

// The setting opens the viewer page and its polls to other addresses and nothing else: /ping from
// the same address stays at 403.
TEST_F(AuthHttpDaemonTest, RemoteViewerWhenConfiguredPollsWhereItCameFrom) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon("loginfo_remote = 1\n"));
    HttpAnswer page = Curl("/loginfo", {}, "198.51.100.10");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=GBK");
    EXPECT_NE(page.body.find("'/loginfo?index='+index"), std::string::npos);
    // Local and remote callers get the same bytes. This second page load also comes just before
    // the poll, which therefore starts at the oldest cached line and finds some to return.
    EXPECT_EQ(page.body, Curl("/loginfo").body);
    HttpAnswer poll = Curl("/loginfo?index=0", {}, "198.51.100.10");
    EXPECT_EQ(poll.status, 200);
    EXPECT_NE(poll.body.find("<dd>"), std::string::npos);
    EXPECT_EQ(Curl("/ping", {}, "198.51.100.10").status, 403);
}

TEST_F(AuthHttpDaemonTest, RefreshSeriesThenPortalRedirectBeforeAndAfterLogin) {
    ASSERT_TRUE(StartDaemon("default_epg_url = 198.51.100.9/boot.html\n", false));
    // Before the login, requests 1 to 4 are told to refresh, the 5th is redirected to the portal,
    // and the 6th refreshes again, which shows that the series starts over after a redirect.
    for (int i = 1; i <= 6; ++i) {
        HttpAnswer a = Curl("/");
        if (i == 5) {
            EXPECT_EQ(a.status, 301);
            // The address has no query of its own, so the daemon's parameters follow a question
            // mark. The uid is 0 because there has been no login.
            EXPECT_EQ(a.Header("Location"),
                      "http://198.51.100.9/boot.html?uid=0&hid=" + kHid + "&oemid=999");
        } else {
            EXPECT_EQ(a.status, 200) << i;
            EXPECT_EQ(a.Header("Refresh"), "3;URL=/") << i;
            EXPECT_EQ(a.Header("Cache-Control"), "no-cache, no-store");
            EXPECT_EQ(a.body, Page(""));
        }
    }
    // This is the second request of the new series, so it gets a refresh back to its own URL. The
    // %0d%0a returns as %0D%0A, still encoded: as real line breaks it would end the Refresh header
    // and start a Set-Cookie header.
    HttpAnswer injected = Curl("/?a=%0d%0aSet-Cookie:%20x=1");
    EXPECT_EQ(injected.Header("Refresh"), "3;URL=/?a=%0D%0ASet-Cookie:%20x=1");
    EXPECT_EQ(injected.HeaderCount("Set-Cookie"), 0) << injected.head;

    ASSERT_TRUE(StartOpsim({"--uid", "100001", "--epg-url", "198.51.100.9/portal/index.html"}));
    ASSERT_TRUE(WaitLogin());
    // Once logged in, the first request is redirected at once, with no refresh series before it,
    // and carries the uid of the login.
    HttpAnswer portal = Curl("/");
    EXPECT_EQ(portal.status, 301);
    EXPECT_EQ(portal.Header("Location"),
              "http://198.51.100.9/portal/index.html?uid=100001&hid=" + kHid + "&oemid=999");
    // A browser may keep a 301 and reuse it, so the answer forbids caching; otherwise an old
    // portal address could outlive a change of login.
    EXPECT_EQ(portal.Header("Pragma"), "no-cache");
}

TEST_F(AuthHttpDaemonTest, UrlRouteRedirectsOnlyOnceRegistered) {
    ASSERT_TRUE(StartDaemon("", false));
    // %3Cb%3E is decoded to <b> and then escaped for HTML, so the page shows it as &lt;b&gt;.
    HttpAnswer before = Curl("/url?q=example.com/a%3Cb%3E");
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body,
              Page("URL: /url?q=example.com/a&lt;b&gt; Not Available . login failed. \n"));
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(WaitLogin());
    HttpAnswer a = Curl("/url?q=example.com/a?b=1");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.Header("Location"), "http://example.com/a?b=1");
    // The line breaks stay percent-encoded in Location, so the text after them remains part of the
    // address and does not become a header.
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
    // In this JSON answer the & of the play address stays as it is, unlike the portal in /user.
    // The XML form further down writes it as &amp;.
    EXPECT_EQ(a.body, "{\"status\":\"0\",\"return_url\":\"rtsp://198.51.100.9/live/1?a=1&b=2\"}");
    EXPECT_EQ(OpsimCount({"PLAY_AUTH ", "media_id=11 series_id=12", "file_id=film"}), 2) << Dump();
    EXPECT_EQ(OutCount("] login ok, sid: "), 2);
    EXPECT_EQ(OutCount("sess->res_status = 105"), 1);
    HttpAnswer xml = Curl("/playauth?mid=2");
    EXPECT_EQ(xml.body, kXmlHead +
                            "<playauth>\n<status>0</status>\n"
                            "<return_url>rtsp://198.51.100.9/live/1?a=1&amp;b=2"
                            "</return_url>\n</playauth>");
}

TEST_F(AuthHttpDaemonTest, QueryAnswersEmptyJsonAndTheServerTextOtherwise) {
    ASSERT_TRUE(StartOpsim({"--res-info", "<res id=\"1\">a&b</res>"}));
    ASSERT_TRUE(StartDaemon());
    HttpAnswer json = Curl("/query?output=json&reqinfo=a%2541");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.Header("Content-Type"), "application/json");
    EXPECT_EQ(json.Header("Content-Length"), "0");
    EXPECT_EQ(json.body, "");
    // The value is decoded twice: %2541 reaches the server as A.
    EXPECT_TRUE(WaitOpsim({"RES_INFO ", "data_len=2 data=6141"})) << Dump();
    HttpAnswer xml = Curl("/query?reqinfo=x");
    EXPECT_EQ(xml.Header("Content-Type"), "text/xml");
    // The server's text follows the XML head unchanged: its bare & is not escaped here, unlike the
    // values the daemon puts into its own elements.
    EXPECT_EQ(xml.body, kXmlHead + "<res id=\"1\">a&b</res>");
    HttpAnswer cb = Curl("/query?callback=cb&reqinfo=x");
    EXPECT_EQ(cb.Header("Content-Type"), "text/javascript");
    // A callback alone selects the script form, without output=json. The text is percent-encoded
    // inside single quotes, so < is %3C and the double quote is %22, and the page has to decode
    // it.
    EXPECT_EQ(cb.body, "cb('%3Cres%20id%3D%221%22%3Ea%26b%3C%2Fres%3E');");
}

TEST_F(AuthHttpDaemonTest, DoctorListsTheStateFirstAndTheProxyBeforePlayauth) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    // Both requests are made before /doctor so that their results are there to be listed.
    ASSERT_EQ(Curl("/playauth?mid=1").status, 200);
    ASSERT_EQ(Curl("/query?reqinfo=x").status, 200);
    HttpAnswer a = Curl("/doctor");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/xml");
    const std::string &d = a.body;
    // The comparison stops after SESS_STATE_, so any session state passes; what counts is that
    // this element comes first.
    EXPECT_EQ(d.rfind(kXmlHead + "<doctor><sess_status>SESS_STATE_", 0), 0u) << d;
    size_t login = d.find("<login status=\"0\">");
    size_t proxy = d.find("<proxy status=\"0\">");
    size_t play = d.find("<playauth status=\"0\">");
    ASSERT_NE(login, std::string::npos) << d;
    ASSERT_NE(proxy, std::string::npos) << d;
    ASSERT_NE(play, std::string::npos) << d;
    EXPECT_LT(d.find("</sess_status>"), login);
    EXPECT_LT(login, proxy);
    EXPECT_LT(proxy, play);
    // 9 is the length of </doctor>. The finds asserted above guarantee that the body is longer
    // than that, so the subtraction cannot wrap.
    EXPECT_EQ(d.substr(d.size() - 9), "</doctor>");
}

TEST_F(AuthHttpDaemonTest, GetpidAnswersTheDaemonsProcessId) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    HttpAnswer a = Curl("/getpid");
    EXPECT_EQ(a.status, 200);
    // The body is the bare number, without the HTML frame or a line feed.
    EXPECT_EQ(a.body, std::to_string(daemon_->pid()));
}

TEST_F(AuthHttpDaemonTest, RestartAnswersThenTheDaemonLogsInAgain) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    HttpAnswer a = Curl("/restart");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kXmlHead + "<status>0</status>");
    // Logins are counted over the daemon's whole output, so 2 means the first login plus the one
    // after the restart.
    ASSERT_TRUE(WaitLogin(2));
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 2);
    EXPECT_EQ(OutCount("http clean ok."), 1);
    EXPECT_TRUE(daemon_->WaitForOut("local http port:8080 listen ok."));
    // The wait above can be met by the line of the first start. Only the second such line shows
    // that the port is open again, which the next request depends on.
    EXPECT_TRUE(WaitUntil([&] { return OutCount("local http port:8080 listen ok.") == 2; },
                          std::chrono::seconds(10)));
    EXPECT_NE(Curl("/user").body.find("<status>0</status>"), std::string::npos);
    EXPECT_TRUE(daemon_->Running());
}

TEST_F(AuthHttpDaemonTest, ExitAnswersThenEndsTheProcessWithStatus0) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    HttpAnswer a = Curl("/exit");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kXmlHead + "<status>0</status>");
    // Empty when the process has not ended in time, so has_value is asserted before the status is
    // read.
    std::optional<int> status = daemon_->WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The HTTP side was shut down in order, once, before the process ended.
    EXPECT_EQ(OutCount("http clean ok."), 1);
}

TEST_F(AuthHttpDaemonTest, JsonAlwaysParsesAndOddCallbacksAreNotEchoed) {
    // After the C++ escapes the address is q="x"&z=\\end, with two backslashes. It tests the two
    // characters that JSON strings must escape.
    ASSERT_TRUE(StartOpsim({"--epg-url", "http://198.51.100.9/p?q=\"x\"&z=\\\\end"}));
    ASSERT_TRUE(StartDaemon());
    HttpAnswer json = Curl("/user?output=json");
    EXPECT_EQ(JsonProblem(json.body), "") << json.body;
    // JSON doubles each of the two backslashes to four, which takes eight in this literal. The
    // double quotes become \" and the & is &amp;.
    EXPECT_NE(json.body.find("\"portal\":\"http://198.51.100.9/p?q=\\\"x\\\"&amp;z=\\\\\\\\end\""),
              std::string::npos)
        << json.body;
    // A callback that is not a plain name is dropped, not answered with an error: the caller gets
    // ordinary JSON with the JSON content type. Even the hyphen in x-y below is enough for that.
    HttpAnswer odd = Curl("/user?output=json&callback=alert(document.cookie)//");
    EXPECT_EQ(odd.Header("Content-Type"), "application/json");
    EXPECT_EQ(JsonProblem(odd.body), "") << odd.body;
    HttpAnswer play = Curl("/playauth?output=json&callback=x-y");
    EXPECT_EQ(play.Header("Content-Type"), "application/json");
    EXPECT_EQ(JsonProblem(play.body), "") << play.body;
    HttpAnswer page = Curl("/%3Cscript%3Ealert(1)%3C/script%3E");
    EXPECT_EQ(page.body, Page("URL: /&lt;script&gt;alert(1)&lt;/script&gt; Not Available.\n"));
}

TEST_F(AuthHttpDaemonTest, LogViewerPollsReturnAtMostTwentyLinesThenOnlyNewOnes) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    // Loading the page sets the viewer's cursor back to the oldest line, so the first poll has a
    // full batch to return.
    ASSERT_EQ(Curl("/loginfo").status, 200);
    // The number in index does not choose the lines. This poll sends 7 and the later ones 0, yet
    // those go on from where the last poll ended.
    HttpAnswer first = Curl("/loginfo?index=7");
    int n = CountOf(first.body, "<dd>");
    EXPECT_EQ(n, 20) << first.body;  // a logged-in daemon has cached more than 20 lines
    EXPECT_EQ(CountOf(first.body, "</dd>"), 20);
    // Drain, then one request of another route gives exactly its own new lines.
    for (int i = 0; i < 20 && CountOf(Curl("/loginfo?index=0").body, "<dd>") > 0; ++i) {
    }
    // Made after the drain, so the line it logs is new to the viewer.
    ASSERT_EQ(Curl("/users").status, 200);
    HttpAnswer next = Curl("/loginfo?index=0");
    EXPECT_NE(next.body.find("url: /users.</dd>"), std::string::npos) << next.body;
    // Fewer than 20 lines shows that the poll did not start again from the oldest line, which
    // would have filled a batch.
    EXPECT_LT(CountOf(next.body, "<dd>"), 20);
}

// ---- Operator text, web pages and the log ----

class AuthHttpDaemonWebTest : public HttpDaemonTest {
  protected:
    // The text at xpath of the XML document doc as libxml2 parses it; "" with a failure
    // when doc is not well-formed.
    std::string XmlText(const std::string &doc, const std::string &xpath) {
        // The counter gives each document its own name, so a later answer does not overwrite an
        // earlier one within the test.
        std::string file = dir_.Write("answer-" + std::to_string(++files_) + ".xml", doc);
        // Checked apart from the query below, so that a malformed answer is reported together with
        // the document and is not mistaken for a missing element.
        NetnsRunResult wf = host_.Run({"xmllint", "--noout", file}, std::chrono::seconds(20));
        EXPECT_EQ(wf.ExitCode(), 0) << doc << "\n" << wf.err;
        // string() returns the text with its references resolved, so &amp; reads as & again and
        // callers can compare with the address they started from. A path that matches nothing
        // gives an empty text.
        NetnsRunResult r = host_.Run({"xmllint", "--xpath", "string(" + xpath + ")", file},
                                     std::chrono::seconds(20));
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        // xmllint ends what it prints with a line feed of its own.
        std::string text = r.out;
        // Takes off one line feed at most, so a value that ends with a line feed of its own keeps
        // it.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    TestTempDir dir_;
    int files_ = 0;
};

TEST_F(AuthHttpDaemonWebTest, OperatorUrlsWithMarkupAreEscapedAndParseBackUnchanged) {
    // Holds all five characters that markup escapes: both quotes, &, < and >. The digits differ
    // between the two addresses, so a failure shows which one was involved.
    const std::string epg = "http://198.51.100.9/p?a=\"1\"&b='2'<script>alert(1)</script>";
    const std::string play = "rtsp://198.51.100.9/live?x=\"3\"&y='4'<script>alert(2)</script>";
    ASSERT_TRUE(StartOpsim({"--epg-url", epg, "--play-url", play}));
    ASSERT_TRUE(StartDaemon());
    HttpAnswer ping = Curl("/ping");
    ASSERT_EQ(ping.status, 200);
    EXPECT_EQ(ping.Header("Content-Type"), "text/html");
    EXPECT_NE(ping.body.find("portal url: http://198.51.100.9/p?a=&quot;1&quot;&amp;b=&#39;2&#39;"
                             "&lt;script&gt;alert(1)&lt;/script&gt;<br />\n"),
              std::string::npos)
        << ping.body;
    HttpAnswer user = Curl("/user");
    EXPECT_EQ(user.Header("Content-Type"), "text/xml");
    // Comparing the parsed text with the original catches both a missing escape and a double one.
    EXPECT_EQ(XmlText(user.body, "/user/portal"), epg);
    EXPECT_EQ(XmlText(user.body, "/user/status"), "0");
    HttpAnswer playauth = Curl("/playauth?mid=1");
    EXPECT_EQ(playauth.Header("Content-Type"), "text/xml");
    EXPECT_EQ(XmlText(playauth.body, "/playauth/return_url"), play);
    // The address must not add or repeat an element: one return_url goes in and one comes out.
    EXPECT_EQ(CountOf(playauth.body, "<return_url>"), 1) << playauth.body;
    // No element of the operator's made it in, and no "&" was escaped twice.
    for (const HttpAnswer *a : {&ping, &user, &playauth}) {
        EXPECT_EQ(a->body.find("<script>"), std::string::npos) << a->body;
        EXPECT_EQ(a->body.find("&amp;amp;"), std::string::npos) << a->body;
    }
    // Every other HTML answer that could carry the operator's text.
    for (const char *uri : {"/", "/nothing", "/url?q=x"}) {
        HttpAnswer a = Curl(uri);
        EXPECT_EQ(a.body.find("<script>"), std::string::npos) << uri << ": " << a.body;
    }
    // The log viewer's lines (the daemon logged the portal address at its login).
    ASSERT_EQ(Curl("/loginfo").status, 200);
    std::string lines;
    for (int i = 0; i < 50; ++i) {
        std::string poll = Curl("/loginfo?index=0").body;
        // An empty body means there are no more lines. The loop's limit of 50 polls ends the test
        // even if new lines keep arriving.
        if (poll.empty()) {
            break;
        }
        lines += poll;
    }
    EXPECT_EQ(lines.find("<script>"), std::string::npos) << lines;
    EXPECT_NE(lines.find("epg url: http://198.51.100.9/p?a=&quot;1&quot;&amp;b=&#39;2&#39;"
                         "&lt;script&gt;alert(1)"),
              std::string::npos)
        << lines;
    // The JSON forms carry the values as JSON strings.
    HttpAnswer json = Curl("/playauth?output=json&mid=1");
    EXPECT_EQ(JsonProblem(json.body), "") << json.body;
    // Only the double quotes are escaped in this JSON value, as \"3\"; the & and the single quotes
    // stay as they are.
    EXPECT_NE(json.body.find("\"return_url\":\"rtsp://198.51.100.9/live?x=\\\"3\\\"&y='4'"),
              std::string::npos)
        << json.body;
}

TEST_F(AuthHttpDaemonWebTest, OperatorAndPeerControlBytesReachTheLogAsHex) {
    // The escape \x1b ends at the bracket because that is not a hex digit. The FORGED text follows
    // a line feed, so if written raw it would look like a log line of its own.
    const std::string epg = "http://198.51.100.9/p\x1b[2J\nFORGED epg";
    const std::string play = "rtsp://198.51.100.9/m\r\nFORGED play\x7f";
    ASSERT_TRUE(StartOpsim({"--epg-url", epg, "--play-url", play}));
    ASSERT_TRUE(StartDaemon());
    ASSERT_EQ(Curl("/playauth?mid=1&fid=f%0AFORGED%20fid").status, 200);
    // curl reads square brackets in a URL as a range; --globoff makes it send the [ as it stands.
    ASSERT_EQ(Curl("/x%0d%0aFORGED%20uri%1b[31m", {"--globoff"}).status, 200);
    // The line of the last request is awaited first, and the output is then copied once for all
    // the checks that follow.
    ASSERT_TRUE(WaitUntil([&] { return OutCount("url: /x\\x0D\\x0AFORGED uri\\x1B[31m.") == 1; },
                          std::chrono::seconds(5)))
        << Dump();
    std::string out = daemon_->Out();
    EXPECT_NE(out.find("epg url: http://198.51.100.9/p\\x1B[2J\\x0AFORGED epg"), std::string::npos)
        << out;
    EXPECT_NE(out.find("play url: rtsp://198.51.100.9/m\\x0D\\x0AFORGED play\\x7F."),
              std::string::npos);
    EXPECT_NE(out.find("return_url: rtsp://198.51.100.9/m\\x0D\\x0AFORGED play\\x7F."),
              std::string::npos);
    EXPECT_NE(out.find("fid: f\\x0AFORGED fid"), std::string::npos);
    // With each line break written as \x0A, no line of the output can begin with the forged text.
    EXPECT_EQ(out.find("\nFORGED"), std::string::npos) << out;
    // The message shows up to 80 bytes before the first raw control byte. It is evaluated only
    // when the check fails, so the subtraction is not reached when nothing was found.
    EXPECT_EQ(RawControlAt(out), std::string::npos) << out.substr(RawControlAt(out) < 80 ? 0 : RawControlAt(out) - 80, 160);
    // The XML answer carries the line breaks as references and leaves the rest out.
    HttpAnswer user = Curl("/user");
    // XML 1.0 has no way to carry the escape byte, not even as a reference, so it is dropped while
    // the [2J after it and the line feed remain.
    EXPECT_EQ(XmlText(user.body, "/user/portal"), "http://198.51.100.9/p[2J\nFORGED epg");
}

// Two rules are tested: Host must name the local machine, with or without a port, and the control
// routes also refuse a Referer from another site. The data routes accept the portal's Referer, but
// /getpid does not.
TEST_F(AuthHttpDaemonWebTest, HostOriginAndRefererRulesOnTheRealDaemon) {
    ASSERT_TRUE(StartOpsim({"--epg-url", "http://198.51.100.9/portal/index.html"}));
    ASSERT_TRUE(StartDaemon());
    struct Case {
        const char *uri;
        std::vector<std::string> headers;  // curl -H arguments
        int status;
    } cases[] = {
        {"/user", {"Host: rebind.example:8080"}, 403},
        {"/user", {"Host: localhost:8080"}, 200},
        {"/ping", {"Host: 127.0.0.1"}, 200},
        {"/loginfo", {"Host: stb.lan"}, 403},
        // The portal's own calls, from its pages.
        {"/user?output=json&callback=cb&rand=1",
         {"Referer: http://198.51.100.9/portal/index.html", "Origin: http://198.51.100.9"},
         200},
        {"/playauth?output=json&callback=cb&mid=1",
         {"Referer: http://198.51.100.9/portal/index.html"},
         200},
        {"/query?callback=cb&reqinfo=x", {"Referer: http://198.51.100.9/portal/index.html"}, 200},
        // The controls, from another site's page.
        {"/getpid", {"Referer: http://198.51.100.9/portal/index.html"}, 403},
        {"/restart", {"Referer: http://evil.example/"}, 403},
        {"/exit", {"Referer: http://evil.example/"}, 403},
        {"/getpid", {"Referer: http://localhost:8080/loginfo"}, 200},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args;
        // Each header becomes two arguments, -H and its text. A Host given this way replaces the
        // one curl would send.
        for (const std::string &h : c.headers) {
            args.push_back("-H");
            args.push_back(h);
        }
        HttpAnswer a = Curl(c.uri, args);
        // The message prints the first header, so each row needs at least one.
        EXPECT_EQ(a.status, c.status) << c.uri << " " << c.headers[0];
        if (c.status == 403) {
            EXPECT_EQ(a.body, Page("Forbidden: this page answers requests from 127.0.0.1 only.\n"));
        }
    }
    EXPECT_TRUE(daemon_->Running());
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 1);  // no restart either
    // The box's own caller still ends it.
    EXPECT_EQ(Curl("/exit").status, 200);
    std::optional<int> status = daemon_->WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
