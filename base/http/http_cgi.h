// The handler table of a connection record: everything a request handler uses to read the
// request, fill and send the response, reach its owner's data and borrow frames. Each
// entry runs on the handler's thread inside the record's event (the record busy).
#ifndef QUELM_BASE_HTTP_HTTP_CGI_H
#define QUELM_BASE_HTTP_HTTP_CGI_H

#include <cstdint>

#include "base/http/http_core.h"

// Kept for owners built against the blocking Reply; Reply never waits for the socket now.
constexpr int32_t HTTP_REPLY_WAIT_MS = 2000;
// In-memory limit of SetResFileContent: larger files are streamed.
constexpr int64_t HTTP_FILE_INLINE_MAX = 32768;

// Fills the handler table of msg (entries without an implementation stay null). 0, -1 for
// null. Any thread that owns the record.
int32_t http_msg_set_handle(HTTPMsg *msg);

#endif
