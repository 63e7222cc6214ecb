// quelm-opsim: the stand-in for the operator's entry, edge and log servers, for the
// daemon's full-process tests and for integrators testing box applications without an
// operator. See --help and tools/opsim/README.md.
#include <cstdio>
#include <string>

#include "tools/opsim/opsim_config.h"
#include "tools/opsim/opsim_server.h"

int main(int argc, char **argv) {
    static OpsimConfig cfg;
    std::string err;
    int32_t ret = opsim_config_parse(&cfg, argc, argv, &err);
    if (ret == 1) {
        fputs(opsim_usage(), stdout);
        return 0;
    }
    if (ret != 0) {
        fprintf(stderr, "quelm-opsim: %s\nTry 'quelm-opsim --help'.\n", err.c_str());
        return 2;
    }
    return opsim_run(&cfg);
}
