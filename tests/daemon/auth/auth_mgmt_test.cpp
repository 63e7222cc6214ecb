#include "daemon/auth/auth_mgmt.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/adif/datetime.h"
#include "daemon/auth/auth_log.h"
#include "daemon/auth/auth_loginfo.h"
#include "tests/support/daemon_host.h"
#include "tests/support/netns_child.h"
#include "tests/support/test_files.h"
#include "tests/support/udp_drain.h"

#ifdef QUELM_SANITIZED_HEAP
// The sanitizers' own allocator keeps the count; their runtimes export it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using std::chrono::seconds;

// ---- process-wide flags ------------------------------------------------------------------

TEST(AuthMgmtFlags, RestartNeedsAContext) {
    // The flag is zeroed first because the null call is judged by the flag staying 0, and a 1 left
    // by earlier code would fail that check.
    g_is_need_restart.store(0);
    restart_daemon(nullptr);
    EXPECT_EQ(g_is_need_restart.load(), 0);
    AuthMgmt m{};
    restart_daemon(&m);
    EXPECT_EQ(g_is_need_restart.load(), 1);
    // Leaves no pending restart behind for whatever runs next in this process.
    g_is_need_restart.store(0);
}

// Only a non-zero flag is asked for here, whereas the restart test insists on exactly 1.
TEST(AuthMgmtFlags, ExitRaisesTheExitFlag) {
    g_is_need_exit.store(0);
    exit_daemon();
    EXPECT_NE(g_is_need_exit.load(), 0);
    g_is_need_exit.store(0);
}

TEST(AuthMgmtFlags, CleanTagIsSetClearedAndRead) {
    set_clean_tag();
    EXPECT_EQ(is_clean_tag(), 1);
    // A second set still reads as 1, and the single clear further down brings it to 0, so the tag
    // does not count its callers.
    set_clean_tag();
    EXPECT_EQ(is_clean_tag(), 1);
    clear_clean_tag();
    EXPECT_EQ(is_clean_tag(), 0);
    // The reader reduces the stored value to 0 or 1: the flag holds 7 here and is_clean_tag
    // answers 1.
    g_is_cleaning.store(7);
    EXPECT_EQ(is_clean_tag(), 1);
    clear_clean_tag();
}

TEST(AuthMgmtFlags, CleanAndRunRefuseANullContext) {
    EXPECT_EQ(auth_mgmt_clean(nullptr), -1);
    EXPECT_EQ(auth_mgmt_run(nullptr, 1), -1);
    // These two calls give no result to compare, so returning from them at all is the check. The
    // count of 3 comes with a null list, so neither pointer may be followed.
    auth_mgmt_read_hid(nullptr);
    auth_mgmt_set_hid(nullptr, nullptr, 3);
}

// ---- configuration path ------------------------------------------------------------------

TEST(AuthMgmtConfigPath, IsTheExecutablesFolderPlusTheFileName) {
    // One slash, 230 letters and one slash make 232 characters, so the cases below add 22 letters
    // to reach 254 and 23 to reach 255.
    const std::string long_dir = "/" + std::string(230, 'd') + "/";
    // The result code tells where the path came from: 0 for the executable's folder, 1 when there
    // is no folder or no executable path, 2 when that path has 255 characters or more. Codes 1 and
    // 2 both leave the bare file name, which is then relative to the working directory.
    const struct {
        const char *name;
        std::string exe;
        // A std::string cannot hold a null pointer, so this flag asks the loop to pass one instead
        // of exe.
        bool null_exe;
        int32_t rc;
        std::string path;
    } cases[] = {
        {"opt", "/opt/bin/quelmauthd.dbg", false, 0, "/opt/bin/quelmauth.conf"},
        {"root", "/quelmauthd.dbg", false, 0, "/quelmauth.conf"},
        {"no folder", "quelmauthd.dbg", false, 1, "quelmauth.conf"},
        {"unreadable link", "", true, 1, "quelmauth.conf"},
        {"254 characters", long_dir + std::string(254 - long_dir.size(), 'x'), false, 0,
         long_dir + "quelmauth.conf"},
        {"255 characters", long_dir + std::string(255 - long_dir.size(), 'x'), false, 2,
         "quelmauth.conf"},
        {"longer", long_dir + std::string(400, 'x'), false, 2, "quelmauth.conf"},
    };
    for (const auto &c : cases) {
        char path[600];
        // With the buffer full of Zs, a result written without its terminator would read on into
        // them and fail the comparison.
        memset(path, 'Z', sizeof(path));
        EXPECT_EQ(auth_mgmt_config_path(c.null_exe ? nullptr : c.exe.c_str(), path, sizeof(path)),
                  c.rc)
            << c.name;
        EXPECT_EQ(std::string(path), c.path) << c.name;
    }
}

TEST(AuthMgmtConfigPath, RefusesAnOutputThatCannotHoldThePath) {
    // The path needs 23 characters and a terminator, 24 bytes in all, so 20 bytes must be refused
    // with -1 rather than filled with a shortened path.
    char small[20];
    EXPECT_EQ(auth_mgmt_config_path("/opt/bin/quelmauthd.dbg", small, sizeof(small)), -1);
    EXPECT_EQ(auth_mgmt_config_path("/opt/bin/quelmauthd.dbg", nullptr, 100), -1);
    // sizeof of the literal counts the terminator, which makes this the smallest buffer that fits.
    // A size check that is off by one would refuse it.
    char exact[sizeof("/opt/bin/quelmauth.conf")];
    EXPECT_EQ(auth_mgmt_config_path("/opt/bin/quelmauthd.dbg", exact, sizeof(exact)), 0);
    EXPECT_STREQ(exact, "/opt/bin/quelmauth.conf");
}

// ---- partner identifiers -----------------------------------------------------------------

TEST(AuthMgmtPartner, DecodesHexadecimalTextAndRefusesTheRest) {
    // Two digits make one byte and an odd last digit is dropped, so "0A0" gives just 0x0A and 127
    // digits give 63 bytes. One character that is not hexadecimal rejects the whole text: "0AG1"
    // yields nothing although its first pair is good.
    const struct {
        std::string text;
        std::vector<uint8_t> bytes;  // empty: absent
    } cases[] = {
        {"0A0b", {0x0A, 0x0B}},
        {"0A0", {0x0A}},
        {"ff", {0xFF}},
        {"0G", {}},
        {"0AG1", {}},
        {"", {}},
        {"A", {}},
        {std::string(128, 'c'), std::vector<uint8_t>(64, 0xCC)},
        {std::string(127, 'c'), std::vector<uint8_t>(63, 0xCC)},
    };
    for (const auto &c : cases) {
        uint8_t out[AUTH_PARTNER_ID_SIZE];
        // The filling shows whether the decoder clears what it does not use, since the loop below
        // expects zero in every byte from n to the end of the array.
        memset(out, 0x55, sizeof(out));
        int32_t n = auth_mgmt_decode_partner("partner uid", c.text.c_str(), out);
        // This has to stop the test on a mismatch, because the loop below reads c.bytes up to n
        // and a larger n would run past the vector.
        ASSERT_EQ(n, static_cast<int32_t>(c.bytes.size())) << c.text;
        for (int32_t i = 0; i < AUTH_PARTNER_ID_SIZE; ++i) {
            uint8_t want = i < n ? c.bytes[static_cast<size_t>(i)] : 0;
            ASSERT_EQ(out[i], want) << c.text << " byte " << i;
        }
    }
    uint8_t out[AUTH_PARTNER_ID_SIZE];
    // A null text and a null output both count as zero bytes decoded, the same answer as for
    // unusable text.
    EXPECT_EQ(auth_mgmt_decode_partner("partner uid", nullptr, out), 0);
    EXPECT_EQ(auth_mgmt_decode_partner("partner uid", "0A", nullptr), 0);
}

TEST(AuthMgmtPartner, MoreThan128DigitsCountAsAbsentWithAWarning) {
    // 129 is the first length over the limit and odd, 130 the first even one, so the refusal
    // cannot hang on the digits pairing up. The text is not cut to its first 128 digits either, as
    // the result is 0 bytes.
    for (size_t len : {129u, 130u, 1000u}) {
        std::string text(len, 'a');
        uint8_t out[AUTH_PARTNER_ID_SIZE];
        FdCapture cap(1);
        EXPECT_EQ(auth_mgmt_decode_partner("partner hid", text.c_str(), out), 0) << len;
        std::string log = cap.Finish();
        // Two searches are used so that the digits between the brackets after the function name do
        // not matter to the test.
        EXPECT_NE(log.find(" WARNING auth_mgmt_decode_partner["), std::string::npos) << log;
        EXPECT_NE(log.find("] partner hid is longer than 128 hexadecimal digits, ignored.\n"),
                  std::string::npos)
            << log;
        // An over-long text still clears the output: out was not initialised above, so the zeros
        // must come from the decoder.
        for (uint8_t b : out) {
            ASSERT_EQ(b, 0);
        }
    }
}

// ---- hardware identity from a list of interfaces -----------------------------------------

AddrItem Item(const char *name, int32_t type, const char *ip, std::vector<uint8_t> mac,
              int32_t wlan = 0) {
    AddrItem it{};
    snprintf(it.ifac, sizeof(it.ifac), "%s", name);
    it.type = type;
    // An address of 0 stands for an interface without one, which is what a null ip asks for.
    it.ip = ip != nullptr ? inet_addr(ip) : 0;
    // At most 6 bytes are taken, and a shorter list leaves zeros behind it because the item
    // started out zeroed.
    memcpy(it.mac, mac.data(), std::min<size_t>(mac.size(), 6));
    it.wlan = wlan;
    return it;
}

// In the tables below this address belongs to the interface that should give the identity.
// Interfaces that must lose carry kMac2 or kNoMac, so a wrong choice shows in the text.
const std::vector<uint8_t> kMac1 = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const std::vector<uint8_t> kMac2 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const std::vector<uint8_t> kNoMac = {0, 0, 0, 0, 0, 0};

struct HidCase {
    const char *name;
    std::vector<AddrItem> items;
    const char *hid_str;
    const char *localip;
};

std::vector<HidCase> HidCases() {
    return {
        {"one wired interface",
         {Item("eth0", ADDR_TYPE_ETHERNET, "192.168.1.20", kMac1)},
         "001A2B3C4D5E",
         "192.168.1.20"},
        {"mac from eth0, address from ppp0",
         {Item("eth0", ADDR_TYPE_ETHERNET, nullptr, kMac1),
          Item("ppp0", ADDR_TYPE_PPP, "10.64.0.7", kNoMac)},
         "001A2B3C4D5E",
         "10.64.0.7"},
        {"virtual bridge skipped in any case",
         {Item("VIRBR0", ADDR_TYPE_ETHERNET, "192.168.122.1", kMac2),
          Item("eth0", ADDR_TYPE_ETHERNET, "198.51.100.10", kMac1)},
         "001A2B3C4D5E",
         "198.51.100.10"},
        {"no Ethernet: first PPP or SLIP address",
         {Item("sl0", ADDR_TYPE_SLIP, "10.1.1.1", kNoMac),
          Item("ppp0", ADDR_TYPE_PPP, "10.2.2.2", kNoMac)},
         "",
         "10.1.1.1"},
        {"no address anywhere",
         {Item("eth0", ADDR_TYPE_ETHERNET, nullptr, kMac1),
          Item("eth1", ADDR_TYPE_ETHERNET, nullptr, kMac2)},
         "001A2B3C4D5E",
         "0.0.0.0"},
        {"address from the second Ethernet interface, mac from the first",
         {Item("eth0", ADDR_TYPE_ETHERNET, nullptr, kMac1),
          Item("eth1", ADDR_TYPE_ETHERNET, "198.51.100.11", kMac2)},
         "001A2B3C4D5E",
         "198.51.100.11"},
        {"other classes skipped",
         {Item("fddi0", ADDR_TYPE_FDDI, "10.3.3.3", kMac2),
          Item("tun0", ADDR_TYPE_OTHER, "10.4.4.4", kNoMac)},
         "",
         ""},
        {"a PPP link without address keeps later Ethernet addresses out",
         {Item("eth0", ADDR_TYPE_ETHERNET, nullptr, kMac1),
          Item("ppp0", ADDR_TYPE_PPP, nullptr, kNoMac),
          Item("eth1", ADDR_TYPE_ETHERNET, "198.51.100.12", kMac2)},
         "001A2B3C4D5E",
         "0.0.0.0"},
        {"nothing listed", {}, "", ""},
    };
}

TEST(AuthMgmtSetHid, ChoosesMacAndAddressByTheInterfaceRules) {
    for (const HidCase &c : HidCases()) {
        AuthMgmt m{};
        memset(m.hid, 0x77, sizeof(m.hid));
        snprintf(m.localip, sizeof(m.localip), "1.2.3.4");
        m.lip = 99;
        FdCapture cap(1);
        auth_mgmt_set_hid(&m, c.items.data(), static_cast<int32_t>(c.items.size()));
        std::string log = cap.Finish();
        EXPECT_STREQ(m.hid_str, c.hid_str) << c.name;
        // A box without an Ethernet interface says so once, whatever address it found.
        const std::string warning = " WARNING warn_no_ethernet[";
        const std::string text =
            "] no Ethernet interface found: hid and mac are zero, local ip: \"" +
            std::string(c.localip) + "\".\n";
        const bool none = c.hid_str[0] == '\0';
        EXPECT_EQ(log.find(warning) != std::string::npos, none) << c.name << ": " << log;
        EXPECT_EQ(log.find(text) != std::string::npos, none) << c.name << ": " << log;
        if (none) {
            EXPECT_EQ(log.find(warning), log.rfind(warning)) << c.name << ": one line";
        }
        EXPECT_STREQ(m.localip, c.localip) << c.name;
        EXPECT_EQ(m.lip, c.localip[0] != '\0' ? inet_addr(c.localip) : 0u) << c.name;
        uint8_t want_hid[20] = {};
        if (c.hid_str[0] != '\0') {
            memcpy(want_hid, kMac1.data(), 6);
        }
        EXPECT_EQ(memcmp(m.hid, want_hid, sizeof(want_hid)), 0) << c.name;
        EXPECT_EQ(memcmp(m.mac, want_hid, 6), 0) << c.name;
    }
}

TEST(AuthMgmtSetHid, LogsEveryListedInterfaceToBothLogs) {
    AuthMgmt m{};
    // Only the log cache is set up, not a whole context, so it is also released by hand at the end
    // instead of through auth_mgmt_clean.
    m.logcache = logcache_init(&m);
    ASSERT_NE(m.logcache, nullptr);
    std::vector<AddrItem> items = {Item("VIRBR0", ADDR_TYPE_ETHERNET, nullptr, kMac2),
                                   Item("wlan0", ADDR_TYPE_ETHERNET, nullptr, kMac1, 1)};
    FdCapture cap(1);
    auth_mgmt_set_hid(&m, items.data(), 2);
    std::string log = cap.Finish();
    // The bridge is logged although it is passed over for the identity. The MAC is printed in
    // groups of two bytes, and the process log adds a line feed to the message's own, hence the
    // two at the end.
    EXPECT_NE(log.find("] nic type=1, wlan=0:  mac = 0200 0000 0002\n\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("] nic type=1, wlan=1:  mac = 001A 2B3C 4D5E\n\n"), std::string::npos)
        << log;
    BUFINFO *first = logcache_get_buf_with_data(m.logcache, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(std::string(first->buf).find("] nic type=1, wlan=0:  mac = 0200 0000 0002\n"),
              std::string::npos);
    EXPECT_STREQ(m.hid_str, "001A2B3C4D5E");  // the wireless one, the bridge being skipped
    logcache_clean(m.logcache);
}

// ---- inside a namespace of its own: interfaces, configuration, whole builds ---------------

// Collects failed expectations inside the namespace child, where gtest cannot report.
class Checks {
  public:
    // Both types must be streamable as well as comparable, since a mismatch prints the two values.
    // A failure is added to the text and the body goes on, so one run can report several.
    template <typename A, typename B>
    void Eq(const A &got, const B &want, const std::string &what) {
        if (!(got == want)) {
            std::ostringstream s;
            s << what << ": got [" << got << "], want [" << want << "]\n";
            failures_ += s.str();
        }
    }
    void True(bool ok, const std::string &what) {
        if (!ok) {
            failures_ += what + "\n";
        }
    }
    // The searched text goes into the failure as a whole, because the captured log would otherwise
    // be lost when the child ends.
    void Has(const std::string &text, const std::string &part, const std::string &what) {
        if (text.find(part) == std::string::npos) {
            failures_ += what + ": [" + part + "] missing from:\n" + text + "\n";
        }
    }
    // Meant as the last statement of a body: the result tells RunInBox whether the body passed. It
    // replaces whatever out held before.
    bool Done(std::string *out) {
        *out = failures_;
        return failures_.empty();
    }

  private:
    std::string failures_;
};

std::string ExeFolder() {
    char buf[4096];
    // readlink does not terminate what it writes, so the string below is built from the returned
    // length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return "";
    }
    std::string exe(buf, static_cast<size_t>(n));
    // "/build/tests/prog" gives "/build/tests". A program directly under the root gives an empty
    // text, the same as a failed readlink, and RunInBox refuses both.
    return exe.substr(0, exe.rfind('/'));
}

// Where auth_mgmt_init looks for its configuration inside RunInBox.
std::string BoxConfigPath() {
    return ExeFolder() + "/quelmauth.conf";
}

// Must be called only inside RunInBox, where the folder is a private tmpfs; elsewhere it would
// write beside the real program. Mode "w" empties the file first, so keys from an earlier call are
// gone and a test can change the configuration between two builds.
void WriteBoxConfig(const std::string &conf) {
    FILE *f = fopen(BoxConfigPath().c_str(), "w");
    if (f != nullptr) {
        fwrite(conf.data(), 1, conf.size(), f);
        fclose(f);
    }
}

// Runs body in a private network and mount namespace with lo up, after the setup commands,
// with a fresh empty folder mounted over this program's folder, so that the build finds the
// configuration conf (none when conf is null) where it looks. Skips when that cannot be.
void RunInBox(const char *conf, const std::vector<std::string> &setup,
              const std::function<bool(std::string *)> &body) {
    NetnsResult r = RunInNetns([&](std::string *out) {
        if (!Sh("ip link set lo up", out)) {
            return false;
        }
        for (const std::string &cmd : setup) {
            if (!Sh(cmd, out)) {
                return false;
            }
        }
        // The parameter reader reports every key it misses on standard error.
        int null = open("/dev/null", O_WRONLY);
        // Descriptor 2 now refers to /dev/null by itself, so the extra descriptor can be closed.
        dup2(null, 2);
        close(null);
        std::string folder = ExeFolder();
        // The mount hides the program's own file too, which does not disturb the running process
        // because its image is already mapped. An empty folder name is caught first, since there
        // would be nothing to mount over.
        if (folder.empty() || mount("none", folder.c_str(), "tmpfs", 0, "size=4m") != 0) {
            *out = "cannot mount a tmpfs over " + folder + ": " + strerror(errno);
            return false;
        }
        // Written after the mount; before it, the file would land in the real folder and then be
        // hidden from the build.
        if (conf != nullptr) {
            WriteBoxConfig(conf);
        }
        return body(out);
    });
    // A box that cannot be set up is a skip, not a failure. GTEST_SKIP returns from this function
    // only, so a test that calls it in a loop goes on with its next case.
    if (r.status == NetnsResult::kSkipped) {
        GTEST_SKIP() << r.text;
    }
    EXPECT_EQ(r.status, NetnsResult::kOk) << r.text;
}

TEST(AuthMgmtReadHid, TakesTheFirstWiredEthernetInterface) {
    RunInBox(
        nullptr,
        {"ip tuntap add dev VIRBR0 mode tap", "ip link set VIRBR0 address 02:00:00:00:00:09",
         "ip addr add 198.51.100.99/24 dev VIRBR0", "ip tuntap add dev eth0 mode tap",
         "ip link set eth0 address 00:1a:2b:3c:4d:5e", "ip addr add 198.51.100.20/24 dev eth0"},
        [](std::string *out) {
            // The bridge was created first and has an address of its own, so a choice by creation
            // order would give 0200 0000 0009 and 198.51.100.99.
            Checks c;
            AuthMgmt m{};
            FdCapture cap(1);
            auth_mgmt_read_hid(&m);
            std::string log = cap.Finish();
            c.Eq(std::string(m.hid_str), std::string("001A2B3C4D5E"), "hid_str");
            c.Eq(std::string(m.localip), std::string("198.51.100.20"), "localip");
            c.Eq(m.lip, inet_addr("198.51.100.20"), "lip");
            c.Has(log, "] nic type=1, wlan=0:  mac = 001A 2B3C 4D5E\n", "nic line");
            c.Has(log, "] nic type=1, wlan=0:  mac = 0200 0000 0009\n", "bridge line");
            return c.Done(out);
        });
}

// "Jan  8 2013 17:25:51": the compiler's date and time.
bool IsBuildStamp(const std::string &t) {
    // Letters and nines in the shape stand for a class of characters, and the blanks and colons
    // must match as they are. Only the form is checked, not whether the month or the hour exists.
    const std::string shape = "Aaa 99 9999 99:99:99";
    if (t.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        char s = shape[i];
        // Index 4 is the tens digit of the day, the one digit that may be a blank: in "Jan  8
        // 2013" it is the second of the two blanks.
        bool ok = s == 'A'   ? (c >= 'A' && c <= 'Z')
                  : s == 'a' ? (c >= 'a' && c <= 'z')
                  : s == '9' ? ((c >= '0' && c <= '9') || (i == 4 && c == ' '))
                             : c == s;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The last four bytes of the MAC are the address in hexadecimal: c6, 33, 64 and 0a are 198, 51,
// 100 and 10. The identity text expected from it is 0200C633640A.
const std::vector<std::string> kEth0 = {"ip tuntap add dev eth0 mode tap",
                                        "ip link set eth0 address 02:00:c6:33:64:0a",
                                        "ip addr add 198.51.100.10/24 dev eth0"};

TEST(AuthMgmtInit, BuildsTheDefaultsWithoutAConfigurationFile) {
    RunInBox(nullptr, kEth0, [](std::string *out) {
        Checks c;
        set_clean_tag();
        time_t before = time(nullptr);
        FdCapture cap(1);
        AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
        std::string log = cap.Finish();
        if (m == nullptr) {
            *out = "no context:\n" + log;
            return false;
        }
        c.Eq(is_clean_tag(), 0, "clean tag after the build");
        c.True(m->pcore != nullptr, "engine core");
        c.True(m->logcache != nullptr, "log cache");
        c.Eq(m->entry_count, 2, "entry_count");
        c.Eq(std::string(m->entry_node[0].name), std::string(AUTH_DEFAULT_ENTRY_NAME), "entry 0");
        c.Eq(std::string(m->entry_node[1].name), std::string(AUTH_DEFAULT_ENTRY_NAME1), "entry 1");
        for (int i = 0; i < 2; ++i) {
            const AuthNode &n = m->entry_node[i];
            c.Eq(n.type, 1, "node type");
            c.Eq(n.tcp_port, 3538, "node tcp_port");
            c.Eq(n.ip, 0xFFFFFFFFu, "unresolvable entry host");
            c.True(n.udp_port == 0 && n.http_port == 0 && n.devid == 0 && n.conn_time == 0 &&
                       n.pdev == nullptr && n.conn_start == 0 && n.conn_end == 0,
                   "node rest zero");
        }
        c.True(m->edge_node == nullptr && m->edge_count == 0, "no edge nodes");
        c.Eq(m->local_tcp_serv_port, 3568, "local_tcp_serv_port");
        c.Eq(m->local_serv_port, 3558, "local_serv_port");
        c.Eq(m->local_stat_port, 3528, "local_stat_port");
        c.Eq(m->local_http_port, 8080, "local_http_port");
        c.Eq(m->alive_tcp, 1u, "alive_tcp");
        c.Eq(m->version, 11u, "version");
        c.Eq(m->oemid, 999u, "oemid");
        c.Eq(static_cast<int>(m->termtype), 0, "termtype");
        c.Eq(m->vendorid, 1u, "vendorid");
        c.Eq(m->spid, 1u, "spid");
        c.Eq(m->uid, 0u, "uid");
        c.Eq(m->sid, 0u, "sid");
        c.Eq(m->balance, 0u, "balance");
        c.Eq(m->natip, 0u, "natip");
        c.Eq(m->play_auth_ip + m->play_auth_port + m->res_info_data_len, 0u, "zero fields");
        c.Eq(m->is_got_portal + m->started, 0, "flags");
        c.Eq(m->localhost, inet_addr("127.0.0.1"), "localhost");
        c.Eq(std::string(m->epg_url), std::string(AUTH_DEFAULT_EPG_URL), "epg_url");
        c.Eq(std::string(m->ad_url), std::string(), "ad_url");
        c.Eq(std::string(m->log_server), std::string(AUTH_DEFAULT_LOG_SERVER), "log_server");
        c.Eq(strlen(m->log_des_key), 8u, "default key length");
        c.Eq(m->loginfo_remote, 0, "loginfo_remote");
        c.True(IsBuildStamp(m->buildtime_str), std::string("build time text ") + m->buildtime_str);
        c.Eq(m->buildtime, get_time_from_string(m->buildtime_str, -1), "buildtime");
        c.True(m->start_time >= before && m->start_time <= time(nullptr), "start_time");
        c.Eq(std::string(m->hid_str), std::string("0200C633640A"), "hid_str");
        c.Eq(std::string(m->localip), std::string("198.51.100.10"), "localip");
        c.Eq(m->partner_uid_len + m->partner_hid_len, 0, "no partner ids");
        c.Has(log, " DEBUG apply_log_settings[", "location level");
        c.Has(log, "] \n expected location of config file: " + BoxConfigPath() + " \n\n",
              "location line");
        c.Has(log,
              "] config info: \n entry_name=  ,\n entry_name1=  ,\n oemid= 999,\n "
              "local_http_port= 8080,\n default_epg_url=  \n\n",
              "config info line");
        c.Has(log, "] config info: \n log_server=  ,\n log_des_key=  ,\n loginfo_remote= 0 \n\n",
              "log settings line");
        c.Has(log,
              std::string("] local ip: 198.51.100.10, hid: 0200C633640A, oemid: 999, version: "
                          "11, build time: ") +
                  m->buildtime_str + ".\n",
              "identity line");
        c.True(CacheHas(m->logcache,
                        "] \n expected location of config file: " + BoxConfigPath() + "\n"),
               "cached location line (one blank less)");
        c.True(!CacheHas(m->logcache, BoxConfigPath() + " \n"), "the cache's text has no blank");
        c.True(CacheHas(m->logcache, "] config info: \n entry_name=  ,"), "cached config line");
        c.True(CacheHas(m->logcache, "] local ip: 198.51.100.10, hid: 0200C633640A"),
               "cached identity line");
        c.True(CacheHas(m->logcache, "] nic type=1, wlan=0:  mac = 0200 C633 640A\n"),
               "cached nic line");

        FdCapture cap2(1);
        int32_t rc = auth_mgmt_clean(m);
        std::string end = cap2.Finish();
        c.Eq(rc, 0, "clean result");
        c.Eq(is_clean_tag(), 1, "clean tag after the teardown");
        c.Has(end, " DEBUG auth_mgmt_clean[", "teardown level");
        c.Has(end, ", sess(0x", "pcore and session line");
        c.True(end.find("] pcore(0x") < end.find("logcache clean ok.") &&
                   end.find("logcache clean ok.") < end.rfind("] clean ok.\n"),
               "teardown order:\n" + end);
        clear_clean_tag();
        return c.Done(out);
    });
}

// Holds one configuration with the two node names it should lead to.
struct EntryCase {
    const char *name;
    std::string conf;
    std::string node0;
    std::string node1;
    const char *error;  // an error line the build writes, or null
};

std::vector<EntryCase> EntryCases() {
    const std::string h63 = std::string(59, 'h') + ".net";
    const std::string h64 = std::string(60, 'h') + ".net";
    return {
        {"both", "entry_name = 127.0.0.1\nentry_name1 = 127.0.0.2\n", "127.0.0.1", "127.0.0.2",
         nullptr},
        {"only entry_name1", "entry_name1 = 127.0.0.2\n", AUTH_DEFAULT_ENTRY_NAME,
         AUTH_DEFAULT_ENTRY_NAME1, nullptr},
        {"only entry_name", "entry_name = 127.0.0.1\n", "127.0.0.1", "", nullptr},
        {"63 characters", "entry_name = " + h63 + "\nentry_name1 = 127.0.0.2\n", h63, "127.0.0.2",
         nullptr},
        // Only the refused key is dropped: the valid entry_name1 still counts.
        {"64 characters", "entry_name = " + h64 + "\nentry_name1 = 127.0.0.2\n", "", "127.0.0.2",
         "] config entry_name is longer than 63 characters, ignored.\n"},
        {"64 characters alone", "entry_name = " + h64 + "\n", AUTH_DEFAULT_ENTRY_NAME,
         AUTH_DEFAULT_ENTRY_NAME1, "] config entry_name is longer than 63 characters, ignored.\n"},
        {"CR LF line ends", "entry_name = 127.0.0.1\r\nentry_name1 = 127.0.0.2\r\n", "127.0.0.1",
         "127.0.0.2", nullptr},
        {"entry_name1 of 64", "entry_name = 127.0.0.1\nentry_name1 = " + h64 + "\n", "127.0.0.1",
         "", "] config entry_name1 is longer than 63 characters, ignored.\n"},
    };
}

TEST(AuthMgmtInit, TakesTheEntryHostsFromTheConfiguration) {
    for (const EntryCase &e : EntryCases()) {
        SCOPED_TRACE(e.name);
        RunInBox(e.conf.c_str(), {}, [&](std::string *out) {
            Checks c;
            FdCapture cap(1);
            AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
            std::string log = cap.Finish();
            if (m == nullptr) {
                *out = "no context";
                return false;
            }
            c.Eq(std::string(m->entry_node[0].name), e.node0, "node 0");
            c.Eq(std::string(m->entry_node[1].name), e.node1, "node 1");
            // The expected address is looked up inside the same box, because what a name resolves
            // to depends on the network it is asked from. This also covers the empty name of a
            // node that was not configured.
            c.Eq(m->entry_node[0].ip, sock_get_hostip(e.node0.c_str()), "node 0 address");
            c.Eq(m->entry_node[1].ip, sock_get_hostip(e.node1.c_str()), "node 1 address");
            if (e.error != nullptr) {
                c.Has(log, e.error, "refusal");
                c.Has(log, " ERROR report_refused_settings[", "refusal level");
                std::string cached = e.error;
                cached.pop_back();  // the application log's line feed
                c.True(CacheHas(m->logcache, cached), "refusal cached");
            } else {
                c.True(log.find(" ERROR ") == std::string::npos, "no error line:\n" + log);
            }
            FdCapture quiet(1);
            auth_mgmt_clean(m);
            return c.Done(out);
        });
    }
}

TEST(AuthMgmtInit, AConfiguredOemidAndHttpPortOutliveTheirKeys) {
    RunInBox("oemid = 1234\nlocal_http_port = 4464\n", {}, [](std::string *out) {
        Checks c;
        FdCapture quiet(1);
        AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
        c.True(m != nullptr, "first build");
        if (m != nullptr) {
            c.Eq(m->oemid, 1234u, "configured oemid");
            c.Eq(m->local_http_port, 4464, "configured port");
            auth_mgmt_clean(m);
        }
        WriteBoxConfig("# the keys are gone\n");
        m = auth_mgmt_init(nullptr, 0, nullptr, 0);
        c.True(m != nullptr, "rebuild");
        if (m != nullptr) {
            c.Eq(m->oemid, 1234u, "oemid after the key went");
            c.Eq(m->local_http_port, 4464, "port after the key went");
            auth_mgmt_clean(m);
        }
        quiet.Finish();
        clear_clean_tag();
        return c.Done(out);
    });
}

// The build's log holds the error line of a refused value (error), or no error line at all
// (error null) for the file line line.
void ExpectRefusal(Checks *c, const std::string &log, const char *error, const std::string &line) {
    if (error != nullptr) {
        c->Has(log, error, "refusal of " + line);
        c->Has(log, " ERROR report_refused_settings[", "refusal level");
    } else {
        c->True(log.find(" ERROR ") == std::string::npos,
                "no error line for " + line + ":\n" + log);
    }
}

// A number its key may not take is refused with an error line naming the key, the line and
// the value; the value a previous build configured (or the built-in one) stays.
TEST(AuthMgmtInit, RefusesNumbersOutOfTheirRangeAndKeepsTheDefault) {
    const struct {
        const char *line;  // the file's second line
        uint32_t oemid;
        uint16_t port;
        int32_t remote;
        const char *error;  // null: accepted without an error line
    } cases[] = {
        {"oemid = 4294967295", 4294967295u, 4464, 0, nullptr},
        {"oemid = 007 ; blanks before the comment", 7, 4464, 0, nullptr},
        {"local_http_port = 65535", 1234, 65535, 0, nullptr},
        {"local_http_port = 1", 1234, 1, 0, nullptr},
        {"loginfo_remote = 1", 1234, 4464, 1, nullptr},
        {"oemid = abc", 1234, 4464, 0,
         "] config oemid on line 2 is \"abc\", not a decimal number of 0 to 4294967295: "
         "ignored, the default kept.\n"},
        {"oemid = 4294967296", 1234, 4464, 0, "] config oemid on line 2 is \"4294967296\","},
        {"oemid = 12345678901234567890", 1234, 4464, 0,
         "] config oemid on line 2 is \"12345678901234567890\","},
        {"oemid = -12", 1234, 4464, 0, "] config oemid on line 2 is \"-12\","},
        {"oemid = +7", 1234, 4464, 0, "] config oemid on line 2 is \"+7\","},
        {"oemid = 7 8", 1234, 4464, 0, "] config oemid on line 2 is \"7 8\","},
        {"local_http_port = 99999", 1234, 4464, 0,
         "] config local_http_port on line 2 is \"99999\", not a port number of 1 to 65535: "
         "ignored, the default kept.\n"},
        {"local_http_port = -1", 1234, 4464, 0, "] config local_http_port on line 2 is \"-1\","},
        {"local_http_port = 0", 1234, 4464, 0, "] config local_http_port on line 2 is \"0\","},
        {"loginfo_remote = 2", 1234, 4464, 0,
         "] config loginfo_remote on line 2 is \"2\", not 0 or 1: ignored, the default kept.\n"},
        {"loginfo_remote = yes", 1234, 4464, 0, "] config loginfo_remote on line 2 is \"yes\","},
        {"oemid = \"1\x01\"", 1234, 4464, 0, "] config oemid on line 2 is \"1\\x01\","},
    };
    RunInBox("oemid = 1234\nlocal_http_port = 4464\n", {}, [&](std::string *out) {
        Checks c;
        FdCapture quiet(1);
        AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
        c.True(m != nullptr, "configuring build");
        auth_mgmt_clean(m);
        quiet.Finish();
        for (const auto &k : cases) {
            // The first occurrence counts, even when it is refused: the valid "= 1" on line
            // 3 is never taken.
            const std::string line = k.line;
            WriteBoxConfig("# case\n" + line + "\n" + line.substr(0, line.find(' ')) + " = 1\n");
            FdCapture cap(1);
            m = auth_mgmt_init(nullptr, 0, nullptr, 0);
            std::string log = cap.Finish();
            if (m == nullptr) {
                *out = std::string("no context for ") + k.line;
                return false;
            }
            c.Eq(m->oemid, k.oemid, std::string("oemid for ") + k.line);
            c.Eq(m->local_http_port, k.port, std::string("port for ") + k.line);
            c.Eq(m->loginfo_remote, k.remote, std::string("loginfo_remote for ") + k.line);
            ExpectRefusal(&c, log, k.error, k.line);
            FdCapture quiet2(1);
            auth_mgmt_clean(m);
            quiet2.Finish();
            // Back to the values the next case starts from.
            WriteBoxConfig("oemid = 1234\nlocal_http_port = 4464\n");
            FdCapture quiet3(1);
            auth_mgmt_clean(auth_mgmt_init(nullptr, 0, nullptr, 0));
            quiet3.Finish();
        }
        clear_clean_tag();
        return c.Done(out);
    });
}

TEST(AuthMgmtInit, ReadsTheLogSettingsAndThePortal) {
    RunInBox(
        "log_server = 127.0.0.1\nlog_des_key = TestKeyA\nloginfo_remote = 1\n"
        "default_epg_url = http://epg.test/index.html\n",
        {}, [](std::string *out) {
            Checks c;
            FdCapture cap(1);
            AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
            std::string log = cap.Finish();
            if (m == nullptr) {
                *out = "no context";
                return false;
            }
            c.Eq(std::string(m->log_server), std::string("127.0.0.1"), "log_server");
            c.Eq(std::string(m->log_des_key), std::string("TestKeyA"), "log_des_key");
            c.Eq(m->loginfo_remote, 1, "loginfo_remote");
            // The cache has the configured server, and leaves it to the first upload to
            // resolve.
            c.Eq(std::string(m->logcache->logserver_name), std::string("127.0.0.1"),
                 "cache server name");
            c.Eq(m->logcache->logserver_state, static_cast<int32_t>(LOGSERVER_UNRESOLVED),
                 "cache server not resolved by the build");
            c.Eq(std::string(m->epg_url), std::string("http://epg.test/index.html"), "epg_url");
            c.Has(log, "default_epg_url= http://epg.test/index.html \n", "portal reported");
            c.Has(log,
                  "] config info: \n log_server= 127.0.0.1 ,\n log_des_key= ******** ,\n "
                  "loginfo_remote= 1 \n",
                  "log settings reported, key hidden");
            c.True(log.find("TestKeyA") == std::string::npos, "the key is not logged");
            FdCapture quiet(1);
            auth_mgmt_clean(m);
            return c.Done(out);
        });
}

// With the built-in log server name and a name server that takes queries and never answers,
// the build asks it nothing; the first error line does, once, and then the uploads skip
// with one warning instead of going to 255.255.255.255.
TEST(AuthMgmtInit, LeavesTheLogServerNameToTheFirstUpload) {
    RunInBox("entry_name = 127.0.0.1\n", {}, [](std::string *out) {
        Checks c;
        int dns = BindUdp(nullptr, "127.0.0.53", 53);
        if (dns < 0) {
            *out = std::string("cannot bind the name server: ") + strerror(errno);
            return false;
        }
        const std::string conf = ExeFolder() + "/resolv.conf";
        FILE *f = fopen(conf.c_str(), "w");
        if (f == nullptr) {
            *out = "cannot write " + conf;
            return false;
        }
        fputs("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n", f);
        fclose(f);
        if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            *out = std::string("cannot mount over /etc/resolv.conf: ") + strerror(errno);
            return false;
        }
        FdCapture cap(1);
        AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
        if (m == nullptr) {
            cap.Finish();
            *out = "no context";
            return false;
        }
        c.Eq(PendingQueries(dns), 0, "queries during the build");
        c.Eq(std::string(m->logcache->logserver_name), std::string(AUTH_DEFAULT_LOG_SERVER),
             "the built-in server");
        // An error line of the build itself does not ask either.
        log_info(m->logcache, LOGINFO_ERROR, "f", 1, "while building");
        c.Eq(PendingQueries(dns), 0, "queries of an upload during the build");
        c.Eq(m->logcache->logserver_state, static_cast<int32_t>(LOGSERVER_UNRESOLVED),
             "server state while building");
        // Once it runs, the first upload asks, whichever thread makes it (the session's
        // workers log errors of their own), and the name is asked for once in all.
        auth_mgmt_run(m, 1);
        log_info(m->logcache, LOGINFO_ERROR, "f", 1, "first error");
        auto state = [m] {
            CsGuard guard(&m->logcache->devcs);
            return m->logcache->logserver_state;
        };
        c.True(WaitUntil([&] { return state() == LOGSERVER_UNKNOWN; }, std::chrono::seconds(20)),
               "the lookup failed");
        log_info(m->logcache, LOGINFO_ERROR, "f", 2, "second error");
        c.Eq(PendingQueries(dns), 1, "queries after the start");
        c.Eq(sendlog2server(m->logcache, nullptr), -1, "null line");
        std::string log = cap.Finish();
        const std::string warning = std::string(" WARNING server_address[");
        c.Has(log,
              std::string("] log server ") + AUTH_DEFAULT_LOG_SERVER +
                  " has no address, error lines are not uploaded.\n",
              "warning");
        c.True(log.find(warning) == log.rfind(warning), "one warning");
        c.True(log.find("udp send to") == std::string::npos, "nothing was sent");
        c.True(log.find("255.255.255.255") == std::string::npos, "no broadcast");
        FdCapture quiet(1);
        auth_mgmt_clean(m);
        quiet.Finish();
        close(dns);
        return c.Done(out);
    });
}

TEST(AuthMgmtInit, RefusesBadLogSettingsAndKeepsTheBuiltInOnes) {
    const std::string long_host = std::string(64, 'l');
    // The key cases miss the rule in different ways: "short" has 5 letters, "12345678" has the
    // right length but no letters, and "NineLetter" has 10. The host is one character over its
    // limit of 63.
    const struct {
        std::string conf;
        const char *error;
    } cases[] = {
        {"log_des_key = short\n", "] config log_des_key is not 8 letters, ignored.\n"},
        {"log_des_key = 12345678\n", "] config log_des_key is not 8 letters, ignored.\n"},
        {"log_des_key = NineLetter\n", "] config log_des_key is not 8 letters, ignored.\n"},
        {"log_server = " + long_host + "\n",
         "] config log_server is longer than 63 characters, ignored.\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.conf);
        RunInBox(nullptr, {}, [&](std::string *out) {
            Checks c;
            FdCapture quiet(1);
            // A first build without a configuration supplies the built-in key to compare with, so
            // the test need not spell it out.
            AuthMgmt *plain = auth_mgmt_init(nullptr, 0, nullptr, 0);
            // Copied into a string before the teardown on the next line, as the context's own
            // array cannot be read after it.
            std::string builtin_key = plain != nullptr ? plain->log_des_key : "";
            auth_mgmt_clean(plain);
            quiet.Finish();
            // Written between the two builds, so that the configuration is the only difference
            // between them.
            WriteBoxConfig(k.conf);
            FdCapture cap(1);
            AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
            std::string log = cap.Finish();
            if (m == nullptr) {
                *out = "no context";
                return false;
            }
            c.Has(log, k.error, "refusal");
            c.Eq(std::string(m->log_des_key), builtin_key, "key");
            c.Eq(std::string(m->log_server), std::string(AUTH_DEFAULT_LOG_SERVER), "server");
            FdCapture quiet2(1);
            auth_mgmt_clean(m);
            return c.Done(out);
        });
    }
}

// The level and target of the application log come from the file at every build: a word
// of their list (trailing blanks of an unquoted value allowed), else an error line naming
// the key, the line and the value, and the default (debug, standard output). A file
// without the keys goes back to the defaults after a build that had them.
TEST(AuthMgmtInit, TakesTheLogLevelAndTargetOrRefusesThemWithTheDefaultKept) {
    const struct {
        const char *line;  // the file's second line
        int32_t level;
        int32_t target;
        const char *error;     // null: accepted without an error line
        const char *settings;  // the settings line, null when it is not written to stdout
    } cases[] = {
        {"log_level = error", LOG_ERROR, APP_LOG_STDOUT, nullptr, nullptr},
        {"# no key", LOG_DEBUG, APP_LOG_STDOUT, nullptr,
         "] config info: \n log_level= debug ,\n log_target= stdout \n"},
        {"log_level = trace", LOG_TRACE, APP_LOG_STDOUT, nullptr,
         "] config info: \n log_level= trace ,\n log_target= stdout \n"},
        {"log_level = debug", LOG_DEBUG, APP_LOG_STDOUT, nullptr, nullptr},
        {"log_level = info ; blanks before the comment", LOG_INFO, APP_LOG_STDOUT, nullptr,
         nullptr},
        {"log_level = notice", LOG_NOTICE, APP_LOG_STDOUT, nullptr, nullptr},
        {"log_level = \"warning\"", LOG_WARNING, APP_LOG_STDOUT, nullptr, nullptr},
        {"log_level = verbose", LOG_DEBUG, APP_LOG_STDOUT,
         "] config log_level on line 2 is \"verbose\", not trace, debug, info, notice, warning "
         "or error: ignored, the default kept.\n",
         "] config info: \n log_level= debug ,\n log_target= stdout \n"},
        {"log_level = INFO", LOG_DEBUG, APP_LOG_STDOUT, "] config log_level on line 2 is \"INFO\",",
         nullptr},
        {"log_level = critical", LOG_DEBUG, APP_LOG_STDOUT,
         "] config log_level on line 2 is \"critical\",", nullptr},
        {"log_target = stdout", LOG_DEBUG, APP_LOG_STDOUT, nullptr,
         "] config info: \n log_level= debug ,\n log_target= stdout \n"},
        {"log_target = stderr", LOG_DEBUG, APP_LOG_STDOUT,
         "] config log_target on line 2 is \"stderr\", not stdout or syslog: ignored, the "
         "default kept.\n",
         nullptr},
        {"log_target = syslog", LOG_DEBUG, APP_LOG_SYSLOG, nullptr, nullptr},
    };
    RunInBox(nullptr, {}, [&](std::string *out) {
        Checks c;
        for (const auto &k : cases) {
            const std::string line = k.line;
            // The first occurrence counts, even when it is refused.
            std::string conf = "# case\n" + line + "\n";
            if (line[0] != '#') {
                conf += line.substr(0, line.find(' ')) + " = error\n";
            }
            WriteBoxConfig(conf);
            FdCapture cap(1);
            AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
            std::string log = cap.Finish();
            if (m == nullptr) {
                *out = std::string("no context for ") + k.line;
                return false;
            }
            c.Eq(app_log_get_level(), k.level, std::string("level for ") + k.line);
            c.Eq(app_log_get_target(), k.target, std::string("target for ") + k.line);
            ExpectRefusal(&c, log, k.error, k.line);
            if (k.settings != nullptr) {
                c.Has(log, k.settings, std::string("settings for ") + k.line);
            }
            // Above debug, nothing of the build is debug; to the system logger, nothing
            // goes to standard output.
            if (k.level > LOG_DEBUG || k.target == APP_LOG_SYSLOG) {
                c.True(log.find(" DEBUG ") == std::string::npos,
                       std::string("no debug line for ") + k.line + ":\n" + log);
            } else {
                c.Has(log, "] \n expected location of config file: ", "location line");
            }
            FdCapture quiet(1);
            auth_mgmt_clean(m);
            quiet.Finish();
        }
        app_log_set_target(APP_LOG_STDOUT);
        clear_clean_tag();
        return c.Done(out);
    });
}

TEST(AuthMgmtInit, CopiesPartnerIdentifiersOf1To64Bytes) {
    RunInBox(nullptr, {}, [](std::string *out) {
        Checks c;
        FdCapture quiet(1);
        std::vector<uint8_t> bytes(65);
        // The bytes run from 1 to 65 and none is zero, so a copied byte cannot be mistaken for the
        // zero filling behind it.
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i + 1);
        }
        // Lengths from 1 to 64 are copied. A length of 65, 0 or -1, or a null pointer with any
        // length, counts as no identifier with length 0; 65 bytes are not cut down to 64.
        const struct {
            const uint8_t *uid;
            int32_t uid_len;
            const uint8_t *hid;
            int32_t hid_len;
            int32_t want_uid;
            int32_t want_hid;
        } cases[] = {
            {bytes.data(), 2, bytes.data(), 64, 2, 64},
            {bytes.data(), 65, bytes.data(), 0, 0, 0},
            {nullptr, 5, bytes.data(), 1, 0, 1},
            {bytes.data(), -1, nullptr, 0, 0, 0},
        };
        for (const auto &p : cases) {
            AuthMgmt *m = auth_mgmt_init(p.uid, p.uid_len, p.hid, p.hid_len);
            if (m == nullptr) {
                *out = "no context";
                return false;
            }
            c.Eq(m->partner_uid_len, p.want_uid, "uid length");
            c.Eq(m->partner_hid_len, p.want_hid, "hid length");
            c.True(memcmp(m->partner_uid, bytes.data(), static_cast<size_t>(p.want_uid)) == 0,
                   "uid bytes");
            c.True(memcmp(m->partner_hid, bytes.data(), static_cast<size_t>(p.want_hid)) == 0,
                   "hid bytes");
            // For a refused identifier this covers all 64 bytes, where the comparison above had a
            // length of 0 and checked nothing.
            for (int i = p.want_uid; i < 64; ++i) {
                c.True(m->partner_uid[i] == 0, "uid zero-filled");
            }
            auth_mgmt_clean(m);
        }
        quiet.Finish();
        clear_clean_tag();
        return c.Done(out);
    });
}

TEST(AuthMgmtInit, ErrorLinesAreUploadedWithTheIdentityOfTheBox) {
    // The host name of 70 characters is refused on purpose: the refusal is an error line, and that
    // is what sets off the upload.
    const std::string conf =
        "log_server = 127.0.0.1\nlog_des_key = TestKeyA\noemid = 4711\n"
        "entry_name = " +
        std::string(70, 'a') + "\n";
    RunInBox(conf.c_str(), kEth0, [](std::string *out) {
        Checks c;
        // The receiver must be bound before the build, because the upload is sent while
        // auth_mgmt_init runs and a datagram to a closed port would be lost.
        int server = BindUdp(nullptr, "127.0.0.1", 3529);
        if (server < 0) {
            *out = std::string("cannot bind the log server: ") + strerror(errno);
            return false;
        }
        FdCapture cap(1);
        AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
        std::string log = cap.Finish();
        if (m == nullptr) {
            *out = "no context";
            return false;
        }
        std::string d;
        c.True(ReceiveDatagram(server, &d, seconds(10)), "an upload arrived");
        LogUpload u;
        std::string why;
        c.True(DecodeLogUpload(d, "TestKeyA", &u, &why), "decipher: " + why);
        c.Eq(u.command, 0x304u, "command");
        c.Eq(u.version, 3, "version");
        // The stamp is the build time of the log cache module, while the field checked further
        // down is the context's own build time.
        c.Eq(u.stamp, static_cast<uint32_t>(get_time_from_string(logcache_build_time(), -1)),
             "stamp");
        c.Eq(u.uid, 0u, "uid");
        c.Eq(u.oemid, 4711u, "oemid");
        c.Eq(u.body_version, 11u, "body version");
        c.Eq(u.buildtime, static_cast<uint32_t>(m->buildtime), "build time");
        const uint8_t reversed[4] = {10, 100, 51, 198};
        c.True(memcmp(u.address, reversed, 4) == 0, "reversed address");
        c.Eq(u.hid, std::string("0200C633640A"), "hid text");
        size_t prefix = ClockPrefixLength(u.line);
        c.True(prefix > 0, "time prefix: " + u.line);
        const std::string rest = u.line.substr(prefix);
        const std::string func = "report_refused_settings[";
        const std::string message = "] config entry_name is longer than 63 characters, ignored.";
        // After the clock prefix the line must be the function name with its bracket, at least one
        // digit, and then the message, with nothing else between. With "[123]" the name ends at
        // offset 24, the digits fill 24 to 26, and the first character that is no digit, the
        // closing bracket at 27, must be where the message starts.
        c.True(
            rest.compare(0, func.size(), func) == 0 && rest.size() > func.size() + message.size() &&
                rest.compare(rest.size() - message.size(), message.size(), message) == 0 &&
                rest.find_first_not_of("0123456789", func.size()) == rest.size() - message.size(),
            "line: " + u.line);
        // The refusal comes after the identity line, whose values it carries.
        c.True(log.find("] local ip: 198.51.100.10") < log.find("] config entry_name is longer"),
               "order:\n" + log);

        // The engine's workers serve the upload socket once the context runs.
        auth_mgmt_run(m, 1);
        c.Eq(m->started, 1, "started");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        int fd = GetDeviceFD(m->logcache->logserver_dev);
        sockaddr_in local{};
        socklen_t local_len = sizeof(local);
        // The upload socket's port is not known beforehand, so it is read from the socket itself.
        // It comes back in network byte order and is copied without conversion, while the address
        // stays 127.0.0.1.
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len);
        to.sin_port = local.sin_port;
        // The 16 bytes reappear as "data length(16)." in the cached line awaited below.
        std::string reply(16, 'q');
        sendto(server, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof(to));
        // The datagram is read on a worker thread, so the cache is polled for up to 10 seconds
        // instead of being checked once.
        c.True(WaitUntil([&] { return CacheHas(m->logcache, "data length(16)."); }, seconds(10)),
               "a worker read the log server's datagram");
        FdCapture quiet(1);
        auth_mgmt_clean(m);
        close(server);
        clear_clean_tag();
        return c.Done(out);
    });
}

// ---- 200 builds and teardowns ------------------------------------------------------------

int OpenDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    // opendir holds a descriptor while the folder is read, so the listing includes it: 8 entries
    // mean 7 descriptors of the program.
    return n - 1;  // the directory's own descriptor
}

size_t HeapInUse() {
#ifdef QUELM_SANITIZED_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    // glibc serves large requests from separate mappings that uordblks leaves out, so hblkhd is
    // added to notice a large block that stays allocated.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

TEST(AuthMgmtCycles, TwoHundredBuildsAndTeardownsLeaveDescriptorsAndHeapFlat) {
    // Each build reports a refused entry host as an error line, so each one also makes,
    // uses and removes the upload socket.
    const std::string conf =
        "log_server = 127.0.0.1\nlog_des_key = TestKeyA\nentry_name = " + std::string(70, 'a') +
        "\n";
    RunInBox(conf.c_str(), kEth0, [](std::string *out) {
        int server = BindUdp(nullptr, "127.0.0.1", 3529);
        if (server < 0) {
            *out = "cannot bind the log server";
            return false;
        }
        // Some thousand log lines go nowhere.
        fflush(stdout);
        int saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        // One full life of a context: build, start, 300 log lines, teardown.
        auto cycle = [&](int round) {
            AuthMgmt *m = auth_mgmt_init(nullptr, 0, nullptr, 0);
            if (m == nullptr) {
                return false;
            }
            auth_mgmt_run(m, 1);
            for (int i = 0; i < 300; ++i) {
                AUTH_LOG(m, LOG_DEBUG, LOGINFO_TRACE, "round %d line %d", round, i);
            }
            auth_mgmt_clean(m);
            std::string d;
            // Takes the waiting uploads without blocking, so that they do not pile up in the
            // server socket over the 205 rounds.
            while (ReceiveDatagram(server, &d, std::chrono::milliseconds(0))) {
            }
            return true;
        };
        bool ok = true;
        // Five rounds run before the first measurement, so that memory and descriptors acquired
        // once and then kept are already part of the baseline.
        for (int i = 0; i < 5 && ok; ++i) {
            ok = cycle(i);
        }
        int fds_before = OpenDescriptors();
        size_t heap_before = HeapInUse();
        for (int i = 0; i < 200 && ok; ++i) {
            ok = cycle(i);
        }
        // Measured while the saved output and the server socket are still open, as they were for
        // the first count; closing them earlier would make the two counts differ.
        int fds_after = OpenDescriptors();
        size_t heap_after = HeapInUse();
        // Flushed while descriptor 1 still points to /dev/null, so that leftover log text does not
        // appear on the restored output.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(server);
        clear_clean_tag();
        Checks c;
        c.True(ok, "every build succeeded");
        c.Eq(fds_after, fds_before, "open descriptors");
        // Converted to signed numbers before subtracting, because a heap that shrank would
        // otherwise wrap to a huge size.
        long growth = static_cast<long>(heap_after) - static_cast<long>(heap_before);
        // 102400 bytes over 200 rounds come to 512 per round, so a steady loss of that much or
        // more fails, while small variations in the heap pass.
        c.True(growth < 100 * 1024, "heap grew by " + std::to_string(growth) + " bytes");
        printf("heap %zu -> %zu bytes, descriptors %d -> %d\n", heap_before, heap_after, fds_before,
               fds_after);
        // Flushed here so that the figures do not depend on how the child process ends.
        fflush(stdout);
        return c.Done(out);
    });
}

}  // namespace
