// The real daemon while the box's clock is set under it: logged in against the stand-in,
// its time of day is set back ten minutes, or forward by an hour and five (a box that got
// the time from the network long after it booted). Keep-alives stay 90 s apart and an idle
// HTTP connection is still closed by the sweep on time, measured on the test's own steady
// clock; only the dates the daemon shows (HTTP dates, log time stamps) follow the new time.
// The daemon runs with the clock shim preloaded, which moves its time of day alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/clock_jump.h"
#include "tests/support/sess_daemon.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kAliveS = 90;  // the keep-alive interval
// Polling, scheduling and the answer's round trip; a clock that leaks into the interval
// moves it by minutes.
constexpr double kAliveSlackS = 3;
// The sweep closes a connection idle for more than 20 whole seconds, and examines each of
// the server's four tables every 20 s: 20 to about 42 s after the connection's last
// activity, here its accept.
constexpr double kIdleMinS = 19;  // a second for the test's own measuring
constexpr double kIdleMaxS = 50;  // and some for a loaded machine
// One connection per table (message ids are consecutive, the table is id mod 4): the
// tables come round at different moments, so whatever the phase of the sweep, most of the
// connections wait long enough for an early close to show.
constexpr int kIdleConnections = 4;
constexpr uint16_t kHttpPort = 8080;

std::string Conf() {
    return "entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\nlog_server = 127.0.0.1\n";
}

double SecondsApart(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A TCP connection from 127.0.0.1 to the daemon's HTTP port inside the namespace; -1 when
// it cannot be made.
int ConnectHttp(NetnsHost *host) {
    int fd = host->Socket(AF_INET, SOCK_STREAM);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kHttpPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The Date header of the daemon's answer to GET /ping, in seconds since the epoch; -1 when
// no answer with one came within 5 s.
time_t HttpDate(NetnsHost *host) {
    int fd = ConnectHttp(host);
    if (fd < 0) {
        return -1;
    }
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string head;
    const Clock::time_point until = Clock::now() + seconds(5);
    bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
    while (sent && head.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t at = head.find("\r\nDate: ");
    if (at == std::string::npos) {
        return -1;
    }
    struct tm tm = {};
    if (strptime(head.c_str() + at + 8, "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) {
        return -1;
    }
    return timegm(&tm);
}

// True once the peer has closed fd (end of stream or a reset). Reads nothing.
bool PeerClosed(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Seconds of the day of a daemon log line "Y-M-D h:m:s LEVEL ...", -1 when it has none.
int LineSecondsOfDay(const std::string &line) {
    int y, mo, d, h, mi, s;
    if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
        return -1;
    }
    return h * 3600 + mi * 60 + s;
}

// a - b in seconds of the day, taken the short way round midnight.
int DayDifference(int a, int b) {
    int d = ((a - b) % 86400 + 86400) % 86400;
    return d > 43200 ? d - 86400 : d;
}

// The last line of text holding part, "" when none does.
std::string LastLineWith(const std::string &text, const std::string &part) {
    size_t at = text.rfind(part);
    if (at == std::string::npos) {
        return "";
    }
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', at);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

class ClockDaemonSlow : public SessDaemonTest, public ::testing::WithParamInterface<int64_t> {
  protected:
    // StartDaemon, with the clock shim preloaded into the daemon.
    bool StartShiftedDaemon(const std::string &conf) {
        daemon_ = std::make_unique<DaemonHost>(&host_);
        std::string why;
        if (!daemon_->Install(conf)) {
            ADD_FAILURE() << "cannot install the daemon: " << daemon_->error();
            return false;
        }
        if (!WrapDaemonEnv(daemon_->exe(), jump_.Env(), &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        if (!daemon_->Start()) {
            ADD_FAILURE() << "cannot start the daemon: " << daemon_->error();
            return false;
        }
        return true;
    }

    ClockJump jump_;
};

struct IdleConnection {
    int fd = -1;
    Clock::time_point opened;
    std::optional<Clock::time_point> closed;
};

TEST_P(ClockDaemonSlow, KeepAlivesAndTheIdleSweepKeepTheirPaceWhenTheClockIsSet) {
    const int64_t offset = GetParam();
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct"}));
    ASSERT_TRUE(StartShiftedDaemon(Conf()));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(15)));
    const Clock::time_point login = Clock::now();
    const std::vector<std::string> alive = {"req role=entry", "proto=tcp", " ALIVE "};
    ASSERT_EQ(OpsimCount(alive), 0);

    std::vector<IdleConnection> idle(kIdleConnections);
    for (IdleConnection &c : idle) {
        c.fd = ConnectHttp(&host_);
        c.opened = Clock::now();
        ASSERT_GE(c.fd, 0) << "cannot connect to the HTTP port: " << strerror(errno);
    }

    // The clock is set while the keep-alive timer runs and the connections sit idle.
    ASSERT_TRUE(jump_.Set(offset));
    // The date the daemon shows follows the new time: the daemon sees the clock as set.
    time_t shown = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
            shown = HttpDate(&host_);
            return shown > 0 && std::llabs(shown - time(nullptr) - offset) <= 3;
        },
        seconds(5), milliseconds(100)))
        << "HTTP date " << shown << ", time of day " << time(nullptr) << ", offset " << offset;

    // Two keep-alives, and the close of every idle connection, each noted when it shows.
    std::vector<Clock::time_point> alives;
    std::string first_alive_stamp;
    int expected_stamp = -1;
    const Clock::time_point until =
        login + seconds(static_cast<int>(2 * kAliveS + 4 * kAliveSlackS + 10));
    WaitUntil(
        [&] {
            const Clock::time_point now = Clock::now();
            int count = OpsimCount(alive);
            while (static_cast<int>(alives.size()) < count) {
                alives.push_back(now);
            }
            if (alives.size() == 1 && expected_stamp < 0) {
                // The time of day as the daemon has it now, for the stamp of its log line.
                time_t day = time(nullptr) + static_cast<time_t>(offset);
                struct tm tm = {};
                localtime_r(&day, &tm);
                expected_stamp = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
                first_alive_stamp = LastLineWith(daemon_->Out(), "tcp alive request trying...");
            }
            bool all_closed = true;
            for (IdleConnection &c : idle) {
                if (!c.closed && PeerClosed(c.fd)) {
                    c.closed = now;
                }
                all_closed = all_closed && c.closed.has_value();
            }
            return alives.size() >= 2 && all_closed;
        },
        std::chrono::duration_cast<milliseconds>(until - Clock::now()), milliseconds(20));
    for (IdleConnection &c : idle) {
        close(c.fd);
    }

    std::string figures = "clock set by " + std::to_string(offset) + " s: keep-alives after";
    for (size_t i = 0; i < alives.size(); ++i) {
        figures += " " + std::to_string(SecondsApart(i == 0 ? login : alives[i - 1], alives[i]));
    }
    figures += " s; idle connections closed after";
    for (const IdleConnection &c : idle) {
        figures += c.closed ? " " + std::to_string(SecondsApart(c.opened, *c.closed)) : " (open)";
    }
    printf("%s s\n", figures.c_str());
    ASSERT_GE(alives.size(), 2u) << "keep-alives seen: " << alives.size();
    EXPECT_NEAR(SecondsApart(login, alives[0]), kAliveS, kAliveSlackS);
    EXPECT_NEAR(SecondsApart(alives[0], alives[1]), kAliveS, kAliveSlackS);
    for (size_t i = 0; i < idle.size(); ++i) {
        SCOPED_TRACE("idle connection " + std::to_string(i));
        ASSERT_TRUE(idle[i].closed.has_value()) << "still open";
        double s = SecondsApart(idle[i].opened, *idle[i].closed);
        EXPECT_GE(s, kIdleMinS);
        EXPECT_LE(s, kIdleMaxS);
    }
    // The log's time stamps show the time of day as set.
    int stamp = LineSecondsOfDay(first_alive_stamp);
    ASSERT_GE(stamp, 0) << "no stamped line of the first keep-alive: " << first_alive_stamp;
    EXPECT_LE(std::abs(DayDifference(stamp, expected_stamp)), 3)
        << first_alive_stamp << " (expected about " << expected_stamp << " s of the day)";
    // Logged in all along: no restart, no second login.
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 1);
    EXPECT_EQ(OutCount("login ok"), 1);
}

// "SetBack600s", "SetForward3900s".
std::string OffsetName(const ::testing::TestParamInfo<int64_t> &param) {
    return param.param < 0 ? "SetBack" + std::to_string(-param.param) + "s"
                           : "SetForward" + std::to_string(param.param) + "s";
}

INSTANTIATE_TEST_SUITE_P(Offsets, ClockDaemonSlow, ::testing::Values(int64_t{-600}, int64_t{3900}),
                         OffsetName);

}  // namespace
