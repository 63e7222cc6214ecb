// The real daemon reading bad configuration files: CR LF line ends, an over-long line whose
// tail looks like a key, numbers out of range, unknown keys, an over-long entry host, and a
// file that is missing, a FIFO, a link to /dev/zero or larger than 64 KiB. Each file gives
// its log lines and the values the daemon then runs with (OEM id, HTTP port, the entry hosts
// it probes), and the daemon still ends orderly on SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "daemon/auth/auth_mgmt.h"
#include "tests/support/daemon_host.h"
#include "tests/support/netns.h"
#include "tests/support/test_files.h"

namespace {

using std::chrono::seconds;

enum class FileKind { kText, kMissing, kFifo, kDevZero, kLarge };

struct ConfigCase {
    const char *label;
    FileKind kind;
    std::string conf;                 // the file's text (kText)
    std::vector<std::string> lines;   // log texts that must appear; "@" stands for the file
    std::vector<std::string> absent;  // texts that must not appear once the box probes
    unsigned oemid;
    unsigned http_port;
    std::string probe;  // an entry host:port the box must probe
};

// What the configuration reports begin with (other modules have error lines of their own:
// the entry servers do not answer here).
const char kConfigWarning[] = " WARNING report_config_file[";
const char kConfigError[] = " ERROR report_";

int Count(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<ConfigCase> Cases() {
    const std::string h64 = std::string(60, 'h') + ".net";
    return {
        {"CrLfLineEnds",
         FileKind::kText,
         "entry_name = 127.0.0.1\r\nentry_name1 = 127.0.0.2\r\noemid = 12\r\n"
         "local_http_port = 4464\r\n",
         {"] config info: \n entry_name= 127.0.0.1 ,\n entry_name1= 127.0.0.2 ,\n oemid= 12,\n "
          "local_http_port= 4464,\n"},
         {"\r", kConfigWarning, kConfigError},
         12,
         4464,
         "connect 127.0.0.1:3538, waiting..."},
        {"TailOfALongLineIsNoKey",
         FileKind::kText,
         "entry_name1 = 127.0.0.2\ndefault_epg_url = " + std::string(236, 'a') +
             "entry_name = 127.0.0.9\nentry_name = 127.0.0.1\n",
         {" WARNING report_config_file[",
          "] config line 2 is longer than 254 characters, ignored.\n"},
         {"127.0.0.9"},
         999,
         8080,
         "connect 127.0.0.1:3538, waiting..."},
        {"NumbersOutOfRangeKeepTheDefaults",
         FileKind::kText,
         "entry_name = 127.0.0.1\noemid = abc\nlocal_http_port = 99999\nloginfo_remote = 2\n",
         {" ERROR report_refused_settings[",
          "] config oemid on line 2 is \"abc\", not a decimal number of 0 to 4294967295: "
          "ignored, the default kept.\n",
          "] config local_http_port on line 3 is \"99999\", not a port number of 1 to 65535: "
          "ignored, the default kept.\n",
          "] config loginfo_remote on line 4 is \"2\", not 0 or 1: ignored, the default kept.\n",
          "loginfo_remote= 0 \n"},
         {},
         999,
         8080,
         "connect 127.0.0.1:3538, waiting..."},
        {"LogLevelAndTargetOutOfTheirListsKeepTheDefaults",
         FileKind::kText,
         "entry_name = 127.0.0.1\nlog_level = loud\nlog_target = file\n",
         {" ERROR report_refused_settings[",
          "] config log_level on line 2 is \"loud\", not trace, debug, info, notice, warning or "
          "error: ignored, the default kept.\n",
          "] config log_target on line 3 is \"file\", not stdout or syslog: ignored, the "
          "default kept.\n",
          "] config info: \n log_level= debug ,\n log_target= stdout \n"},
         {kConfigWarning},
         999,
         8080,
         "connect 127.0.0.1:3538, waiting..."},
        {"PortZeroIsRefused",
         FileKind::kText,
         "entry_name = 127.0.0.1\nlocal_http_port = 0\noemid = 20000000000000000000\n",
         {"] config local_http_port on line 2 is \"0\", not a port number",
          "] config oemid on line 3 is \"20000000000000000000\", not a decimal number"},
         {},
         999,
         8080,
         "connect 127.0.0.1:3538, waiting..."},
        {"UnknownKeysAreWarnedOnce",
         FileKind::kText,
         "entry_name = 127.0.0.1\nentry_nmae1 = 127.0.0.2\nlocal_http_prot = 4464\n"
         "entry_nmae1 = 127.0.0.3\n",
         {" WARNING report_config_file[",
          "] config key entry_nmae1 on line 2 is unknown, ignored.\n",
          "] config key local_http_prot on line 3 is unknown, ignored.\n"},
         {"on line 4 is unknown", kConfigError},
         999,
         8080,
         "connect 127.0.0.1:3538, waiting..."},
        {"ALongEntryNameDropsOnlyThatKey",
         FileKind::kText,
         "entry_name = " + h64 + "\nentry_name1 = 127.0.0.2\n",
         {"] config entry_name is longer than 63 characters, ignored.\n"},
         {AUTH_DEFAULT_ENTRY_NAME1},
         999,
         8080,
         "connect 127.0.0.2:3538, waiting..."},
        {"MissingFile",
         FileKind::kMissing,
         "",
         {" WARNING report_config_file[",
          "] config file @ cannot be opened: No such file or directory, the defaults apply.\n"},
         {kConfigError},
         999,
         8080,
         ""},
        {"Fifo",
         FileKind::kFifo,
         "",
         {" ERROR report_config_file[",
          "] config file @ is not a regular file, the defaults apply.\n"},
         {},
         999,
         8080,
         ""},
        {"LinkToDevZero",
         FileKind::kDevZero,
         "",
         {"] config file @ is not a regular file, the defaults apply.\n"},
         {},
         999,
         8080,
         ""},
        {"LargerThan64KiB",
         FileKind::kLarge,
         "oemid = 77\n",
         {"] config file @ is larger than 65536 bytes, the defaults apply.\n"},
         {},
         999,
         8080,
         ""},
    };
}

class ConfigDaemonTest : public NetnsTest, public testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigDaemonTest, LogsWhatItRefusesAndRunsOnTheRest) {
    const ConfigCase &c = GetParam();
    DaemonHost d(&host_);
    std::string conf = c.conf;
    if (c.kind == FileKind::kLarge) {
        conf += std::string(65536, '#');
    }
    ASSERT_TRUE(d.Install(conf)) << d.error();
    const std::string file = d.folder() + "/quelmauth.conf";
    if (c.kind != FileKind::kText && c.kind != FileKind::kLarge) {
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
    if (c.kind == FileKind::kFifo) {
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else if (c.kind == FileKind::kDevZero) {
        ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0);
    }
    ASSERT_TRUE(d.Start()) << d.error();
    const std::string listen = "] local http port:" + std::to_string(c.http_port) + " listen ok.";
    ASSERT_TRUE(d.WaitForOut(listen)) << d.Out() << d.Err();
    if (!c.probe.empty()) {
        ASSERT_TRUE(d.WaitForOut(c.probe)) << d.Out();
    }
    std::string out = d.Out();
    EXPECT_NE(out.find(", oemid: " + std::to_string(c.oemid) + ", version: 11"), std::string::npos)
        << out;
    for (std::string line : c.lines) {
        size_t at = line.find('@');
        if (at != std::string::npos) {
            line.replace(at, 1, file);
        }
        // A level and function mark may begin several lines; a message is written once.
        if (line.rfind(" ", 0) == 0) {
            EXPECT_GE(Count(out, line), 1) << line << "\n" << out;
        } else {
            EXPECT_EQ(Count(out, line), 1) << line << "\n" << out;
        }
    }
    for (const std::string &text : c.absent) {
        EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
    }
    // The file is opened once per build, so an open failure is reported once.
    std::string err = d.Err();
    EXPECT_LE(Count(err, "Could not"), 1) << err;
    std::optional<int> status = d.Terminate();
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end it\n" << d.Out() << d.Err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(d.Out().find("] quelmauth daemon end.\n"), std::string::npos) << d.Out();
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigDaemonTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ConfigCase> &p) {
                             return std::string(p.param.label);
                         });

}  // namespace
