#include "tests/support/clock_jump.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

constexpr char kFileVar[] = "QUELM_CLOCK_SHIM_FILE";

// ASAN_OPTIONS as they were before Export, nothing when unset.
std::optional<std::string> &saved_asan_options() {
    static std::optional<std::string> saved;
    return saved;
}

// Writes text to path through a new file renamed over it, so that a reader sees the old or
// the new text and never a part of either.
bool ReplaceFile(const std::string &path, const std::string &text) {
    const std::string next = path + ".next";
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            return false;
        }
    }
    return rename(next.c_str(), path.c_str()) == 0;
}

// s inside single quotes for the shell.
std::string ShellQuoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

ClockJump::ClockJump() : file_(dir_.File("clock_offset")) {
    ReplaceFile(file_, "0\n");
}

bool ClockJump::Set(int64_t seconds) {
    if (!ReplaceFile(file_, std::to_string(seconds) + "\n")) {
        return false;
    }
    offset_ = seconds;
    return true;
}

std::vector<std::string> ClockJump::Env() const {
    return {"LD_PRELOAD=" + ClockShimPath(), std::string(kFileVar) + "=" + file_};
}

void ClockJump::Export() const {
    setenv("LD_PRELOAD", ClockShimPath().c_str(), 1);
    setenv(kFileVar, file_.c_str(), 1);
    // AddressSanitizer refuses to run when a preloaded library comes before its runtime;
    // the shim holds no instrumented code, so the order does not matter here.
    const char *asan = getenv("ASAN_OPTIONS");
    saved_asan_options() = asan != nullptr ? std::optional<std::string>(asan) : std::nullopt;
    std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
}

void ClockJump::Unexport() {
    unsetenv("LD_PRELOAD");
    unsetenv(kFileVar);
    if (saved_asan_options()) {
        setenv("ASAN_OPTIONS", saved_asan_options()->c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    saved_asan_options().reset();
}

std::string ClockShimPath() {
    return std::string(QUELM_BUILD_DIR) + "/tests/libquelm_clock_shim.so";
}

bool WrapDaemonEnv(const std::string &exe, const std::vector<std::string> &env, std::string *why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir = fs::path(exe).parent_path();
    const fs::path real = dir / "real";
    fs::create_directories(real, ec);
    if (!ec) {
        fs::rename(exe, real / "quelmauthd.dbg", ec);
    }
    if (!ec) {
        fs::copy_file(dir / "quelmauth.conf", real / "quelmauth.conf",
                      fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
        *why = "cannot move the daemon into " + real.string() + ": " + ec.message();
        return false;
    }
    std::string script = "#!/bin/sh\nexec env";
    for (const std::string &e : env) {
        script += " " + ShellQuoted(e);
    }
    script += " " + ShellQuoted((real / "quelmauthd.dbg").string()) + " \"$@\"\n";
    {
        std::ofstream out(exe, std::ios::binary | std::ios::trunc);
        out << script;
        out.close();
        if (!out) {
            *why = "cannot write " + exe;
            return false;
        }
    }
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
    if (ec) {
        *why = "cannot make " + exe + " executable: " + ec.message();
        return false;
    }
    return true;
}
