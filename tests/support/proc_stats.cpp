#include "tests/support/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string ProcPath(pid_t pid, const char *what) {
    return "/proc/" + std::to_string(pid) + "/" + what;
}

// Descriptor numbers of pid with their link targets; false when the folder cannot be
// read.
bool FdEntries(pid_t pid, std::map<int, std::string> *entries) {
    std::string dir = ProcPath(pid, "fd");
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char target[4096];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        // A descriptor closed between the listing and the read is not counted.
        if (n >= 0) {
            (*entries)[atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
        }
    }
    closedir(d);
    return true;
}

// Descriptor link targets of pid; false when the folder cannot be read.
bool FdTargets(pid_t pid, std::vector<std::string> *targets) {
    std::map<int, std::string> entries;
    if (!FdEntries(pid, &entries)) {
        return false;
    }
    for (const auto &e : entries) {
        targets->push_back(e.second);
    }
    return true;
}

// The number after "key:" in a status file text, -1 when the key is missing.
long StatusValue(const std::string &status, const std::string &key) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        // The colon is part of the comparison, so a key does not match a longer name that starts
        // with it. For "VmRSS:   5120 kB" strtol skips the blanks and stops at the unit, giving
        // 5120.
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// Reads to the end of the stream instead of asking for a size, since proc files report a size of
// 0. A file that cannot be opened gives an empty string.
std::string ReadWhole(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An address and port as /proc/net/tcp writes them ("0100007F:0DD2": the address word as
// it lies in memory, printed as a native number) as "127.0.0.1:3538".
std::string Endpoint(const std::string &hex) {
    if (hex.size() < 10 || hex[8] != ':') {
        return hex;
    }
    // "0100007F" parses to 0x0100007F, which a little-endian machine stores as 7F 00 00 01, hence
    // 127.0.0.1. Copying the bytes undoes the kernel's native print in either byte order. The port
    // is an ordinary number: 0DD2 is 3538.
    auto word = static_cast<uint32_t>(strtoul(hex.substr(0, 8).c_str(), nullptr, 16));
    unsigned long port = strtoul(hex.c_str() + 9, nullptr, 16);
    unsigned char b[4];
    memcpy(b, &word, sizeof(b));
    char text[32];
    snprintf(text, sizeof(text), "%u.%u.%u.%u:%lu", b[0], b[1], b[2], b[3], port);
    return text;
}

const char *TcpState(const std::string &hex) {
    // Indexed by the kernel's state number, so the order matters: "0A" is 10, LISTEN. Numbers past
    // the end give "?".
    static const char *const kStates[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                          "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                          "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
    unsigned long s = strtoul(hex.c_str(), nullptr, 16);
    return s < sizeof(kStates) / sizeof(kStates[0]) ? kStates[s] : "?";
}

// Socket inode -> description, from the network tables of pid's namespace.
std::map<std::string, std::string> SocketTable(pid_t pid) {
    std::map<std::string, std::string> table;
    for (const char *proto : {"tcp", "udp"}) {
        std::istringstream in(ReadWhole(ProcPath(pid, (std::string("net/") + proto).c_str())));
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // The two queue sizes are joined by a colon, as are the timer and its expiry, so each
            // pair reads as one field and the inode is the tenth.
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            std::string d = std::string(proto) + " " + Endpoint(local) + " " + Endpoint(remote);
            if (std::string(proto) == "tcp") {
                d += std::string(" ") + TcpState(state);
            }
            table[inode] = d;
        }
    }
    return table;
}

}  // namespace

// If pid is not positive or a read fails, the fields keep their -1 defaults and ok stays false.
ProcStats ReadProcStats(pid_t pid) {
    ProcStats s;
    std::vector<std::string> targets;
    std::string status = ReadWhole(ProcPath(pid, "status"));
    if (pid <= 0 || status.empty() || !FdTargets(pid, &targets)) {
        return s;
    }
    s.fds = static_cast<int>(targets.size());
    s.rss_kb = StatusValue(status, "VmRSS");
    s.size_kb = StatusValue(status, "VmSize");
    s.threads = static_cast<int>(StatusValue(status, "Threads"));
    // A zombie has neither memory nor descriptors worth the name.
    s.ok = s.rss_kb >= 0 && s.threads > 0;
    return s;
}

std::map<std::string, int> FdKinds(pid_t pid) {
    std::map<int, std::string> table;
    if (pid <= 0 || !FdEntries(pid, &table)) {
        return {};
    }
    return FdKinds(table);
}

std::map<std::string, int> FdKinds(const std::map<int, std::string> &table) {
    std::map<std::string, int> kinds;
    for (const auto &e : table) {
        const std::string &t = e.second;
        size_t bracket = t.find(":[");
        ++kinds[bracket != std::string::npos && t.compare(0, 11, "anon_inode:") != 0
                    ? t.substr(0, bracket)
                    : t];
    }
    return kinds;
}

std::string FdKindsText(const std::map<std::string, int> &kinds) {
    std::string out;
    for (const auto &k : kinds) {
        out += (out.empty() ? "" : " ") + k.first + "=" + std::to_string(k.second);
    }
    return out;
}

std::vector<std::string> FdSockets(pid_t pid) {
    std::vector<std::string> targets;
    std::vector<std::string> out;
    if (pid <= 0 || !FdTargets(pid, &targets)) {
        return out;
    }
    std::map<std::string, std::string> table = SocketTable(pid);
    for (const std::string &t : targets) {
        if (t.compare(0, 8, "socket:[") != 0 || t.back() != ']') {
            continue;
        }
        // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[48213]" has 14
        // characters, so 14 - 9 = 5 are kept, "48213".
        std::string inode = t.substr(8, t.size() - 9);
        auto it = table.find(inode);
        out.push_back(it != table.end() ? it->second : "unix " + t);
    }
    return out;
}

std::map<int, std::string> FdTable(pid_t pid) {
    std::map<int, std::string> entries;
    if (pid > 0) {
        FdEntries(pid, &entries);
    }
    return entries;
}

bool IsTransientSocket(const std::string &description) {
    if (description.compare(0, 4, "tcp ") != 0) {
        return false;
    }
    std::string state = description.substr(description.rfind(' ') + 1);
    for (const char *passing :
         {"SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "CLOSING", "CLOSE_WAIT", "LAST_ACK"}) {
        if (state == passing) {
            return true;
        }
    }
    return false;
}

pid_t InnermostPid(pid_t pid) {
    std::istringstream in(ReadWhole(ProcPath(pid, "status")));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "NSpid:") == 0) {
            // With nested namespaces the pids run from the outermost inwards: "NSpid: 4211 7"
            // gives 7.
            std::istringstream fields(line.substr(6));
            long last = -1;
            for (long v; fields >> v;) {
                last = v;
            }
            return static_cast<pid_t>(last);
        }
    }
    return -1;
}

pid_t HostPidOf(const std::vector<pid_t> &candidates, pid_t ns_pid) {
    for (pid_t p : candidates) {
        // InnermostPid gives -1 for an unreadable candidate, so the test for a positive ns_pid
        // keeps -1 from matching it. The first match wins, as separate namespaces can use the same
        // pid.
        if (ns_pid > 0 && InnermostPid(p) == ns_pid) {
            return p;
        }
    }
    return -1;
}

std::string SeriesText(const std::vector<long> &values) {
    std::string out;
    for (long v : values) {
        out += (out.empty() ? "" : " ") + std::to_string(v);
    }
    return out;
}
