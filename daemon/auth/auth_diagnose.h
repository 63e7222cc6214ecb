// The diagnosis record: for each step towards an authenticated session, an XML element that
// tells how the last attempt of that step ended. The session writes it from the worker
// threads, the diagnosis page reads it through diagnose_copy. Every function may be called
// from any thread: one lock inside this module serialises all writes and copies, and every
// text is cut to fit its field.
#ifndef QUELM_DAEMON_AUTH_AUTH_DIAGNOSE_H
#define QUELM_DAEMON_AUTH_AUTH_DIAGNOSE_H

#include <cstdint>

// Size of each text field and formatter buffer, the terminating NUL included.
constexpr int32_t DIAGNOSE_TEXT_SIZE = 1024;

// Each field is a NUL-terminated text of at most 1023 characters. All fields are guarded by
// the module's record lock: write them with the setters, read them with diagnose_copy.
struct _diagnose_quelmauth {
    char str_connect_es_server[DIAGNOSE_TEXT_SIZE];  // connection to the entry server
    char str_es_redirect[DIAGNOSE_TEXT_SIZE];        // the entry server's redirect
    char str_connect_rt_server[DIAGNOSE_TEXT_SIZE];  // connection to the edge server
    char str_rt_regist[DIAGNOSE_TEXT_SIZE];          // registration
    char str_rt_login[DIAGNOSE_TEXT_SIZE];           // login
    char str_playauth[DIAGNOSE_TEXT_SIZE];           // play authorisation
    char str_tcp_proxy[DIAGNOSE_TEXT_SIZE];          // resource-information (proxy) request
};
using QUELMAUTH_DIAGNOSE = struct _diagnose_quelmauth;

// The process-wide record (all fields empty until the first write).
QUELMAUTH_DIAGNOSE *get_diagnose_instance();
// Clears all seven fields; returns the record, null for a null record.
QUELMAUTH_DIAGNOSE *diagnose_reset(QUELMAUTH_DIAGNOSE *diagnose);
// Copies all seven fields into copy at once, so no field of the copy is half-written;
// 0, -1 for a null record or copy. For the diagnosis page.
int32_t diagnose_copy(const QUELMAUTH_DIAGNOSE *diagnose, QUELMAUTH_DIAGNOSE *copy);

// Setters: each replaces its field with the text (cut to 1023 characters); 0, -1 for a null
// record. A null text leaves the field empty.
int32_t diagnose_es_server(QUELMAUTH_DIAGNOSE *diagnose, const char *description);
int32_t diagnose_es_redirect(QUELMAUTH_DIAGNOSE *diagnose, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int32_t diagnose_rt_server(QUELMAUTH_DIAGNOSE *diagnose, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int32_t diagnose_rt_regist(QUELMAUTH_DIAGNOSE *diagnose, const char *description);
int32_t diagnose_rt_login(QUELMAUTH_DIAGNOSE *diagnose, const char *description);
int32_t diagnose_playauth(QUELMAUTH_DIAGNOSE *diagnose, const char *description);
int32_t diagnose_tcp_proxy(QUELMAUTH_DIAGNOSE *diagnose, const char *description);

// Formatters: each builds the element of its step in a 1024-byte buffer of the calling
// thread that stays valid until that thread's next call of the same formatter. The detail
// formatted from fmt is cut to 1023 characters, then description and detail are cut so the
// closing tag always fits. A null description or fmt counts as an empty text.
const char *diagnose_es_server_format(int32_t status, const char *description, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
const char *diagnose_es_redirect_format(int32_t status, const char *description);
const char *diagnose_rt_server_format(int32_t status, const char *description);
const char *diagnose_rt_regist_format(int32_t status, const char *description, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
const char *diagnose_rt_login_format(int32_t status, const char *description, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
const char *diagnose_playauth_format(int32_t status, const char *description, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
const char *diagnose_tcp_proxy_format(int32_t status, const char *description, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif
