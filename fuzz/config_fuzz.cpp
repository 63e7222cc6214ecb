// The parameter file reader on arbitrary files, for the keys the daemon reads and for a key
// the file itself names. Every answer is compared with a plain model of the file format:
// lines read in pieces of at most 254 characters, one trailing LF or CR dropped, a comment
// from the first ";", "#" or "!", the name before the first "=", a value between the first
// and the last double quote when it has two, blanks skipped before name and value.
//
// Input: the file's bytes.
#include <string>
#include <vector>

#include "base/adif/config.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr size_t kPiece = 254;  // characters a read takes at most

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The value the file gives key, or false.
bool model_lookup(const std::string &file, const std::string &key, std::string *value) {
    for (std::string line : fgets_lines(file, kPiece)) {
        if (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        size_t eq = line.find('=');
        size_t comment = line.find_first_of(";#!");
        if (eq == std::string::npos || comment < eq) {
            continue;
        }
        std::string name_part = line.substr(0, eq);
        std::string value_part = line.substr(
            eq + 1, comment == std::string::npos ? std::string::npos : comment - eq - 1);
        size_t first_quote = value_part.find('"');
        if (first_quote != std::string::npos) {
            size_t last_quote = value_part.rfind('"');
            if (last_quote == first_quote) {
                continue;  // missing end quote
            }
            value_part = value_part.substr(first_quote + 1, last_quote - first_quote - 1);
        }
        size_t n = 0;
        while (n < name_part.size() && is_blank(name_part[n])) {
            ++n;
        }
        size_t n_end = n;
        while (n_end < name_part.size() && !is_blank(name_part[n_end])) {
            ++n_end;
        }
        std::string name = name_part.substr(n, n_end - n);
        if (name.empty()) {
            continue;  // missing variable name
        }
        size_t v = 0;
        while (v < value_part.size() && is_blank(value_part[v])) {
            ++v;
        }
        if (v == value_part.size()) {
            continue;  // missing value
        }
        if (name == key) {
            *value = value_part.substr(v);
            return true;
        }
    }
    return false;
}

// The first name the file assigns (the text before the first "=", blanks dropped), so the
// lookups also take the path where the key is there.
std::string first_name(const std::string &file) {
    size_t eq = file.find('=');
    if (eq == std::string::npos) {
        return "missing";
    }
    size_t start = file.find_last_of("\n", eq);
    start = start == std::string::npos ? 0 : start + 1;
    std::string name;
    for (size_t i = start; i < eq; ++i) {
        if (!is_blank(file[i]) && file[i] != '\0') {
            name += file[i];
        } else if (!name.empty()) {
            break;
        }
    }
    return name.empty() ? "missing" : name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static MemFile file("config_fuzz");
    std::string text(reinterpret_cast<const char *>(data), size);
    file.write(data, size);

    const std::string keys[] = {"entry_name",      "entry_name1",     "oemid",
                                "default_epg_url", "local_http_port", first_name(text)};
    for (const std::string &key : keys) {
        const char *got = ReadParseParam(file.path(), key.c_str());
        std::string want;
        bool found = model_lookup(text, key, &want);
        FUZZ_CHECK((got != nullptr) == found);
        if (got != nullptr) {
            FUZZ_CHECK(strlen(got) < kPiece);
            FUZZ_CHECK(want == got);
        }
    }
    return 0;
}
