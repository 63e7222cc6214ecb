/*
 * Checks the parameter file reader in two ways: through single-key lookups that name a file, and
 * through a table that is loaded once and then searched. The files are written into a temporary
 * directory, and standard error is captured around the calls, because the exact report text is
 * compared as well as the result. Small helpers rebuild the expected reports, so a missing, extra
 * or reordered message fails a test. Two case tables drive the parameterised tests, one for line
 * syntax and one for paths that must be refused. The remaining tests cover size limits, null
 * arguments, random bytes and embedded NULs.
 */
#include "base/adif/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_files.h"

namespace {

// Result of one lookup. found is kept apart from value because a null result is stored as an empty
// string.
struct Lookup {
    bool found;
    std::string value;
    std::string err;  // everything written to standard error
};

// The capture has to begin before the call and end after it, so err holds what this lookup wrote.
// The value is copied into a string, with null replaced by "" because a std::string must not be
// built from a null pointer.
Lookup Read(const std::string &file, const char *key) {
    FdCapture capture(STDERR_FILENO);
    const char *v = ReadParseParam(file.c_str(), key);
    Lookup out{v != nullptr, v != nullptr ? v : "", ""};
    out.err = capture.Finish();
    return out;
}

std::string LineError(const std::string &file, int line, const char *what) {
    return "Error reading parameter file " + file + " line " + std::to_string(line) + " - " + what +
           "\n";
}

// The report for a key that no accepted line assigns. It names the variable instead of a line, and
// the tests expect it after any line reports.
std::string NotFound(const std::string &file, const char *key) {
    return "Error reading parameter file " + file + " - Variable " + key + " not found.\n";
}

// One file, one key: either the value found, or not found; `errors` lists the line reports
// expected before the result, as (line number, text) pairs.
struct ValueCase {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char *label;
    std::string content;
    const char *key;
    bool found;
    std::string value;
    // Listed in file order, because the reports are joined in this order and compared as one
    // string.
    std::vector<std::pair<int, const char *>> errors;
};

// These three texts serve both the expected reports and the search for report kinds in the
// random-input test, so a changed message is edited here once.
constexpr const char *kQuote = "Missing end quote.";
constexpr const char *kName = "Missing variable name.";
constexpr const char *kValue = "Missing value.";

const ValueCase kValueCases[] = {
    {"QuotedValueBeforeComment", "name = \"a  b c\" ; note\n", "name", true, "a  b c", {}},
    {"UnquotedValueKeepsBlankBeforeComment", "name = abc ;note\n", "name", true, "abc ", {}},
    {"UnquotedValueKeepsTrailingBlanks", "name = abc \t \n", "name", true, "abc \t ", {}},
    {"QuotedValueLosesLeadingBlanksOnly", "name = \"  a b  \"\n", "name", true, "a b  ", {}},
    {"ValueSpansFirstToLastQuote", "name = \"a\" x \"b\"\n", "name", true, "a\" x \"b", {}},
    {"TabsSeparate", "\tname\t=\tv\n", "name", true, "v", {}},
    {"NameEndsAtFirstBlank", "my name = v\n", "my", true, "v", {}},
    {"ValueMayHoldEquals", "url=http://h/?a=b\n", "url", true, "http://h/?a=b", {}},
    {"HashStartsComment", "name = v#x\n", "name", true, "v", {}},
    {"BangStartsComment", "name = v!x\n", "name", true, "v", {}},
    {"LastLineWithoutLineFeed", "a = 1\nname = v", "name", true, "v", {}},
    {"CrBeforeLineFeedIsDropped", "name = v\r\n", "name", true, "v", {}},
    {"CrBeforeLineFeedOfQuotedValueIsDropped", "name = \"v\"\r\n", "name", true, "v", {}},
    {"OnlyOneCrIsDropped", "name = v\r\r\n", "name", true, "v\r", {}},
    {"CrInsideTheLineStays", "name = a\rb\n", "name", true, "a\rb", {}},
    {"CrLfFileFindsLaterLines", "a = 1\r\n\r\nname = v\r\n", "name", true, "v", {}},
    {"LoneCrIsRemoved", "name = v\r", "name", true, "v", {}},
    {"FirstAssignmentCounts", "oemid=1\noemid=2\n", "oemid", true, "1", {}},
    {"EmptyLinesSkipped", "\n\n\nname=v\n", "name", true, "v", {}},
    {"NameCaseMatters", "Name = v\n", "name", false, "", {}},
    {"CommentLineWithEquals", "# name = v\n", "name", false, "", {}},
    {"CommentBeforeEquals", "name ; = v\n", "name", false, "", {}},
    {"LineWithoutEqualsIgnored", "name\n", "name", false, "", {}},
    {"KeyWithNothingAfterEquals", "x = 1\nname =\n", "name", false, "", {{2, kValue}}},
    {"BlanksOnlyValue", "name =  \t\n", "name", false, "", {{1, kValue}}},
    {"EmptyQuotes", "name = \"\"\n", "name", false, "", {{1, kValue}}},
    {"CommentRightAfterEquals", "name =;c\n", "name", false, "", {{1, kValue}}},
    {"EmptyName", " \t= v\n", "name", false, "", {{1, kName}}},
    {"NoName", "=v\n", "name", false, "", {{1, kName}}},
    {"SingleQuote", "name = \"abc\n", "name", false, "", {{1, kQuote}}},
    {"LoneQuoteOnly", "name = \"\n", "name", false, "", {{1, kQuote}}},
    {"QuotedSemicolonCutsClosingQuote", "name = \"a;b\"\n", "name", false, "", {{1, kQuote}}},
    {"QuotedHashCutsClosingQuote", "name = \"a#b\"\n", "name", false, "", {{1, kQuote}}},
    {"QuoteCheckedBeforeName", " = \"v\n", "name", false, "", {{1, kQuote}}},
    {"NameCheckedBeforeValue", " = \n", "name", false, "", {{1, kName}}},
    {"ReportsThenFindsLaterLine",
     "a = 1\n=x\n\nb =\nname = found\nc = \"\n",
     "name",
     true,
     "found",
     {{2, kName}, {4, kValue}, {6, kQuote}}},
};

class ReadParseParamValue : public testing::TestWithParam<ValueCase> {};

// Runs one row: writes its content, looks its key up and compares the result and the complete
// error text, so an unexpected report fails the case too.
TEST_P(ReadParseParamValue, GivesValueAndReports) {
    const ValueCase &c = GetParam();
    TestTempDir dir;
    std::string file = dir.Write("quelmauth.conf", c.content);
    Lookup got = Read(file, c.key);
    std::string err;
    for (const auto &e : c.errors) {
        err += LineError(file, e.first, e.second);
    }
    if (!c.found) {
        err += NotFound(file, c.key);
    }
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.err, err);
}

// Names the cases by label instead of by index, so a failure shows which row broke and inserting a
// row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Cases, ReadParseParamValue, testing::ValuesIn(kValueCases),
                         [](const testing::TestParamInfo<ValueCase> &p) {
                             return std::string(p.param.label);
                         });

// The report on the file replaces the one on the variable: a file that cannot be found must not
// also produce a "Variable oemid not found" line.
TEST(ReadParseParam, MissingFileIsReportedAsNotFound) {
    TestTempDir dir;
    std::string file = dir.File("absent.conf");
    Lookup got = Read(file, "oemid");
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.err, "Error: Could not find file " + file + "\n\n");
}

// An empty file counts as read successfully, so the variable is reported here and not the file.
TEST(ReadParseParam, EmptyFileReportsVariableNotFound) {
    TestTempDir dir;
    std::string file = dir.Write("empty.conf", "");
    Lookup got = Read(file, "oemid");
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.err, NotFound(file, "oemid"));
}

// One capture spans both calls, so neither a null path nor a null key may write anything.
TEST(ReadParseParam, NullArgumentsGiveNullSilently) {
    TestTempDir dir;
    std::string file = dir.Write("a.conf", "oemid=1\n");
    FdCapture capture(STDERR_FILENO);
    EXPECT_EQ(ReadParseParam(nullptr, "oemid"), nullptr);
    EXPECT_EQ(ReadParseParam(file.c_str(), nullptr), nullptr);
    EXPECT_EQ(capture.Finish(), "");
}

TEST(ReadParseParam, MalformedLinesAreReportedOncePerRead) {
    TestTempDir dir;
    std::string file = dir.Write("a.conf", "a = 1\nbad =\nb = 2\n");
    for (const char *key : {"a", "b", "b"}) {
        Lookup got = Read(file, key);
        EXPECT_TRUE(got.found) << key;
        EXPECT_EQ(got.err, LineError(file, 2, kValue)) << key;
    }
}

TEST(ReadParseParam, LineOf254CharactersIsOneLine) {
    TestTempDir dir;
    const std::string value(254 - 2, 'v');
    for (const char *end : {"\n", "\r\n"}) {
        std::string file = dir.Write("a.conf", "k=" + value + end + "bad=\n");
        Lookup got = Read(file, "k");
        EXPECT_EQ(got.value, value) << end;
        EXPECT_EQ(got.err, LineError(file, 2, kValue)) << end;
    }
    // The last line of a file may lack its line end.
    std::string file = dir.Write("a.conf", "a=1\nk=" + value);
    EXPECT_EQ(Read(file, "k").value, value);
}

TEST(ReadParseParam, LineOver254CharactersIsRefusedWholeWithItsNumber) {
    TestTempDir dir;
    const char *kLong = "Line longer than 254 characters.";
    // The tail of a long line used to be read as a line of its own: here it assigns a key.
    std::string file = dir.Write("a.conf", "a = 1\ndefault_epg_url = " + std::string(236, 'a') +
                                               "entry_name = 127.0.0.9\n" +
                                               "k=" + std::string(253, 'v') + "\nlast = ok\n");
    for (const char *key : {"entry_name", "default_epg_url", "k"}) {
        Lookup got = Read(file, key);
        EXPECT_FALSE(got.found) << key;
        EXPECT_EQ(got.err,
                  LineError(file, 2, kLong) + LineError(file, 3, kLong) + NotFound(file, key))
            << key;
    }
    // Reading resumes at the next real line after a refused one.
    EXPECT_EQ(Read(file, "last").value, "ok");
}

// The table of one read of a file.
struct Table {
    int32_t rc;
    ConfigTable t;
    std::string err;
    // Loads at construction and captures just that call, so err holds the load reports and none
    // from later lookups.
    explicit Table(const std::string &path) : path_(path) {
        FdCapture capture(STDERR_FILENO);
        rc = config_load(path_.c_str(), &t);
        err = capture.Finish();
    }
    // Runs for refused files as well, so config_load must leave t in a state that config_free
    // accepts whatever its result.
    ~Table() { config_free(&t); }
    // A copy would hold the same table pointers, and both destructors would free them.
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    // "name=value@line" per assignment, in file order.
    std::vector<std::string> Params() const {
        // Built from a std::string on the left, so that + joins text and does not add pointers.
        // The line number after "@" shows that blank and refused lines were counted.
        std::vector<std::string> out;
        for (int32_t i = 0; i < t.param_count; ++i) {
            out.push_back(std::string(t.params[i].name) + "=" + t.params[i].value + "@" +
                          std::to_string(t.params[i].line));
        }
        return out;
    }
    // (kind, line) per refused line.
    std::vector<std::pair<int32_t, int32_t>> Notes() const {
        // Kept apart from the assignments, so a test can check that a refused line left a note and
        // no parameter.
        std::vector<std::pair<int32_t, int32_t>> out;
        for (int32_t i = 0; i < t.note_count; ++i) {
            out.emplace_back(t.notes[i].kind, t.notes[i].line);
        }
        return out;
    }

  private:
    // Owns the path, so the pointer given to config_load stays valid until after config_free has
    // run.
    std::string path_;
};

TEST(ConfigLoad, ReadsEveryAssignmentWithItsLineOnce) {
    TestTempDir dir;
    std::string file = dir.Write("a.conf",
                                 "# head = x\r\n"            // 1
                                 "oemid = 42 ; first\r\n"    // 2
                                 "oemid = 43\r\n"            // 3
                                 "\r\n"                      // 4
                                 "entry_name = \"a b\"\r\n"  // 5
                                 "bad =\r\n"                 // 6
                                 "=x\r\n"                    // 7
                                 "q = \"x\r\n"               // 8
                                     + std::string(300, 'z') +
                                     "=1\r\n"            // 9
                                     "typo_key = 1\r\n"  // 10
                                     "last=v");          // 11
    Table tab(file);
    EXPECT_EQ(tab.rc, CONFIG_OK);
    EXPECT_EQ(tab.t.result, CONFIG_OK);
    EXPECT_EQ(tab.Params(),
              (std::vector<std::string>{"oemid=42 @2", "oemid=43@3", "entry_name=a b@5",
                                        "typo_key=1@10", "last=v@11"}));
    EXPECT_EQ(tab.Notes(), (std::vector<std::pair<int32_t, int32_t>>{{CONFIG_MISSING_VALUE, 6},
                                                                     {CONFIG_MISSING_NAME, 7},
                                                                     {CONFIG_MISSING_QUOTE, 8},
                                                                     {CONFIG_LINE_TOO_LONG, 9}}));
    EXPECT_EQ(tab.err, LineError(file, 6, kValue) + LineError(file, 7, kName) +
                           LineError(file, 8, kQuote) +
                           LineError(file, 9, "Line longer than 254 characters."));
    const ConfigParam *p = config_find(&tab.t, "oemid");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->value, "42 ");
    EXPECT_EQ(p->line, 2);
    EXPECT_EQ(config_find(&tab.t, "OEMID"), nullptr);
    EXPECT_EQ(config_find(&tab.t, nullptr), nullptr);
    EXPECT_EQ(config_find(nullptr, "oemid"), nullptr);
    // Lookups report a missing key, and only that.
    FdCapture capture(STDERR_FILENO);
    // The capture began after the load, so the four line reports must not appear again here. The
    // successful lookup is silent, and the missing key gives a single report.
    EXPECT_STREQ(config_get(&tab.t, "last"), "v");
    EXPECT_EQ(config_get(&tab.t, "none"), nullptr);
    EXPECT_EQ(capture.Finish(), NotFound(file, "none"));
}

// The table is zeroed first because the refused calls are not relied on to fill it before
// config_free gets it. Freeing null and freeing an empty table must both do nothing harmful.
TEST(ConfigLoad, NullArgumentsAreRefused) {
    ConfigTable t = {};
    EXPECT_EQ(config_load(nullptr, &t), -1);
    EXPECT_EQ(config_load("x", nullptr), -1);
    config_free(nullptr);
    config_free(&t);
}

// A file that is not read: what it is, the result, errno and the report on standard error.
struct RefusedCase {
    const char *label;
    // Makes the thing at path inside dir; "" when that cannot be done here.
    std::string (*make)(const TestTempDir &dir, const std::string &path);
    int32_t result;
    int32_t error;
    const char *err;  // the report after "<file>"
};

// Leaves the path absent, which is the case for ENOENT.
std::string MakeNothing(const TestTempDir &, const std::string &) {
    return "ok";
}
std::string MakeFifo(const TestTempDir &, const std::string &path) {
    return mkfifo(path.c_str(), 0600) == 0 ? "ok" : "";
}
// The link itself can be opened, so the refusal has to rest on what it leads to, a character
// device that never reaches an end of file.
std::string MakeZeroLink(const TestTempDir &, const std::string &path) {
    return symlink("/dev/zero", path.c_str()) == 0 ? "ok" : "";
}
std::string MakeDirectory(const TestTempDir &, const std::string &path) {
    return mkdir(path.c_str(), 0700) == 0 ? "ok" : "";
}
// A link that points to itself, so resolving it fails with ELOOP.
std::string MakeLoop(const TestTempDir &, const std::string &path) {
    return symlink(path.c_str(), path.c_str()) == 0 ? "ok" : "";
}
// "oemid = 1\n" is 10 bytes, and CONFIG_FILE_MAX - 9 more make one byte over the limit. The name
// must equal the one the test loads, because the path argument is not used.
std::string MakeLarge(const TestTempDir &dir, const std::string &) {
    return dir.Write("quelmauth.conf", "oemid = 1\n" + std::string(CONFIG_FILE_MAX - 9, '#'));
}

// The error column is nonzero just where opening fails. The other rows open or inspect the file
// and then refuse it, and expect 0.
const RefusedCase kRefusedCases[] = {
    {"Missing", MakeNothing, CONFIG_OPEN_FAILED, ENOENT, "Error: Could not find file @\n\n"},
    {"SymlinkLoop", MakeLoop, CONFIG_OPEN_FAILED, ELOOP,
     "Error: Could not open file @: Too many levels of symbolic links\n\n"},
    {"Fifo", MakeFifo, CONFIG_NOT_REGULAR, 0,
     "Error reading parameter file @ - Not a regular file.\n"},
    {"LinkToDevZero", MakeZeroLink, CONFIG_NOT_REGULAR, 0,
     "Error reading parameter file @ - Not a regular file.\n"},
    {"Directory", MakeDirectory, CONFIG_NOT_REGULAR, 0,
     "Error reading parameter file @ - Not a regular file.\n"},
    {"OneByteOver64KiB", MakeLarge, CONFIG_TOO_LARGE, 0,
     "Error reading parameter file @ - Larger than 65536 bytes.\n"},
};

class ConfigLoadRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(ConfigLoadRefuses, AFileThatIsNotASmallRegularFileWithoutBlocking) {
    const RefusedCase &c = GetParam();
    TestTempDir dir;
    std::string file = dir.File("quelmauth.conf");
    // Stops if the object could not be created; otherwise the load would be tested against a
    // missing file.
    ASSERT_FALSE(c.make(dir, file).empty()) << strerror(errno);
    // The "@" stands for the path, which is known only once the temporary directory exists.
    std::string want = c.err;
    want.replace(want.find('@'), 1, file);
    // A FIFO without a writer or /dev/zero would hold this call forever: the test's own
    // timeout is the deadline.
    Table tab(file);
    EXPECT_EQ(tab.rc, c.result);
    EXPECT_EQ(tab.t.result, c.result);
    EXPECT_EQ(tab.t.error, c.error);
    EXPECT_EQ(tab.t.param_count, 0);
    EXPECT_EQ(tab.t.note_count, 0);
    EXPECT_EQ(tab.err, want);
    // Nothing was read, so no key is reported missing either.
    FdCapture capture(STDERR_FILENO);
    // Unlike a lookup in a table that was read, this one stays silent, since the load has already
    // reported why there is no data.
    EXPECT_EQ(config_get(&tab.t, "oemid"), nullptr);
    EXPECT_EQ(capture.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigLoadRefuses, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<RefusedCase> &p) {
                             return std::string(p.param.label);
                         });

TEST(ConfigLoad, AFileOfExactly64KiBIsRead) {
    TestTempDir dir;
    std::string body = "a = 1\n" + std::string(CONFIG_FILE_MAX - 6 - 9, '\n') + "last = ok";
    ASSERT_EQ(body.size(), static_cast<size_t>(CONFIG_FILE_MAX));
    Table tab(dir.Write("a.conf", body));
    EXPECT_EQ(tab.rc, CONFIG_OK);
    EXPECT_EQ(tab.t.size, CONFIG_FILE_MAX);
    ASSERT_EQ(tab.t.param_count, 2);
    EXPECT_STREQ(tab.t.params[1].value, "ok");
    EXPECT_EQ(tab.t.params[1].line, CONFIG_FILE_MAX - 6 - 9 + 2);
}

// Lines of random bytes, rich in the characters the format gives a meaning to; now and then
// longer than the line buffer.
std::string GarbageLines(std::mt19937 &rng, int lines) {
    // The quote appears twice, which doubles its share of the picks.
    static const char kSyntax[] = " \t\"\";#!=ab\r";
    std::string out;
    for (int i = 0; i < lines; ++i) {
        // About one line in 16 gets 200 to 599 characters, on either side of the 254 limit; the
        // others get 0 to 23.
        size_t len = rng() % 16 == 0 ? 200 + rng() % 400 : rng() % 24;
        for (size_t j = 0; j < len; ++j) {
            // The low two bits choose between a raw byte, one time in four, and a syntax
            // character, while the higher bits choose which one. A raw byte may be a line feed or
            // a NUL, so the text can hold more lines than asked for. Taking 1 off sizeof keeps the
            // array's closing NUL out of the picks.
            uint32_t r = rng();
            out +=
                (r & 3) == 0 ? static_cast<char>(r >> 8) : kSyntax[(r >> 8) % (sizeof kSyntax - 1)];
        }
        out += '\n';
    }
    return out;
}

// The fixed seed makes a failing round repeatable, since std::mt19937 gives the same sequence
// everywhere. The junk ends in a line feed, so final_key starts a line of its own and must be
// found whatever came before it.
TEST(ReadParseParam, BinaryGarbageNeitherCrashesNorHidesLaterLines) {
    TestTempDir dir;
    std::mt19937 rng(20240611);
    int reports[3] = {0, 0, 0};
    for (int round = 0; round < 200; ++round) {
        std::string file = dir.Write("junk.conf", GarbageLines(rng, 20) + "final_key = ok\n");
        Lookup got = Read(file, "final_key");
        ASSERT_TRUE(got.found) << "round " << round;
        EXPECT_EQ(got.value, "ok");
        EXPECT_EQ(got.err.find("not found"), std::string::npos);
        const char *kinds[3] = {kQuote, kName, kValue};
        for (int k = 0; k < 3; ++k) {
            // Adds at most 1 per round and kind, so a total is the number of rounds in which that
            // report appeared.
            reports[k] += got.err.find(kinds[k]) != std::string::npos ? 1 : 0;
        }
    }
    // The input reached every kind of report, so the malformed paths ran on it.
    EXPECT_GT(reports[0], 0);
    EXPECT_GT(reports[1], 0);
    EXPECT_GT(reports[2], 0);
}

// The length 13 is passed because a string built from the literal alone would stop at the NUL and
// never put "cd" into the file.
TEST(ReadParseParam, NulByteEndsTheLine) {
    TestTempDir dir;
    std::string file = dir.Write("a.conf", std::string("name = ab\0cd\n", 13));
    Lookup got = Read(file, "name");
    EXPECT_EQ(got.value, "ab");
}

}  // namespace
