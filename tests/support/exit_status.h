// Test helpers for the exit status of a program a test ran (the daemon, a tool), as waitpid
// gives it; an empty value stands for a program that is still running.
#ifndef QUELM_TESTS_SUPPORT_EXIT_STATUS_H
#define QUELM_TESTS_SUPPORT_EXIT_STATUS_H

#include <optional>
#include <string>

// True when the program ended by exit with code.
bool ExitedWith(const std::optional<int> &status, int code);
// "still running", "exit N", "signal N" or "status N", for failure messages.
std::string Describe(const std::optional<int> &status);

#endif
