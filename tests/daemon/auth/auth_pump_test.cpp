// Names of engine event and device-type numbers.
#include "daemon/auth/auth_pump.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/eprobe/probe.h"

namespace {

struct NameCase {
    int32_t value;
    const char *name;
};

TEST(AuthPumpEvent, NamesEveryEventCodeAndUnknownOtherwise) {
    const NameCase cases[] = {
        {1, "IOE_CONNECTED"},       {2, "IOE_CONNFAIL"},     {3, "IOE_ACCEPT"}, {4, "IOE_READ"},
        {5, "IOE_POOLACCCON_READ"}, {6, "IOE_POOLCON_READ"}, {7, "IOE_WRITE"},  {8, "IOE_CRASH"},
        {9, "IOE_TIMEOUT"},         {0, "UNKNOWN"},          {10, "UNKNOWN"},   {-1, "UNKNOWN"},
    };
    for (const NameCase &c : cases) {
        EXPECT_STREQ(auth_pump_event(c.value), c.name) << c.value;
    }
}

TEST(AuthPumpFdtype, NamesEveryDeviceTypeAndUnknownOtherwise) {
    const NameCase cases[] = {
        {1, "FDT_LISTEN"},  {2, "FDT_CONNECTED"}, {4, "FDT_ACCEPTED"},  {8, "FDT_UDPSRV"},
        {16, "FDT_UDPCLI"}, {64, "FDT_TIMER"},    {128, "FDT_USERCMD"}, {32, "UNKNOWN"},
        {0, "UNKNOWN"},     {3, "UNKNOWN"},
    };
    for (const NameCase &c : cases) {
        EXPECT_STREQ(auth_pump_fdtype(c.value), c.name) << c.value;
    }
}

}  // namespace
