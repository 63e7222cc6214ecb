// The whole daemon's uploads to the log server (the operator stand-in plays it): a flood of
// error lines is uploaded as a burst and then one line a second, with a count of the lines
// left out; repeated lines are uploaded once with a count of their repeats; and a log
// server name that does not resolve makes the uploads skip, never a send to the broadcast
// address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/auth/auth_serv.h"
#include "tests/support/local_ports.h"
#include "tests/support/sess_daemon.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "UploadKy";
constexpr uint16_t kServicePort = 3558;
constexpr char kLoginOk[] = "login ok, sid: ";
constexpr char kServiceListening[] = "local udp port:3558 listen ok.";
constexpr char kUpload[] = "opsim: log ";
constexpr char kDropped[] = " error lines not uploaded";
constexpr char kRepeated[] = "last message repeated ";

class UploadDaemonTest : public SessDaemonTest {
  protected:
    // The stand-in as entry server and log server, and the daemon logged in through it,
    // uploading to log_server.
    void Start(const std::string &log_server = "127.0.0.1") {
        ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct", "--log-key", kKey}));
        started_ = Clock::now();
        ASSERT_TRUE(StartDaemon("entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\nlog_server = " +
                                log_server + "\nlog_des_key = " + kKey + "\n"));
        ASSERT_TRUE(WaitOut(kLoginOk, seconds(30))) << Dump();
        ASSERT_TRUE(WaitOut(kServiceListening, seconds(10))) << Dump();
        client_ = std::make_unique<UdpClient>("127.0.0.1", &host_);
        ASSERT_TRUE(client_->ok());
        poke_ = std::make_unique<UdpClient>("127.0.0.1", &host_);
        ASSERT_TRUE(poke_->ok());
    }

    // Sends the service port a request of each command, none of which it knows, so that each
    // makes the error line "unknown command id(N).", and waits until the daemon has written
    // all of them. A few at a time, so that the port's socket never has to drop one. Workers
    // that handle two of them at once may write their error lines one after the other, which
    // the application log folds until another line comes: while the count falls short, a
    // module-info request now and then writes lines of its own, which bring it out.
    void SendUnknown(const std::vector<uint32_t> &commands) {
        const std::string line = "] unknown command id(";
        int before = OutCount(line);
        constexpr size_t kStep = 20;
        for (size_t i = 0; i < commands.size(); ++i) {
            ASSERT_TRUE(client_->Send(kServicePort,
                                      ServRequest(commands[i], static_cast<uint32_t>(9000 + i))));
            if ((i + 1) % kStep == 0 || i + 1 == commands.size()) {
                const int want = before + static_cast<int>(i + 1);
                auto poked = std::chrono::steady_clock::now();
                ASSERT_TRUE(WaitUntil(
                    [&] {
                        if (OutCount(line) >= want) {
                            return true;
                        }
                        if (std::chrono::steady_clock::now() - poked > milliseconds(500)) {
                            poked = std::chrono::steady_clock::now();
                            poke_->Send(kServicePort, ServRequest(SERV_CMD_MODULE_INFO, 8999));
                        }
                        return false;
                    },
                    seconds(30)))
                    << "handled " << OutCount(line) - before << " of " << i + 1;
            }
        }
    }

    // Waits until the stand-in has printed every upload the daemon logged sending.
    void WaitUploadsArrived() {
        const std::string sent = "udp send to 127.0.0.1:3529, return(";
        EXPECT_TRUE(WaitUntil([&] { return OpsimCount({kUpload}) >= OutCount(sent); }, seconds(20)))
            << OpsimCount({kUpload}) << " of " << OutCount(sent);
    }

    // The lines the stand-in deciphered, in order, without their clock prefix.
    std::vector<std::string> Uploaded() const {
        std::vector<std::string> out;
        for (const std::string &l : OpsimLines()) {
            if (l.rfind(kUpload, 0) != 0) {
                continue;
            }
            std::string line = l.substr(l.find(" line=") + 6);
            out.push_back(line.substr(ClockPrefixLength(line)));
        }
        return out;
    }

    // Every upload carries the next number from 1: a line not sent took none.
    void ExpectSequencesFromOne() const {
        uint32_t want = 1;
        for (const std::string &l : OpsimLines()) {
            if (l.rfind(kUpload, 0) == 0) {
                EXPECT_EQ(OpsimField(l, "seq"), std::to_string(want)) << l;
                ++want;
            }
        }
    }

    // Whole seconds since the daemon was started, rounded up.
    int64_t SecondsUp() const {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - started_).count() / 1000 + 1;
    }

    std::unique_ptr<UdpClient> client_;
    std::unique_ptr<UdpClient> poke_;  // asks for module information; its answers are not read
    Clock::time_point started_;
};

// N of "PLACE N error lines not uploaded", -1 for another line.
int64_t DroppedCount(const std::string &line) {
    size_t at = line.find(kDropped);
    if (at == std::string::npos || at + sizeof(kDropped) - 1 != line.size()) {
        return -1;
    }
    size_t from = line.rfind(' ', at - 1);
    if (from == std::string::npos) {
        return -1;
    }
    std::string digits = line.substr(from + 1, at - from - 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::strtoll(digits.c_str(), nullptr, 10);
}

// Uploads of the flood's lines (unknown command ids 1000 to 1199) from index from on.
int FloodLines(const std::vector<std::string> &got, size_t from) {
    int n = 0;
    for (size_t i = from; i < got.size(); ++i) {
        n += got[i].find("] unknown command id(1") != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_F(UploadDaemonTest, AFloodOfErrorLinesIsUploadedAsABurstAndThenOneASecond) {
    Start();
    WaitUploadsArrived();
    const size_t before = Uploaded().size();
    constexpr int kFlood = 200;
    std::vector<uint32_t> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(1000 + i);  // distinct messages: none is folded
    }
    SendUnknown(flood);
    WaitUploadsArrived();
    std::vector<std::string> got = Uploaded();
    // Every upload so far is a line: a count comes only with the first line after the flood.
    int64_t up = SecondsUp();
    EXPECT_LE(got.size(), static_cast<size_t>(20 + up)) << "in " << up << " s";
    int flood_sent = FloodLines(got, before);
    EXPECT_GE(flood_sent + static_cast<int>(before), 20);
    EXPECT_LT(flood_sent, kFlood);

    // A second later the limit lets a line through again, after the count of the rest.
    Clock::time_point flooded = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Clock::now() - flooded > milliseconds(1100); }, seconds(5)));
    SendUnknown({2000});
    ASSERT_TRUE(WaitOpsim({kUpload, "unknown command id(2000)."}, seconds(20))) << Dump();
    WaitUploadsArrived();
    got = Uploaded();
    ASSERT_GE(got.size(), 2u);
    EXPECT_NE(got.back().find("] unknown command id(2000)."), std::string::npos) << got.back();
    int64_t counted = 0;
    int lines = 0;
    std::string count_line;
    for (size_t i = before; i < got.size(); ++i) {
        int64_t n = DroppedCount(got[i]);
        if (n >= 0) {
            counted += n;
            count_line = got[i];
        } else {
            ++lines;
        }
    }
    // Each error line of the flood was uploaded or counted, and nothing else was counted.
    EXPECT_EQ(FloodLines(got, before) + counted, kFlood);
    EXPECT_EQ(got[got.size() - 2], count_line) << "the count comes right before the line";
    ASSERT_NE(count_line, "");
    EXPECT_EQ(count_line.rfind("report_dropped[", 0), 0u) << count_line;
    // The same count is a warning of the application log, at the same place.
    EXPECT_EQ(OutCount(" WARNING " + count_line), 1) << count_line;
    // The bound holds over the whole run, the counts aside.
    up = SecondsUp();
    printf(
        "%d error lines in a flood: %d uploaded, %lld counted; %zu uploads in all within %lld s\n",
        kFlood, flood_sent, static_cast<long long>(counted), got.size(),
        static_cast<long long>(up));
    EXPECT_LE(static_cast<int64_t>(before) + lines, 20 + up) << "in " << up << " s";
    ExpectSequencesFromOne();
    EXPECT_TRUE(daemon_->Running());
    ExpectServicePortServes();
}

TEST_F(UploadDaemonTest, RepeatedErrorLinesAreUploadedOnceWithTheirCount) {
    Start();
    std::vector<uint32_t> same(50, 7);
    SendUnknown(same);
    SendUnknown({8});
    ASSERT_TRUE(WaitOpsim({kUpload, "unknown command id(8)."}, seconds(20))) << Dump();
    WaitUploadsArrived();
    std::vector<std::string> got = Uploaded();
    std::vector<std::string> tail;
    for (const std::string &l : got) {
        if (l.find("unknown command id(") != std::string::npos ||
            l.find(kRepeated) != std::string::npos) {
            tail.push_back(l);
        }
    }
    ASSERT_EQ(tail.size(), 3u) << Dump();
    std::string place = tail[0].substr(0, tail[0].find("] ") + 1);
    EXPECT_EQ(tail[0], place + " unknown command id(7).");
    // The count names the place of the line it repeats.
    EXPECT_EQ(tail[1], place + " last message repeated 49 times");
    EXPECT_EQ(tail[2], place + " unknown command id(8).");
    // The repeats took no numbers and no tokens: nothing was left out.
    ExpectSequencesFromOne();
    for (const std::string &l : got) {
        EXPECT_EQ(DroppedCount(l), -1) << l;
    }
}

// The log server is a name, and the name server refuses every query: the first upload finds
// no address, says so once, and from then on the error lines are only cached, never sent
// to 255.255.255.255.
TEST_F(UploadDaemonTest, ALogServerNameWithoutAddressSkipsTheUploadsWithOneWarning) {
    const std::string conf = host_.work_dir() + "/resolv.conf";
    ASSERT_TRUE(Sh("printf 'nameserver 127.0.0.1\\noptions timeout:1 attempts:1\\n' > " + conf +
                   " && mount --bind " + conf + " /etc/resolv.conf"));
    Start("logs.example.invalid");
    SendUnknown({11, 12, 13, 14, 15});
    const std::string warning =
        "] log server logs.example.invalid has no address, error lines are not uploaded.";
    ASSERT_TRUE(WaitOut(warning, seconds(20))) << Dump();
    SendUnknown({16, 17});
    EXPECT_EQ(OutCount(warning), 1);
    EXPECT_EQ(OutCount(" WARNING server_address["), 1);
    EXPECT_EQ(OutCount("udp send to 255.255.255.255"), 0);
    EXPECT_EQ(OutCount(":3529, return("), 0) << "an upload was sent";
    EXPECT_EQ(OpsimCount({kUpload}), 0);
    EXPECT_TRUE(daemon_->Running());
    ExpectServicePortServes();
}

}  // namespace
