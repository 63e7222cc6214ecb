/*
 * Maps an outcome code to fixed text by searching a constant table from the top; nothing is
 * written and each result is a string literal, so callers need no lock and must not free the
 * pointer.
 */
#include "daemon/auth/auth_errorcode.h"

namespace {

struct ErrorText {
    int32_t code;
    const char *text;
};

constexpr ErrorText kErrorTexts[] = {
    {0, "success "},
    {10001, "connect es server success "},
    {10002, "connect es server failed. "},
    {10003, "es server redirect success "},
    {10004, "es redirect handle sucess. but no server found to redirect "},
    {10005, "connect rt server success "},
    {10006, "connect rt server failed. "},
    {10007, "unexpected rt server closed. "},
    {10008, "regist success "},
    {10009, "regist data encode failed. "},
    {10010, "regist data decode failed. "},
    {10011, "send tcp data failed. "},
    {10012, "login data encode failed. "},
    {10013, "login data decode failed. "},
    {10014, "login success "},
    {10015, "playauth handle success "},
    {10016, "playauth data encode failed. "},
    {10017, "playauth data send failed. network error. "},
    {10018, "playauth data decode failed. "},
    {10019, "proxy handle success "},
    {10020, "proxy data encode failed. "},
    {10021, "proxy data send failed. network error. "},
    {10022, "proxy data decode failed. "},
};

constexpr const char *kNoDescription = "no description found. ";

}  // namespace

const char *get_errorcode_description(int32_t code) {
    // 10008 matches on the ninth row; 10023 or -1 matches none and ends at the fallback text, so
    // callers can print the result without a null test.
    for (const ErrorText &entry : kErrorTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return kNoDescription;
}
