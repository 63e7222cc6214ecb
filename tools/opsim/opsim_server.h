// The stand-in's servers: entry listeners, edge listeners (TCP and UDP) and the log server,
// served by one thread around poll(). Each request is printed and answered as the settings
// say; delayed answers wait in a queue ordered by their due time.
#ifndef QUELM_TOOLS_OPSIM_OPSIM_SERVER_H
#define QUELM_TOOLS_OPSIM_OPSIM_SERVER_H

#include <cstdint>

#include "tools/opsim/opsim_config.h"

// Opens every socket of cfg, prints one "listen" line per socket and "ready", then serves
// until SIGTERM or SIGINT ("exit"). 0, or 2 when a socket cannot be set up (the reason on
// standard error). Main thread; it blocks the two signals.
int32_t opsim_run(const OpsimConfig *cfg);

#endif
