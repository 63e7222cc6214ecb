/*
 * Swaps a descriptor for an unlinked temporary file and reads it back, and keeps a scratch
 * directory for a test. Setup failures are recorded with ADD_FAILURE, which does not stop the
 * test. FdCapture restores the descriptor in Finish; the destructor calls Finish too, which does
 * nothing once sink_ is -1.
 */
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

FdCapture::FdCapture(int fd) : fd_(fd) {
    // Text already buffered by stdio must reach the real target before the switch, or it would
    // land in the capture.
    fflush(nullptr);
    char name[] = "/tmp/quelm-capture-XXXXXX";
    sink_ = mkstemp(name);
    if (sink_ < 0) {
        ADD_FAILURE() << "cannot create a capture file";
        return;
    }
    unlink(name);
    saved_ = dup(fd_);
    dup2(sink_, fd_);
}

FdCapture::~FdCapture() {
    Finish();
}

std::string FdCapture::Finish() {
    std::string out;
    if (sink_ < 0) {
        return out;
    }
    // Pushes buffered output into the capture before fd_ points back to its old target.
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    // fd_ shared this file offset through dup2, so it stands at the end of what was written.
    lseek(sink_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(sink_, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(sink_);
    sink_ = -1;
    saved_ = -1;
    return out;
}

TestTempDir::TestTempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quelm-";
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    if (info != nullptr) {
        std::string test = std::string(info->test_suite_name()) + "-" + info->name() + "-";
        for (char &c : test) {
            if (c == '/') {
                c = '_';  // parameterised test names hold '/'
            }
        }
        tmpl += test;
    }
    tmpl += "XXXXXX";
    // mkdtemp replaces the X's inside tmpl, so path_ is copied only afterwards.
    if (mkdtemp(&tmpl[0]) == nullptr) {
        ADD_FAILURE() << "cannot create " << tmpl;
    }
    path_ = tmpl;
}

TestTempDir::~TestTempDir() {
    // With an error_code a failed removal is reported here instead of thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TestTempDir::File(const std::string &name) const {
    return path_ + "/" + name;
}

std::string TestTempDir::Write(const std::string &name, const std::string &content) const {
    std::string full = File(name);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        ADD_FAILURE() << "cannot write " << full;
    }
    return full;
}

std::string TestTempDir::Read(const std::string &full_path) {
    std::ifstream in(full_path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
