/*
 * Carries out a function in a forked child with network and mount namespaces of its own and brings
 * its report back through a pipe. The report is one tag byte, K, S or F, followed by text, which
 * the parent splits into status and text. An early failure, or a child that sends nothing, leaves
 * the default kFailed with a reason.
 */
#include "tests/support/netns_child.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void WriteFull(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

NetnsResult RunInNetns(const std::function<bool(std::string *out)> &body) {
    NetnsResult res;
    if (geteuid() != 0) {
        res.status = NetnsResult::kSkipped;
        res.text = "needs root to create a private network namespace";
        return res;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        res.text = "pipe failed";
        return res;
    }
    // Empties the stdio buffers before they are duplicated, or the child could print the parent's
    // pending output a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        res.text = "fork failed";
        return res;
    }
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        char tag = 'K';
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            tag = 'S';
            out = std::string("unshare refused: ") + strerror(errno);
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            tag = 'S';
            out = std::string("cannot make mounts private: ") + strerror(errno);
        } else if (!body(&out)) {
            tag = 'F';
        }
        WriteFull(fds[1], std::string(1, tag) + out);
        close(fds[1]);
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file.
    close(fds[1]);
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        all.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    // Waiting comes after the pipe is drained: a child with a report larger than the pipe's buffer
    // blocks in write until somebody reads.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Even an empty output has its tag byte, so no bytes at all means the child died before
    // reporting.
    if (all.empty()) {
        res.text = "child ended without a report";
        return res;
    }
    res.status = all[0] == 'K'   ? NetnsResult::kOk
                 : all[0] == 'S' ? NetnsResult::kSkipped
                                 : NetnsResult::kFailed;
    res.text = all.substr(1);
    return res;
}

bool Sh(const std::string &cmd, std::string *why) {
    int rc = system((cmd + " >/dev/null 2>&1").c_str());
    if (rc != 0) {
        if (why) {
            *why = "command failed: " + cmd;
        }
        return false;
    }
    return true;
}
