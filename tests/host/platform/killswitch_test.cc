// Kill-switch rules as argument vectors (iptables and ip6tables scripted): the chains for an IPv4
// and an IPv6 server, jumped to from OUTPUT and FORWARD, IPv6 blocked also for an IPv4-only
// tunnel, idempotent enable, moving the accepts to a new TUN or server address, removal of every
// copy, failure undo, the chain before the server is known with its resolvers for the lookup
// only, and the sweep of chains whose daemon is gone.
#include "host/platform/killswitch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "host/client_run_ctx.h"
#include "tests/host/platform/fake_runner.h"

namespace {

using namespace halyx::test;

class KillswitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&ctx_, 0, sizeof ctx_);
        ctx_.killswitch_enabled = 1;
        std::strcpy(ctx_.tun.name, "hx0");
        server("192.0.2.10", 4433);
        pid_ = std::to_string(getpid());
        ch_ = "halyx-ks-" + pid_;
        tag_ = "-m comment --comment halyx-ks:" + pid_;
        for (const char *type : {"neighbour-solicitation", "neighbour-advertisement"}) {
            nd_.push_back("ip6tables -A " + ch_ + " -p ipv6-icmp --icmpv6-type " + type + " -m hl --hl-eq 255 -j ACCEPT " +
                          tag_);
        }
    }
    void server(const char *ip, int port)
    {
        uint32_t len = 0;
        ASSERT_EQ(0, dns_resolve_host(ip, &ctx_.server_addr, &len));
        ctx_.server_addr_len = static_cast<int32_t>(len);
        ctx_.server_port = port;
    }
    std::vector<std::string> chain(const std::string &tool, const std::vector<std::string> &accepts)
    {
        std::vector<std::string> v = {tool + " -N " + ch_};
        for (const std::string &a : accepts) {
            // IPv6 neighbour discovery comes before the server: the link to its next hop.
            if (tool == "ip6tables" && a.rfind("-p udp", 0) == 0) v.insert(v.end(), nd_.begin(), nd_.end());
            v.push_back(tool + " -A " + ch_ + " " + a + " -j ACCEPT " + tag_);
        }
        if (tool == "ip6tables" && (accepts.empty() || accepts.back().rfind("-p udp", 0) != 0)) {
            v.insert(v.end(), nd_.begin(), nd_.end());
        }
        v.push_back(tool + " -A " + ch_ + " -j DROP " + tag_);
        v.push_back(tool + " -I OUTPUT 1 -j " + ch_ + " " + tag_);
        v.push_back(tool + " -I FORWARD 1 -j " + ch_ + " " + tag_);
        return v;
    }
    static std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    FakeRunner run_;
    client_run_ctx_t ctx_{};
    std::string pid_, ch_, tag_;
    std::vector<std::string> nd_;  // the ip6tables chain's neighbour-discovery accepts
};

TEST_F(KillswitchTest, ChainsPerServerFamily)
{
    // The IPv6 chain is built for an IPv4 server too: with no IPv6 in the tunnel, IPv6 is dropped.
    ASSERT_EQ(0, killswitch_enable(&ctx_));
    EXPECT_EQ(cat(chain("iptables", {"-o lo", "-o hx0", "-i hx0", "-p udp -d 192.0.2.10/32 --dport 4433"}),
                  chain("ip6tables", {"-o lo", "-o hx0", "-i hx0"})),
              run_.calls);
    EXPECT_EQ("halyx-ks:" + pid_, ctx_.killswitch_comment);
    EXPECT_EQ(1u, ctx_.killswitch_active);
    // One child per family: the kill switch is the first thing a run does, and with one child per
    // rule (0.1-0.4 s each at a load of 15 on 8 cores) it took over a second to hold.
    EXPECT_EQ(2, run_.children) << run_.all();

    run_.calls.clear();
    EXPECT_EQ(0, killswitch_enable(&ctx_));
    EXPECT_TRUE(run_.calls.empty()) << "enabled twice: installed once\n" << run_.all();
    killswitch_disable(&ctx_);
    run_.calls.clear();
    killswitch_disable(&ctx_);
    EXPECT_TRUE(run_.calls.empty()) << "disable when not active runs nothing";

    server("2001:db8::5", 443);
    ASSERT_EQ(0, killswitch_enable(&ctx_));
    EXPECT_EQ(cat(chain("iptables", {"-o lo", "-o hx0", "-i hx0"}),
                  chain("ip6tables", {"-o lo", "-o hx0", "-i hx0", "-p udp -d 2001:db8::5/128 --dport 443"})),
              run_.calls);
}

TEST_F(KillswitchTest, NotEnabledRunsNothing)
{
    ctx_.killswitch_enabled = 0;
    EXPECT_EQ(0, killswitch_enable(&ctx_));
    EXPECT_TRUE(run_.calls.empty());
    EXPECT_EQ(0u, ctx_.killswitch_active);
}

TEST_F(KillswitchTest, RemovalTakesEveryCopyOfTheJump)
{
    ASSERT_EQ(0, killswitch_enable(&ctx_));
    run_.calls.clear();
    run_.on("iptables -D OUTPUT", 0, "", 2);   // two copies, then none
    run_.on("iptables -D OUTPUT", 1);
    run_.on("iptables -D FORWARD", 1);
    run_.on("ip6tables -D OUTPUT", 0, "", 1);
    run_.on("ip6tables -D OUTPUT", 1);
    run_.on("ip6tables -D FORWARD", 0, "", 1);
    run_.on("ip6tables -D FORWARD", 1);
    killswitch_disable(&ctx_);
    const std::string jump = " -D OUTPUT -j " + ch_ + " " + tag_;
    const std::string fwd = " -D FORWARD -j " + ch_ + " " + tag_;
    const std::vector<std::string> want = {
        "iptables" + jump,  "iptables" + jump,  "iptables" + jump, "iptables" + fwd,     "iptables -F " + ch_,
        "iptables -X " + ch_, "ip6tables" + jump, "ip6tables" + jump, "ip6tables" + fwd, "ip6tables" + fwd,
        "ip6tables -F " + ch_, "ip6tables -X " + ch_,
    };
    EXPECT_EQ(want, run_.calls);
    EXPECT_EQ(0u, ctx_.killswitch_active);
}

TEST_F(KillswitchTest, FailuresRemoveWhatWasAdded)
{
    const struct Case {
        const char *name;
        const char *fail;
        bool ok;
    } cases[] = {
        {"IPv4 DROP refused", "iptables -A halyx-ks-", false},
        {"IPv6 chain refused on a host with IPv6", "ip6tables -N", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        run_.rules.clear();
        run_.calls.clear();
        ctx_.killswitch_active = 0;
        run_.on(c.fail, 1);
        if (std::string(c.fail).find("-N") != std::string::npos) run_.on("ip6tables -F", 1);
        EXPECT_EQ(c.ok ? 0 : -1, killswitch_enable(&ctx_));
        EXPECT_EQ(0u, ctx_.killswitch_active);
        EXPECT_FALSE(run_.matching("iptables -X " + ch_).empty()) << run_.all();
        EXPECT_FALSE(run_.matching("ip6tables -X " + ch_).empty()) << run_.all();
    }
}

TEST_F(KillswitchTest, UpdateMovesAcceptsToNewTunAndServer)
{
    ASSERT_EQ(0, killswitch_enable(&ctx_));
    run_.calls.clear();
    std::strcpy(ctx_.tun.name, "tun1");
    server("198.51.100.7", 4433);
    ASSERT_EQ(0, killswitch_update(&ctx_));
    const std::vector<std::string> want = {
        "iptables -I " + ch_ + " 1 -o tun1 -j ACCEPT " + tag_,
        "iptables -D " + ch_ + " -o hx0 -j ACCEPT " + tag_,
        "iptables -I " + ch_ + " 1 -i tun1 -j ACCEPT " + tag_,
        "iptables -D " + ch_ + " -i hx0 -j ACCEPT " + tag_,
        "ip6tables -I " + ch_ + " 1 -o tun1 -j ACCEPT " + tag_,
        "ip6tables -D " + ch_ + " -o hx0 -j ACCEPT " + tag_,
        "ip6tables -I " + ch_ + " 1 -i tun1 -j ACCEPT " + tag_,
        "ip6tables -D " + ch_ + " -i hx0 -j ACCEPT " + tag_,
        "iptables -I " + ch_ + " 1 -p udp -d 198.51.100.7/32 --dport 4433 -j ACCEPT " + tag_,
        "iptables -D " + ch_ + " -p udp -d 192.0.2.10/32 --dport 4433 -j ACCEPT " + tag_,
    };
    EXPECT_EQ(want, run_.calls);
    run_.calls.clear();
    ASSERT_EQ(0, killswitch_enable(&ctx_));   // nothing changed: nothing runs
    EXPECT_TRUE(run_.calls.empty()) << run_.all();
}

// At start-up, before the server's name is looked up: loopback and the TUN only; the resolvers
// the resolver file names are let through for the lookup and taken out after it; then the server.
TEST_F(KillswitchTest, BeforeTheServerIsKnownThenResolversForTheLookupOnly)
{
    ctx_.server_addr = sockaddr_storage{};
    ASSERT_EQ(0, killswitch_enable(&ctx_));
    EXPECT_EQ(cat(chain("iptables", {"-o lo", "-o hx0", "-i hx0"}), chain("ip6tables", {"-o lo", "-o hx0", "-i hx0"})), run_.calls);

    char path[] = "/tmp/halyx-ks-resolv-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ctx_.dns.resolv_path = path;
    const struct Case {
        const char *name;
        const char *file;
        std::vector<std::string> accepts;   // as "tool dest" ("" = any destination)
    } cases[] = {
        {"named resolvers", "# comment\nnameserver 192.0.2.53\nnameserver 2001:db8::53\noptions edns0\n",
         {"iptables 192.0.2.53", "ip6tables 2001:db8::53"}},
        {"a local stub: any resolver", "nameserver 127.0.0.53\n", {"iptables ", "ip6tables "}},
        {"no resolver named (the library asks loopback)", "search example\n", {"iptables ", "ip6tables "}},
        {"a fourth resolver is not used", "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n"
                                          "nameserver 192.0.2.4\n",
         {"iptables 192.0.2.1", "iptables 192.0.2.2", "iptables 192.0.2.3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *f = std::fopen(path, "w");
        std::fputs(c.file, f);
        std::fclose(f);
        std::vector<std::string> add, del;
        for (const std::string &a : c.accepts) {
            const std::string tool = a.substr(0, a.find(' '));
            const std::string dest = a.substr(a.find(' ') + 1);
            for (const char *proto : {"udp", "tcp"}) {
                const std::string rule = std::string(" -p ") + proto + (dest.empty() ? "" : " -d " + dest) +
                                         " --dport 53 -j ACCEPT " + tag_;
                add.push_back(tool + " -I " + ch_ + " 1" + rule);
                del.push_back(tool + " -D " + ch_ + rule);
            }
        }
        run_.calls.clear();
        EXPECT_EQ(0, killswitch_allow_resolvers(&ctx_));
        EXPECT_EQ(add, run_.calls);
        run_.calls.clear();
        killswitch_close_resolvers(&ctx_);
        EXPECT_EQ(del, run_.calls);
    }
    unlink(path);

    run_.calls.clear();
    server("192.0.2.10", 4433);
    ASSERT_EQ(0, killswitch_update(&ctx_));
    const std::vector<std::string> want = {"iptables -I " + ch_ + " 1 -p udp -d 192.0.2.10/32 --dport 4433 -j ACCEPT " + tag_};
    EXPECT_EQ(want, run_.calls);
}

TEST_F(KillswitchTest, SweepRemovesChainsOfGoneDaemonsOnly)
{
    // A child of ours runs the same program (alive, keeps its chain); a reaped child's id is gone.
    const pid_t alive = fork();
    if (alive == 0) {
        pause();
        _exit(0);
    }
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string listing = "-P OUTPUT ACCEPT\n-N halyx-ks-" + std::to_string(gone) + "\n-N halyx-ks-" +
                                std::to_string(alive) + "\n-N halyx-ks-" + pid_ + "\n-N other-chain\n-A OUTPUT -j halyx-ks-" +
                                std::to_string(gone) + " -m comment --comment halyx-ks:" + std::to_string(gone) + "\n";
    run_.on("iptables -S", 0, listing);
    run_.on("ip6tables -S", 0, "-P OUTPUT ACCEPT\n");
    run_.on("iptables -D OUTPUT", 0, "", 1);
    run_.on("iptables -D OUTPUT", 1);
    run_.on("iptables -D FORWARD", 1);
    killswitch_sweep_stale(&ctx_);
    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
    const std::string g = std::to_string(gone);
    const std::vector<std::string> want = {
        "iptables -S",
        "iptables -D OUTPUT -j halyx-ks-" + g + " -m comment --comment halyx-ks:" + g,
        "iptables -D OUTPUT -j halyx-ks-" + g + " -m comment --comment halyx-ks:" + g,
        "iptables -D FORWARD -j halyx-ks-" + g + " -m comment --comment halyx-ks:" + g,
        "iptables -F halyx-ks-" + g,
        "iptables -X halyx-ks-" + g,
        "ip6tables -S",
    };
    EXPECT_EQ(want, run_.calls);
}

}  // namespace
