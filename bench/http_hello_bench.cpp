// A stand-alone server for load tests: the embedded HTTP server on the daemon's engine
// (5 workers) answering every request with the same 100-byte body, the way the daemon's
// routes answer (each answer ends its connection), or with "keepalive" an answer without
// Connection: close, which keeps the connection for the next request. Runs until it is
// killed.
// Usage: http_hello_bench PORT [WORKERS [keepalive]]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/eprobe/probe.h"
#include "base/http/http_core.h"
#include "base/http/http_mgmt.h"

namespace {

// 100 bytes: 99 letters and a line feed.
constexpr char kBody[] =
    "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghij"
    "klmnopqrstu\n";
static_assert(sizeof(kBody) - 1 == 100, "the body is 100 bytes");

bool g_keepalive = false;  // set once before the workers start

int32_t hello(HTTPMsg *msg) {
    if (g_keepalive) {
        http_set_content(kBody, sizeof(kBody) - 1, &msg->rsp);
    } else {
        msg->SetResContent(msg, kBody, sizeof(kBody) - 1);
    }
    msg->SetResContentType(msg, "text/html", 9);
    msg->SetStatus(msg, 200, nullptr);
    return msg->Reply(msg);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [WORKERS [keepalive]]\n", argv[0]);
        return 1;
    }
    g_keepalive = argc > 3 && strcmp(argv[3], "keepalive") == 0;
    int32_t port = atoi(argv[1]);
    int32_t workers = argc > 2 ? atoi(argv[2]) : 5;
    rac_core_t *core = probe_init(5, workers, 3, 600, 0);
    if (core == nullptr) {
        fprintf(stderr, "probe_init failed\n");
        return 1;
    }
    HTTPMgmt *mgmt = http_mgmt_alloc(core, nullptr, 0, 0);
    if (mgmt == nullptr || http_mgmt_init(mgmt) != 0) {
        fprintf(stderr, "http server setup failed\n");
        return 1;
    }
    http_mgmt_set_reqhandler(mgmt, hello);
    if (http_mgmt_service_start(mgmt, port, HTTP_CASE_TCP) != 0) {
        fprintf(stderr, "cannot listen on port %d\n", port);
        return 1;
    }
    printf("listening on port %d with %d workers\n", http_mgmt_service_port(mgmt, HTTP_CASE_TCP),
           workers);
    fflush(stdout);
    StartProbe(core, 0);  // serves until the process is killed
    return 0;
}
