// The control API of the real daemons: a server and two clients of two paths each, every one in
// its own network namespace, joined by veth pairs. Every command is asked of the running server
// and a running client and the reply checked member by member; users are added and removed
// while the server runs; `--status` is compared with a golden text (times and counters masked).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/control_api.h"
#include "tests/support/test_certs.h"
#include "tests/tunnel/netns_fixture.h"
#include "tunnel/include/halyx.h"

namespace {

using halyx::test::sh_out;
using nlohmann::json;

std::unique_ptr<halyx::test::TestCerts> g_certs;

std::string halyx_exe()
{
    return HALYX_BIN;
}

// One daemon: `ip netns exec <ns> halyx <args>`, output in a log file, SIGTERM at the end.
struct Daemon {
    pid_t pid = -1;
    std::string log;

    void start(const std::string &ns, const std::vector<std::string> &args, const std::string &log_path)
    {
        log = log_path;
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, halyx_exe()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> v;
            for (auto &a : argv) v.push_back(a.data());
            v.push_back(nullptr);
            execvp("ip", v.data());
            _exit(127);
        }
    }
    void stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int st = 0;
        for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (waitpid(pid, &st, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        pid = -1;
    }
    std::string text() const
    {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    ~Daemon() { stop(); }
};

// One request on the daemon's control socket; the parsed reply (null when none).
json ask(int port, const json &req)
{
    char path[108];
    if (control_socket_path(port, path, sizeof path) != 0) return json();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return json();
    }
    const std::string r = req.dump();
    (void)!send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return json::parse(out, nullptr, false);
}

bool wait_for(const std::function<bool()> &pred, int seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
}

class ControlDaemons : public halyx::test::NetnsTest {
protected:
    ControlDaemons() : NetnsTest("qctl") {}

    static void SetUpTestSuite()
    {
        g_certs = std::make_unique<halyx::test::TestCerts>();
    }
    static void TearDownTestSuite() { g_certs.reset(); }

    void SetUp() override
    {
        NetnsTest::SetUp();
        ASSERT_TRUE(g_certs->ok()) << g_certs->error();
        base_port = 20000 + getpid() % 20000;
        srv = ns("s");
        ASSERT_TRUE(run(srv, "ip addr add 10.60.0.1/32 dev lo"));
        logdir = g_certs->dir();
    }
    void TearDown() override
    {
        for (auto &d : clients) d.stop();
        server.stop();
        // A daemon that had to be killed leaves its socket behind.
        for (int k = 0; k < 3; k++) {
            char path[108];
            if (control_socket_path(base_port + k, path, sizeof path) == 0) unlink(path);
        }
        NetnsTest::TearDown();
    }

    // A client namespace joined to the server's by two veth pairs, 10.6<k>.1.0/24 and
    // 10.6<k>.2.0/24; the route to the server goes through both (the first preferred).
    std::string client_ns(int k, std::vector<std::string> *paths)
    {
        const std::string c = ns("c" + std::to_string(k));
        for (int j = 1; j <= 2; j++) {
            const std::string a = dev("p" + std::to_string(k) + std::to_string(j));
            const std::string b = dev("P" + std::to_string(k) + std::to_string(j));
            const std::string net = "10.6" + std::to_string(k) + "." + std::to_string(j);
            EXPECT_EQ(0, halyx::test::sh("ip link add " + a + " netns " + c + " type veth peer name " + b + " netns " + srv));
            EXPECT_TRUE(run(c, "ip addr add " + net + ".2/24 dev " + a));
            EXPECT_TRUE(run(srv, "ip addr add " + net + ".1/24 dev " + b));
            EXPECT_TRUE(run(c, "ip link set " + a + " up"));
            EXPECT_TRUE(run(srv, "ip link set " + b + " up"));
            EXPECT_TRUE(run(c, "ip route add 10.60.0.1 via " + net + ".1 dev " + a + " metric " + std::to_string(j)));
            paths->push_back(a);
        }
        return c;
    }

    void start_server(const std::vector<std::string> &users)
    {
        std::vector<std::string> args = {"--mode", "server", "--listen", "10.60.0.1:4433", "--subnet", "10.59.0.0/24",
                                         "--cert", g_certs->server_cert(), "--key", g_certs->server_key(),
                                         "--tun-name", dev("qs"), "--control-port", std::to_string(base_port)};
        for (const auto &u : users) {
            args.push_back("--user");
            args.push_back(u);
        }
        server.start(srv, args, logdir + "/server.log");
        ASSERT_TRUE(wait_for([&] { return ask(base_port, {{"cmd", "get_stats"}}).is_object(); }))
            << server.text();
    }

    void start_client(int k, const std::string &user, const std::vector<std::string> &paths, const std::string &c,
                      const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = more;
        std::vector<std::string> base_args = {"--mode", "client", "--server", "10.60.0.1:4433", "--insecure", "--user", user,
                                         "--no-routes", "--tun-name", dev("qt" + std::to_string(k)), "--control-port",
                                         std::to_string(base_port + k)};
        args.insert(args.end(), base_args.begin(), base_args.end());
        for (const auto &p : paths) {
            args.push_back("--path");
            args.push_back(p);
        }
        clients.emplace_back();
        clients.back().start(c, args, logdir + "/client" + std::to_string(k) + ".log");
    }

    // The server's get_status once `n` clients each show two active paths.
    json wait_status(size_t n)
    {
        json st;
        wait_for([&] {
            st = ask(base_port, {{"cmd", "get_status"}});
            if (!st.is_object() || st["clients"].size() != n) return false;
            for (const auto &c : st["clients"]) {
                if (c["paths"].size() != 2) return false;
                for (const auto &p : c["paths"]) {
                    if (p["state_label"] != "active") return false;
                }
            }
            return true;
        });
        return st;
    }

    int base_port = 0;
    std::string srv, logdir;
    Daemon server;
    std::deque<Daemon> clients;   // never relocated: a moved Daemon would stop its process
};

// --status with the numbers that change from run to run masked.
std::string masked(std::string s)
{
    std::string out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("server: ", 0) == 0 || l.rfind("dgram-tx: ", 0) == 0) {
            l = std::regex_replace(l, std::regex("[0-9]+(\\.[0-9]+)?"), "#");
        } else if (l.rfind("  connected: ", 0) == 0) {
            l = "  connected: #";
        } else if (l.rfind("  transfer: ", 0) == 0) {
            l = std::regex_replace(l, std::regex("[0-9]+(\\.[0-9]+)? (B|KiB|MiB|GiB)"), "# $2");
        } else if (l.rfind("  endpoint: ", 0) == 0) {
            l = std::regex_replace(l, std::regex(":[0-9]+$"), ":#");
        } else if (l.rfind("  path ", 0) == 0) {
            l = std::regex_replace(l, std::regex("srtt=[0-9.]+ms min_rtt=[0-9.]+ms cwnd=[0-9]+[KM]?"), "srtt=#ms min_rtt=#ms cwnd=#");
        }
        out += l + "\n";
    }
    return out;
}

TEST_F(ControlDaemons, EveryCommandOnServerAndClient)
{
    std::vector<std::string> p1, p2;
    const std::string c1 = client_ns(1, &p1);
    const std::string c2 = client_ns(2, &p2);
    start_server({"alice:key-a", "bob:key-b"});
    start_client(1, "alice:key-a", p1, c1);
    ASSERT_EQ(wait_status(1)["n_clients"], 1) << server.text() << clients[0].text();
    start_client(2, "bob:key-b", p2, c2);
    json st = wait_status(2);
    ASSERT_EQ(st["n_clients"], 2) << server.text() << clients[1].text();
    // The server's one socket takes the packets of every client: its buffers are sized as the
    // clients size their path sockets (the kernel reports twice the size asked for).
    const std::string rb = "rb" + std::to_string(2 * HALYX_UDP_SOCK_BUF) + ",";
    const std::string ssock = sh_out("ip netns exec " + srv + " ss -uamn 'sport = :4433'");
    EXPECT_NE(ssock.find(rb), std::string::npos) << ssock;
    const std::string csock = sh_out("ip netns exec " + c1 + " ss -uamn");
    EXPECT_NE(csock.find(rb), std::string::npos) << csock;

    // ---- server ----
    const int sp = base_port;
    json r = ask(sp, {{"cmd", "get_stats"}});
    const std::vector<std::string> stat_keys = {
        "ok", "n_clients", "bytes_tx", "bytes_rx", "dgram_sent", "dgram_recv", "dgram_lost", "dgram_acked",
        "pkts_lane_tcp", "pkts_lane_dgram", "pkts_lane_raw", "pkts_lane_tcp_dropped", "tcp_flows_active",
        "tcp_flows_total", "tcp_flows_rejected", "raw_markers_active", "dgram_dropped", "dgram_sojourn_dropped",
        "udp_tx_sends", "udp_tx_datagrams", "udp_rx_receives", "udp_rx_datagrams", "uptime_sec", "role"};
    std::vector<std::string> got_keys;
    for (auto it = r.begin(); it != r.end(); ++it) got_keys.push_back(it.key());
    std::sort(got_keys.begin(), got_keys.end());
    std::vector<std::string> want_keys = stat_keys;
    std::sort(want_keys.begin(), want_keys.end());
    EXPECT_EQ(got_keys, want_keys);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["n_clients"], 2);
    EXPECT_GT(r["bytes_tx"].get<uint64_t>(), 0u);
    EXPECT_GT(r["udp_rx_receives"].get<uint64_t>(), 0u);
    EXPECT_GE(r["udp_rx_datagrams"].get<uint64_t>(), r["udp_rx_receives"].get<uint64_t>());
    EXPECT_GE(r["udp_tx_datagrams"].get<uint64_t>(), r["udp_tx_sends"].get<uint64_t>());
    EXPECT_EQ(r["pkts_lane_tcp"], 0) << "the server counts no lanes";

    ASSERT_EQ(st["clients"].size(), 2u);
    const char *users[] = {"alice", "bob"};
    for (int i = 0; i < 2; i++) {
        const json &c = st["clients"][i];
        SCOPED_TRACE(users[i]);
        EXPECT_EQ(c["user"], users[i]);
        EXPECT_EQ(c["endpoint"].get<std::string>().rfind("10.6" + std::to_string(i + 1) + ".1.2:", 0), 0u)
            << c["endpoint"];
        EXPECT_LT(c["connected_sec"].get<uint64_t>(), 120u);
        EXPECT_GT(c["bytes_tx"].get<uint64_t>(), 0u);
        EXPECT_GT(c["bytes_rx"].get<uint64_t>(), 0u);
        EXPECT_EQ(c["n_paths"], 2);
        for (int j = 0; j < 2; j++) {
            const json &p = c["paths"][j];
            EXPECT_EQ(p["path_id"], j);
            EXPECT_EQ(p["state"], 2);
            EXPECT_EQ(p["state_label"], "active");
            EXPECT_GT(p["cwnd"].get<uint64_t>(), 0u);
            EXPECT_GT(p["pkt_sent"].get<uint64_t>(), 0u);
            EXPECT_GT(p["pkt_recv"].get<uint64_t>(), 0u);
            // A server has one socket: a path is told by its client's address on it.
            EXPECT_EQ(p["peer"].get<std::string>().rfind(i == 0 ? "10.61." : "10.62.", 0), 0u) << p;
            EXPECT_EQ(p.size(), 17u);
        }
    }
    EXPECT_EQ(ask(sp, {{"cmd", "get_build_info"}}),
              json({{"ok", true}, {"version", halyx_version()}, {"scheduler", "wlb"}, {"fec_enabled", 0}}));
    EXPECT_EQ(ask(sp, {{"cmd", "list_users"}}), json::parse(R"({"ok":true,"users":["alice","bob"]})"));
    r = ask(sp, {{"cmd", "get_reorder_stats"}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["reorder"].size(), 17u);
    EXPECT_EQ(r["reorder"]["delivered_count"].is_number_unsigned(), true);
    EXPECT_EQ(ask(sp, {{"cmd", "get_fec_stats"}, {"user", "alice"}}), json::parse(R"({"ok":false,"error":"fec not built"})"));
    EXPECT_EQ(ask(sp, {{"cmd", "get_all_fec_stats"}}), json::parse(R"({"ok":false,"error":"fec not built"})"));
    EXPECT_EQ(ask(sp, {{"cmd", "list_paths"}}), json::parse(R"({"ok":false,"error":"not supported in server mode"})"));
    const json ok = json::parse(R"({"ok":true})");
    EXPECT_EQ(ask(sp, {{"cmd", "set_path_weight"}, {"user", "alice"}, {"iface", p1[1]}, {"weight", 9}}), ok);
    EXPECT_EQ(ask(sp, {{"cmd", "set_path_dscp_mask"}, {"user", "alice"}, {"iface", p1[1]}, {"dscp_mask", "0x30"}}), ok);
    EXPECT_EQ(ask(sp, {{"cmd", "set_path_weight"}, {"user", "bob"}, {"path_id", 1}, {"weight", 3}}), ok);
    EXPECT_EQ(ask(sp, {{"cmd", "set_path_dscp_mask"}, {"user", "bob"}, {"path_id", 0}, {"dscp_mask", 1}}), ok);
    EXPECT_EQ(ask(sp, {{"cmd", "set_path_weight"}, {"user", "nobody"}, {"path_id", 0}, {"weight", 3}}),
              json::parse(R"({"ok":false,"error":"user not found"})"));
    EXPECT_EQ(ask(sp, {{"cmd", "set_path_weight"}, {"user", "bob"}, {"path_id", 99}, {"weight", 3}}),
              json::parse(R"({"ok":false,"error":"path not found"})"));
    EXPECT_EQ(ask(sp, {{"cmd", "set_user_fixed_ip"}, {"name", "bob"}, {"fixed_ip", "10.59.0.40"}}), ok);
    EXPECT_EQ(ask(sp, {{"cmd", "set_user_fixed_ip"}, {"name", "bob"}, {"fixed_ip", "10.1.0.40"}}),
              json::parse(R"j({"ok":false,"error":"set_user_fixed_ip failed (-1)"})j"));
    EXPECT_EQ(ask(sp, {{"cmd", "add_user"}, {"name", "dave"}, {"key", "k"}, {"fixed_ip", "10.99.0.1"}}),
              json::parse(R"({"ok":false,"error":"fixed_ip invalid or unavailable"})"));
    EXPECT_EQ(ask(sp, {{"cmd", "list_users"}}), json::parse(R"({"ok":true,"users":["alice","bob","dave"]})"))
        << "the user stays added";
    EXPECT_EQ(ask(sp, {{"cmd", "remove_user"}, {"name", "dave"}}), ok);
    EXPECT_EQ(ask(sp, {{"cmd", "remove_user"}, {"name", "dave"}}), json::parse(R"({"ok":false,"error":"user not found"})"));
    // The pinned label reaches the server's view of the path.
    EXPECT_TRUE(wait_for([&] { return server.text().find("iface=" + p1[1]) != std::string::npos; }, 5));

    // ---- --status against the server ----
    const std::string out = sh_out(halyx_exe() + " --status --control-port " + std::to_string(sp));
    const std::string golden =
        "server: lanes tcp/dgram/raw=#/#/# (tcp_dropped=#) flows act/tot/rej=#/#/# raw_markers=#\n"
        "server: udp tx=#/# (x#) rx=#/# (x#)\n"
        "dgram-tx: sent=# dropped=# (queue sojourn=#, back-pressure=#)\n"
        "halyx server  clients: 2\n"
        "\n"
        "client: alice\n"
        "  endpoint: 10.61.1.2:#\n"
        "  connected: #\n"
        "  transfer: # B received, # B sent\n"
        "  path 0 " + p1[0] + ": active srtt=#ms min_rtt=#ms cwnd=# from 10.61.1.2:#\n"
        "  path 1 " + p1[1] + ": active srtt=#ms min_rtt=#ms cwnd=# from 10.61.2.2:#\n"
        "\n"
        "client: bob\n"
        "  endpoint: 10.62.1.2:#\n"
        "  connected: #\n"
        "  transfer: # B received, # B sent\n"
        "  path 0 " + p2[0] + ": active srtt=#ms min_rtt=#ms cwnd=# from 10.62.1.2:#\n"
        "  path 1 " + p2[1] + ": active srtt=#ms min_rtt=#ms cwnd=# from 10.62.2.2:#\n";
    // Each path by the interface its client named it and the client's address on it.
    EXPECT_EQ(std::regex_replace(std::regex_replace(masked(out), std::regex("# (KiB|MiB)"), "# B"),
                                 std::regex(" from ([0-9.]+):[0-9]+"), " from $1:#"),
              golden)
        << out;

    // ---- client ----
    const int cp = base_port + 1;
    r = ask(cp, {{"cmd", "get_stats"}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["n_clients"], 1);
    EXPECT_GT(r["udp_tx_sends"].get<uint64_t>(), 0u);
    EXPECT_GT(r["udp_rx_receives"].get<uint64_t>(), 0u);
    r = ask(cp, {{"cmd", "get_status"}});
    EXPECT_EQ(r["n_clients"], 1);
    ASSERT_EQ(r["clients"].size(), 1u);
    EXPECT_EQ(r["clients"][0]["user"], "alice");
    EXPECT_EQ(r["clients"][0]["endpoint"], "10.60.0.1:4433");
    EXPECT_EQ(r["clients"][0]["n_paths"], 2);
    EXPECT_EQ(r["role"], "client");
    // The client knows its paths' interfaces.
    std::vector<std::string> ifaces;
    for (const auto &p : r["clients"][0]["paths"]) ifaces.push_back(p["iface"]);
    std::sort(ifaces.begin(), ifaces.end());
    std::vector<std::string> want_ifaces = p1;
    std::sort(want_ifaces.begin(), want_ifaces.end());
    EXPECT_EQ(ifaces, want_ifaces);
    EXPECT_EQ(ask(cp, {{"cmd", "get_build_info"}}),
              json({{"ok", true}, {"version", halyx_version()}, {"scheduler", "wlb"}, {"fec_enabled", 0}}));
    EXPECT_EQ(ask(cp, {{"cmd", "list_paths"}}), json({{"ok", true}, {"paths", p1}}));
    EXPECT_EQ(ask(cp, {{"cmd", "list_users"}}), json::parse(R"({"ok":true,"users":[]})"));
    EXPECT_EQ(ask(cp, {{"cmd", "add_user"}, {"name", "x"}, {"key", "y"}}),
              json::parse(R"j({"ok":false,"error":"add_user failed (-1)"})j"));
    EXPECT_EQ(ask(cp, {{"cmd", "remove_user"}, {"name", "x"}}), json::parse(R"({"ok":false,"error":"user not found"})"));
    EXPECT_EQ(ask(cp, {{"cmd", "get_fec_stats"}, {"user", "alice"}}), json::parse(R"({"ok":false,"error":"fec not built"})"));
    EXPECT_EQ(ask(cp, {{"cmd", "get_fec_stats"}, {"user", "bob"}}), json::parse(R"({"ok":false,"error":"user not found"})"));
    EXPECT_EQ(ask(cp, {{"cmd", "get_reorder_stats"}})["ok"], true);
    EXPECT_EQ(ask(cp, {{"cmd", "set_path_weight"}, {"iface", p1[0]}, {"weight", 7}}), ok);
    EXPECT_EQ(ask(cp, {{"cmd", "set_path_dscp_mask"}, {"iface", p1[0]}, {"dscp_mask", 48}}), ok);
    EXPECT_EQ(ask(cp, {{"cmd", "set_path_weight"}, {"iface", "nosuch0"}, {"weight", 7}}),
              json::parse(R"({"ok":false,"error":"path not found"})"));
    // The client announces its new weight and mask for the path; the server's status line shows them.
    EXPECT_TRUE(wait_for(
        [&] {
            return server.text().find("user=alice iface=" + p1[0] + " path_id=0 client_weight=7 client_dscp_mask=48") !=
                   std::string::npos;
        },
        10))
        << server.text();

    // A third path added through the API, then removed.
    const std::string extra = dev("p13");
    ASSERT_EQ(0, halyx::test::sh("ip link add " + extra + " netns " + c1 + " type veth peer name " + dev("P13") +
                                 " netns " + srv));
    ASSERT_TRUE(run(c1, "ip addr add 10.61.3.2/24 dev " + extra));
    ASSERT_TRUE(run(srv, "ip addr add 10.61.3.1/24 dev " + dev("P13")));
    ASSERT_TRUE(run(c1, "ip link set " + extra + " up"));
    ASSERT_TRUE(run(srv, "ip link set " + dev("P13") + " up"));
    ASSERT_TRUE(run(c1, "ip route add 10.60.0.1 via 10.61.3.1 dev " + extra + " metric 3"));
    EXPECT_EQ(ask(cp, {{"cmd", "add_path"}, {"iface", extra}}), ok);
    EXPECT_EQ(ask(cp, {{"cmd", "list_paths"}}), json({{"ok", true}, {"paths", {p1[0], p1[1], extra}}}));
    EXPECT_EQ(ask(cp, {{"cmd", "remove_path"}, {"iface", extra}}), ok);
    EXPECT_EQ(ask(cp, {{"cmd", "list_paths"}}), json({{"ok", true}, {"paths", p1}}));
    EXPECT_EQ(ask(cp, {{"cmd", "remove_path"}, {"iface", extra}}),
              json::parse(R"({"ok":false,"error":"path not found or last path"})"));
    EXPECT_EQ(ask(cp, {{"cmd", "add_path"}}), json::parse(R"({"ok":false,"error":"iface required"})"));
}

TEST_F(ControlDaemons, UserAddedAtRunTimeConnectsAndIsCutOffWhenRemoved)
{
    std::vector<std::string> p1;
    const std::string c1 = client_ns(1, &p1);
    start_server({"alice:key-a"});
    const json ok = json::parse(R"({"ok":true})");
    EXPECT_EQ(ask(base_port, {{"cmd", "add_user"}, {"name", "carol"}, {"key", "key-c"}}), ok);
    EXPECT_EQ(ask(base_port, {{"cmd", "list_users"}}), json::parse(R"({"ok":true,"users":["alice","carol"]})"));
    start_client(1, "carol:key-c", p1, c1);
    json st = wait_status(1);
    ASSERT_EQ(st["n_clients"], 1) << server.text() << clients[0].text();
    EXPECT_EQ(st["clients"][0]["user"], "carol");

    EXPECT_EQ(ask(base_port, {{"cmd", "remove_user"}, {"name", "carol"}}), ok);
    EXPECT_TRUE(wait_for([&] { return ask(base_port, {{"cmd", "get_status"}})["n_clients"] == 0; }, 10));
    EXPECT_NE(server.text().find("disconnecting session for removed user 'carol'"), std::string::npos);
    EXPECT_EQ(ask(base_port, {{"cmd", "list_users"}}), json::parse(R"({"ok":true,"users":["alice"]})"));
    // The client's own API sees the tunnel gone, and it does not come back with the old key.
    EXPECT_TRUE(wait_for([&] { return ask(base_port + 1, {{"cmd", "get_stats"}})["n_clients"] == 0; }, 10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(ask(base_port, {{"cmd", "get_status"}})["n_clients"], 0);
}

uint64_t tx_bytes(const std::string &ns, const std::string &dev)
{
    return std::strtoull(sh_out("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/statistics/tx_bytes").c_str(),
                         nullptr, 10);
}

// Sends `count` UDP datagrams from inside namespace `ns` to addr, from 16 sockets (16 flows).
bool udp_burst(const std::string &ns, const char *addr, int count)
{
    pid_t pid = fork();
    if (pid == 0) {
        int nfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
        if (nfd < 0 || setns(nfd, CLONE_NEWNET) != 0) _exit(1);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, addr, &to.sin_addr);
        int fds[16];
        for (int &fd : fds) fd = socket(AF_INET, SOCK_DGRAM, 0);
        char payload[200] = {};
        for (int i = 0; i < count; i++) {
            (void)!sendto(fds[i % 16], payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            if (i % 16 == 15) usleep(1000);
        }
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST_F(ControlDaemons, PathWeightsSetThroughTheApiSplitTheTraffic)
{
    std::vector<std::string> p1;
    const std::string c1 = client_ns(1, &p1);
    start_server({"alice:key-a"});
    start_client(1, "alice:key-a", p1, c1, {"--scheduler", "wrr"});
    ASSERT_EQ(wait_status(1)["n_clients"], 1) << server.text() << clients[0].text();
    const int cp = base_port + 1;
    const json ok = json::parse(R"({"ok":true})");

    // Each weighting in turn: the heavier path carries most of the burst.
    for (int heavy = 0; heavy < 2; heavy++) {
        SCOPED_TRACE("heavy path " + p1[heavy]);
        ASSERT_EQ(ask(cp, {{"cmd", "set_path_weight"}, {"iface", p1[heavy]}, {"weight", 9}}), ok);
        ASSERT_EQ(ask(cp, {{"cmd", "set_path_weight"}, {"iface", p1[1 - heavy]}, {"weight", 1}}), ok);
        const uint64_t h0 = tx_bytes(c1, p1[heavy]), l0 = tx_bytes(c1, p1[1 - heavy]);
        ASSERT_TRUE(udp_burst(c1, "10.59.0.1", 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t h = tx_bytes(c1, p1[heavy]) - h0, l = tx_bytes(c1, p1[1 - heavy]) - l0;
        EXPECT_GT(h + l, 1000u * 200u / 2) << "the burst went through the tunnel";
        EXPECT_GT(h, 3 * l) << "heavy " << h << " light " << l;
    }
}

}  // namespace
