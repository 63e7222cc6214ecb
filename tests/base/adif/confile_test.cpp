/*
 * Checks a store of sections and keys that is loaded from a text file, queried, changed in memory
 * and saved again. conf_mgmt_init and conf_mgmt_read fill two levels of linked lists, the
 * conf_set_ calls add to them or replace values, and conf_mgmt_save writes them out in list order.
 * Dump turns those lists into one string, so a test can compare content and order together. A
 * successful load starts with a section named "" for keys above the first header, while a store
 * made from a null name has no section until a setter adds one. A line of unknown form fails the
 * whole load and leaves the store without sections.
 */
#include "base/adif/confile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace {

// Closes the store at the end of the test whatever its asserts do.
struct Store {
    ConfMgmt *conf;
    explicit Store(ConfMgmt *c) : conf(c) {}
    // Runs too when an ASSERT leaves the test early. A null conf is accepted by the cleanup, as
    // NullArgumentsAreRefused shows.
    ~Store() { conf_mgmt_cleanup(conf); }
    // A copy would clean up the same store a second time.
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
};

// Sections and keys of a store as text, one "[name]" line per section and one
// "key=value" line per key, in list order.
std::string Dump(const ConfMgmt *conf) {
    std::string out;
    // A store whose load failed has a null list here and gives "", while an empty file gives "[]"
    // and a line feed.
    for (const PROF_SECTION *s = conf->section; s != nullptr; s = s->next) {
        out += "[" + std::string(s->name) + "]\n";
        for (const PROF_KEY *k = s->key_list; k != nullptr; k = k->next) {
            out += std::string(k->name) + "=" + k->value + "\n";
        }
    }
    return out;
}

// The value as a string, "<missing>" when the key is absent.
std::string Value(ConfMgmt *conf, const char *section, const char *key) {
    // A null result must not reach the std::string constructor, hence the marker text.
    const char *v = conf_get_string(conf, section, key);
    return v != nullptr ? v : "<missing>";
}

TEST(Profile, KeysBeforeFirstSectionGoToTheEmptyNamedSection) {
    TestTempDir dir;
    // The temporary path string lives until the end of this statement, long enough for the call;
    // the store keeps its own copy of the name.
    Store st(conf_mgmt_init(dir.Write("p.ini", "a=1\n[S]\nb = 2 # note\n").c_str()));
    ASSERT_NE(st.conf, nullptr);
    ASSERT_NE(st.conf->section, nullptr);
    EXPECT_STREQ(st.conf->section->name, "");
    EXPECT_EQ(Dump(st.conf), "[]\na=1\n[S]\nb=2\n");
    // A null section name and "" mean the same section.
    EXPECT_STREQ(conf_get_string(st.conf, nullptr, "a"), "1");
    EXPECT_STREQ(conf_get_string(st.conf, "", "A"), "1");
    // The file has "[S]" and "b": section and key names match without regard to case.
    EXPECT_EQ(conf_get_int(st.conf, "s", "B"), 2);
    // A key is looked for in the named section only; there is no fallback to the one named "".
    EXPECT_EQ(conf_get_string(st.conf, "S", "a"), nullptr);
    EXPECT_EQ(conf_get_string(st.conf, "T", "b"), nullptr);
}

TEST(Profile, LinesAreTrimmedAndCutAtHash) {
    TestTempDir dir;
    // Blanks, tabs and carriage returns go from both ends of names and values, but blanks inside
    // stay, as in "Listen Port". The first line holds "=" and still gives no key, as the cut at
    // '#' leaves nothing of it. The last line splits at its first "=", which leaves "a=b" as the
    // value.
    std::string file = dir.Write("p.ini",
                                 "  # full comment = x\r\n"
                                 "\t\r\n"
                                 " Listen Port \t=\t 8080  \r\n"
                                 "[ HTTP Server Generic Option ]\r\n"
                                 "Start Up = yes#comment\r\n"
                                 "empty =\n"
                                 "url = a=b\n");
    Store st(conf_mgmt_init(file.c_str()));
    ASSERT_NE(st.conf, nullptr);
    EXPECT_EQ(Dump(st.conf),
              "[]\nListen Port=8080\n[HTTP Server Generic Option]\nStart Up=yes\nempty=\n"
              "url=a=b\n");
    EXPECT_EQ(conf_get_bool(st.conf, "http server generic option", "start up"), 1);
    // A key with nothing after "=" exists with an empty value; null is kept for a key that is
    // absent.
    EXPECT_STREQ(conf_get_string(st.conf, "HTTP Server Generic Option", "empty"), "");
}

struct BadFileCase {
    const char *label;
    const char *content;
};

// In the last case the cut at '#' leaves "[S] " with a blank after the bracket, and that is no
// longer taken as a section line. A comment after a key's value does no such harm.
const BadFileCase kBadFiles[] = {
    {"KeyWithoutName", "a=1\n=x\n"},
    {"Junk", "a=1\n[S]\njunk\n"},
    {"OpenBracket", "[S\n"},
    {"CommentAfterSectionLeavesTrailingBlank", "[S] # note\n"},
};

class ProfileBadFile : public testing::TestWithParam<BadFileCase> {};

TEST_P(ProfileBadFile, FailsWholeLoadWithReport) {
    TestTempDir dir;
    std::string file = dir.Write("p.ini", GetParam().content);
    std::string good = dir.Write("good.ini", "k=v\n");

    // The store starts with valid content, so the checks after the failed read can show that the
    // old keys are gone as well.
    Store st(conf_mgmt_init(good.c_str()));
    ASSERT_NE(st.conf, nullptr);
    // The report goes to standard output, so that is the stream to capture.
    FdCapture out(STDOUT_FILENO);
    EXPECT_EQ(conf_mgmt_read(st.conf, file.c_str()), -1);
    EXPECT_EQ(out.Finish(), "profile " + file + " format not support\n");
    EXPECT_EQ(st.conf->section, nullptr);
    // The name of the new file is taken over even though its content was refused.
    EXPECT_STREQ(st.conf->filename, file.c_str());
    EXPECT_EQ(conf_get_string(st.conf, nullptr, "k"), nullptr);
    // Two of the cases have a valid a=1 above the bad line. It is not kept either, so the result
    // is the -1 of a missing key.
    EXPECT_EQ(conf_get_int(st.conf, nullptr, "a"), -1);
    // With no sections there is nothing to save, and the call refuses.
    EXPECT_EQ(conf_mgmt_save(st.conf, dir.File("out.ini").c_str()), -1);

    FdCapture out2(STDOUT_FILENO);
    Store fresh(conf_mgmt_init(file.c_str()));
    EXPECT_EQ(out2.Finish(), "profile " + file + " format not support\n");
    // A bad file still yields a store, not null. Callers have to look at section to see that the
    // load failed.
    ASSERT_NE(fresh.conf, nullptr);
    EXPECT_EQ(fresh.conf->section, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileBadFile, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFileCase> &p) {
                             return std::string(p.param.label);
                         });

TEST(Profile, MissingOrEmptyFileGivesTheEmptyNamedSectionAlone) {
    TestTempDir dir;
    // A file that does not exist is no error: it loads like an empty one, and reading it reports
    // 0.
    for (const std::string &file : {dir.File("absent.ini"), dir.Write("empty.ini", "")}) {
        Store st(conf_mgmt_init(file.c_str()));
        ASSERT_NE(st.conf, nullptr);
        EXPECT_EQ(Dump(st.conf), "[]\n");
        EXPECT_EQ(conf_mgmt_read(st.conf, file.c_str()), 0);
        // A second read replaces the "" section and does not add another.
        EXPECT_EQ(Dump(st.conf), "[]\n");
    }
}

TEST(Profile, ReadReplacesNameAndContent) {
    TestTempDir dir;
    std::string one = dir.Write("one.ini", "a=1\n");
    std::string two = dir.Write("two.ini", "[T]\nb=2\n");
    Store st(conf_mgmt_init(one.c_str()));
    ASSERT_NE(st.conf, nullptr);
    EXPECT_NE(st.conf->filename, one.c_str());  // an own copy
    EXPECT_EQ(conf_mgmt_read(st.conf, two.c_str()), 0);
    EXPECT_STREQ(st.conf->filename, two.c_str());
    // The "" section comes first even when the file opens with a header, and nothing of the first
    // file is left.
    EXPECT_EQ(Dump(st.conf), "[]\n[T]\nb=2\n");
    // Reloading from the store's own name must not read the name after freeing it.
    dir.Write("two.ini", "c=3\n");
    // The argument points into the store itself, so the call has to finish with it before it
    // replaces the name.
    EXPECT_EQ(conf_mgmt_read(st.conf, st.conf->filename), 0);
    EXPECT_EQ(Dump(st.conf), "[]\nc=3\n");
}

TEST(Profile, NamesAndValuesAreCutToTheirFields) {
    TestTempDir dir;
    std::string file =
        dir.Write("p.ini", "[" + std::string(600, 's') + "]\n" + std::string(300, 'k') + "=" +
                               std::string(3000, 'v') + "\n");
    Store st(conf_mgmt_init(file.c_str()));
    ASSERT_NE(st.conf, nullptr);
    ASSERT_NE(st.conf->section->next, nullptr);
    // The first section is the one named "", so the header's section is the second.
    const PROF_SECTION *s = st.conf->section->next;
    // 600 characters are cut to 512, and below 300 to 256 and 3000 to 2048. The load succeeds and
    // gives no sign of the loss.
    EXPECT_EQ(std::string(s->name), std::string(512, 's'));
    ASSERT_NE(s->key_list, nullptr);
    EXPECT_EQ(std::string(s->key_list->name), std::string(256, 'k'));
    EXPECT_EQ(std::string(s->key_list->value), std::string(2048, 'v'));
}

TEST(Profile, LineLongerThanTheReadBufferContinuesAsANewLine) {
    TestTempDir dir;
    // The first 4,095 bytes hold the key; the rest of the line is read as a line of its own.
    std::string tail_is_key = dir.Write("a.ini", "k=" + std::string(4093, 'v') + "t=1\n");
    Store st(conf_mgmt_init(tail_is_key.c_str()));
    ASSERT_NE(st.conf, nullptr);
    // The read buffer delivered 4093 characters of value, and the value field then kept 2048 of
    // them.
    EXPECT_EQ(Value(st.conf, nullptr, "k"), std::string(2048, 'v'));
    EXPECT_STREQ(conf_get_string(st.conf, nullptr, "t"), "1");

    // "k=" and 4093 v fill the first piece. The other 907 v form a line without "=", which fails
    // the whole load.
    std::string tail_is_junk = dir.Write("b.ini", "k=" + std::string(5000, 'v') + "\n");
    FdCapture out(STDOUT_FILENO);
    EXPECT_EQ(conf_mgmt_read(st.conf, tail_is_junk.c_str()), -1);
    EXPECT_EQ(out.Finish(), "profile " + tail_is_junk + " format not support\n");
}

struct GetCase {
    const char *value;  // null: key absent
    int32_t as_int;
    uint32_t as_hex;
    uint32_t as_ulong;
    double as_double;
    int32_t as_bool;
};

// Numbers are read up to the first character that does not fit: "12abc" is 12 as int but 0x12ABC
// as hex, and "FALSE" gives 0xFA in hex because it stops at the L. "-7" wraps in the unsigned
// forms to 0xFFFFFFF9. A missing key gives -1 or its like, but the unsigned long default has only
// six F digits. The bool is 1 for true or yes in any case and for text that starts with a non-zero
// decimal number, so "ff" and "0x1A" give 0; a missing key gives 255.
const GetCase kGetCases[] = {
    {nullptr, -1, 0xFFFFFFFFu, 0xFFFFFFu, -1.0, 255},
    {"True", 0, 0, 0, 0.0, 1},
    {"yes", 0, 0, 0, 0.0, 1},
    {"FALSE", 0, 0xFAu, 0, 0.0, 0},
    {"No", 0, 0, 0, 0.0, 0},
    {"0", 0, 0, 0, 0.0, 0},
    {"2", 2, 2, 2, 2.0, 1},
    {"-7", -7, 0xFFFFFFF9u, 0xFFFFFFF9u, -7.0, 1},
    {"ff", 0, 0xFFu, 0, 0.0, 0},
    {"0x1A", 0, 0x1Au, 0, 26.0, 0},
    {"12abc", 12, 0x12ABCu, 12, 12.0, 1},
    {"2.75", 2, 2, 2, 2.75, 1},
    {"", 0, 0, 0, 0.0, 0},
};

class ProfileGet : public testing::TestWithParam<GetCase> {};

TEST_P(ProfileGet, ConvertsValueOrGivesMissingDefault) {
    const GetCase &c = GetParam();
    // A null name makes an empty store without reading a file.
    Store st(conf_mgmt_init(nullptr));
    ASSERT_NE(st.conf, nullptr);
    if (c.value != nullptr) {
        ASSERT_EQ(conf_set_string(st.conf, "Sec", "Key", c.value), 0);
    } else {
        // Another key is set so that the section exists and only the key is missing.
        ASSERT_EQ(conf_set_string(st.conf, "Sec", "Other", "1"), 0);
    }
    // The names differ in case from those stored, so every getter is checked for that as well.
    EXPECT_EQ(conf_get_int(st.conf, "SEC", "key"), c.as_int);
    EXPECT_EQ(conf_get_hexlong(st.conf, "SEC", "key"), c.as_hex);
    EXPECT_EQ(conf_get_ulong(st.conf, "SEC", "key"), c.as_ulong);
    EXPECT_DOUBLE_EQ(conf_get_double(st.conf, "SEC", "key"), c.as_double);
    EXPECT_EQ(conf_get_bool(st.conf, "SEC", "key"), c.as_bool);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileGet, testing::ValuesIn(kGetCases));

TEST(Profile, SettersWriteTheirTextFormats) {
    Store st(conf_mgmt_init(nullptr));
    ASSERT_NE(st.conf, nullptr);
    EXPECT_EQ(conf_set_int(st.conf, "N", "int", -5), 0);
    // Above the signed 32 bit maximum of 2147483647; formatted as signed it would come out as
    // -294967296.
    EXPECT_EQ(conf_set_ulong(st.conf, "N", "ulong", 4000000000u), 0);
    EXPECT_EQ(conf_set_hexlong(st.conf, "N", "hex", 0xABCu), 0);
    EXPECT_EQ(conf_set_double(st.conf, "N", "double", 1.5), 0);
    // The largest negative double, to get the longest text that the fixed format can produce.
    EXPECT_EQ(conf_set_double(st.conf, "N", "huge", -1.7976931348623157e308), 0);
    EXPECT_EQ(conf_set_bool(st.conf, "N", "on", 7), 0);
    EXPECT_EQ(conf_set_bool(st.conf, "N", "off", 0), 0);
    // A null value stores an empty string, so the key exists afterwards.
    EXPECT_EQ(conf_set_string(st.conf, "N", "null", nullptr), 0);
    EXPECT_STREQ(conf_get_string(st.conf, "N", "int"), "-5");
    EXPECT_STREQ(conf_get_string(st.conf, "N", "ulong"), "4000000000");
    EXPECT_EQ(conf_get_ulong(st.conf, "N", "ulong"), 4000000000u);
    EXPECT_EQ(conf_get_hexlong(st.conf, "N", "hex"), 0xABCu);
    // Hex text is lower case and has no 0x in front.
    EXPECT_STREQ(conf_get_string(st.conf, "N", "hex"), "abc");
    EXPECT_STREQ(conf_get_string(st.conf, "N", "double"), "1.500000");
    std::string huge = Value(st.conf, "N", "huge");
    // A sign, 309 digits, the point and 6 decimals make 317 characters, none of them cut.
    EXPECT_EQ(huge.size(), 317u);
    EXPECT_EQ(huge.substr(0, 5), "-1797");
    EXPECT_STREQ(conf_get_string(st.conf, "N", "on"), "1");
    EXPECT_STREQ(conf_get_string(st.conf, "N", "off"), "0");
    EXPECT_STREQ(conf_get_string(st.conf, "N", "null"), "");
}

TEST(Profile, SetReplacesOrAddsAtTheFront) {
    TestTempDir dir;
    Store st(conf_mgmt_init(dir.Write("p.ini", "a=1\n[S]\nb=2\nc=3\n").c_str()));
    ASSERT_NE(st.conf, nullptr);
    EXPECT_EQ(conf_set_string(st.conf, "s", "C", "30"), 0);  // replaced in place
    EXPECT_EQ(conf_set_string(st.conf, "S", "d", "4"), 0);   // new key first in its section
    EXPECT_EQ(conf_set_int(st.conf, nullptr, "e", 5), 0);
    EXPECT_EQ(conf_set_string(st.conf, "T", "f", "6"), 0);  // new section
    EXPECT_EQ(conf_set_string(st.conf, "U", "g", "7"), 0);
    // New keys go to the front of their section. New sections go right behind the one named "", so
    // U, added last, stands before T and both stand before S. The replaced key keeps its place and
    // its stored spelling: it was set as "C" and still reads "c=30".
    EXPECT_EQ(Dump(st.conf), "[]\ne=5\na=1\n[U]\ng=7\n[T]\nf=6\n[S]\nd=4\nb=2\nc=30\n");
    EXPECT_EQ(conf_set_string(st.conf, "S", "b", std::string(3000, 'x').c_str()), 0);
    // Values set by a call are cut to the same 2048 characters as values read from a file.
    EXPECT_EQ(Value(st.conf, "S", "b"), std::string(2048, 'x'));
}

TEST(Profile, NewSectionGoesFirstWhenThereIsNoEmptyNamedSection) {
    Store st(conf_mgmt_init(nullptr));
    ASSERT_NE(st.conf, nullptr);
    EXPECT_EQ(st.conf->filename, nullptr);
    EXPECT_EQ(st.conf->section, nullptr);
    EXPECT_EQ(conf_set_string(st.conf, "A", "k", "1"), 0);
    EXPECT_EQ(conf_set_string(st.conf, "B", "k", "2"), 0);
    // The "" section goes to the front even when it is created last. Its keys are saved without a
    // header, so anywhere else they would be read back as part of the section before them.
    EXPECT_EQ(conf_set_string(st.conf, nullptr, "k", "0"), 0);
    EXPECT_EQ(Dump(st.conf), "[]\nk=0\n[B]\nk=2\n[A]\nk=1\n");
}

TEST(Profile, SaveWritesSectionsInOrderAndReloadsTheSame) {
    TestTempDir dir;
    std::string src = dir.Write("p.ini", "a = 1\n\n# c\n[S]\nb=two words\n[Empty]\n[T]\nc=\n");
    Store st(conf_mgmt_init(src.c_str()));
    ASSERT_NE(st.conf, nullptr);
    ASSERT_EQ(conf_set_string(st.conf, "New", "n", "9"), 0);
    std::string out = dir.File("out.ini");
    EXPECT_EQ(conf_mgmt_save(st.conf, out.c_str()), 0);
    // Comments and blank lines of the source are lost; the saved file has one blank line between
    // sections instead. A section without keys keeps its header.
    EXPECT_EQ(TestTempDir::Read(out),
              "a=1\n\n[New]\nn=9\n\n[S]\nb=two words\n\n[Empty]\n\n[T]\nc=\n");
    Store again(conf_mgmt_init(out.c_str()));
    ASSERT_NE(again.conf, nullptr);
    EXPECT_EQ(Dump(again.conf), Dump(st.conf));
}

TEST(Profile, SaveOfProfileWithoutEmptyNamedSectionStartsWithAHeader) {
    TestTempDir dir;
    Store st(conf_mgmt_init(nullptr));
    ASSERT_NE(st.conf, nullptr);
    ASSERT_EQ(conf_set_string(st.conf, "A", "k", "1"), 0);
    std::string out = dir.File("out.ini");
    EXPECT_EQ(conf_mgmt_save(st.conf, out.c_str()), 0);
    // With no "" section ahead of it, the first header is written without a blank line before it.
    EXPECT_EQ(TestTempDir::Read(out), "[A]\nk=1\n");
}

TEST(Profile, NullArgumentsAreRefused) {
    TestTempDir dir;
    Store st(conf_mgmt_init(nullptr));
    ASSERT_NE(st.conf, nullptr);
    EXPECT_EQ(conf_mgmt_read(nullptr, "x"), -1);
    EXPECT_EQ(conf_mgmt_read(st.conf, nullptr), -1);
    EXPECT_EQ(conf_mgmt_save(nullptr, dir.File("o").c_str()), -1);
    EXPECT_EQ(conf_mgmt_save(st.conf, dir.File("o").c_str()), -1);  // no profile yet
    // Gives the store something to save, so the next two refusals come from the null name and from
    // the directory that does not exist.
    ASSERT_EQ(conf_set_int(st.conf, "S", "k", 1), 0);
    EXPECT_EQ(conf_mgmt_save(st.conf, nullptr), -1);
    EXPECT_EQ(conf_mgmt_save(st.conf, dir.File("no/such/dir").c_str()), -1);
    EXPECT_EQ(conf_set_string(nullptr, "S", "k", "v"), -1);
    EXPECT_EQ(conf_set_string(st.conf, "S", nullptr, "v"), -1);
    EXPECT_EQ(conf_set_int(nullptr, "S", "k", 1), -1);
    EXPECT_EQ(conf_set_bool(st.conf, "S", nullptr, 1), -1);
    EXPECT_EQ(conf_get_string(nullptr, "S", "k"), nullptr);
    EXPECT_EQ(conf_get_string(st.conf, "S", nullptr), nullptr);
    EXPECT_EQ(conf_get_int(nullptr, "S", "k"), -1);
    // A null store gives the same values as a missing key, here 255 and not 0, so a caller that
    // only tests for non-zero takes it as true.
    EXPECT_EQ(conf_get_bool(nullptr, "S", "k"), 255);
    conf_mgmt_cleanup(nullptr);
}

// Section and key lines around random bytes (any but line feed and '#'), some longer than
// their fields or the read buffer, and now and then a line of bytes alone.
std::string GarbageProfile(std::mt19937 &rng, int lines) {
    auto bytes = [&rng](size_t max) {
        // The length is 0 to max - 1.
        std::string s(rng() % max, '\0');
        for (char &c : s) {
            c = static_cast<char>(rng() & 0xFF);
            // A line feed would split the line and '#' would cut it short, so both are replaced.
            if (c == '\n' || c == '#') {
                c = 'x';
            }
        }
        return s;
    };
    std::string out;
    for (int i = 0; i < lines; ++i) {
        // Of 16 kinds, 0 is a line of bytes alone, 1 to 3 are sections and the other 12 are keys.
        // Kind 1 can pass the 512 characters of a section name, kind 4 the 256 of a key name, and
        // kind 5 the 4095 of the read buffer.
        uint32_t kind = rng() % 16;
        if (kind == 0) {
            out += bytes(64);
        } else if (kind < 4) {
            out += "[" + bytes(kind == 1 ? 700 : 20) + "]";
        } else {
            // The leading "k" gives every key line a name even when the random part is empty or
            // starts with "=".
            out += "k" + bytes(kind == 4 ? 400 : 20);
            out += "=" + bytes(kind == 5 ? 5000 : 40);
        }
        out += '\n';
    }
    return out;
}

TEST(Profile, BinaryGarbageLoadsBoundedOrFails) {
    TestTempDir dir;
    std::mt19937 rng(77);
    int loaded = 0;
    int failed = 0;
    for (int round = 0; round < 100; ++round) {
        // One bad line fails a load, so the files have just 1 to 8 lines; that leaves room for
        // some of them to load.
        std::string file = dir.Write("junk.ini", GarbageProfile(rng, 1 + round % 8));
        FdCapture out(STDOUT_FILENO);
        Store st(conf_mgmt_init(file.c_str()));
        // Ends the capture before the checks, so their own messages reach the real output.
        std::string said = out.Finish();
        ASSERT_NE(st.conf, nullptr);
        // A null section list marks a failed load, as a successful one has at least the section
        // named "".
        if (st.conf->section == nullptr) {
            ++failed;
            EXPECT_EQ(said, "profile " + file + " format not support\n");
            continue;
        }
        ++loaded;
        EXPECT_EQ(said, "");
        for (const PROF_SECTION *s = st.conf->section; s != nullptr; s = s->next) {
            // A length below the field size means the terminator lies inside the field. strnlen
            // stops at the field's end, so the check does not run on when there is none.
            ASSERT_LT(strnlen(s->name, sizeof s->name), sizeof s->name);
            for (const PROF_KEY *k = s->key_list; k != nullptr; k = k->next) {
                ASSERT_LT(strnlen(k->name, sizeof k->name), sizeof k->name);
                ASSERT_LT(strnlen(k->value, sizeof k->value), sizeof k->value);
                EXPECT_GT(strlen(k->name), 0u);
            }
        }
    }
    // Both outcomes must have occurred, or one half of the checks above would not have run at all.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
