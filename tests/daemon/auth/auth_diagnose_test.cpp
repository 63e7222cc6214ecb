/*
 * Checks the diagnose record, a struct of fixed-size text fields, and the formatters that build
 * the tagged elements stored in it. A formatter returns a pointer to its finished text, a setter
 * puts such a text into one field, and diagnose_copy takes the whole record out. Tables of
 * setters, fields and formatters let one test apply the same rule to all of them through member
 * pointers. Tests that use get_diagnose_instance share one record, so they reset or fill it first.
 * The last test copies that record while other threads write to it.
 */
#include "daemon/auth/auth_diagnose.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/auth/auth_errorcode.h"

namespace {

using Field = char (QUELMAUTH_DIAGNOSE::*)[DIAGNOSE_TEXT_SIZE];
using Setter = int32_t (*)(QUELMAUTH_DIAGNOSE *, const char *);

// Pairs a setter with the one field it may change. set is a plain function pointer, to which the
// table's lambdas convert because they capture nothing.
struct SetterCase {
    const char *name;
    Setter set;
    Field field;
};

// The two formatting setters take the finished text through "%s", as the daemon does.
const SetterCase kSetters[] = {
    {"es_server", diagnose_es_server, &QUELMAUTH_DIAGNOSE::str_connect_es_server},
    {"es_redirect",
     [](QUELMAUTH_DIAGNOSE *d, const char *t) { return diagnose_es_redirect(d, "%s", t); },
     &QUELMAUTH_DIAGNOSE::str_es_redirect},
    {"rt_server",
     [](QUELMAUTH_DIAGNOSE *d, const char *t) { return diagnose_rt_server(d, "%s", t); },
     &QUELMAUTH_DIAGNOSE::str_connect_rt_server},
    {"rt_regist", diagnose_rt_regist, &QUELMAUTH_DIAGNOSE::str_rt_regist},
    {"rt_login", diagnose_rt_login, &QUELMAUTH_DIAGNOSE::str_rt_login},
    {"playauth", diagnose_playauth, &QUELMAUTH_DIAGNOSE::str_playauth},
    {"tcp_proxy", diagnose_tcp_proxy, &QUELMAUTH_DIAGNOSE::str_tcp_proxy},
};

// The order matters: the concurrent test at the end pairs entry i with entry i of its own list of
// tags. A new or moved field has to take the same place in both.
const Field kFields[] = {
    &QUELMAUTH_DIAGNOSE::str_connect_es_server, &QUELMAUTH_DIAGNOSE::str_es_redirect,
    &QUELMAUTH_DIAGNOSE::str_connect_rt_server, &QUELMAUTH_DIAGNOSE::str_rt_regist,
    &QUELMAUTH_DIAGNOSE::str_rt_login,          &QUELMAUTH_DIAGNOSE::str_playauth,
    &QUELMAUTH_DIAGNOSE::str_tcp_proxy,
};

// Formatters in one shape: status, description, detail (ignored by the one-slot elements).
using Formatter = const char *(*)(int32_t, const char *, const char *);

// tag is the element name in the output, which can differ from the setter's name: "redirect" here,
// "es_redirect" there. has_detail tells whether the body is the description, a blank and the
// detail, or the description alone.
struct FormatterCase {
    const char *tag;
    Formatter format;
    bool has_detail;
};

const FormatterCase kFormatters[] = {
    {"es_server",
     [](int32_t s, const char *d, const char *x) {
         // Passing the detail through "%s" keeps any percent sign in it as ordinary text.
         return diagnose_es_server_format(s, d, "%s", x);
     },
     true},
    {"redirect",
     [](int32_t s, const char *d, const char *) { return diagnose_es_redirect_format(s, d); },
     false},
    {"rt_server",
     [](int32_t s, const char *d, const char *) { return diagnose_rt_server_format(s, d); }, false},
    {"regist",
     [](int32_t s, const char *d, const char *x) {
         return diagnose_rt_regist_format(s, d, "%s", x);
     },
     true},
    {"login",
     [](int32_t s, const char *d, const char *x) {
         return diagnose_rt_login_format(s, d, "%s", x);
     },
     true},
    {"playauth",
     [](int32_t s, const char *d, const char *x) {
         return diagnose_playauth_format(s, d, "%s", x);
     },
     true},
    {"proxy",
     [](int32_t s, const char *d, const char *x) {
         return diagnose_tcp_proxy_format(s, d, "%s", x);
     },
     true},
};

// Builds the expected text independently of the formatters: element("proxy", 0, "ok") gives <proxy
// status="0">ok</proxy>. The body goes in as it is, without escaping.
std::string element(const char *tag, int32_t status, const std::string &body) {
    return "<" + std::string(tag) + " status=\"" + std::to_string(status) + "\">" + body + "</" +
           tag + ">";
}

// Returns void because the fatal ASSERT macros require it. A failure here ends this helper only,
// and the calling test goes on.
void fill_all(QUELMAUTH_DIAGNOSE *d, const char *text) {
    for (const SetterCase &s : kSetters) {
        ASSERT_EQ(s.set(d, text), 0) << s.name;
    }
}

TEST(Diagnose, InstanceIsOneRecordForTheProcess) {
    QUELMAUTH_DIAGNOSE *first = get_diagnose_instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(get_diagnose_instance(), first);
    QUELMAUTH_DIAGNOSE *from_thread = nullptr;
    // The join makes the other thread's write to from_thread visible before it is compared, and
    // shows that the record is not kept per thread.
    std::thread([&] { from_thread = get_diagnose_instance(); }).join();
    EXPECT_EQ(from_thread, first);
}

TEST(Diagnose, ResetEmptiesEveryFieldAndReturnsTheRecord) {
    QUELMAUTH_DIAGNOSE *d = get_diagnose_instance();
    // Gives every field some text first, as the reset would otherwise have nothing to prove on a
    // record that is already empty.
    fill_all(d, "<x status=\"0\">before</x>");
    EXPECT_EQ(diagnose_reset(d), d);
    for (Field f : kFields) {
        EXPECT_STREQ(d->*f, "");
    }
    EXPECT_EQ(diagnose_reset(nullptr), nullptr);
}

TEST(Diagnose, EachSetterWritesOnlyItsOwnField) {
    QUELMAUTH_DIAGNOSE d{};
    for (const SetterCase &s : kSetters) {
        SCOPED_TRACE(s.name);
        // Clears what the previous round wrote. Without it that field would still hold its text
        // and fail the check for emptiness.
        diagnose_reset(&d);
        ASSERT_EQ(s.set(&d, "<e status=\"0\">one</e>"), 0);
        for (Field f : kFields) {
            EXPECT_STREQ(d.*f, f == s.field ? "<e status=\"0\">one</e>" : "");
        }
    }
}

TEST(Diagnose, SetterReplacesTheWholeOldText) {
    QUELMAUTH_DIAGNOSE d{};
    for (const SetterCase &s : kSetters) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.set(&d, "a long first text that must vanish"), 0);
        ASSERT_EQ(s.set(&d, "short"), 0);
        EXPECT_STREQ(d.*(s.field), "short");
        // Nothing of the old text may linger behind the new terminator.
        const char *field = d.*(s.field);
        // "short" has five characters, so index 5 is its terminator, and everything from there to
        // the end of the field must be zero.
        for (int i = 5; i < DIAGNOSE_TEXT_SIZE; ++i) {
            ASSERT_EQ(field[i], '\0') << "byte " << i;
        }
    }
}

TEST(Diagnose, NullRecordGivesMinusOneAndChangesNothing) {
    QUELMAUTH_DIAGNOSE *d = get_diagnose_instance();
    diagnose_reset(d);
    fill_all(d, "kept");
    QUELMAUTH_DIAGNOSE before;
    // before is filled entirely by this copy, so the memcmp at the end compares every byte of the
    // record, not just the visible texts.
    ASSERT_EQ(diagnose_copy(d, &before), 0);
    for (const SetterCase &s : kSetters) {
        EXPECT_EQ(s.set(nullptr, "lost"), -1) << s.name;
    }
    EXPECT_EQ(diagnose_es_redirect(nullptr, "%d", 1), -1);
    EXPECT_EQ(diagnose_rt_server(nullptr, "%d", 1), -1);
    EXPECT_EQ(memcmp(d, &before, sizeof(before)), 0);
}

TEST(Diagnose, NullTextLeavesTheFieldEmpty) {
    QUELMAUTH_DIAGNOSE d{};
    fill_all(&d, "old");
    // The setters are called by name because the table's lambdas would pass null as the argument
    // of "%s" rather than as the format. A null text counts as success and clears the field.
    EXPECT_EQ(diagnose_es_server(&d, nullptr), 0);
    EXPECT_EQ(diagnose_es_redirect(&d, nullptr), 0);
    EXPECT_EQ(diagnose_rt_server(&d, nullptr), 0);
    EXPECT_EQ(diagnose_rt_regist(&d, nullptr), 0);
    EXPECT_EQ(diagnose_rt_login(&d, nullptr), 0);
    EXPECT_EQ(diagnose_playauth(&d, nullptr), 0);
    EXPECT_EQ(diagnose_tcp_proxy(&d, nullptr), 0);
    for (Field f : kFields) {
        EXPECT_STREQ(d.*f, "");
    }
}

TEST(Diagnose, FormattingSettersApplyTheirArguments) {
    QUELMAUTH_DIAGNOSE d{};
    EXPECT_EQ(diagnose_es_redirect(&d, "<redirect status=\"%d\">%s</redirect>", 0, "ok "), 0);
    EXPECT_STREQ(d.str_es_redirect, "<redirect status=\"0\">ok </redirect>");
    EXPECT_EQ(diagnose_rt_server(&d, "%s:%u", "edge", 3538u), 0);
    EXPECT_STREQ(d.str_connect_rt_server, "edge:3538");
}

TEST(Diagnose, FormattingSetterMayQuoteTheRecordItself) {
    QUELMAUTH_DIAGNOSE d{};
    ASSERT_EQ(diagnose_rt_server(&d, "%s", "abc"), 0);
    // The argument points into the field being written. The setter therefore has to finish
    // formatting before it touches the field, or "abc" would be lost before it was read.
    ASSERT_EQ(diagnose_rt_server(&d, "[%s]", d.str_connect_rt_server), 0);
    EXPECT_STREQ(d.str_connect_rt_server, "[abc]");
}

TEST(Diagnose, OverLongTextIsCutToTheField) {
    const std::string longer(5000, 'x');
    QUELMAUTH_DIAGNOSE d{};
    for (const SetterCase &s : kSetters) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.set(&d, longer.c_str()), 0);
        // A field keeps 1023 characters and a terminator. Cutting is not reported: the setter
        // still returns 0.
        EXPECT_EQ(strlen(d.*(s.field)), 1023u);
        EXPECT_EQ(std::string(d.*(s.field)), longer.substr(0, 1023));
    }
    const std::string exact(1023, 'y');
    ASSERT_EQ(diagnose_playauth(&d, exact.c_str()), 0);
    EXPECT_EQ(std::string(d.str_playauth), exact);
}

TEST(Diagnose, CopyTakesAllSevenTexts) {
    QUELMAUTH_DIAGNOSE d{};
    for (size_t i = 0; i < sizeof(kSetters) / sizeof(kSetters[0]); ++i) {
        // Each field gets its own index as text, "0" to "6", so that swapped or repeated fields
        // would be noticed.
        ASSERT_EQ(kSetters[i].set(&d, std::to_string(i).c_str()), 0);
    }
    QUELMAUTH_DIAGNOSE copy;
    // Fills the target with a byte other than zero, so that any part the copy left out would
    // differ from the source.
    memset(&copy, 'z', sizeof(copy));
    ASSERT_EQ(diagnose_copy(&d, &copy), 0);
    EXPECT_EQ(memcmp(&copy, &d, sizeof(d)), 0);
    EXPECT_STREQ(copy.str_tcp_proxy, "6");
    // Source and target may be the same record, and its texts must survive.
    EXPECT_EQ(diagnose_copy(&d, &d), 0);
    EXPECT_STREQ(d.str_connect_es_server, "0");
    EXPECT_EQ(diagnose_copy(nullptr, &copy), -1);
    EXPECT_EQ(diagnose_copy(&d, nullptr), -1);
}

TEST(DiagnoseFormat, BuildsEachStepsElement) {
    for (const FormatterCase &f : kFormatters) {
        SCOPED_TRACE(f.tag);
        const char *desc = get_errorcode_description(10011);
        // The description of code 10011 ends with a blank and the formatter adds another before
        // the detail, so two blanks stand in front of "ret=-5".
        std::string body = f.has_detail ? std::string(desc) + " ret=-5" : std::string(desc);
        EXPECT_EQ(f.format(10000, desc, "ret=-5"), element(f.tag, 10000, body));
        // The separating blank is written even when the detail is empty, which is why "success "
        // gains a second one here but not in a one-slot element.
        std::string ok_body = f.has_detail ? "success  " : "success ";
        EXPECT_EQ(f.format(0, get_errorcode_description(0), ""), element(f.tag, 0, ok_body));
    }
}

TEST(DiagnoseFormat, FailedEntryConnectionSeparatesDescriptionAndDetailByTwoBlanks) {
    const char *text =
        diagnose_es_server_format(10000, get_errorcode_description(10002), "ret=%d", -1);
    EXPECT_STREQ(text, "<es_server status=\"10000\">connect es server failed.  ret=-1</es_server>");
}

TEST(DiagnoseFormat, DetailIsFormattedWithItsArguments) {
    // Three blanks come together here: the end of the description, the separator and the start of
    // the detail.
    EXPECT_STREQ(diagnose_rt_regist_format(10000, "regist data encode failed. ", " ret=%d", -3),
                 "<regist status=\"10000\">regist data encode failed.   ret=-3</regist>");
    EXPECT_STREQ(diagnose_rt_login_format(10000, "x", "%s/%u/%c", "s", 7u, 'c'),
                 "<login status=\"10000\">x s/7/c</login>");
    EXPECT_STREQ(diagnose_tcp_proxy_format(INT32_MIN, "", "%s", ""),
                 "<proxy status=\"-2147483648\"> </proxy>");
}

TEST(DiagnoseFormat, NullDescriptionAndDetailCountAsEmpty) {
    // Null counts as an empty text, not as a missing slot, so the separating blank remains between
    // the tags. The one-slot elements below have an entirely empty body.
    EXPECT_STREQ(diagnose_playauth_format(0, nullptr, nullptr),
                 "<playauth status=\"0\"> </playauth>");
    EXPECT_STREQ(diagnose_es_redirect_format(1, nullptr), "<redirect status=\"1\"></redirect>");
    EXPECT_STREQ(diagnose_rt_server_format(1, nullptr), "<rt_server status=\"1\"></rt_server>");
}

TEST(DiagnoseFormat, OverLongTextsAreCutAndTheElementStillCloses) {
    const std::string big(3000, 'd');
    for (const FormatterCase &f : kFormatters) {
        SCOPED_TRACE(f.tag);
        const std::string head = "<" + std::string(f.tag) + " status=\"10000\">";
        const std::string tail = "</" + std::string(f.tag) + ">";
        // The first input overflows through the detail and the second through the description,
        // since the cut must work in either slot.
        struct {
            const char *what;
            std::string desc, detail;
        } inputs[] = {{"long detail", "short ", big}, {"long description", big, "ret=1"}};
        for (const auto &in : inputs) {
            if (!f.has_detail && in.desc.size() < big.size()) {
                continue;  // a one-slot element has no detail to overflow it
            }
            SCOPED_TRACE(in.what);
            std::string out = f.format(10000, in.desc.c_str(), in.detail.c_str());
            // The limit covers the whole element, so the body gives way and the tags stay
            // complete. For "proxy" the opening tag takes 22 characters and the closing one 8,
            // which leaves 993 for the body.
            ASSERT_EQ(out.size(), 1023u);
            EXPECT_EQ(out.compare(0, head.size(), head), 0);
            EXPECT_EQ(out.compare(out.size() - tail.size(), tail.size(), tail), 0);
            std::string body = out.substr(head.size(), out.size() - head.size() - tail.size());
            std::string full = f.has_detail ? in.desc + " " + in.detail : in.desc;
            // What is left of the body must be an unchanged beginning of the uncut text.
            EXPECT_EQ(body, full.substr(0, body.size()));
        }
    }
}

TEST(DiagnoseFormat, BufferLastsUntilTheSameFormatterIsCalledAgain) {
    const char *first = diagnose_es_server_format(0, "one ", "%s", "");
    // A real copy is needed because first points into the formatter's own buffer, which the later
    // call to the same formatter overwrites.
    const std::string kept = first;
    // Other formatters have buffers of their own.
    diagnose_rt_regist_format(1, "two ", "%s", "");
    diagnose_es_redirect_format(2, "three ");
    EXPECT_EQ(std::string(first), kept);
    const char *second = diagnose_es_server_format(3, "four ", "%s", "");
    // The same address comes back with new text in it. A caller that needs the old text must store
    // it before calling this formatter again.
    EXPECT_EQ(second, first);
    EXPECT_STREQ(first, "<es_server status=\"3\">four  </es_server>");
}

TEST(DiagnoseFormat, ThreadsFormattingAtOnceKeepTheirOwnTexts) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            // Two halves of 450 letters and the blank between them make 901 characters, which with
            // the tags stays below the 1023 limit, so nothing is cut.
            const std::string mine(450, static_cast<char>('a' + t));
            const std::string want = element("playauth", t, mine + " " + mine);
            for (int i = 0; i < kRounds; ++i) {
                // All threads use the same formatter, so the result is right only if each has a
                // buffer of its own. Each thread repeats one letter, which makes foreign text easy
                // to spot.
                const char *out = diagnose_playauth_format(t, mine.c_str(), "%s", mine.c_str());
                if (want != out) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

// A copied field is either empty or one writer's complete element: every letter of its body
// comes from the same writer.
bool is_whole(const std::string &text, const std::string &tag) {
    // The reader may take its copy before a field has been written for the first time, so an empty
    // text is accepted here.
    if (text.empty()) {
        return true;
    }
    const std::string head = "<" + tag + " status=\"0\">";
    const std::string tail = "</" + tag + ">";
    // The size is tested first, so the subtraction and the substr that follow stay within the
    // text.
    if (text.size() != head.size() + 901 + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string body = text.substr(head.size(), 901);
    for (size_t i = 0; i < body.size(); ++i) {
        // Index 450 is the blank between the halves. Any other character has to equal the first
        // one, so a body that mixes "a" and "b" is a torn one.
        char want = i == 450 ? ' ' : body[0];
        if (body[i] != want) {
            return false;
        }
    }
    return true;
}

TEST(Diagnose, ConcurrentWritersNeverShowTheReaderAHalfWrittenText) {
    QUELMAUTH_DIAGNOSE *d = get_diagnose_instance();
    diagnose_reset(d);
    constexpr int kWriters = 4;
    constexpr int kRounds = 1500;
    // Starts at the full number before any thread runs, so the reader cannot see 0 while writers
    // are still to come.
    std::atomic<int> writers_left{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, d, &writers_left] {
            const std::string half(450, static_cast<char>('a' + w));
            const char *h = half.c_str();
            for (int i = 0; i < kRounds; ++i) {
                diagnose_es_server(d, diagnose_es_server_format(0, h, "%s", h));
                // This formatter has no detail slot, so the two halves are joined beforehand. That
                // gives all seven fields the same 901-character body, and is_whole can judge each
                // of them.
                diagnose_es_redirect(d, "%s",
                                     diagnose_es_redirect_format(0, (half + " " + half).c_str()));
                diagnose_rt_server(d, "%s",
                                   diagnose_rt_server_format(0, (half + " " + half).c_str()));
                diagnose_rt_regist(d, diagnose_rt_regist_format(0, h, "%s", h));
                diagnose_rt_login(d, diagnose_rt_login_format(0, h, "%s", h));
                diagnose_playauth(d, diagnose_playauth_format(0, h, "%s", h));
                diagnose_tcp_proxy(d, diagnose_tcp_proxy_format(0, h, "%s", h));
            }
            --writers_left;
        });
    }
    const char *tags[] = {"es_server", "redirect", "rt_server", "regist",
                          "login",     "playauth", "proxy"};
    int reads = 0;
    int torn = 0;
    QUELMAUTH_DIAGNOSE copy;
    // The body runs before the condition is tested, so at least one copy is checked even if the
    // writers finish first.
    do {
        ASSERT_EQ(diagnose_copy(d, &copy), 0);
        ++reads;
        for (size_t i = 0; i < 7; ++i) {
            // Fields are judged one at a time. Two fields of a copy may come from different
            // writers, but each text must be whole.
            if (!is_whole(copy.*(kFields[i]), tags[i])) {
                ++torn;
            }
        }
    } while (writers_left.load() > 0);
    for (std::thread &th : writers) {
        th.join();
    }
    EXPECT_EQ(torn, 0) << "after " << reads << " copies";
    ASSERT_EQ(diagnose_copy(d, &copy), 0);
    for (size_t i = 0; i < 7; ++i) {
        // Once the writers are joined every field has been written, so the empty text that
        // is_whole accepts no longer counts as correct.
        EXPECT_FALSE(std::string(copy.*(kFields[i])).empty());
        EXPECT_TRUE(is_whole(copy.*(kFields[i]), tags[i])) << tags[i];
    }
    // Leaves the shared record empty for whichever test uses it next.
    diagnose_reset(d);
}

}  // namespace
