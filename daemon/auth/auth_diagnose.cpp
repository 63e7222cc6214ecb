#include "daemon/auth/auth_diagnose.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/adif/mthread.h"

namespace {

// The session's workers write the record while the diagnosis page copies it; one lock,
// statically initialised so it exists before the first write, serialises them all.
CRITICAL_SECTION g_diagnose_cs = PTHREAD_MUTEX_INITIALIZER;

QUELMAUTH_DIAGNOSE g_diagnose;  // guarded by g_diagnose_cs

constexpr size_t kTextMax = DIAGNOSE_TEXT_SIZE - 1;

// Each formatter hands back its own buffer; one per thread, so that two workers formatting
// the same step at once never write into the text the other is about to store.
thread_local char t_es_server[DIAGNOSE_TEXT_SIZE];
thread_local char t_es_redirect[DIAGNOSE_TEXT_SIZE];
thread_local char t_rt_server[DIAGNOSE_TEXT_SIZE];
thread_local char t_rt_regist[DIAGNOSE_TEXT_SIZE];
thread_local char t_rt_login[DIAGNOSE_TEXT_SIZE];
thread_local char t_playauth[DIAGNOSE_TEXT_SIZE];
thread_local char t_tcp_proxy[DIAGNOSE_TEXT_SIZE];

const char *or_empty(const char *text) {
    return text != nullptr ? text : "";
}

using Field = char (QUELMAUTH_DIAGNOSE::*)[DIAGNOSE_TEXT_SIZE];

// Replaces field with text, cut to the field's 1023 characters.
int32_t store_text(QUELMAUTH_DIAGNOSE *diagnose, Field field, const char *text) {
    if (diagnose == nullptr) {
        return -1;
    }
    const char *src = or_empty(text);
    size_t len = strnlen(src, kTextMax);
    CsGuard guard(&g_diagnose_cs);
    char *dst = diagnose->*field;
    memmove(dst, src, len);
    memset(dst + len, 0, DIAGNOSE_TEXT_SIZE - len);
    return 0;
}

__attribute__((format(printf, 2, 0))) void format_text(char *out, const char *fmt, va_list ap) {
    out[0] = '\0';
    if (fmt != nullptr) {
        vsnprintf(out, DIAGNOSE_TEXT_SIZE, fmt, ap);
    }
}

// Formats into a local buffer first: the arguments may point into the record itself.
__attribute__((format(printf, 3, 0))) int32_t store_formatted(QUELMAUTH_DIAGNOSE *diagnose,
                                                              Field field, const char *fmt,
                                                              va_list ap) {
    if (diagnose == nullptr) {
        return -1;
    }
    char text[DIAGNOSE_TEXT_SIZE];
    format_text(text, fmt, ap);
    return store_text(diagnose, field, text);
}

// Appends as much of text as fits before limit; returns the new end.
char *append_cut(char *at, const char *limit, const char *text) {
    size_t len = strnlen(text, static_cast<size_t>(limit - at));
    memcpy(at, text, len);
    return at + len;
}

// Builds "<tag status=\"N\">first second</tag>" into out (only "first" when second is
// null). The body is cut so that the element still closes: a page that parses the record
// as XML keeps working even when a detail was too long.
const char *build_element(char *out, const char *tag, int32_t status, const char *first,
                          const char *second) {
    int head = snprintf(out, DIAGNOSE_TEXT_SIZE, "<%s status=\"%d\">", tag, status);
    size_t tail = strlen(tag) + 3;  // "</" tag ">"
    char *at = out + head;
    const char *limit = out + kTextMax - tail;
    at = append_cut(at, limit, or_empty(first));
    if (second != nullptr) {
        at = append_cut(at, limit, " ");
        at = append_cut(at, limit, second);
    }
    snprintf(at, tail + 1, "</%s>", tag);
    return out;
}

__attribute__((format(printf, 5, 0))) const char *build_detailed(char *out, const char *tag,
                                                                 int32_t status,
                                                                 const char *description,
                                                                 const char *fmt, va_list ap) {
    char detail[DIAGNOSE_TEXT_SIZE];
    format_text(detail, fmt, ap);
    return build_element(out, tag, status, description, detail);
}

}  // namespace

QUELMAUTH_DIAGNOSE *get_diagnose_instance() {
    return &g_diagnose;
}

QUELMAUTH_DIAGNOSE *diagnose_reset(QUELMAUTH_DIAGNOSE *diagnose) {
    if (diagnose == nullptr) {
        return nullptr;
    }
    CsGuard guard(&g_diagnose_cs);
    memset(diagnose, 0, sizeof(*diagnose));
    return diagnose;
}

int32_t diagnose_copy(const QUELMAUTH_DIAGNOSE *diagnose, QUELMAUTH_DIAGNOSE *copy) {
    if (diagnose == nullptr || copy == nullptr) {
        return -1;
    }
    if (diagnose == copy) {
        return 0;
    }
    CsGuard guard(&g_diagnose_cs);
    memcpy(copy, diagnose, sizeof(*copy));
    return 0;
}

int32_t diagnose_es_server(QUELMAUTH_DIAGNOSE *diagnose, const char *description) {
    return store_text(diagnose, &QUELMAUTH_DIAGNOSE::str_connect_es_server, description);
}

int32_t diagnose_es_redirect(QUELMAUTH_DIAGNOSE *diagnose, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t ret = store_formatted(diagnose, &QUELMAUTH_DIAGNOSE::str_es_redirect, fmt, ap);
    va_end(ap);
    return ret;
}

int32_t diagnose_rt_server(QUELMAUTH_DIAGNOSE *diagnose, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t ret = store_formatted(diagnose, &QUELMAUTH_DIAGNOSE::str_connect_rt_server, fmt, ap);
    va_end(ap);
    return ret;
}

int32_t diagnose_rt_regist(QUELMAUTH_DIAGNOSE *diagnose, const char *description) {
    return store_text(diagnose, &QUELMAUTH_DIAGNOSE::str_rt_regist, description);
}

int32_t diagnose_rt_login(QUELMAUTH_DIAGNOSE *diagnose, const char *description) {
    return store_text(diagnose, &QUELMAUTH_DIAGNOSE::str_rt_login, description);
}

int32_t diagnose_playauth(QUELMAUTH_DIAGNOSE *diagnose, const char *description) {
    return store_text(diagnose, &QUELMAUTH_DIAGNOSE::str_playauth, description);
}

int32_t diagnose_tcp_proxy(QUELMAUTH_DIAGNOSE *diagnose, const char *description) {
    return store_text(diagnose, &QUELMAUTH_DIAGNOSE::str_tcp_proxy, description);
}

const char *diagnose_es_server_format(int32_t status, const char *description, const char *fmt,
                                      ...) {
    va_list ap;
    va_start(ap, fmt);
    const char *out = build_detailed(t_es_server, "es_server", status, description, fmt, ap);
    va_end(ap);
    return out;
}

const char *diagnose_es_redirect_format(int32_t status, const char *description) {
    return build_element(t_es_redirect, "redirect", status, description, nullptr);
}

const char *diagnose_rt_server_format(int32_t status, const char *description) {
    return build_element(t_rt_server, "rt_server", status, description, nullptr);
}

const char *diagnose_rt_regist_format(int32_t status, const char *description, const char *fmt,
                                      ...) {
    va_list ap;
    va_start(ap, fmt);
    const char *out = build_detailed(t_rt_regist, "regist", status, description, fmt, ap);
    va_end(ap);
    return out;
}

const char *diagnose_rt_login_format(int32_t status, const char *description, const char *fmt,
                                     ...) {
    va_list ap;
    va_start(ap, fmt);
    const char *out = build_detailed(t_rt_login, "login", status, description, fmt, ap);
    va_end(ap);
    return out;
}

const char *diagnose_playauth_format(int32_t status, const char *description, const char *fmt,
                                     ...) {
    va_list ap;
    va_start(ap, fmt);
    const char *out = build_detailed(t_playauth, "playauth", status, description, fmt, ap);
    va_end(ap);
    return out;
}

const char *diagnose_tcp_proxy_format(int32_t status, const char *description, const char *fmt,
                                      ...) {
    va_list ap;
    va_start(ap, fmt);
    const char *out = build_detailed(t_tcp_proxy, "proxy", status, description, fmt, ap);
    va_end(ap);
    return out;
}
