/*
 * Runs ReadParseParam on small files in a temporary directory and compares both its result and the
 * exact text it writes to standard error. Read makes one lookup under a capture of that stream,
 * and LineError and NotFound build the text expected from it. The table kValueCases holds the
 * rules for a single line, and the tests after it cover missing files, null arguments, lines
 * longer than the read buffer and random bytes. A lookup goes from the top of the file to the
 * first line that assigns the key, so it reports only the malformed lines it passes on the way.
 */
#include "base/adif/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_files.h"

namespace {

// The value is also "" when nothing was found, so found has to be checked to tell a null result
// apart.
struct Lookup {
    bool found;
    std::string value;
    std::string err;  // everything written to standard error
};

Lookup Read(const std::string &file, const char *key) {
    // The capture has to be running before the call, since the reports are written during the
    // lookup.
    FdCapture capture(STDERR_FILENO);
    const char *v = ReadParseParam(file.c_str(), key);
    // Copies the text at once, so the tests do not depend on how long the returned pointer stays
    // good.
    Lookup out{v != nullptr, v != nullptr ? v : "", ""};
    out.err = capture.Finish();
    return out;
}

std::string LineError(const std::string &file, int line, const char *what) {
    return "Error reading parameter file " + file + " line " + std::to_string(line) + " - " + what +
           "\n";
}

std::string NotFound(const std::string &file, const char *key) {
    // There is no line feed at the end here, unlike in a line report; the tests compare the output
    // exactly.
    return "Error reading parameter file " + file + " - Variable " + key + " not found.";
}

// One file, one key: either the value found, or not found; `errors` lists the line reports
// expected before the result, as (line number, text) pairs.
struct ValueCase {
    const char *label;
    std::string content;
    const char *key;
    bool found;
    std::string value;
    // Must be in file order, because the test joins them in the order given.
    std::vector<std::pair<int, const char *>> errors;
};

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
    {"CrLfLineKeepsItsCr", "name = v\r\n", "name", true, "v\r", {}},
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
     {{2, kName}, {4, kValue}}},
};

class ReadParseParamValue : public testing::TestWithParam<ValueCase> {};

TEST_P(ReadParseParamValue, GivesValueAndReports) {
    const ValueCase &c = GetParam();
    TestTempDir dir;
    std::string file = dir.Write("quelmauth.conf", c.content);
    Lookup got = Read(file, c.key);
    std::string err;
    for (const auto &e : c.errors) {
        err += LineError(file, e.first, e.second);
    }
    // This comes after the line reports, since the file must be read to its end before the key can
    // be given up.
    if (!c.found) {
        err += NotFound(file, c.key);
    }
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.err, err);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadParseParamValue, testing::ValuesIn(kValueCases),
                         [](const testing::TestParamInfo<ValueCase> &p) {
                             // The label becomes part of the test name, so it must be unique and
                             // made of letters, digits and underscores.
                             return std::string(p.param.label);
                         });

TEST(ReadParseParam, MissingFileIsReportedAsNotFound) {
    TestTempDir dir;
    std::string file = dir.File("absent.conf");
    Lookup got = Read(file, "oemid");
    EXPECT_FALSE(got.found);
    // A file that is not there has its own message, with two line feeds, and the "Variable ... not
    // found" text does not follow.
    EXPECT_EQ(got.err, "Error: Could not find file " + file + "\n\n");
}

TEST(ReadParseParam, EmptyFileReportsVariableNotFound) {
    TestTempDir dir;
    std::string file = dir.Write("empty.conf", "");
    Lookup got = Read(file, "oemid");
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.err, NotFound(file, "oemid"));
}

TEST(ReadParseParam, NullArgumentsGiveNullSilently) {
    TestTempDir dir;
    // The file is there and holds the key, so the null results below come from the null argument
    // alone.
    std::string file = dir.Write("a.conf", "oemid=1\n");
    FdCapture capture(STDERR_FILENO);
    EXPECT_EQ(ReadParseParam(nullptr, "oemid"), nullptr);
    EXPECT_EQ(ReadParseParam(file.c_str(), nullptr), nullptr);
    EXPECT_EQ(capture.Finish(), "");
}

TEST(ReadParseParam, MalformedLinesAreReportedAtEveryLookupThatPassesThem) {
    TestTempDir dir;
    std::string file = dir.Write("a.conf", "a = 1\nbad =\nb = 2\n");
    Lookup first = Read(file, "a");
    EXPECT_EQ(first.value, "1");
    EXPECT_EQ(first.err, "");
    // Looked up twice to show that the report comes back each time and is not given once per file.
    for (int i = 0; i < 2; ++i) {
        Lookup second = Read(file, "b");
        EXPECT_EQ(second.value, "2");
        EXPECT_EQ(second.err, LineError(file, 2, kValue));
    }
}

TEST(ReadParseParam, LineOf253CharactersAndLineFeedIsOneLine) {
    TestTempDir dir;
    // "k=" and 251 characters make 253; with the line feed that is 254, exactly one full piece.
    std::string value(253 - 2, 'v');
    std::string file = dir.Write("a.conf", "k=" + value + "\nbad=\n");
    Lookup got = Read(file, "k");
    EXPECT_EQ(got.value, value);
    // A key that no line assigns makes the lookup pass the whole file, so the line number in the
    // report shows how many pieces were counted.
    Lookup after = Read(file, "none");
    EXPECT_EQ(after.err, LineError(file, 2, kValue) + NotFound(file, "none"));
}

TEST(ReadParseParam, LongLineIsReadInPiecesOf254Characters) {
    TestTempDir dir;
    // Piece 1: "k=" and 252 v; piece 2: the other 8 v and the line feed (no "=", skipped);
    // the next physical line is therefore line 3.
    std::string file = dir.Write("a.conf", "k=" + std::string(260, 'v') + "\nbad=\n");
    Lookup got = Read(file, "k");
    // The value is cut at the end of the piece, and the lookup still succeeds with it.
    EXPECT_EQ(got.value, std::string(252, 'v'));
    Lookup after = Read(file, "none");
    EXPECT_EQ(after.err, LineError(file, 3, kValue) + NotFound(file, "none"));
}

TEST(ReadParseParam, TailOfLongLineIsALineOfItsOwn) {
    TestTempDir dir;
    // The 254 x fill the first piece and are skipped for want of "=", so the second piece starts
    // exactly at the name.
    std::string file = dir.Write("a.conf", std::string(254, 'x') + "name = tail\n");
    Lookup got = Read(file, "name");
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.value, "tail");
    EXPECT_EQ(got.err, "");
}

TEST(ReadParseParam, LineOfExactly254CharactersLeavesItsLineFeedAsAnEmptyLine) {
    TestTempDir dir;
    std::string file = dir.Write("a.conf", "k=" + std::string(252, 'v') + "\n=x\n");
    Lookup got = Read(file, "none");
    EXPECT_EQ(got.err, LineError(file, 3, kName) + NotFound(file, "none"));
}

// Lines of random bytes, rich in the characters the format gives a meaning to; now and then
// longer than the line buffer.
std::string GarbageLines(std::mt19937 &rng, int lines) {
    static const char kSyntax[] = " \t\"\";#!=ab\r";
    std::string out;
    for (int i = 0; i < lines; ++i) {
        // One line in 16 gets 200 to 599 characters, which can pass the 254 of a piece; the others
        // get 0 to 23.
        size_t len = rng() % 16 == 0 ? 200 + rng() % 400 : rng() % 24;
        for (size_t j = 0; j < len; ++j) {
            uint32_t r = rng();
            // One character in four is an arbitrary byte, NUL and line feed included. The choice
            // uses the low two bits and the character the bits from 8 up, so one does not bias the
            // other. The - 1 keeps the terminator of kSyntax out of the draw.
            out +=
                (r & 3) == 0 ? static_cast<char>(r >> 8) : kSyntax[(r >> 8) % (sizeof kSyntax - 1)];
        }
        out += '\n';
    }
    return out;
}

TEST(ReadParseParam, BinaryGarbageNeitherCrashesNorHidesLaterLines) {
    TestTempDir dir;
    // The seed is fixed, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    int reports[3] = {0, 0, 0};
    for (int round = 0; round < 200; ++round) {
        // The garbage ends with a line feed, so the last key starts on a line of its own whatever
        // came before.
        std::string file = dir.Write("junk.conf", GarbageLines(rng, 20) + "final_key = ok\n");
        Lookup got = Read(file, "final_key");
        ASSERT_TRUE(got.found) << "round " << round;
        EXPECT_EQ(got.value, "ok");
        EXPECT_EQ(got.err.find("not found"), std::string::npos);
        const char *kinds[3] = {kQuote, kName, kValue};
        for (int k = 0; k < 3; ++k) {
            // Counts rounds in which the report appeared, not the number of reports.
            reports[k] += got.err.find(kinds[k]) != std::string::npos ? 1 : 0;
        }
    }
    // The input reached every kind of report, so the malformed paths ran on it.
    EXPECT_GT(reports[0], 0);
    EXPECT_GT(reports[1], 0);
    EXPECT_GT(reports[2], 0);
}

TEST(ReadParseParam, NulByteEndsTheLine) {
    TestTempDir dir;
    // The length is passed because the text holds a NUL: 9 characters, the NUL, "cd" and the line
    // feed make 13. Without it the string would end at "ab".
    std::string file = dir.Write("a.conf", std::string("name = ab\0cd\n", 13));
    Lookup got = Read(file, "name");
    EXPECT_EQ(got.value, "ab");
}

}  // namespace
