// quelm-cli as a program: it is started against a small UDP responder on loopback that plays
// the daemon's local ports, so each test sees the bytes it sends and answers them as it likes.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/local_ports.h"
#include "tests/support/netns.h"
#include "tests/support/test_files.h"

// Handed to posix_spawn, so the program inherits the environment of the test process.
extern char **environ;

namespace {

// Set in the command word of the answers built here and clear in requests: an answer to command
// 0x103 carries 0x80000103.
constexpr uint32_t kFlag = 0x80000000u;
// Passed with --seq and echoed in the answers, so the expected output is fixed; in a hex dump it
// reads 0000004D.
constexpr uint32_t kSeq = 77;
// Upper limit for one step, not a delay: a receive or a wait returns as soon as its event happens.
constexpr auto kWait = std::chrono::seconds(10);

std::string CliPath() {
    return std::string(QUELM_BUILD_DIR) + "/quelm-cli";
}

// One run of the program, standard output and error to files of the test's folder.
class Cli {
  public:
    // Relies on dir_ being declared before out_ and err_, since members are built in declaration
    // order and File needs the directory's path.
    Cli() : out_(dir_.File("out")), err_(dir_.File("err")) {}
    // Covers a test that leaves early through a failed ASSERT. The child is killed and reaped
    // here, before dir_ is destroyed and its files are removed.
    ~Cli() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Cli(const Cli &) = delete;
    Cli &operator=(const Cli &) = delete;

    // Starts the program without waiting for it, so a test can act as its peer meanwhile. A
    // started program must be ended with Wait before Start is called again, because pid_ holds one
    // child only.
    bool Start(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {CliPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers refer into the strings of argv, so they are taken only after argv has its
        // final size, and argv has to outlive the spawn call.
        std::vector<char *> cargv;
        for (std::string &a : argv) {
            cargv.push_back(&a[0]);
        }
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // With /dev/null as standard input the program reads end of file at once and cannot block
        // on the terminal of the test run.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns the error number itself instead of setting errno, and does a plain
        // path lookup without searching PATH.
        int r = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0) {
            // The content of pid_ is unspecified after a failed spawn; -1 keeps the destructor
            // from signalling some other process.
            pid_ = -1;
        }
        return r == 0;
    }
    // The exit code once the program has ended, -1 when it did not end in time (it is
    // killed) or ended by a signal.
    int Wait(std::chrono::milliseconds timeout = kWait) {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended, which
        // also reaps it and fills status.
        bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout,
                               std::chrono::milliseconds(2));
        if (!ended) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon and leaves no zombie.
            waitpid(pid_, &status, 0);
        }
        // The child is reaped, so its pid may be reused by the system; the destructor must not
        // kill it any more.
        pid_ = -1;
        // ended is tested first because after a timeout status describes the kill done here, not
        // an exit of the program's own.
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // For runs that need no answer while the program works. A failed start gives -1 as a timeout
    // does, which no test here expects as an exit code.
    int Run(const std::vector<std::string> &args) { return Start(args) ? Wait() : -1; }
    // Meaningful between Start and Wait only; Wait sets it back to -1.
    pid_t pid() const { return pid_; }
    // Reads the file anew at each call, so the text is complete only after Wait has returned.
    std::string Out() const { return TestTempDir::Read(out_); }
    std::string Err() const { return TestTempDir::Read(err_); }

  private:
    TestTempDir dir_;
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
};

// Answers of the two ports: the header (with the time stamp on the statistics port), the
// status and the body, with the true length unless one is given.
std::string ServAnswer(uint32_t command, uint32_t seq, uint32_t status, const std::string &body,
                       int64_t length = -1) {
    // The length field counts itself, hence the 4 added below. With an empty body that is 4 + 4 +
    // 4 + 2 + 4 = 18, the len=18 seen in the expected lines. A length of 0 or more replaces the
    // true value, which lets a test send a header that lies about the datagram's size.
    std::string rest = Be32(kFlag | command) + Be32(seq) + Be16(1) + Be32(status) + body;
    return Be32(length < 0 ? static_cast<uint32_t>(rest.size() + 4)
                           : static_cast<uint32_t>(length)) +
           rest;
}

// Has the time stamp between version and status, so an empty body gives a length of 22 instead of
// 18. The length is always the true one here.
std::string StatAnswer(uint32_t command, uint32_t seq, uint32_t stamp, uint32_t status,
                       const std::string &body) {
    std::string rest =
        Be32(kFlag | command) + Be32(seq) + Be16(1) + Be32(stamp) + Be32(status) + body;
    return Be32(static_cast<uint32_t>(rest.size() + 4)) + rest;
}

// Twelve bytes that the program prints as oemid=999 version=11 buildtime=1357665951. The
// module-info, exit and stat ping answers share them.
std::string Identity() {
    return Be32(999) + Be32(11) + Be32(1357665951);
}

// A string field on the wire: a 16-bit length, then the bytes without a terminator. The cast would
// wrap above 65535 bytes, so s has to stay below that.
std::string Counted(const std::string &s) {
    return Be16(static_cast<uint16_t>(s.size())) + s;
}

// Makes binary data comparable and readable in failure messages. The digits are upper case to
// match the program's own hex output.
std::string Hex(const std::string &s) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char matters: a byte such as 0xC6 in a signed char would be negative and c >> 4
    // would index before the table.
    for (unsigned char c : s) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Ends every line with a newline, the last one included, as the program does.
std::string Lines(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) {
        out += l + "\n";
    }
    return out;
}

// The size is given because the second byte is zero; without it the string would end after one
// byte. Printed as hex these bytes are 0200C633640A, which is also the hid_str of the module-info
// case.
const std::string kHid("\x02\x00\xC6\x33\x64\x0A", 6);

// A request as the responder expects it and the answer it sends back.
struct Exchange {
    // Becomes the last part of the test's name, so it has to be unique within the table and made
    // of letters, digits or underscores.
    const char *name;
    std::vector<std::string> args;
    bool stat;  // the play statistics port: the request carries a time stamp
    // Without the answer flag; the test builds the expected request from it, while the answer is
    // built with its own copy in the table.
    uint32_t command;
    // Everything after the header, empty for commands that carry nothing.
    std::string body;     // of the request
    std::string answer;   // sent back; its time stamp (statistics port) is 1700000000
    // One line without its newline, which the test adds.
    std::string printed;  // what the program prints
    // 0 when the answer's status is 0 and 3 when it is anything else, so a refusal by the peer
    // differs from a missing or unusable answer, which gives 1.
    int exit_code;
};

class CliExchangeTest : public testing::TestWithParam<Exchange> {};

// The responder receives the request, checks its bytes against the expected ones (the time
// stamp of a statistics request only for lying within the run) and sends the answer.
TEST_P(CliExchangeTest, SendsTheRequestAndPrintsTheDecodedAnswer) {
    const Exchange &x = GetParam();
    UdpClient responder;
    ASSERT_TRUE(responder.ok());
    // The responder's own port replaces the program's default, so both kinds of request arrive at
    // the same socket. The options stand before the command, and the case's arguments follow.
    std::vector<std::string> args = {"--port", std::to_string(responder.port()), "--seq",
                                     std::to_string(kSeq)};
    args.insert(args.end(), x.args.begin(), x.args.end());
    Cli cli;
    // Taken before the start, and its partner after the receipt, so the stamp has to lie between
    // them even if the second changes during the run.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_TRUE(cli.Start(args));
    std::string req;
    sockaddr_in from{};
    // Also fills from, the only way to learn the temporary port that the program sends from and
    // listens on.
    ASSERT_TRUE(responder.Receive(&req, kWait, &from)) << cli.Err();
    uint32_t after = static_cast<uint32_t>(time(nullptr));
    if (x.stat) {
        // Offset 14 follows length (4), command (4), sequence (4) and version (2).
        uint32_t stamp = GetBe32(req, 14);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        // The expected request is built with the stamp just read, so this compares all the other
        // bytes exactly while the two checks above cover the stamp.
        EXPECT_EQ(Hex(req), Hex(StatRequest(x.command, kSeq, x.body, 1, stamp)));
    } else {
        EXPECT_EQ(Hex(req), Hex(ServRequest(x.command, kSeq, x.body, 1)));
    }
    // sin_port is in network byte order, and ntohs turns it into the number that Send takes.
    ASSERT_TRUE(responder.Send(ntohs(from.sin_port), x.answer));
    EXPECT_EQ(cli.Wait(), x.exit_code) << cli.Err();
    EXPECT_EQ(cli.Out(), x.printed + "\n");
    // A refusal such as status 105 shows in the output and the exit code alone; standard error
    // stays empty.
    EXPECT_EQ(cli.Err(), "");
}

// 26 bytes long, which gives url_len=26 and, with the 18 bytes up to the status and the 2-byte
// count, len=46.
const std::string kUrl = "rtsp://198.51.100.9/live/1";
// 43 bytes long: the user-info answer is 18 + 8 for the uid + 2 + 43 + 2 for the empty field + 2 +
// 12 = 87.
const std::string kEpg = "http://e/x?uid=7&oemid=999&hid=0011AABBCCDD";

// A play-auth body has 48 fixed bytes: two numbers, a file id padded with zeros to 32 bytes, and
// two more numbers. film-1 therefore needs 26 zeros, while 32 times f fills the field with no
// terminator. The extension's 16-bit length and data follow only when given, and --ext-len is sent
// as it stands: 2000 with a single data byte. Numbers may be hexadecimal (0x10 is 16), and hex
// digits may be in either case. A tab in printed text comes out as a backslash and t, so an answer
// stays on one line.
INSTANTIATE_TEST_SUITE_P(
    Commands, CliExchangeTest,
    testing::Values(
        Exchange{"ModuleInfo",
                 {"module-info"},
                 false,
                 1,
                 "",
                 ServAnswer(1, kSeq, 0, Identity() + Counted(kHid) + Counted("0200C633640A")),
                 "module-info seq=77 ver=1 len=52 status=0 oemid=999 version=11 "
                 "buildtime=1357665951 hid_len=6 hid=0200C633640A hid_str_len=12 "
                 "hid_str=0200C633640A",
                 0},
        Exchange{"UserInfoNotLoggedIn",
                 {"user-info"},
                 false,
                 2,
                 "",
                 ServAnswer(2, kSeq, 1, ""),
                 "user-info seq=77 ver=1 len=18 status=1",
                 3},
        Exchange{
            "UserInfo",
            {"user-info"},
            false,
            2,
            "",
            ServAnswer(2, kSeq, 0, Be64(7) + Counted(kEpg) + Counted("") + Counted("0011AABBCCDD")),
            "user-info seq=77 ver=1 len=87 status=0 uid=7 epg_url_len=43 epg_url=" + kEpg +
                " hid_len=0 hid= hid_str_len=12 hid_str=0011AABBCCDD",
            0},
        Exchange{"PlayAuthWithEveryField",
                 {"play-auth", "--media-id", "5", "--series-id", "0x10", "--file-id", "film-1",
                  "--product-id", "9", "--play-type", "2", "--ext-data", "E1e2"},
                 false,
                 3,
                 Be32(5) + Be32(16) + "film-1" + std::string(26, '\0') + Be32(9) + Be32(2) +
                     Be16(2) + "\xE1\xE2",
                 ServAnswer(3, kSeq, 0, Counted(kUrl)),
                 "play-auth seq=77 ver=1 len=46 status=0 url_len=26 url=" + kUrl,
                 0},
        Exchange{"PlayAuthWithoutFieldsSendsZerosAndNoExtension",
                 {"play-auth"},
                 false,
                 3,
                 std::string(48, '\0'),
                 ServAnswer(3, kSeq, 3, Counted("")),
                 "play-auth seq=77 ver=1 len=20 status=3 url_len=0 url=",
                 3},
        Exchange{"PlayAuthExtensionLengthAsGiven",
                 {"play-auth", "--ext-len", "2000", "--ext-data", "00", "--file-id",
                  std::string(32, 'f')},
                 false,
                 3,
                 Be32(0) + Be32(0) + std::string(32, 'f') + Be32(0) + Be32(0) + Be16(2000) +
                     std::string(1, '\0'),
                 ServAnswer(3, kSeq, 105, Counted("")),
                 "play-auth seq=77 ver=1 len=20 status=105 url_len=0 url=",
                 3},
        Exchange{"ResQueryWithText",
                 {"res-query", "q=1 a"},
                 false,
                 5,
                 "q=1 a",
                 ServAnswer(5, kSeq, 0, "res\ttext"),
                 "res-query seq=77 ver=1 len=26 status=0 res_len=8 res=res\\ttext",
                 0},
        Exchange{"ResQueryWithHexBody",
                 {"res-query", "--hex", "00ff"},
                 false,
                 5,
                 std::string("\x00\xFF", 2),
                 ServAnswer(5, kSeq, 3, ""),
                 "res-query seq=77 ver=1 len=18 status=3 res_len=0 res=",
                 3},
        Exchange{"Exit",
                 {"exit"},
                 false,
                 4,
                 "",
                 ServAnswer(4, kSeq, 0, Identity()),
                 "exit seq=77 ver=1 len=30 status=0 oemid=999 version=11 buildtime=1357665951",
                 0},
        Exchange{"StatPing",
                 {"stat", "ping"},
                 true,
                 1,
                 "",
                 StatAnswer(1, kSeq, 1700000000, 0, Identity()),
                 "stat-ping seq=77 ver=1 stamp=1700000000 len=34 status=0 oemid=999 version=11 "
                 "buildtime=1357665951",
                 0},
        Exchange{"StatBeginAcceptedShowsTheServersAnswer",
                 {"stat", "begin", "report 1"},
                 true,
                 0x101,
                 "report 1",
                 StatAnswer(0x101, kSeq, 1700000000, 0,
                            Be32(1700000001) + "\xC6\x33\x64\x0A" + Be32(42) + "\x01\x02"),
                 "stat-begin seq=77 ver=1 stamp=1700000000 len=36 status=0 "
                 "server_time=1700000001 natip=198.51.100.10 db_key=42 rest_len=2 rest=0102",
                 0},
        Exchange{"StatBeginRefused",
                 {"stat", "begin"},
                 true,
                 0x101,
                 "",
                 StatAnswer(0x101, kSeq, 1700000000, 105, ""),
                 "stat-begin seq=77 ver=1 stamp=1700000000 len=22 status=105",
                 3},
        Exchange{"StatEndWithHexReport",
                 {"stat", "end", "--hex", "00FF"},
                 true,
                 0x102,
                 std::string("\x00\xFF", 2),
                 StatAnswer(0x102, kSeq, 1700000000, 1, ""),
                 "stat-end seq=77 ver=1 stamp=1700000000 len=22 status=1",
                 3},
        Exchange{"StatAlive",
                 {"stat", "alive", "r"},
                 true,
                 0x103,
                 "r",
                 StatAnswer(0x103, kSeq, 1700000000, 0, ""),
                 "stat-alive seq=77 ver=1 stamp=1700000000 len=22 status=0",
                 0}),
    [](const testing::TestParamInfo<Exchange> &p) { return std::string(p.param.name); });

// Runs the program with args against a responder that answers its request with each of
// answers in turn.
struct Replayed {
    // Stays -1 when the responder or the program could not be started, so a test's check of the
    // exit code fails.
    int exit_code = -1;
    // Empty when no request came within kWait.
    std::string request;
    std::string out;
    std::string err;
    // Chosen anew for each run; tests need it to build the addresses they expect in the output.
    uint16_t port = 0;
};

// Uses no assertions, since it returns a value: failures show in the fields of the result. With no
// answers given it still takes in the request and then waits for the program to give up by itself.
Replayed Replay(const std::vector<std::string> &args, const std::vector<std::string> &answers) {
    Replayed r;
    UdpClient responder;
    r.port = responder.port();
    std::vector<std::string> all = {"--port", std::to_string(responder.port())};
    all.insert(all.end(), args.begin(), args.end());
    Cli cli;
    if (!responder.ok() || !cli.Start(all)) {
        return r;
    }
    sockaddr_in from{};
    if (responder.Receive(&r.request, kWait, &from)) {
        for (const std::string &a : answers) {
            // Sent back to back without waiting for a reaction; datagrams the program has not read
            // yet queue in its socket.
            responder.Send(ntohs(from.sin_port), a);
        }
    }
    // Has to come before Out and Err are read, because the files are complete only when the
    // program has ended.
    r.exit_code = cli.Wait();
    r.out = cli.Out();
    r.err = cli.Err();
    return r;
}

// The request is a bare header: 0000000E is the length 14, 00000002 the command, 0000004D the
// sequence 77 and 0001 the version. The raw lines come before the decoded one, and the exit code
// is still that of the refused answer.
TEST(Cli, RawAlsoPrintsTheBytesSentAndReceived) {
    std::string answer = ServAnswer(2, kSeq, 1, "");
    Replayed r = Replay({"--raw", "--seq", "77", "user-info"}, {answer});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    std::string peer = "127.0.0.1:" + std::to_string(r.port);
    EXPECT_EQ(r.out, Lines({"sent to=" + peer + " len=14 hex=0000000E000000020000004D0001",
                            "recv from=" + peer + " len=18 hex=" + Hex(answer),
                            "user-info seq=77 ver=1 len=18 status=1"}));
}

// None of the first three datagrams may end the run or change the exit code, though each is
// printed as it arrives. The second differs from the wanted answer only by sequence 78 in place of
// 77, so it shows that the sequence is compared and not just the command.
TEST(Cli, PrintsOtherDatagramsAndWaitsForItsAnswer) {
    // A forced-exit notice (sequence and stamp the time), an answer to another sequence, a
    // datagram too short for a header, then the answer.
    std::vector<std::string> answers = {
        StatAnswer(0x103, 1700000005, 1700000005, 1, ""),
        StatAnswer(0x103, kSeq + 1, 1700000000, 0, ""),
        "short",
        StatAnswer(0x103, kSeq, 1700000000, 0, ""),
    };
    Replayed r = Replay({"stat", "alive", "--seq", "77"}, answers);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Lines({"unasked cmd=0x80000103 seq=1700000005 ver=1 stamp=1700000005 len=22 "
                            "status=1 notice=force-exit",
                            "unasked cmd=0x80000103 seq=78 ver=1 stamp=1700000000 len=22 status=0",
                            "bad reason=short len=5",
                            "stat-alive seq=77 ver=1 stamp=1700000000 len=22 status=0"}));
}

// The datagram holds 18 + 12 = 30 bytes but claims 99. The line shows the received size as len and
// the claim as length_field, leaves out the fields, and the exit code is 1 although the status
// inside is 0.
TEST(Cli, AnswerWhoseLengthFieldIsWrongIsNotTaken) {
    Replayed r = Replay({"--seq", "77", "module-info"}, {ServAnswer(1, kSeq, 0, Identity(), 99)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "module-info seq=77 ver=1 len=30 bad=length length_field=99\n");
}

// The daemon cuts what does not fit its answer buffer; the program shows what is there.
struct CutCase {
    const char *name;
    const char *command;
    // Has to be the number of the same command, or the program would treat the datagram as unasked
    // and go on waiting.
    uint32_t id;
    std::string body;  // after the status
    // Ends with cut= and the name of the first field that is not complete.
    std::string printed;
    // 0 in each case below: a cut after the status does not make an accepted answer a failure.
    int exit_code;
};

class CliCutTest : public testing::TestWithParam<CutCase> {};

TEST_P(CliCutTest, ShowsTheFieldsUpToTheCut) {
    const CutCase &c = GetParam();
    // ServAnswer writes the true length of the shortened body, so the length check passes and only
    // the fields inside run out.
    Replayed r = Replay({"--seq", "77", c.command}, {ServAnswer(c.id, kSeq, 0, c.body)});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.printed + "\n");
}

// The first case announces a URL of 100 bytes and supplies 9, so 18 + 8 + 2 + 9 = 37 bytes arrive
// and the nine are printed. The last one stops after one byte of the two-byte hid_len, giving 18 +
// 12 + 1 = 31; a number is not shown in part.
INSTANTIATE_TEST_SUITE_P(
    Answers, CliCutTest,
    testing::Values(CutCase{"UrlLongerThanTheDatagram", "user-info", 2,
                            Be64(7) + Be16(100) + "http://e/",
                            "user-info seq=77 ver=1 len=37 status=0 uid=7 epg_url_len=100 "
                            "epg_url=http://e/ cut=epg_url",
                            0},
                    CutCase{"NothingAfterTheStatus", "module-info", 1, "",
                            "module-info seq=77 ver=1 len=18 status=0 cut=oemid", 0},
                    CutCase{"HalfALengthField", "module-info", 1, Identity() + std::string(1, '\0'),
                            "module-info seq=77 ver=1 len=31 status=0 oemid=999 version=11 "
                            "buildtime=1357665951 cut=hid_len",
                            0}),
    [](const testing::TestParamInfo<CutCase> &p) { return std::string(p.param.name); });

TEST(Cli, AnswerWithoutStatusIsNotTaken) {
    // Built by hand because ServAnswer always adds a status. The length 14 is right, so the
    // missing status alone is what makes the program end with 1; one field more and the run counts
    // as answered.
    std::string header = Be32(14) + Be32(kFlag | 1) + Be32(kSeq) + Be16(1);
    Replayed r = Replay({"--seq", "77", "module-info"}, {header});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "module-info seq=77 ver=1 len=14 cut=status\n");
}

TEST(Cli, WithoutAnswerItEndsWithStatusOneAfterTheTimeout) {
    // The short timeout keeps the test quick. No --seq is given, so the sequence is not known here
    // and only the request's size of 14 is checked.
    Replayed r = Replay({"--timeout", "200", "module-info"}, {});
    EXPECT_EQ(r.request.size(), 14u);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The message goes to standard error, and standard output, which carries the decoded answers,
    // stays empty.
    EXPECT_EQ(r.err,
              "quelm-cli: no answer from 127.0.0.1:" + std::to_string(r.port) + " within 200 ms\n");
}

TEST(Cli, APortWhereNothingListensIsReportedAtOnce) {
    // Nothing is bound to the port when it is picked, and 0 means that none was found. The program
    // is then refused by the system instead of being left without an answer.
    uint16_t port = FreeUdpPort();
    ASSERT_NE(port, 0);
    Cli cli;
    // The default wait of a play authorisation is 90 s; the refusal ends it long before.
    int code = cli.Run({"--port", std::to_string(port), "play-auth"});
    // Run allows kWait, 10 s, so a program that sat out its 90 s would be killed and give -1 here.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(cli.Err(),
              "quelm-cli: 127.0.0.1:" + std::to_string(port) + ": nothing listens there\n");
}

TEST(Cli, SequenceDefaultsToTheProcessId) {
    UdpClient responder;
    ASSERT_TRUE(responder.ok());
    Cli cli;
    ASSERT_TRUE(cli.Start(
        {"--port", std::to_string(responder.port()), "--timeout", "100", "stat", "ping"}));
    // Read before Wait, which sets it back to -1.
    pid_t pid = cli.pid();
    std::string req;
    ASSERT_TRUE(responder.Receive(&req, kWait));
    // Offset 8 follows the length and the command, 4 bytes each.
    EXPECT_EQ(GetBe32(req, 8), static_cast<uint32_t>(pid));
    // The request is left unanswered on purpose, so the program ends with 1 after its 100 ms.
    EXPECT_EQ(cli.Wait(), 1);
}

TEST(Cli, AcceptsOptionsWithAnEqualsSignAndAfterTheCommand) {
    Replayed r =
        Replay({"play-auth", "--media-id=7", "--seq=77"}, {ServAnswer(3, kSeq, 0, Counted("u"))});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The media id is the first field of the body, which starts right after the 14-byte header.
    EXPECT_EQ(GetBe32(r.request, 14), 7u);
    EXPECT_EQ(r.out, "play-auth seq=77 ver=1 len=21 status=0 url_len=1 url=u\n");
}

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    // Only the reason itself; the test adds the program's name before it and the hint about --help
    // after it.
    const char *message;
};

class CliUsageTest : public testing::TestWithParam<UsageCase> {};

// Bad usage ends the program with status 2 and a reason, before anything is sent.
TEST_P(CliUsageTest, RefusesWithStatusTwoAndSendsNothing) {
    const UsageCase &c = GetParam();
    // A working socket on the port the program is told to use, so a request sent in spite of the
    // bad usage would be seen.
    UdpClient responder;
    ASSERT_TRUE(responder.ok());
    std::vector<std::string> args = {"--port", std::to_string(responder.port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Cli cli;
    EXPECT_EQ(cli.Run(args), 2);
    EXPECT_EQ(cli.Out(), "");
    EXPECT_EQ(cli.Err(), std::string("quelm-cli: ") + c.message + "\nTry 'quelm-cli --help'.\n");
    // The program has ended, so a datagram it had sent would be queued already.
    std::string req;
    EXPECT_FALSE(responder.Receive(&req, std::chrono::milliseconds(0)));
}

// The numeric and length cases sit just past a limit: 33 bytes where 32 fit, 4294967296 which is 2
// to the 32nd, 65536 for a 16-bit field, and three hex digits where pairs are needed. PortZero
// gives --port a second time after the responder's port, so a repeated option is checked as well.
INSTANTIATE_TEST_SUITE_P(
    Options, CliUsageTest,
    testing::Values(
        UsageCase{"NoCommand", {}, "no command given"},
        UsageCase{"UnknownCommand", {"bogus"}, "unknown command 'bogus'"},
        UsageCase{"StatAlone", {"stat"}, "stat wants ping, begin, end or alive"},
        UsageCase{"UnknownStatCommand", {"stat", "pong"}, "unknown command 'stat pong'"},
        UsageCase{"PlayFieldOfAnotherCommand",
                  {"module-info", "--media-id", "1"},
                  "--media-id belongs to play-auth"},
        UsageCase{"LongFileId",
                  {"play-auth", "--file-id", std::string(33, 'f')},
                  "--file-id holds 32 bytes at most"},
        UsageCase{"NegativeNumber",
                  {"play-auth", "--media-id", "-1"},
                  "--media-id wants an unsigned 32-bit number, not '-1'"},
        UsageCase{"NumberAbove32Bits",
                  {"play-auth", "--play-type", "4294967296"},
                  "--play-type wants an unsigned 32-bit number, not '4294967296'"},
        UsageCase{"ExtLenAbove16Bits",
                  {"play-auth", "--ext-len", "65536"},
                  "--ext-len wants a number from 0 to 65535, not '65536'"},
        UsageCase{"OddExtData",
                  {"play-auth", "--ext-data", "E1E"},
                  "--ext-data wants an even number of hex digits (65535 bytes at most)"},
        UsageCase{"TwoTexts", {"res-query", "a", "b"}, "res-query takes one TEXT or --hex"},
        UsageCase{
            "TextAndHex", {"res-query", "a", "--hex", "00"}, "res-query takes one TEXT or --hex"},
        UsageCase{"BadHexDigit",
                  {"res-query", "--hex", "0G"},
                  "--hex wants an even number of hex digits"},
        UsageCase{"HexForPing",
                  {"stat", "ping", "--hex", "00"},
                  "--hex belongs to res-query and stat begin, end, alive"},
        UsageCase{"TextForModuleInfo", {"module-info", "text"}, "module-info takes no text"},
        UsageCase{"PortZero",
                  {"--port", "0", "module-info"},
                  "--port wants a port from 1 to 65535, not '0'"},
        UsageCase{"SeqNotANumber",
                  {"--seq", "x", "module-info"},
                  "--seq wants an unsigned 32-bit number, not 'x'"},
        UsageCase{"OptionWithoutValue", {"module-info", "--timeout"}, "--timeout needs a value"},
        UsageCase{"UnknownOption", {"--bogus", "1", "module-info"}, "unknown option --bogus"}),
    [](const testing::TestParamInfo<UsageCase> &p) { return std::string(p.param.name); });

// Help is a success: exit code 0, text on standard output, nothing on standard error. The words
// are searched anywhere in the text, so its layout may change freely, but a new command or option
// needs an entry here to be covered.
TEST(Cli, HelpNamesEveryCommandAndOption) {
    Cli cli;
    EXPECT_EQ(cli.Run({"--help"}), 0);
    std::string out = cli.Out();
    for (const char *word :
         {"module-info",  "user-info",   "play-auth",  "res-query",  "exit",        "stat ping",
          "stat begin",   "stat end",    "stat alive", "--media-id", "--series-id", "--file-id",
          "--product-id", "--play-type", "--ext-data", "--ext-len",  "--host",      "--port",
          "--seq",        "--timeout",   "--hex",      "--raw",      "Exit status"}) {
        EXPECT_NE(out.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(cli.Err(), "");
}

// The program against the real daemon in a namespace, logged in through the stand-in: every
// command reaches its port and the answers carry what the stand-in gave the daemon.
class CliDaemonTest : public PortsDaemonTest {};

// No --port is given, so this also covers the program's default address and ports for both kinds
// of command.
TEST_F(CliDaemonTest, EveryCommandGetsTheDaemonsAnswer) {
    const std::string epg = "http://198.51.100.9/portal/index.html";
    StartDaemon({"--uid", "4242", "--epg-url", epg, "--play-url", kUrl, "--res-info", "ch=7"});
    // A fatal assertion inside StartDaemon returns from that function only, so the test has to
    // stop by itself.
    if (HasFatalFailure()) {
        return;
    }
    // Only parts are compared, since lengths and the default sequence, the process id, are not
    // given here. The spaces around a part bind it to whole fields: " uid=4242 " does not match a
    // longer number. For begin the server's time is checked for being there, not for its value.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> parts;  // of the printed answer
    } cases[] = {
        {{"module-info"},
         {"module-info ", " status=0 oemid=999 version=11 ", " hid_str=0200C633640A"}},
        {{"user-info"},
         {" status=0 uid=4242 ", " epg_url=" + epg + "?uid=4242&oemid=999&hid=0200C633640A "}},
        {{"play-auth", "--media-id", "5", "--file-id", "film-1"},
         {" status=0 url_len=26 url=" + kUrl}},
        {{"res-query", "q=1"}, {" status=0 res_len=4 res=ch=7"}},
        {{"stat", "ping"}, {"stat-ping ", " status=0 oemid=999 version=11 "}},
        {{"stat", "begin", "report"}, {"stat-begin ", " status=0 server_time="}},
        {{"stat", "alive", "report"}, {"stat-alive ", " status=0"}},
        {{"stat", "end", "report"}, {"stat-end ", " status=0"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {CliPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        NetnsRunResult r = host_.Run(argv, std::chrono::seconds(60));
        // The daemon's output is added to the message, as the reason for a wrong answer may only
        // show there.
        EXPECT_EQ(r.ExitCode(), 0) << c.args[0] << ": " << r.err << "\n" << Out();
        for (const std::string &part : c.parts) {
            EXPECT_NE(r.out.find(part), std::string::npos) << part << " not in: " << r.out;
        }
    }
    // exit is answered, then the daemon ends in order.
    NetnsRunResult r = host_.Run({CliPath(), "exit"}, std::chrono::seconds(30));
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_NE(r.out.find("exit "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" status=0 oemid=999 version=11 "), std::string::npos) << r.out;
    std::optional<int> status = daemon_->daemon().WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the daemon still runs after exit";
    // The daemon must leave through a normal exit with code 0; death by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
