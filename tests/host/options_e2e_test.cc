// Options and keys checked on real halyx processes, each side in a network namespace of its own:
// the README's configuration examples started as they are written, cipher lists that the
// handshake honours, and a client serving its control API from [Control] Listen.
//
// The README test takes the INI blocks out of README.md itself, so the examples a user copies
// cannot drift from what the daemon accepts. Only the placeholders the README asks the reader to
// fill (the key) are replaced; names the examples use are made to exist: the client's links are
// called wlan0, wwan0 and eth1 in its namespace, vpn.example.net is in its /etc/hosts, and the
// server's certificate for that name lies at /etc/halyx/ in its own overlay of /etc.
// HALYX_E2E_BIN runs another halyx executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/daemon_netns.h"

namespace halyx::test {
namespace {

// The indented blocks of a Markdown text whose first line opens an INI section.
std::vector<std::string> ini_blocks(const std::string &markdown)
{
    std::vector<std::string> blocks;
    std::istringstream in(markdown);
    std::string line, block;
    bool prev_blank = true;
    auto flush = [&] {
        if (!block.empty() && block[0] == '[') blocks.push_back(block);
        block.clear();
    };
    while (std::getline(in, line)) {
        const bool code = line.rfind("    ", 0) == 0;
        if (code && (prev_blank || !block.empty())) {
            block += line.substr(4) + "\n";
        } else {
            flush();
        }
        prev_blank = line.find_first_not_of(' ') == std::string::npos;
    }
    flush();
    return blocks;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

void write(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

class OptionsE2e : public DaemonNetnsTest {
protected:
    OptionsE2e() : DaemonNetnsTest("hopt", "ho", "HALYX_E2E_BIN") {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(make_key());
    }

    // A veth pair: `dc` in the client namespace with <net>.2/24, a name of this process in the
    // server namespace with <net>.1/24. Made under temporary names and renamed inside, so the
    // client's name may be one the machine uses itself.
    void named_link(const std::string &dc, const std::string &net, const std::string &tag)
    {
        const std::string tmp = dev(tag + "c"), ds = dev(tag + "s");
        ASSERT_EQ(0, sh("ip link add " + tmp + " netns " + c_ + " type veth peer name " + ds + " netns " + s_));
        ASSERT_TRUE(run(c_, "ip link set " + tmp + " name " + dc));
        ASSERT_TRUE(run(c_, "ip addr add " + net + ".2/24 dev " + dc));
        ASSERT_TRUE(run(s_, "ip addr add " + net + ".1/24 dev " + ds));
        ASSERT_TRUE(run(c_, "ip link set " + dc + " up"));
        ASSERT_TRUE(run(s_, "ip link set " + ds + " up"));
    }

    // ping_through: a ping from the client to `addr` through the tunnel within `seconds`.
    ::testing::AssertionResult ping_through(const std::string &addr, int seconds)
    {
        for (int i = 0; i < seconds; i++) {
            if (sh(in(c_, "ping -c 1 -W 1 " + addr)) == 0) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no ping answer from " << addr << " through the tunnel";
    }
};

// The README's server.ini and client.ini, started as written (the key filled in): the tunnel
// comes up over the client's two paths with the backup path registered, carries a ping, and
// both stop cleanly without an error line.
TEST_F(OptionsE2e, ReadmeExamplesRunAsWritten)
{
    const std::vector<std::string> blocks = ini_blocks(read_file(HALYX_README));
    std::string server_ini, client_ini;
    for (const std::string &b : blocks) {
        if (b.find("[Interface]\nListen") != std::string::npos) server_ini = b;
        if (b.find("[Server]\nAddress") != std::string::npos) client_ini = b;
    }
    ASSERT_FALSE(server_ini.empty()) << "no server example in README.md";
    ASSERT_FALSE(client_ini.empty()) << "no client example in README.md";
    server_ini = replace_all(server_ini, "<key from halyx --genkey>", key_);
    client_ini = replace_all(client_ini, "<the same key>", key_);
    ASSERT_EQ(std::string::npos, server_ini.find('<')) << "a placeholder this test does not know:\n" << server_ini;
    ASSERT_EQ(std::string::npos, client_ini.find('<')) << "a placeholder this test does not know:\n" << client_ini;

    // The client's links, named as the example names them; the server answers on the first.
    ASSERT_NO_FATAL_FAILURE(named_link("wlan0", "10.243.1", "hoa"));
    ASSERT_NO_FATAL_FAILURE(named_link("wwan0", "10.243.2", "hob"));
    ASSERT_NO_FATAL_FAILURE(named_link("eth1", "10.243.3", "hoe"));
    ASSERT_TRUE(run(c_, "ip route add default via 10.243.1.1 dev wlan0"));
    ASSERT_TRUE(run(c_, "ip route add default via 10.243.2.1 dev wwan0 metric 10"));
    ASSERT_TRUE(run(c_, "ip route add default via 10.243.3.1 dev eth1 metric 20"));

    // The server's certificate where the example says, in an overlay of its own.
    ASSERT_TRUE(certs_->IssueServerCert("vpn", {"vpn.example.net"})) << certs_->error();
    const std::string supper = dir_ + "/server-upper", swork = dir_ + "/server-work";
    ASSERT_EQ(0, sh("mkdir -p " + supper + "/halyx " + swork));
    ASSERT_EQ(0, sh("cp " + certs_->path("vpn.pem") + " " + supper + "/halyx/server.pem"));
    ASSERT_EQ(0, sh("cp " + certs_->path("vpn.key") + " " + supper + "/halyx/server.key"));
    // The client finds the server by the example's name.
    write(dir_ + "/upper/hosts", "127.0.0.1 localhost\n10.243.1.1 vpn.example.net\n", 0644);

    const std::string sfile = dir_ + "/server.ini", cfile = dir_ + "/client.ini";
    write(sfile, server_ini);
    write(cfile, client_ini);

    Daemon &srv = make();
    const std::string scmd = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + supper + ",workdir=" + swork +
                             " /etc && mount -t tmpfs tmpfs /run && exec " + bin_ + " --config " + sfile;
    spawn(srv, {"ip", "netns", "exec", s_, "unshare", "-m", "--propagation", "private", "sh", "-c", scmd}, "server");
    ASSERT_TRUE(wait_log(srv, "halyx server ready"));
    Daemon &cli = start(c_, "--config " + cfile, Mounts::etc_and_run, "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED")) << srv.text();
    ASSERT_TRUE(wait_log(cli, "backup path registered: eth1")) << srv.text();
    EXPECT_TRUE(ping_through("10.99.0.1", 15)) << cli.text() << srv.text();

    EXPECT_EQ(0, stop(cli, SIGTERM));
    EXPECT_EQ(0, stop(srv, SIGTERM));
    // Nothing of the examples refused: no "error:" line, no warning about the files' keys, no
    // error line beyond the stack's per-connection reports.
    for (const Daemon *d : {&srv, &cli}) {
        std::istringstream log(d->text());
        for (std::string line; std::getline(log, line);) {
            EXPECT_EQ(std::string::npos, line.find("error:")) << line;
            EXPECT_EQ(std::string::npos, line.find(".ini:")) << line;
            if (line.find("[ERR]") != std::string::npos) {
                EXPECT_NE(std::string::npos, line.find("[report]")) << line;
            }
        }
    }
}

// Cipher lists are applied to the handshake: lists that share the suite BoringSSL settles on
// connect, lists that share none never do (before, both sides connected whatever they named). A
// client that serves [Control] Listen from its file answers --status.
TEST_F(OptionsE2e, CipherListsAreHonouredAndTheClientServesControlListen)
{
    const std::string lc = dev("hoc"), ls = dev("hos");
    ASSERT_NO_FATAL_FAILURE(link(lc, ls, "10.244.1"));
    const std::string aes128 = "TLS_AES_128_GCM_SHA256", chacha = "TLS_CHACHA20_POLY1305_SHA256";
    const int port = 20000 + getpid() % 20000;
    struct Case {
        std::string server, client;
        bool connects;
        bool via_server = false;   // RouteViaServer instead of NoRoutes
    };
    const Case cases[] = {
        {"", "", true},
        // Each side allows the two suites BoringSSL picks between first, in another order and case.
        {chacha + ":" + aes128, "tls_aes_128_gcm_sha256:" + chacha, true, true},
        {aes128, chacha, false},
        {chacha, aes128, false},
    };
    int round = 0;
    for (const Case &tc : cases) {
        SCOPED_TRACE("server '" + tc.server + "', client '" + tc.client + "'");
        const std::string n = std::to_string(round++);
        std::string sargs = "--mode server --listen 0.0.0.0:4433 --subnet 10.79.0.0/24 --tun-name " + dev("hot") +
                            " --cert " + certs_->server_cert() + " --key " + certs_->server_key() + " --auth-key " +
                            key_;
        if (!tc.server.empty()) sargs += " --cipher " + tc.server;
        const std::string cfile = dir_ + "/client" + n + ".ini";
        write(cfile, "[Server]\nAddress = 10.244.1.1:4433\nServerName = test.halyx\n[Auth]\nKey = " + key_ +
                         "\n[Interface]\n" + (tc.via_server ? "RouteViaServer = yes" : "NoRoutes = yes") + "\nTunName = " + dev("hou") + "\n[Control]\nListen = 127.0.0.1:" +
                         std::to_string(port) + "\n" + (tc.client.empty() ? "" : "[TLS]\nCiphers = " + tc.client + "\n"));
        Daemon &srv = start(s_, sargs, Mounts::shared, "server" + n);
        ASSERT_TRUE(wait_log(srv, "halyx server ready"));
        Daemon &cli = start(c_, "--config " + cfile, Mounts::run, "client" + n);
        if (tc.connects) {
            ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED")) << srv.text();
            EXPECT_TRUE(ping_through("10.79.0.1", 10)) << cli.text();
            // RouteViaServer: the catch-all halves name the tunnel peer as their gateway.
            if (tc.via_server) {
                std::string routes;
                for (int i = 0; i < 50 && routes.find("via 10.79.0.1") == std::string::npos; i++) {
                    routes = sh_out(in(c_, "ip -4 route show 0.0.0.0/1"));
                    usleep(100000);
                }
                EXPECT_NE(std::string::npos, routes.find("via 10.79.0.1 dev " + dev("hou"))) << routes << cli.text();
            }
            // --status in the client's own mount namespace, where its socket is.
            const std::string out = sh_out("nsenter -t " + std::to_string(cli.pid) + " -m -n " + bin_ +
                                           " --status --config " + cfile + "; echo rc=$?");
            EXPECT_NE(std::string::npos, out.find("rc=0")) << out << cli.text();
        } else {
            // One side or the other refuses the suite the handshake settled on.
            const auto t0 = std::chrono::steady_clock::now();
            bool refused = false;
            while (!refused && ms_since(t0) < 20000) {
                refused = count_of(cli.text() + srv.text(), "cipher suite not allowed") > 0;
                usleep(50000);
            }
            EXPECT_TRUE(refused) << cli.text() << srv.text();
            EXPECT_EQ(0u, count_of(cli.text(), "ESTABLISHED")) << cli.text();
            EXPECT_NE(0, sh(in(c_, "ping -c 1 -W 1 10.79.0.1")));
        }
        EXPECT_EQ(0, stop(cli, SIGTERM));
        EXPECT_EQ(0, stop(srv, SIGTERM));
    }
}

}  // namespace
}  // namespace halyx::test
