// Test helper: runs a piece of a test in a forked child inside its own network and mount
// namespaces (root only), so it can create interfaces and replace files under /proc
// without touching the host. Whatever the child writes comes back to the parent.
#ifndef QUELM_TESTS_SUPPORT_NETNS_CHILD_H
#define QUELM_TESTS_SUPPORT_NETNS_CHILD_H

#include <functional>
#include <string>

struct NetnsResult {
    enum Status { kOk, kSkipped, kFailed } status = kFailed;
    std::string text;  // the child's output when kOk, else the reason
};

// Forks; the child unshares the network and mount namespaces (mounts made private), runs
// body and sends back its output. body returns false with a reason in *out to fail.
// kSkipped when not root or the kernel refuses the namespaces.
NetnsResult RunInNetns(const std::function<bool(std::string *out)> &body);

// Runs a shell command (inside the child); false with the command in *why when it fails.
bool Sh(const std::string &cmd, std::string *why);

#endif
