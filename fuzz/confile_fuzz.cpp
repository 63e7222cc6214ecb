// The profile loader on arbitrary files. The loaded sections and keys are compared with a
// plain model of the format (lines of up to 4,095 characters, trimmed, cut at "#", then a
// [section], a key = value or an error that fails the whole load); every key is looked up
// and converted; a profile written back and loaded again must give the same sections, keys
// and values (when no name or value was cut at its field's edge into a form that reads back
// otherwise); keys set afterwards must read back.
//
// Input: the file's bytes.
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "base/adif/confile.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr size_t kLineRead = 4095;  // characters a read takes at most
constexpr size_t kSectionMax = 512;
constexpr size_t kNameMax = 256;
constexpr size_t kValueMax = 2048;

struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
};
using Profile = std::vector<Section>;

bool is_trim(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim(const std::string &s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && is_trim(s[b])) {
        ++b;
    }
    while (e > b && is_trim(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

std::string trim_cut(const std::string &s, size_t max) {
    return trim(s).substr(0, max);
}

// The profile the file describes; false for a line of unknown form.
bool model_load(const std::string &file, Profile *out) {
    out->assign(1, Section{});
    for (std::string line : fgets_lines(file, kLineRead)) {
        line = trim(line);
        line = line.substr(0, line.find('#'));
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            Section sec;
            sec.name = trim_cut(line.substr(1, line.size() - 2), kSectionMax);
            out->push_back(sec);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            return false;
        }
        out->back().keys.emplace_back(trim_cut(line.substr(0, eq), kNameMax),
                                      trim_cut(line.substr(eq + 1), kValueMax));
    }
    return true;
}

Profile snapshot(const ConfMgmt *conf) {
    Profile p;
    for (const PROF_SECTION *sec = conf->section; sec != nullptr; sec = sec->next) {
        FUZZ_CHECK(strnlen(sec->name, sizeof sec->name) < sizeof sec->name);
        Section s;
        s.name = sec->name;
        for (const PROF_KEY *k = sec->key_list; k != nullptr; k = k->next) {
            FUZZ_CHECK(strnlen(k->name, sizeof k->name) < sizeof k->name);
            FUZZ_CHECK(strnlen(k->value, sizeof k->value) < sizeof k->value);
            s.keys.emplace_back(k->name, k->value);
        }
        p.push_back(s);
    }
    return p;
}

bool same(const Profile &a, const Profile &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].keys != b[i].keys) {
            return false;
        }
    }
    return true;
}

// Whether the profile reads back as written: the empty-named section only first (its keys
// are written without a header), and no name or value that a cut left with blanks at an end
// or in a form that reads back as a section line.
bool writes_back(const Profile &p) {
    for (size_t i = 0; i < p.size(); ++i) {
        if (i > 0 && p[i].name.empty()) {
            return false;
        }
        if (trim(p[i].name) != p[i].name) {
            return false;
        }
        for (const auto &kv : p[i].keys) {
            if (trim(kv.first) != kv.first || trim(kv.second) != kv.second) {
                return false;
            }
            if (kv.first.front() == '[' && !kv.second.empty() && kv.second.back() == ']') {
                return false;
            }
        }
    }
    return true;
}

// The value lookups must give: the first key of that name in the first section of that
// name, both without regard to case.
const std::string *model_get(const Profile &p, const std::string &section, const std::string &key) {
    for (const Section &s : p) {
        if (strcasecmp(s.name.c_str(), section.c_str()) == 0) {
            for (const auto &kv : s.keys) {
                if (strcasecmp(kv.first.c_str(), key.c_str()) == 0) {
                    return &kv.second;
                }
            }
            return nullptr;
        }
    }
    return nullptr;
}

void check_lookups(ConfMgmt *conf, const Profile &p) {
    for (const Section &s : p) {
        // The empty-named section is reached by its name and by a null section name.
        const char *sec = s.name.empty() ? nullptr : s.name.c_str();
        for (const auto &kv : s.keys) {
            // A key of a later section of the same name is not reached: null then.
            const std::string *want = model_get(p, s.name, kv.first);
            const char *got = conf_get_string(conf, sec, kv.first.c_str());
            FUZZ_CHECK((want != nullptr) == (got != nullptr));
            FUZZ_CHECK(want == nullptr || *want == got);
            // The conversions only have to read the text safely.
            (void)conf_get_int(conf, sec, kv.first.c_str());
            (void)conf_get_hexlong(conf, sec, kv.first.c_str());
            (void)conf_get_ulong(conf, sec, kv.first.c_str());
            (void)conf_get_double(conf, sec, kv.first.c_str());
            int32_t b = conf_get_bool(conf, sec, kv.first.c_str());
            FUZZ_CHECK(want != nullptr ? (b == 0 || b == 1) : b == 255);
        }
    }
    // Names no file can hold: a loaded section name never has "#", a key name never "=".
    FUZZ_CHECK(conf_get_string(conf, "no#section", "k") == nullptr);
    FUZZ_CHECK(conf_get_bool(conf, nullptr, "no=key") == 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static MemFile file("confile_fuzz");
    static MemFile saved("confile_fuzz_saved");
    std::string text(reinterpret_cast<const char *>(data), size);
    file.write(data, size);

    Profile want;
    bool loads = model_load(text, &want);
    ConfMgmt *conf = conf_mgmt_init(file.path());
    FUZZ_CHECK(conf != nullptr);
    FUZZ_CHECK((conf->section != nullptr) == loads);
    if (conf->section == nullptr) {
        FUZZ_CHECK(conf_mgmt_save(conf, saved.path()) == -1);
        conf_mgmt_cleanup(conf);
        return 0;
    }
    Profile got = snapshot(conf);
    FUZZ_CHECK(same(got, want));
    check_lookups(conf, got);

    bool round_trip = writes_back(got);
    if (round_trip) {
        FUZZ_CHECK(conf_mgmt_save(conf, saved.path()) == 0);
        ConfMgmt *again = conf_mgmt_init(saved.path());
        FUZZ_CHECK(again != nullptr && again->section != nullptr);
        FUZZ_CHECK(same(snapshot(again), got));
        conf_mgmt_cleanup(again);
    }

    // Changes: a key of the file, a key of the empty-named section, a new section.
    const Section &last = got.back();
    std::string key = last.keys.empty() ? "fuzz_key" : last.keys.front().first;
    const char *sec = last.name.empty() ? nullptr : last.name.c_str();
    FUZZ_CHECK(conf_set_string(conf, sec, key.c_str(), "changed") == 0);
    FUZZ_CHECK(strcmp(conf_get_string(conf, sec, key.c_str()), "changed") == 0);
    FUZZ_CHECK(conf_set_int(conf, nullptr, "fuzz_int", -17) == 0);
    FUZZ_CHECK(conf_get_int(conf, nullptr, "fuzz_int") == -17);
    FUZZ_CHECK(conf_set_hexlong(conf, "fuzz new section", "hex", 0xBEEFu) == 0);
    FUZZ_CHECK(conf_get_hexlong(conf, "fuzz new section", "hex") == 0xBEEFu);
    FUZZ_CHECK(conf_set_double(conf, "fuzz new section", "d", -1e300) == 0);
    FUZZ_CHECK(conf_set_bool(conf, "fuzz new section", "b", 7) == 0);
    FUZZ_CHECK(conf_get_bool(conf, "fuzz new section", "b") == 1);
    FUZZ_CHECK(conf_set_string(conf, "fuzz new section", nullptr, "x") == -1);
    if (round_trip) {
        Profile changed = snapshot(conf);
        FUZZ_CHECK(conf_mgmt_save(conf, saved.path()) == 0);
        FUZZ_CHECK(conf_mgmt_read(conf, saved.path()) == 0);
        FUZZ_CHECK(same(snapshot(conf), changed));
    }
    conf_mgmt_cleanup(conf);
    return 0;
}
