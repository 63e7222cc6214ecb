// The parameter file reader on arbitrary files. The whole table of one read (assignments
// with their lines, refused lines with theirs) is compared with a plain model of the file
// format: lines end at a line feed, one CR before it (or before the end of the file) goes
// with it, a line of more than 254 characters is refused whole, a NUL byte ends a line, a
// comment runs from the first ";", "#" or "!", the name is the part before the first "=",
// a value lies between the first and the last double quote when it has two, blanks are
// skipped before name and value. ReadParseParam must give the first assignment of each key.
//
// Input: the file's bytes.
#include <string>
#include <vector>

#include "base/adif/config.h"
#include "fuzz/fuzz_util.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

struct ModelParam {
    std::string name;
    std::string value;
    int32_t line;
};

struct Model {
    std::vector<ModelParam> params;
    std::vector<std::pair<int32_t, int32_t>> notes;  // (kind, line)
};

// The model's reading of one line (its line end removed).
void model_line(std::string line, int32_t lineno, Model *m) {
    line = line.substr(0, line.find('\0'));
    size_t eq = line.find('=');
    size_t comment = line.find_first_of(";#!");
    if (eq == std::string::npos || comment < eq) {
        return;
    }
    std::string name_part = line.substr(0, eq);
    std::string value_part =
        line.substr(eq + 1, comment == std::string::npos ? std::string::npos : comment - eq - 1);
    size_t first_quote = value_part.find('"');
    if (first_quote != std::string::npos) {
        size_t last_quote = value_part.rfind('"');
        if (last_quote == first_quote) {
            m->notes.emplace_back(CONFIG_MISSING_QUOTE, lineno);
            return;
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
    if (n_end == n) {
        m->notes.emplace_back(CONFIG_MISSING_NAME, lineno);
        return;
    }
    size_t v = 0;
    while (v < value_part.size() && is_blank(value_part[v])) {
        ++v;
    }
    if (v == value_part.size()) {
        m->notes.emplace_back(CONFIG_MISSING_VALUE, lineno);
        return;
    }
    m->params.push_back({name_part.substr(n, n_end - n), value_part.substr(v), lineno});
}

Model model_file(const std::string &file) {
    Model m;
    size_t at = 0;
    int32_t lineno = 0;
    while (at < file.size()) {
        ++lineno;
        size_t lf = file.find('\n', at);
        size_t end = lf == std::string::npos ? file.size() : lf;
        std::string line = file.substr(at, end - at);
        at = lf == std::string::npos ? file.size() : lf + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > static_cast<size_t>(CONFIG_LINE_MAX)) {
            m.notes.emplace_back(CONFIG_LINE_TOO_LONG, lineno);
            continue;
        }
        model_line(line, lineno, &m);
    }
    return m;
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

    ConfigTable table;
    int32_t rc = config_load(file.path(), &table);
    if (size > static_cast<size_t>(CONFIG_FILE_MAX)) {
        FUZZ_CHECK(rc == CONFIG_TOO_LARGE);
        FUZZ_CHECK(table.param_count == 0 && table.note_count == 0);
        config_free(&table);
        return 0;
    }
    FUZZ_CHECK(rc == CONFIG_OK);
    Model want = model_file(text);
    FUZZ_CHECK(static_cast<size_t>(table.param_count) == want.params.size());
    for (size_t i = 0; i < want.params.size(); ++i) {
        const ConfigParam &got = table.params[i];
        FUZZ_CHECK(want.params[i].name == got.name);
        FUZZ_CHECK(want.params[i].value == got.value);
        FUZZ_CHECK(want.params[i].line == got.line);
        FUZZ_CHECK(strlen(got.value) <= static_cast<size_t>(CONFIG_LINE_MAX));
    }
    FUZZ_CHECK(static_cast<size_t>(table.note_count) == want.notes.size());
    for (size_t i = 0; i < want.notes.size(); ++i) {
        FUZZ_CHECK(want.notes[i].first == table.notes[i].kind);
        FUZZ_CHECK(want.notes[i].second == table.notes[i].line);
    }

    const std::string keys[] = {"entry_name",      "entry_name1",     "oemid",
                                "default_epg_url", "local_http_port", first_name(text)};
    for (const std::string &key : keys) {
        const ConfigParam *first = config_find(&table, key.c_str());
        const ModelParam *model = nullptr;
        for (const ModelParam &p : want.params) {
            if (p.name == key) {
                model = &p;
                break;
            }
        }
        FUZZ_CHECK((first != nullptr) == (model != nullptr));
        const char *got = ReadParseParam(file.path(), key.c_str());
        FUZZ_CHECK((got != nullptr) == (model != nullptr));
        if (model != nullptr) {
            FUZZ_CHECK(model->value == first->value);
            FUZZ_CHECK(model->line == first->line);
            FUZZ_CHECK(model->value == got);
        }
    }
    config_free(&table);
    return 0;
}
