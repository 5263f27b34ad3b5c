// halyx: the VPN client and server executable.
#include "host/cli.h"

int main(int argc, char **argv)
{
    return cli_main(argc, argv);
}
