// What a user reads of a normal session: a server and a client started from configuration files
// as the README shows them (kill switch, two paths, control socket, reordering, hybrid lane), each
// in a network namespace of its own, joined by two veth links. Traffic goes through the tunnel,
// `--status` is asked, one link is taken down and brought back, and both stop cleanly. Every line
// either daemon writes must be one of its own log lines (no tool's words passed through), and none
// may be an error or a warning: a normal session raises no alarm.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/daemon_netns.h"

namespace halyx::test {
namespace {

// The lines of `log` that are no log line of ours, or are errors or warnings.
std::vector<std::string> alarms(const std::string &log)
{
    static const std::regex ours("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[(DBG|INF|WRN|ERR)\\] .*$");
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, ours)) {
            out.push_back("not a log line: " + l);
        } else if (m[1] == "WRN" || m[1] == "ERR") {
            out.push_back(l);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &l : v) s += l + "\n";
    return s;
}

class SessionLogsE2e : public DaemonNetnsTest {
protected:
    // HALYX_SESSION_BIN names another build to run instead (an older one, to see the alarms it raised).
    SessionLogsE2e() : DaemonNetnsTest("hxsl", "sl", "HALYX_SESSION_BIN") {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        a_c_ = dev("hsa");
        a_s_ = dev("hsb");
        b_c_ = dev("hsc");
        b_s_ = dev("hsd");
        k_c_ = dev("hse");
        k_s_ = dev("hsf");
        ASSERT_NO_FATAL_FAILURE(link(a_c_, a_s_, "10.232.1"));
        ASSERT_NO_FATAL_FAILURE(link(b_c_, b_s_, "10.232.2"));
        ASSERT_NO_FATAL_FAILURE(link(k_c_, k_s_, "10.232.3"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.232.1.1 dev " + a_c_));
        ASSERT_TRUE(run(c_, "ip route add default via 10.232.2.1 dev " + b_c_ + " metric 200"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.232.3.1 dev " + k_c_ + " metric 300"));
        ASSERT_NO_FATAL_FAILURE(make_key());
        std::ofstream(dir_ + "/upper/resolv.conf") << "nameserver 192.0.2.53\n";
        control_port_ = 21000 + getpid() % 20000;
        umask(077);
        std::ofstream(dir_ + "/server.ini") << "[Interface]\nListen = 0.0.0.0:4433\nSubnet = 10.78.0.0/24\n"
                                               "TunName = " << dev("hss") << "\n"
                                               "[TLS]\nCert = " << certs_->server_cert() << "\nKey = "
                                            << certs_->server_key() << "\n[Auth]\nUser = demo:" << key_ << "\n"
                                            << "[Multipath]\nScheduler = wlb\n[Reorder]\nEnabled = on\n"
                                               "[Hybrid]\nEnabled = on\n[Control]\nPort = " << control_port_ + 1
                                            << "\n";
        std::ofstream(dir_ + "/client.ini") << "[Interface]\nTunName = " << dev("hsu") << "\nKillSwitch = yes\n"
                                            << "[Server]\nAddress = 10.232.1.1:4433\nServerName = test.halyx\n"
                                               "[Auth]\nUsername = demo\nKey = " << key_ << "\n"
                                            << "[Multipath]\nScheduler = wlb\nPath = " << a_c_ << "\nPath = " << b_c_
                                            << "\nBackupPath = " << k_c_ << "\n[Control]\nPort = " << control_port_ << "\n"
                                            << "[Reorder]\nEnabled = on\n[Hybrid]\nEnabled = on\nTcp = auto\n";
        umask(022);
    }

    Daemon &start_server() {
        Daemon &s = start(s_, "--config " + dir_ + "/server.ini", Mounts::shared, "server");
        EXPECT_TRUE(wait_log(s, "halyx server ready"));
        return s;
    }
    Daemon &start_client(const std::string &log = "client") {
        Daemon &c = start(c_, "--config " + dir_ + "/client.ini", Mounts::etc_and_run, log);
        EXPECT_TRUE(wait_log(c, "\xe2\x86\x92 ESTABLISHED"));
        return c;
    }

    // `halyx --status` run beside the client (its namespace and its /run), or the server.
    std::string status(const Daemon &d, bool server = false)
    {
        return sh_out("nsenter -t " + std::to_string(d.pid) + " -m -n " + bin_ + " --status --control-port " +
                      std::to_string(control_port_ + (server ? 1 : 0)) + " 2>&1");
    }

    // TCP through the tunnel to a listener on the server's tunnel address: the bytes that arrived.
    uint64_t tcp_transfer(size_t bytes)
    {
        const int lfd = socket_in(s_);
        const int cfd = socket_in(c_);
        if (lfd < 0 || cfd < 0) return 0;
        const int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(5001);
        timeval tv{20, 0};
        uint64_t got = 0;
        if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(lfd, 1) == 0) {
            inet_pton(AF_INET, "10.78.0.1", &sa.sin_addr);
            setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::thread rx([&] {
                const int afd = accept(lfd, nullptr, nullptr);
                if (afd < 0) return;
                setsockopt(afd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buf[65536];
                for (ssize_t n; (n = read(afd, buf, sizeof buf)) > 0;) got += static_cast<uint64_t>(n);
                close(afd);
            });
            if (connect(cfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
                std::vector<char> data(bytes, 'x');
                for (size_t off = 0; off < bytes;) {
                    const ssize_t n = send(cfd, data.data() + off, bytes - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += static_cast<size_t>(n);
                }
                shutdown(cfd, SHUT_WR);
            } else {
                shutdown(lfd, SHUT_RDWR);   // lets accept go
            }
            rx.join();
        }
        close(cfd);
        close(lfd);
        return got;
    }

    std::string a_c_, a_s_, b_c_, b_s_, k_c_, k_s_;   // two paths and a backup path
    int control_port_ = 0;
};

TEST_F(SessionLogsE2e, NormalSessionRaisesNoAlarm)
{
    Daemon &srv = start_server();
    ASSERT_FALSE(HasFailure()) << srv.text();
    Daemon &cli = start_client();
    ASSERT_FALSE(HasFailure()) << cli.text();

    EXPECT_TRUE(run(c_, "ping -c 3 -i 0.2 -W 2 10.78.0.1")) << cli.text();
    EXPECT_EQ(2000000u, tcp_transfer(2000000)) << cli.text();
    const std::string st = status(cli);
    EXPECT_NE(st.find("path"), std::string::npos) << st;

    // One link lost and back: the session goes on over the other.
    ASSERT_TRUE(run(c_, "ip link set " + b_c_ + " down"));
    EXPECT_TRUE(run(c_, "ping -c 3 -i 0.2 -W 2 10.78.0.1")) << cli.text();
    // Back with its default route, which the kernel took away with the link.
    ASSERT_TRUE(run(c_, "sh -c 'ip link set " + b_c_ + " up && ip route replace default via 10.232.2.1 dev " + b_c_ +
                            " metric 200'"));
    EXPECT_TRUE(run(c_, "ping -c 3 -i 0.2 -W 2 10.78.0.1")) << cli.text();
    sleep(2);

    EXPECT_EQ(0, stop(cli, SIGTERM)) << cli.text();
    EXPECT_EQ(0, stop(srv, SIGTERM)) << srv.text();
    EXPECT_EQ("", joined(alarms(cli.text()))) << "client log:\n" << cli.text();
    EXPECT_EQ("", joined(alarms(srv.text()))) << "server log:\n" << srv.text();
}

// A server stopped while its client is connected says nothing alarming either; the client, which
// lost its server, may.
TEST_F(SessionLogsE2e, ServerStopWithClientConnectedRaisesNoAlarmOnTheServer)
{
    Daemon &srv = start_server();
    ASSERT_FALSE(HasFailure()) << srv.text();
    Daemon &cli = start_client();
    ASSERT_FALSE(HasFailure()) << cli.text();
    EXPECT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.78.0.1")) << cli.text();
    EXPECT_EQ(0, stop(srv, SIGTERM)) << srv.text();
    EXPECT_EQ(0, stop(cli, SIGTERM)) << cli.text();
    EXPECT_EQ("", joined(alarms(srv.text()))) << "server log:\n" << srv.text();
}

// A client killed outright leaves routes and rules for the next start to sweep; that start says
// what it removes in its own words, never in the tools'.
TEST_F(SessionLogsE2e, StartAfterACrashPassesNoToolOutputThrough)
{
    Daemon &srv = start_server();
    ASSERT_FALSE(HasFailure()) << srv.text();
    Daemon &first = start_client();
    ASSERT_FALSE(HasFailure()) << first.text();
    EXPECT_EQ(-2, stop(first, SIGKILL)) << first.text();
    Daemon &second = start_client("client-again");
    ASSERT_FALSE(HasFailure()) << second.text();
    EXPECT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.78.0.1")) << second.text();
    EXPECT_EQ(0, stop(second, SIGTERM)) << second.text();
    for (const std::string &l : alarms(second.text())) {
        EXPECT_EQ(l.find("not a log line"), std::string::npos) << l << "\nclient log:\n" << second.text();
        EXPECT_EQ(l.find("[ERR]"), std::string::npos) << l << "\nclient log:\n" << second.text();
    }
}

// The client's paths as `--status` lists them: interface -> "<path id> <state>" per line that
// names it (so a path listed twice shows up as two entries).
std::map<std::string, std::vector<std::string>> status_paths(const std::string &status)
{
    static const std::regex line("^  path ([0-9]+) ([^:]+): ([a-z]+) srtt=.*$");
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(status);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) out[m[2]].push_back(m[1].str() + " " + m[3].str());
    }
    return out;
}

// The QUIC path ID the client's log last gave the interface.
std::string logged_path_id(const std::string &log, const std::string &iface)
{
    static const std::regex activated("activated: path_id=([0-9]+) iface=([^ ]+) ");
    std::string id;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), activated); it != std::sregex_iterator(); ++it) {
        if ((*it)[2] == iface) id = (*it)[1];
    }
    return id;
}

// `--status` on a client across what happens to its paths: each path once, by interface, in the
// state the stack holds it (validating, active, standby, dark), under the path ID the log gives
// it; a path that closed is no longer listed, and one that came back is listed once under its new
// ID. The server lists the same paths by the interface its client named them, with the client's
// address on each.
TEST_F(SessionLogsE2e, StatusFollowsPathEvents)
{
    Daemon &srv = start_server();
    ASSERT_FALSE(HasFailure()) << srv.text();
    Daemon &cli = start_client();
    ASSERT_FALSE(HasFailure()) << cli.text();
    // Traffic on every path, so that a path that stops answering is noticed.
    auto traffic = [&] { (void)sh(in(c_, "ping -q -c 5 -i 0.05 -W 1 10.78.0.1 > /dev/null")); };

    const std::string a = a_c_, b = b_c_, k = k_c_;
    struct Step {
        const char *what;
        std::string command;   // run in the client namespace first ("" = none)
        std::map<std::string, std::string> want;   // interface -> state; the others not listed
    };
    // The kernel takes a link's default route away with it; it comes back with the link.
    const std::string b_up = "ip link set " + b + " up && ip route replace default via 10.232.2.1 dev " + b +
                             " metric 200";
    const std::string drop_b = "iptables -I OUTPUT -o " + b + " -j DROP";
    const Step steps[] = {
        // The backup path is held in reserve while the others work.
        {"both paths up", "", {{a, "active"}, {b, "active"}, {k, "standby"}}},
        {"second link down", "ip link set " + b + " down", {{a, "active"}, {k, "standby"}}},
        {"second link back", "sh -c '" + b_up + "'", {{a, "active"}, {b, "active"}, {k, "standby"}}},
        {"second link blackholed", drop_b, {{a, "active"}, {b, "dark"}, {k, "standby"}}},
        {"second link answering again", "iptables -D OUTPUT -o " + b + " -j DROP",
         {{a, "active"}, {b, "active"}, {k, "standby"}}},
        {"second link down again", "ip link set " + b + " down", {{a, "active"}, {k, "standby"}}},
        // Back, but nothing it sends leaves: its new path is made and never answered.
        {"second link back unanswered", "sh -c '" + drop_b + " && " + b_up + "'",
         {{a, "active"}, {b, "validating"}, {k, "standby"}}},
        {"second link answered", "iptables -D OUTPUT -o " + b + " -j DROP",
         {{a, "active"}, {b, "active"}, {k, "standby"}}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.command.empty()) {
            ASSERT_TRUE(run(c_, step.command));
        }
        std::map<std::string, std::vector<std::string>> got;
        std::string st;
        auto matches = [&] {
            st = status(cli);
            got = status_paths(st);
            if (got.size() != step.want.size()) return false;
            for (const auto &[iface, state] : step.want) {
                auto it = got.find(iface);
                if (it == got.end() || it->second.size() != 1) return false;
                if (it->second[0].substr(it->second[0].find(' ') + 1) != state) return false;
            }
            return true;
        };
        const auto t0 = std::chrono::steady_clock::now();
        while (!matches() && ms_since(t0) < 60000) traffic();
        EXPECT_TRUE(matches()) << st << "\nclient log:\n" << cli.text();
        EXPECT_NE(st.find("halyx client  tunnel: established"), std::string::npos) << st;
        EXPECT_NE(st.find("server: 10.232.1.1:4433"), std::string::npos) << st;
        EXPECT_EQ(st.find("halyx server"), std::string::npos) << st;
        // The numbers are the ones the log gives the paths (once validated).
        for (const auto &[iface, lines] : got) {
            const std::string id = logged_path_id(cli.text(), iface);
            if (!id.empty() && !lines.empty() && lines[0].find(" validating") == std::string::npos) {
                EXPECT_EQ(id, lines[0].substr(0, lines[0].find(' '))) << iface << "\n" << st;
            }
        }
    }
    // The server: every path of its client once, by the interface the client named it, the
    // backup one standby there too, each with the client's address on it.
    std::string sst;
    auto server_matches = [&] {
        sst = status(srv, true);
        const auto got = status_paths(sst);
        const std::map<std::string, std::pair<std::string, std::string>> want = {
            {a, {"active", "10.232.1.2:"}}, {b, {"active", "10.232.2.2:"}}, {k, {"standby", "10.232.3.2:"}}};
        if (got.size() != want.size()) return false;
        for (const auto &[iface, w] : want) {
            auto it = got.find(iface);
            if (it == got.end() || it->second.size() != 1) return false;
            if (it->second[0].substr(it->second[0].find(' ') + 1) != w.first) return false;
        }
        std::istringstream in(sst);
        int from = 0;
        for (std::string l; std::getline(in, l);) {
            for (const auto &[iface, w] : want) {
                from += l.find(" " + iface + ": ") != std::string::npos && l.find(" from " + w.second) != std::string::npos;
            }
        }
        return from == 3;
    };
    const auto t0 = std::chrono::steady_clock::now();
    while (!server_matches() && ms_since(t0) < 20000) traffic();
    EXPECT_TRUE(server_matches()) << sst << "\nserver log:\n" << srv.text();
    EXPECT_NE(sst.find("halyx server  clients: 1"), std::string::npos) << sst;
    EXPECT_EQ(0, stop(cli, SIGTERM)) << cli.text();
    EXPECT_EQ(0, stop(srv, SIGTERM)) << srv.text();
}

}  // namespace
}  // namespace halyx::test
