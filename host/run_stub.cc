// Placeholders for the run loops and the status client while they are not built: each says so
// in one line and fails, so that no command line appears to start a VPN that does not run.
#include <cstdio>

#include "host/run.h"

int run_client(const client_options_t *)
{
    std::fprintf(stderr, "error: the client run loop is not built yet\n");
    return 1;
}

int run_server(const server_options_t *)
{
    std::fprintf(stderr, "error: the server run loop is not built yet\n");
    return 1;
}

int status_run(const char *, int32_t)
{
    std::fprintf(stderr, "error: the status client is not built yet\n");
    return 1;
}
