// Placeholder for the status client while it is not built: it says so in one line and fails.
#include <cstdio>

#include "host/run.h"

int status_run(const char *, int32_t)
{
    std::fprintf(stderr, "error: the status client is not built yet\n");
    return 1;
}
