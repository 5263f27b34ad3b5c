// The daemon executable run as a process: one-shot actions, refused options, the merge of
// defaults, file and command line (checked through --dump-config), and the mode choice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/cli.h"
#include "tests/support/test_certs.h"
#include "tests/support/text_files.h"
#include "tunnel/include/halyx.h"
#include "tunnel/keys.h"

namespace {

struct Result {
    int rc = -1;
    std::string out;
    std::string err;
    std::vector<std::string> err_lines() const
    {
        std::vector<std::string> v;
        std::istringstream s(err);
        for (std::string l; std::getline(s, l);) {
            v.push_back(l);
        }
        return v;
    }
    // The lines of standard error that begin with `prefix`.
    std::vector<std::string> lines_with(const std::string &prefix) const
    {
        std::vector<std::string> v;
        for (const std::string &l : err_lines()) {
            if (l.rfind(prefix, 0) == 0) {
                v.push_back(l);
            }
        }
        return v;
    }
    // A halyx_log line of standard error containing `text`.
    bool logged(const std::string &text) const { return err.find(text) != std::string::npos; }
};

using halyx::test::read_file;

// A private temporary directory for files and captured output, removed afterwards.
class Cli : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/halyx-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const std::string &f : files_) {
            unlink(f.c_str());
        }
        unlink((dir_ + "/out").c_str());
        unlink((dir_ + "/err").c_str());
        rmdir(dir_.c_str());
    }

    std::string file(const std::string &name, const std::string &text, mode_t mode = 0600)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
        files_.push_back(path);
        return path;
    }

    // Runs the executable with argv[0] "halyx" and `args`; waits for it.
    Result run(const std::vector<std::string> &args)
    {
        std::string out = dir_ + "/out";
        std::string err = dir_ + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>("halyx"));
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(HALYX_BIN, argv.data());
            _exit(127);
        }
        Result r;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    // --dump-config's record as a map.
    std::map<std::string, std::string> dump(std::vector<std::string> args, Result *res = nullptr)
    {
        args.push_back("--dump-config");
        Result r = run(args);
        EXPECT_EQ(r.rc, 0) << r.err;
        std::map<std::string, std::string> m;
        std::istringstream s(r.out);
        for (std::string l; std::getline(s, l);) {
            size_t eq = l.find('=');
            if (eq != std::string::npos) {
                m[l.substr(0, eq)] = l.substr(eq + 1);
            }
        }
        if (res != nullptr) {
            *res = r;
        }
        return m;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

std::string fingerprint(const std::string &key)
{
    char fp[16];
    key_fingerprint(reinterpret_cast<const uint8_t *>(key.data()), key.size(), fp, sizeof(fp));
    return std::string("fp:") + fp;
}

std::vector<uint8_t> base64_decode(const std::string &s, bool *ok)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    *ok = s.size() % 4 == 0;
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : s) {
        if (c == '=') {
            pad++;
            continue;
        }
        size_t v = kAlphabet.find(c);
        if (v == std::string::npos || pad > 0) {
            *ok = false;
            return out;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

TEST_F(Cli, HelpAndVersion)
{
    std::string ref = read_file(std::string(HALYX_TEST_DIR) + "/usage_ref.txt");
    ASSERT_FALSE(ref.empty());
    std::string usage;
    for (size_t i = 0; i < ref.size();) {
        size_t p = ref.find("PROG", i);
        usage += ref.substr(i, p == std::string::npos ? std::string::npos : p - i);
        if (p == std::string::npos) {
            break;
        }
        usage += "halyx";
        i = p + 4;
    }
    for (const char *opt : {"--help", "-h"}) {
        Result r = run({opt});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage);
    }
    std::string version = std::string("halyx ") + halyx_version() + "\n";
    for (const char *opt : {"--version", "-V"}) {
        Result r = run({opt});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.err, "");
    }
    // Options act in order: the version stops before the bad option, the bad option before it.
    Result r = run({"--version", "--bogus"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, version);
    r = run({"--bogus", "--version"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: unrecognized option '--bogus'\n" + usage);
}

// The usage text and the README against the option table: every option the daemon takes is
// listed (but the hidden ones), every option listed or named in the README is one it takes, with
// a value exactly when the usage shows one; a description continues right below its own option,
// and the header carries the version --version prints.
TEST_F(Cli, UsageAndReadmeNameTheOptionsTheDaemonTakes)
{
    std::map<std::string, bool> table;   // name -> takes a value
    for (size_t i = 0;; i++) {
        int takes = 0;
        const char *name = cli_option_name(i, &takes);
        if (name == nullptr) break;
        table[name] = takes != 0;
    }
    ASSERT_GT(table.size(), 30u);
    // Test-only, and the old control address (the API is a local socket).
    const std::set<std::string> hidden = {"dump-config", "control-addr"};

    const std::string help = run({"--help"}).err;
    std::istringstream in(help);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, std::string("halyx ") + halyx_version());
    std::map<std::string, bool> listed;   // name -> shown with a value
    const std::regex option_line("^  --([a-z0-9-]+)( [A-Za-z0-9:|_]+)?( .*)?$");
    bool after_alias = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, option_line)) {
            const std::string name = m[1];
            EXPECT_EQ(listed.count(name), 0u) << "listed twice: " << name;
            listed[name] = m[2].matched;
            after_alias = line.find("Alias for --") != std::string::npos;
        } else if (line.rfind("                            ", 0) == 0) {
            EXPECT_FALSE(after_alias) << "a description cut by an alias line: " << line;
        }
    }
    for (const auto &[name, takes] : table) {
        if (hidden.count(name) != 0) continue;
        auto it = listed.find(name);
        if (it == listed.end()) {
            ADD_FAILURE() << "--" << name << " is not in the usage";
        } else {
            EXPECT_EQ(it->second, takes) << "--" << name << ": the usage and the option table differ on its value";
        }
    }
    for (const auto &[name, shown] : listed) {
        EXPECT_EQ(table.count(name), 1u) << "the usage lists --" << name << ", which the daemon does not take";
    }
    // No name of the stack's internals in what a user reads.
    for (const char *internal : {"fenra", "draft-", "commit", "G-P"}) {
        EXPECT_EQ(help.find(internal), std::string::npos) << internal;
    }

    // The README's part for users (the benchmarks' part names the test tools' options).
    std::string readme = read_file(std::string(HALYX_TEST_DIR) + "/../../README.md");
    ASSERT_NE(readme.find("\n## Layout"), std::string::npos);
    readme.resize(readme.find("\n## Layout"));
    const std::regex mention("`(?:halyx )?--([a-z0-9-]+)");
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), mention); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        EXPECT_EQ(table.count(name), 1u) << "the README names --" << name << ", which the daemon does not take";
    }
}

TEST_F(Cli, GenkeyPrintsA32ByteKey)
{
    std::string keys[2];
    for (std::string &k : keys) {
        Result r = run({"--genkey", "--config", "/nonexistent"});   // no configuration is read
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.size(), 45u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        k = r.out.substr(0, 44);
        bool ok = false;
        EXPECT_EQ(base64_decode(k, &ok).size(), 32u) << k;
        EXPECT_TRUE(ok) << k;
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST_F(Cli, RefusedOptionsExitOneWithOneErrorLine)
{
    std::string ini_no_mode = file("nomode.ini", "[Interface]\nTunName = x\n");
    std::string bad_control = file("ctl.ini", "[Server]\nAddress = h:1\n[Control]\nListen = nowhere\n");
    struct Case {
        std::vector<std::string> args;
        std::string error;
        bool usage;
    };
    std::vector<std::string> client = {"--mode", "client", "--server"};
    auto c = [&](const std::string &server) {
        std::vector<std::string> v = client;
        v.push_back(server);
        return v;
    };
    const Case cases[] = {
        {c("h:0"), "error: invalid port in 'h:0'", false},
        {c("h:65536"), "error: invalid port in 'h:65536'", false},
        {c("h:99999999999999999999"), "error: invalid port in 'h:99999999999999999999'", false},
        {c("h:"), "error: invalid port in 'h:'", false},
        {c("h"), "error: expected HOST:PORT, got 'h'", false},
        {c("[::1]"), "error: expected [HOST]:PORT, got '[::1]'", false},
        {c("[::1]443"), "error: expected [HOST]:PORT, got '[::1]443'", false},
        {c("[::1:443"), "error: expected [HOST]:PORT, got '[::1:443'", false},
        {{"--mode", "server", "--auth-key", "k", "--listen", "0.0.0.0:0"}, "error: invalid port in '0.0.0.0:0'", false},
        {{"--mtu", "1279"}, "error: --mtu must be 0 or 1280..9000", false},
        {{"--mtu", "9001"}, "error: --mtu must be 0 or 1280..9000", false},
        {{"--mtu", "1400abc"}, "error: --mtu must be 0 or 1280..9000", false},
        {{"--mtu", ""}, "error: --mtu must be 0 or 1280..9000", false},
        {{"--init-max-path-id", "-1"}, "error: --init-max-path-id must be 0..4294967295", false},
        {{"--init-max-path-id", "4294967296"}, "error: --init-max-path-id must be 0..4294967295", false},
        {{"--init-max-path-id", ""}, "error: --init-max-path-id must be 0..4294967295", false},
        {{"--init-max-path-id", "12x"}, "error: --init-max-path-id must be 0..4294967295", false},
        {{"--control-port", "70000"}, "error: --control-port must be 0..65535", false},
        {{"--user", "nocolon"}, "error: --user must be NAME:KEY", false},
        {{"--user", ":key"}, "error: --user must be NAME:KEY", false},
        {{"--user", "name:"}, "error: --user must be NAME:KEY", false},
        {{"-d", "1", "-d", "2", "-d", "3", "-d", "4", "-d", "5"}, "error: max 4 DNS servers supported", false},
        {{"-p", "a", "-p", "b", "-p", "c", "-p", "d", "-p", "e", "-p", "f", "-p", "g", "-p", "h", "-p", "i"},
         "error: max 8 paths supported", false},
        {{"-b", "a", "-b", "b", "-b", "c", "-b", "d", "-b", "e", "-b", "f", "-b", "g", "-b", "h", "-b", "i"},
         "error: max 8 backup paths supported", false},
        {{"--mode", "client", "--server", "h:1", "--scheduler", "fastest"},
         "error: --scheduler must be 'minrtt', 'wlb', 'backup', 'wlb_udp_pin', 'backup_fec', 'rap', 'wrtt', 'wrr', "
         "'redundant' or 'dscp'",
         false},
        {{"--mode", "client", "--server", "h:1", "--scheduler", "WLB"},
         "error: --scheduler must be 'minrtt', 'wlb', 'backup', 'wlb_udp_pin', 'backup_fec', 'rap', 'wrtt', 'wrr', "
         "'redundant' or 'dscp'",
         false},
        {{"--mode", "client", "--server", "h:1", "--scheduler", "backup_fec"},
         "error: --scheduler 'backup_fec' requires rebuild with -DFNR_ENABLE_FEC=ON -DFNR_ENABLE_XOR=ON in fenra", false},
        {{"--mode", "client", "--server", "h:1", "--cc", "reno"},
         "error: --cc must be 'bbr2', 'bbr', 'cubic', 'new_reno', 'copa', 'unlimited', or 'none'", false},
        {{"--mode", "client", "--server", "h:1", "--cc", "none"},
         "error: --cc 'none' requires rebuild with -DFNR_ENABLE_UNLIMITED=ON in fenra", false},
        {{"--mode", "client", "--server", "h:1", "--fec-scheme", "ldpc"},
         "error: --fec-scheme must be 'galois_calculation', 'packet_mask', 'reed_solomon' or 'xor'", false},
        {{"--mode", "relay"}, "error: --mode must be 'client' or 'server'", false},
        {{"--mode", "client"}, "error: --server is required for client mode", false},
        {{"--mode", "server"}, "error: auth is required for server mode (--auth-key or --user)", false},
        {{"--status"}, "error: --status requires --control-port or [Control] Listen in config", false},
        {{"--config", bad_control}, "error: invalid [Control] Listen = 'nowhere'", false},
        {{"--config", bad_control, "--status"}, "error: invalid [Control] Listen = 'nowhere'", false},
        {{}, "error: --mode is required", true},
        {{"--config", ini_no_mode}, "error: config has no [Server] Address and no --mode specified", true},
        {{"--server"}, "error: option '--server' needs a value", true},
        {{"--mode", "client", "-s"}, "error: option '-s' needs a value", true},
        {{"--colour"}, "error: unrecognized option '--colour'", true},
        {{"-Y"}, "error: unrecognized option '-Y'", true},
        {{"-Q"}, "error: unrecognized option '-Q'", true},
        {{"--mode", "client", "stray"}, "error: unexpected argument 'stray'", true},
    };
    for (const Case &tc : cases) {
        std::string line;
        for (const std::string &a : tc.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        Result r = run(tc.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.lines_with("error: "), std::vector<std::string>{tc.error}) << r.err;
        EXPECT_EQ(r.logged("Usage:\n"), tc.usage) << r.err;
    }
    // The server's auth error carries a second line with the remedy.
    Result r = run({"--mode", "server"});
    EXPECT_EQ(r.err, "error: auth is required for server mode (--auth-key or --user)\n"
                     "       generate one with: halyx --genkey\n");
}

TEST_F(Cli, BracketedServerAddressAndAutomaticMtu)
{
    auto m = dump({"--mode", "client", "--server", "[2001:db8::1]:443", "--mtu", "0"});
    EXPECT_EQ(m["server_host"], "2001:db8::1");
    EXPECT_EQ(m["server_port"], "443");
    EXPECT_EQ(m["mtu"], "0");
    m = dump({"--mode", "client", "--server", "::1:8443"});
    EXPECT_EQ(m["server_host"], "::1") << "split at the last colon";
    EXPECT_EQ(m["server_port"], "8443");
}

// Defaults, then the file, then the command line; lists on the command line replace the file's.
TEST_F(Cli, PrecedenceDefaultsFileCommandLine)
{
    std::string cfg = file("c.ini", R"([Interface]
TunName = filetun
LogLevel = warn
MTU = 1400
DNS = 1.1.1.1, 2.2.2.2, 3.3.3.3
KillSwitch = yes
Reconnect = no
[Server]
Address = file.example:443
ServerName = file-sni
[Multipath]
Scheduler = minrtt
CC = cubic
Path = eth0
Path = eth1
BackupPath = wwan0
Fec = true
InitMaxPathId = 3
SyncPathLabels = yes
[Reorder]
Enabled = on
MaxWaitMs = 50
[Control]
Port = 9100
Addr = 127.0.0.5
)");
    // The file alone over the defaults.
    auto m = dump({"--config", cfg});
    EXPECT_EQ(m["mode"], "client");
    EXPECT_EQ(m["tun_name"], "filetun");
    EXPECT_EQ(m["server_host"], "file.example");
    EXPECT_EQ(m["tls_server_name"], "file-sni");
    EXPECT_EQ(m["log_level"], "2");
    EXPECT_EQ(m["mtu"], "1400");
    EXPECT_EQ(m["dns"], "1.1.1.1,2.2.2.2,3.3.3.3");
    EXPECT_EQ(m["paths"], "eth0,eth1");
    EXPECT_EQ(m["backup_paths"], "wwan0");
    EXPECT_EQ(m["scheduler"], "0");
    EXPECT_EQ(m["cc"], "2");
    EXPECT_EQ(m["fec_enable"], "1");
    EXPECT_EQ(m["init_max_path_id"], "3");
    EXPECT_EQ(m["kill_switch"], "1");
    EXPECT_EQ(m["reconnect"], "0");
    EXPECT_EQ(m["reorder.enabled"], "1");
    EXPECT_EQ(m["reorder.max_wait_ms"], "50");
    EXPECT_EQ(m["control_port"], "9100");
    EXPECT_EQ(m["control_addr"], "127.0.0.5");
    // Defaults where neither says anything.
    EXPECT_EQ(m["reconnect_interval"], "5");
    EXPECT_EQ(m["fec_scheme"], "0");
    EXPECT_EQ(m["reinjection"], "0");
    EXPECT_EQ(m["reinjection_srtt_factor_pct"], "110");
    EXPECT_EQ(m["reorder.cap_packets"], "1024");
    EXPECT_EQ(m["hybrid.tcp"], "2");
    EXPECT_EQ(m["udp_gso"], "1");
    EXPECT_EQ(m["sync_path_labels"], "1");
    EXPECT_EQ(m["push_path_labels"], "0");
    EXPECT_EQ(m["auth_key"], "(none)");

    // The command line over the file.
    m = dump({"--config", cfg, "--tun-name", "clitun", "--server", "cli.example:8443", "--log-level", "debug", "--mtu",
              "0", "--dns", "9.9.9.9", "--backup-path", "wl1", "--backup-path", "wl2", "--scheduler", "wrr", "--cc",
              "copa", "--no-fec", "--init-max-path-id", "0", "--tls-server-name", "cli-sni", "--no-sync-path-labels",
              "--push-path-labels", "--control-port", "9200", "--fec-scheme", "xor"});
    EXPECT_EQ(m["tun_name"], "clitun");
    EXPECT_EQ(m["server_host"], "cli.example");
    EXPECT_EQ(m["server_port"], "8443");
    EXPECT_EQ(m["tls_server_name"], "cli-sni");
    EXPECT_EQ(m["log_level"], "0");
    EXPECT_EQ(m["mtu"], "0");
    EXPECT_EQ(m["dns"], "9.9.9.9") << "a command-line list replaces the file's";
    EXPECT_EQ(m["backup_paths"], "wl1,wl2");
    EXPECT_EQ(m["paths"], "eth0,eth1") << "a list not given on the command line stays the file's";
    EXPECT_EQ(m["scheduler"], "7");
    EXPECT_EQ(m["cc"], "4");
    EXPECT_EQ(m["fec_enable"], "0");
    EXPECT_EQ(m["fec_scheme"], "1");
    EXPECT_EQ(m["init_max_path_id"], "0");
    EXPECT_EQ(m["sync_path_labels"], "0");
    EXPECT_EQ(m["push_path_labels"], "1");
    EXPECT_EQ(m["control_port"], "9200");
    EXPECT_EQ(m["kill_switch"], "1") << "a switch the command line did not give keeps the file's value";

    // The last of --fec-enable / --no-fec wins.
    m = dump({"--config", cfg, "--no-fec", "--fec-enable"});
    EXPECT_EQ(m["fec_enable"], "1");
}

TEST_F(Cli, UsersFromTheCommandLineReplaceTheFilesUsers)
{
    std::string cfg = file("s.ini", "[Interface]\nListen = 0.0.0.0:4433\n[Auth]\nUser = ann:ka:10.0.0.7\n"
                                    "User = bob:kb\n");
    auto m = dump({"--config", cfg});
    EXPECT_EQ(m["mode"], "server");
    EXPECT_EQ(m["listen_host"], "0.0.0.0");
    EXPECT_EQ(m["listen_port"], "4433");
    EXPECT_EQ(m["user_count"], "2");
    EXPECT_EQ(m["user[0]"], "ann:" + fingerprint("ka") + ":10.0.0.7");
    EXPECT_EQ(m["user[1]"], "bob:" + fingerprint("kb") + ":(none)");
    Result r;
    m = dump({"--config", cfg, "--user", "ann:new"}, &r);
    EXPECT_EQ(m["user_count"], "1");
    EXPECT_EQ(m["user[0]"], "ann:" + fingerprint("new") + ":(none)") << "the fixed IP goes with the file's user";
    EXPECT_EQ(r.out.find("new"), std::string::npos) << "keys are never printed";
}

TEST_F(Cli, ServerKeyComesFromOptionThenServerKeyThenKey)
{
    std::string both = file("b.json", R"({"mode": "server", "auth_key": "k1", "server_auth_key": "k2"})");
    std::string one = file("o.json", R"({"mode": "server", "auth_key": "k1"})");
    EXPECT_EQ(dump({"--config", both})["auth_key"], fingerprint("k2"));
    EXPECT_EQ(dump({"--config", one})["auth_key"], fingerprint("k1"));
    EXPECT_EQ(dump({"--config", one, "--auth-key", "k3"})["auth_key"], fingerprint("k3"));
}

// A server with neither a key nor users does not start unless the file asks for an open server
// by name; then the option reaches the server record.
TEST_F(Cli, OpenServerOnlyWhenAskedFor)
{
    std::string closed = file("closed.ini", "[Interface]\nListen = 127.0.0.1:4433\n");
    Result r = run({"--config", closed, "--dump-config"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("error: auth is required for server mode"), std::string::npos) << r.err;
    std::string open = file("open.ini", "[Interface]\nListen = 127.0.0.1:4433\n[Auth]\nAllowOpenServer = yes\n");
    EXPECT_EQ(dump({"--config", open})["allow_open_server"], "1");
    std::string keyed = file("keyed.json", R"({"mode": "server", "auth_key": "k1"})");
    EXPECT_EQ(dump({"--config", keyed})["allow_open_server"], "0");
}

TEST_F(Cli, ClientTakesTheFirstUserWhenItHasNoKey)
{
    std::string cfg = file("c.ini", "[Server]\nAddress = h:1\n[Auth]\nUser = ann:ka\nUser = bob:kb\n");
    Result r;
    auto m = dump({"--config", cfg}, &r);
    EXPECT_EQ(m["auth_key"], fingerprint("ka"));
    EXPECT_EQ(m["auth_username"], "ann");
    EXPECT_TRUE(r.logged("[WRN] client mode: only the first user credential is used")) << r.err;
    std::string named = file("n.ini", "[Server]\nAddress = h:1\n[Auth]\nUsername = zed\nUser = ann:ka\n");
    m = dump({"--config", named});
    EXPECT_EQ(m["auth_username"], "zed");
    EXPECT_EQ(m["auth_key"], fingerprint("ka"));
}

TEST_F(Cli, ModeFromFileContents)
{
    struct Case {
        const char *name;
        std::string text;
        std::string mode;    // "" = refused
        std::string error;
    };
    const Case cases[] = {
        {"server-address.ini", "[Server]\nAddress = vpn.example:443\n", "client", ""},
        {"listen.ini", "[Interface]\nListen = 0.0.0.0:443\n[Auth]\nKey = k\n", "server", ""},
        {"listen-no-auth.ini", "[Interface]\nListen = 0.0.0.0:443\n",
         "", "error: auth is required for server mode (--auth-key or --user)"},
        {"both.ini", "[Server]\nAddress = h:1\n[Interface]\nListen = 0.0.0.0:443\n[Auth]\nKey = k\n", "server", ""},
        {"mode.json", R"({"mode": "server", "auth_key": "k"})", "server", ""},
        {"mode-client.json", R"({"mode": "client", "server_addr": "h:1"})", "client", ""},
        {"listen-wins.json", R"({"mode": "client", "server_addr": "h:1", "listen": "0.0.0.0:1", "auth_key": "k"})",
         "server", ""},
        {"nothing.json", R"({"tun_name": "x"})", "", "error: config has no [Server] Address and no --mode specified"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string path = file(tc.name, tc.text);
        if (!tc.mode.empty()) {
            EXPECT_EQ(dump({"--config", path})["mode"], tc.mode);
        } else {
            Result r = run({"--config", path});
            EXPECT_EQ(r.rc, 1);
            EXPECT_EQ(r.lines_with("error: "), std::vector<std::string>{tc.error});
        }
    }
    // --mode overrides the file.
    std::string path = file("override.ini", "[Server]\nAddress = h:1\n[Auth]\nKey = k\n");
    EXPECT_EQ(dump({"--config", path, "--mode", "server"})["mode"], "server");
}

TEST_F(Cli, FilesThatFailAtStart)
{
    struct Case {
        const char *name;
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"users.json", R"({"server_addr": "h:1", "users": "ann:k"})", "[WRN] JSON: 'users' must be an array"},
        {"rules.json", R"({"server_addr": "h:1", "reorder_rules": {}})",
         "[WRN] JSON: 'reorder_rules' must be an array of objects"},
        {"egress.json", R"({"server_addr": "h:1", "hybrid": {"egress_deny": "10.0.0.0/8"}})",
         "[WRN] JSON: 'egress_deny' must be an array of strings"},
        {"broken.json", "{\"server_addr\": \"h:1\",}", "[ERR] JSON: malformed configuration: line 1 column 23"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Result r = run({"--config", file(tc.name, tc.text), "--dump-config"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.logged(tc.logged)) << r.err;
    }
    Result r = run({"--config", dir_ + "/missing.ini", "--dump-config"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.logged("[ERR] config: cannot open '" + dir_ + "/missing.ini': No such file or directory")) << r.err;
    r = run({"--config", dir_, "--dump-config"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.logged("[ERR] config: cannot read '" + dir_ + "': Is a directory")) << r.err;
}

TEST_F(Cli, IniAndJsonFilesGiveTheSameOptions)
{
    std::string ini = file("same.ini", R"([Interface]
Listen = [::]:8443
Subnet = 10.7.0.0/24
Subnet6 = fd00:7::/112
MTU = 1350
[TLS]
Cert = c.pem
Key = k.pem
Cipher = TLS_AES_256_GCM_SHA384
[Auth]
Key = sk
MaxClients = 9
User = ann:ka:10.7.0.9
[Control]
Listen = 127.0.0.1:9300
[Multipath]
Reinjection = dgram
ReinjectionHardDeadlineMs = 700
[Hybrid]
Enabled = on
EgressAllow = 10.0.0.0/8
)");
    std::string json = file("same.json", R"({"listen": "[::]:8443", "subnet": "10.7.0.0/24", "subnet6": "fd00:7::/112",
  "mtu": 1350, "cert_file": "c.pem", "key_file": "k.pem", "cipher": "TLS_AES_256_GCM_SHA384",
  "auth_key": "sk", "max_clients": 9, "users": [{"name": "ann", "key": "ka", "fixed_ip": "10.7.0.9"}],
  "control_listen": "127.0.0.1:9300", "reinjection": "dgram", "reinjection_hard_deadline_ms": 700,
  "hybrid": {"enabled": true, "egress_allow": ["10.0.0.0/8"]}})");
    Result a;
    Result b;
    dump({"--config", ini}, &a);
    dump({"--config", json}, &b);
    EXPECT_EQ(a.out, b.out);
    auto m = dump({"--config", ini});
    EXPECT_EQ(m["mode"], "server");
    EXPECT_EQ(m["listen_host"], "::");
    EXPECT_EQ(m["control_addr"], "127.0.0.1");
    EXPECT_EQ(m["control_port"], "9300");
    EXPECT_EQ(m["reinjection"], "3");
    EXPECT_EQ(m["reinjection_hard_deadline_ms"], "700");
    EXPECT_EQ(m["hybrid.egress_allow_count"], "1");
    EXPECT_EQ(m["max_clients"], "9");
}

TEST_F(Cli, ReinjectionNames)
{
    struct Case {
        std::string multipath;
        std::string value;
        bool warned;
    };
    const Case cases[] = {
        {"Reinjection = deadline\n", "1", false},
        {"Reinjection = idle\n", "2", false},
        {"Reinjection = dgram\n", "3", false},
        {"Reinjection = off\n", "0", false},
        {"Reinjection = off\nReinjectionControl = yes\nReinjectionMode = deadline\n", "1", false},
        {"ReinjectionControl = yes\nReinjCtl = dgram\n", "3", false},
        {"ReinjectionControl = yes\n", "2", false},   // "default" mode is idle
        {"Reinjection = sometimes\n", "0", true},
        {"Reinjection = sometimes\nReinjectionControl = 1\nReinjectionMode = dgram\n", "3", true},
        {"Reinjection = Deadline\n", "0", true},   // names are case-sensitive
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.multipath);
        Result r;
        auto m = dump({"--config", file("r.ini", "[Server]\nAddress = h:1\n[Multipath]\n" + tc.multipath)}, &r);
        EXPECT_EQ(m["reinjection"], tc.value);
        std::vector<std::string> warn = r.lines_with("warning: [Multipath]");
        EXPECT_EQ(warn.size(), tc.warned ? 1u : 0u) << r.err;
        if (tc.warned) {
            EXPECT_NE(warn[0].find("not recognized (expected 'off', 'deadline', 'idle', or 'dgram'); using 'off'"),
                      std::string::npos);
        }
    }
}

TEST_F(Cli, SecretsOnTheCommandLineAreWarnedAboutOnce)
{
    const std::string warning = "warning: a key given with --auth-key or --user can be read by every local user "
                                "from the process list; put it in the configuration file ([Auth] Key or User) instead";
    Result r;
    dump({"--mode", "server", "--auth-key", "k", "--user", "a:b", "--user", "c:d"}, &r);
    EXPECT_EQ(r.lines_with("warning: "), std::vector<std::string>{warning});
    dump({"--mode", "client", "--server", "h:1"}, &r);
    EXPECT_TRUE(r.lines_with("warning: ").empty()) << r.err;
    // The file is the place for keys; one others can read is named in a warning.
    std::string open = file("open.ini", "[Server]\nAddress = h:1\n[Auth]\nKey = k\n", 0644);
    dump({"--config", open}, &r);
    EXPECT_TRUE(r.logged("[WRN] config: '" + open + "' holds keys and is readable by group or others")) << r.err;
    std::string priv = file("private.ini", "[Server]\nAddress = h:1\n[Auth]\nKey = k\n", 0600);
    dump({"--config", priv}, &r);
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, ControlEndpointAndStatus)
{
    std::string listen = file("ctl.ini", "[Control]\nListen = 127.0.0.1:9400\n");
    // --status takes the endpoint from the file and needs no --mode; with no daemon serving
    // that port's socket it says so in one line.
    Result r = run({"--config", listen, "--status"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: connect to /run/halyx/control-9400.sock: No such file or directory\n");
    r = run({"--control-port", "9401", "--status"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "error: connect to /run/halyx/control-9401.sock: No such file or directory\n");
    r = run({"--control-port", "0", "--config", listen, "--status"});
    EXPECT_EQ(r.lines_with("error: "),
              std::vector<std::string>{"error: --status requires --control-port or [Control] Listen in config"})
        << "a port override of 0 counts as given";
    // An address without a port is ignored with a warning.
    dump({"--mode", "client", "--server", "h:1", "--control-addr", "127.0.0.9"}, &r);
    EXPECT_TRUE(r.logged(
        "[WRN] --control-addr ignored: no port configured (use --control-port or [Control] Listen)"))
        << r.err;
    // The server takes [Control] Listen with the overrides.
    std::string srv = file("srv.ini", "[Interface]\nListen = 0.0.0.0:1\n[Auth]\nKey = k\n[Control]\n"
                                      "Listen = 127.0.0.1:9400\n");
    auto m = dump({"--config", srv, "--control-addr", "0.0.0.0"});
    EXPECT_EQ(m["control_addr"], "0.0.0.0");
    EXPECT_EQ(m["control_port"], "9400");
}

// [Control] Port serves the API on both sides, and --status --config finds it.
TEST_F(Cli, ControlPortFromTheFile)
{
    std::string srv = file("srvport.ini", "[Interface]\nListen = 0.0.0.0:1\n[Auth]\nKey = k\n[Control]\nPort = 9402\n");
    EXPECT_EQ(dump({"--config", srv})["control_port"], "9402");
    EXPECT_EQ(dump({"--config", srv, "--control-port", "9403"})["control_port"], "9403") << "the command line wins";
    std::string cli = file("cliport.json", R"({"mode": "client", "server_addr": "h:1", "control_port": 9404})");
    EXPECT_EQ(dump({"--config", cli})["control_port"], "9404");
    for (const auto &[f, port] : {std::pair{srv, "9402"}, {cli, "9404"}}) {
        Result r = run({"--config", f, "--status"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, std::string("error: connect to /run/halyx/control-") + port + ".sock: No such file or directory\n");
    }
}

// What the JSON loader refuses or warns about as the INI loader does: a key it does not know, a
// user name with a DEL character, an empty entry of a list.
TEST_F(Cli, JsonUnknownKeysControlCharactersAndEmptyEntries)
{
    Result r;
    auto m = dump({"--config", file("typo.json", R"({"mode": "client", "server_addr": "h:1", "kil_switch": true,
  "advanced": {"udp_gso": true, "udp_gsx": 1}, "dns": ["", "10.0.0.53"]})")},
                  &r);
    EXPECT_TRUE(r.logged("[WRN] JSON: unknown key 'kil_switch'")) << r.err;
    EXPECT_TRUE(r.logged("[WRN] JSON: unknown key 'advanced.udp_gsx'")) << r.err;
    EXPECT_FALSE(r.logged("unknown key 'advanced.udp_gso'")) << r.err;
    EXPECT_FALSE(r.logged("unknown key 'mode'")) << r.err;
    EXPECT_TRUE(r.logged("[WRN] JSON: empty dns entry; ignoring")) << r.err;
    EXPECT_EQ(m["kill_switch"], "0");
    EXPECT_EQ(m["dns"], "10.0.0.53");
    m = dump({"--config", file("del.json", "{\"listen\": \"0.0.0.0:1\", \"auth_key\": \"k\", \"users\": [\"a\x7f:ka\", "
                                           "{\"name\": \"b\", \"key\": \"kb\"}]}")},
             &r);
    EXPECT_EQ(m["user_count"], "1") << r.out;
    EXPECT_TRUE(r.logged("username contains invalid character")) << r.err;
    m = dump({"--config", file("del.ini", "[Interface]\nListen = 0.0.0.0:1\n[Auth]\nKey = k\nUser = a\x7f:ka\n")}, &r);
    EXPECT_EQ(m["user_count"], "0") << r.out;
}

// Start-up failures of the run loops that happen before anything of the host is touched: one
// error line, exit status 1.
TEST_F(Cli, RunLoopStartupFailuresSayWhyAndExitOne)
{
    halyx::test::TestCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--mode", "client", "--server", "127.0.0.1:4433", "--path", "nosuchif9"},
         "path[0] iface pin failed for 'nosuchif9'; --path values must be valid interface names (see `ip link`)"},
        {{"--mode", "server", "--auth-key", "k", "--listen", "localhost:4433", "--cert", "/nonexistent/c.pem", "--key",
          "/nonexistent/k.pem"},
         "failed to create halyx server"},
        {{"--mode", "server", "--auth-key", "k", "--listen", "localhost:4433", "--cert", certs.server_cert(), "--key",
          certs.server_key()},
         "invalid listen address: localhost"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.rc, 1) << c.line;
        EXPECT_TRUE(r.logged("[ERR] " + c.line)) << r.err;
    }
}

TEST_F(Cli, InsecureIsLoggedAndLogLevelApplies)
{
    Result r;
    auto m = dump({"--mode", "client", "--server", "h:1", "--insecure"}, &r);
    EXPECT_EQ(m["insecure"], "1");
    EXPECT_TRUE(r.logged("[WRN] --insecure: accepting untrusted certificates")) << r.err;
    m = dump({"--mode", "client", "--server", "h:1", "--insecure", "--log-level", "error"}, &r);
    EXPECT_EQ(m["log_level"], "3");
    EXPECT_FALSE(r.logged("--insecure")) << "the level is set before the warning";
    m = dump({"--mode", "client", "--server", "h:1", "--log-level", "loud"});
    EXPECT_EQ(m["log_level"], "1");
}

}  // namespace
