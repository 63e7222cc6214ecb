// Readers of a running process's resources as the kernel shows them in /proc: its open
// file descriptors (and what each refers to), its resident memory and its threads, and the
// pid, as seen from here, of a process known by its pid inside a PID namespace. Soak tests
// sample these before and after long runs to show that nothing accumulates. Any thread.
#ifndef QUELM_TESTS_SUPPORT_PROC_STATS_H
#define QUELM_TESTS_SUPPORT_PROC_STATS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// One sample of a process.
struct ProcStats {
    bool ok = false;    // the process existed and both files could be read
    int fds = -1;       // entries of /proc/PID/fd
    long rss_kb = -1;   // VmRSS: resident memory now
    long size_kb = -1;  // VmSize: the whole address space
    int threads = -1;   // Threads
};

// A sample of pid (a pid of this process's PID namespace).
ProcStats ReadProcStats(pid_t pid);

// The open descriptors of pid by kind: "socket", "pipe", "anon_inode:[eventfd]"... (the
// link target up to its first ':' followed by '[', else the whole target: a file path).
std::map<std::string, int> FdKinds(pid_t pid);
// The same of a table of FdTable.
std::map<std::string, int> FdKinds(const std::map<int, std::string> &table);
// The kinds as one line: "socket=12 pipe=4 /dev/null=2".
std::string FdKindsText(const std::map<std::string, int> &kinds);

// The sockets among the open descriptors of pid, one line each as the kernel lists them
// for the process's network namespace: "tcp 127.0.0.1:40112 127.0.0.1:3538 ESTABLISHED",
// "udp 127.0.0.1:3558 0.0.0.0:0", "unix" (a socket of another family: "socket:[inode]").
std::vector<std::string> FdSockets(pid_t pid);

// The open descriptors of pid, each number with its link target ("socket:[123]",
// "/dev/null"...); empty when the folder cannot be read. Two tables of the same process
// are equal only when no descriptor was closed, opened or replaced in between.
std::map<int, std::string> FdTable(pid_t pid);

// True for a socket of FdSockets that is on its way in or out: a TCP connection being
// made (SYN_SENT, SYN_RECV) or one that either side has begun to close (FIN_WAIT1,
// FIN_WAIT2, CLOSING, CLOSE_WAIT, LAST_ACK). A process holds such a socket for a moment
// (a connection whose peer has just closed, before the process sees it), unless it lost
// track of it: then it stays for good (CLOSE_WAIT, typically).
bool IsTransientSocket(const std::string &description);

// The innermost pid of the process pid (the last field of NSpid in /proc/PID/status: its
// pid in its own PID namespace), -1 when it cannot be read.
pid_t InnermostPid(pid_t pid);
// The one of candidates whose innermost pid is ns_pid, -1 when none is.
pid_t HostPidOf(const std::vector<pid_t> &candidates, pid_t ns_pid);

// Values as one line: "v1 v2 v3".
std::string SeriesText(const std::vector<long> &values);

#endif
