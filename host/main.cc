// halyx: the VPN client and server executable.
#include <cstdio>
#include <cstring>

#include "tunnel/include/halyx.h"

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("halyx %s\n", halyx_version());
            return 0;
        }
    }
    std::fprintf(stderr, "halyx: the tunnel is not built yet; only --version works\n");
    return 1;
}
