#include "tests/support/init_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

std::string InitScriptPath() {
    return std::string(QUELM_BUILD_DIR) + "/packaging/quelmauthd";
}

InitScript::InitScript(NetnsHost *host) : host_(host) {
    pidfile_ = dir_.File("quelmauthd.pid");
    log_ = dir_.File("quelmauth.log");
}

NetnsRunResult InitScript::Run(const std::string &command, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {"env", "QUELM_DAEMON=" + daemon, "QUELM_PIDFILE=" + pidfile_,
                                     "QUELM_LOG=" + log_, "QUELM_STOP_WAIT=20"};
    argv.insert(argv.end(), env.begin(), env.end());
    if (!path.empty()) {
        argv.push_back("PATH=" + path);
    }
    argv.insert(argv.end(), shell.begin(), shell.end());
    argv.push_back(InitScriptPath());
    argv.push_back(command);
    return host_->Run(argv, timeout);
}

std::string PathWithout(const std::string &folder, const std::vector<std::string> &without,
                        const std::vector<std::pair<std::string, std::string>> &extra,
                        std::string *error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        *error = "cannot make " + folder + ": " + ec.message();
        return "";
    }
    std::set<std::string> taken(without.begin(), without.end());
    for (const auto &link : extra) {
        taken.insert(link.first);
    }
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) {
            continue;
        }
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename();
            const std::string target = it->path();
            struct stat st = {};
            if (taken.count(name) != 0 || stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                access(target.c_str(), X_OK) != 0) {
                continue;
            }
            taken.insert(name);
            fs::create_symlink(target, folder + "/" + name, ec);
            if (ec) {
                *error = "cannot link " + target + ": " + ec.message();
                return "";
            }
        }
        ec.clear();  // a folder of PATH that does not exist is no error
    }
    for (const auto &link : extra) {
        fs::create_symlink(link.second, folder + "/" + link.first, ec);
        if (ec) {
            *error = "cannot link " + link.second + ": " + ec.message();
            return "";
        }
    }
    return folder;
}

bool PrivateDev(NetnsHost *host, std::string *error) {
    const std::string dev = host->work_dir() + "/private-dev";
    const std::string script =
        "set -e\n"
        "d='" +
        dev +
        "'\n"
        "mkdir -p \"$d\"\n"
        "mount -t tmpfs -o mode=0755,size=1m quelm-dev \"$d\"\n"
        "for n in null zero full random urandom tty; do\n"
        "  [ -c /dev/$n ] || continue\n"
        "  : >\"$d/$n\"\n"
        "  mount --bind /dev/$n \"$d/$n\"\n"
        "done\n"
        "ln -s /proc/self/fd \"$d/fd\"\n"
        "ln -s /proc/self/fd/0 \"$d/stdin\"\n"
        "ln -s /proc/self/fd/1 \"$d/stdout\"\n"
        "ln -s /proc/self/fd/2 \"$d/stderr\"\n"
        "mkdir -m 1777 \"$d/shm\"\n"
        "mount --move \"$d\" /dev\n"
        "[ ! -e /dev/log ] && [ -c /dev/null ]\n";
    NetnsRunResult r = host->Shell(script);
    if (r.ExitCode() != 0) {
        *error = "cannot give the namespace a /dev of its own: " + r.out + r.err;
        return false;
    }
    return true;
}
