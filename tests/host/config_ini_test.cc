// The INI form: syntax, the list keys and their warnings, one fixture per case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host/host_config.h"
#include "tests/host/config_fixture.h"

namespace {

using halyx::test::ConfigRecord;
using halyx::test::joined;
using halyx::test::load_ini;

// One row of the table that ConfigIni.Fixtures walks: a text for the INI loader, the exact
// warnings it must log and a check of the record it leaves. The numbers in the warnings count
// lines of text from 1, blank and comment lines included, so adding or removing a line in a text
// shifts each later warning.
struct IniCase {
    const char *name;
    std::string text;
    // Compared as a whole list, so order and count matter, and an empty list means that the text
    // must load without a word.
    std::vector<std::string> warnings;
    // Returns void, which the ASSERT_ macros need. A failed ASSERT_ leaves this one check, and the
    // loop goes on to the next case.
    std::function<void(const host_config_t &)> check;
};

std::string rules(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += "[ReorderRule]\nPort = " + std::to_string(1000 + i) + "\n";
    }
    return s;
}

std::string lines(const char *key, int n, const char *prefix)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += std::string(key) + " = " + prefix + std::to_string(i) + "\n";
    }
    return s;
}

// Runs each case on a record with fresh defaults. A setting that the loader refuses must therefore
// show either its default or the value from an earlier line of the same text, and the checks below
// rely on that difference.
TEST(ConfigIni, Fixtures)
{
    const IniCase cases[] = {
        {"blank lines, comments and carriage returns",
         "\n  # comment\r\n; another\r\n[Interface]\r\n  TunName = vpn1  \r\n\r\n",
         {},
         [](const host_config_t &c) { EXPECT_STREQ(c.tun_name, "vpn1"); }},
        {"section names and keys match without regard to case",
         "[interface]\ntunname = a\n[MULTIPATH]\nscheduler = rap\n",
         {},
         [](const host_config_t &c) {
             EXPECT_STREQ(c.tun_name, "a");
             EXPECT_STREQ(c.scheduler, "rap");
         }},
        {"quotes stay part of the value, text after ']' is ignored",
         "[Interface] trailing\nTunName = \"q\"\n",
         {},
         [](const host_config_t &c) { EXPECT_STREQ(c.tun_name, "\"q\""); }},
        {"syntax errors",
         "TunName = x\n[Nowhere]\nKey = 1\n[Interface\nBogus\n[Interface]\nColour = red\n",
         {"cfg.ini:1: key 'TunName' outside any section", "cfg.ini:2: unknown section 'Nowhere'",
          "cfg.ini:3: key 'Key' outside any section", "cfg.ini:4: malformed section header",
          "cfg.ini:5: malformed line (no '=')" /* checked before the section */,
          "cfg.ini:7: unknown key 'Colour' in [Interface]"},
         [](const host_config_t &c) { EXPECT_STREQ(c.tun_name, "halyx0"); }},
        {"a malformed header keeps the section",
         "[Server]\n[Interface\nAddress = h:1\nNoEquals\n",
         {"cfg.ini:2: malformed section header", "cfg.ini:4: malformed line (no '=')"},
         [](const host_config_t &c) { EXPECT_STREQ(c.server_addr, "h:1"); }},
        {"booleans: any case, the usual words, a warning otherwise",
         "[Server]\nInsecure = True\n[Interface]\nKillSwitch = ON\nReconnect = No\nNoRoutes = enabled\n",
         {"cfg.ini:6: invalid NoRoutes 'enabled'; ignoring"},
         [](const host_config_t &c) {
             // The three accepted words differ in case and spelling (True, ON, No). NoRoutes =
             // enabled is not among the accepted words, so it logs the warning and the field reads
             // 0.
             EXPECT_EQ(c.insecure, 1);
             EXPECT_EQ(c.kill_switch, 1);
             EXPECT_EQ(c.reconnect, 0);
             EXPECT_EQ(c.no_routes, 0);
         }},
        {"reorder Enabled TRUE, auto",
         "[Reorder]\nEnabled = TRUE\n[Hybrid]\nTcp = STREAM\n",
         {},
         [](const host_config_t &c) {
             EXPECT_EQ(c.reorder.enabled, 1u);
             EXPECT_EQ(c.hybrid.tcp, 0u);
         }},
        {"reorder Enabled auto",
         "[Reorder]\nEnabled = auto\n",
         {"[Reorder] Enabled=auto: adaptive is Phase 3; treating as ON"},
         [](const host_config_t &c) { EXPECT_EQ(c.reorder.enabled, 1u); }},
        {"MaxClients 0 uses the default, MTU 1000 is ignored",
         "[Interface]\nMTU = 1400\nMTU = 1000\n[Auth]\nMaxClients = 5\nMaxClients = 0\n",
         {"cfg.ini:3: invalid MTU '1000'; ignoring", "cfg.ini:6: invalid MaxClients '0'; using default"},
         [](const host_config_t &c) {
             // The two keys treat a bad value differently. MTU = 1000 is dropped and the 1400 of
             // the line before stays, while MaxClients = 0 replaces the earlier 5 with the default
             // of 64.
             EXPECT_EQ(c.mtu, 1400);
             EXPECT_EQ(c.max_clients, 64);
         }},
        {"DNS keeps the first four non-empty items; a later line replaces the list",
         "[Interface]\nDNS = 8.8.8.8\nDNS = , 1.1.1.1 ,, 2.2.2.2,3.3.3.3 , 4.4.4.4, 5.5.5.5\n",
         {},
         [](const host_config_t &c) {
             ASSERT_EQ(c.dns_count, 4);
             EXPECT_STREQ(c.dns[0], "1.1.1.1");
             EXPECT_STREQ(c.dns[1], "2.2.2.2");
             EXPECT_STREQ(c.dns[2], "3.3.3.3");
             EXPECT_STREQ(c.dns[3], "4.4.4.4");
         }},
        {"a DNS entry with a control character is refused",
         "[Interface]\nDNS = 9.9.9.9\nDNS = 1.1.1.1\x0bnameserver 6.6.6.6\n",
         {"cfg.ini:3: DNS holds a control character; ignoring"},
         [](const host_config_t &c) {
             // The refused line must not clear the list first: the address from the line before is
             // still there.
             ASSERT_EQ(c.dns_count, 1);
             EXPECT_STREQ(c.dns[0], "9.9.9.9");
         }},
        {"a 17th reorder rule is refused and its keys are outside any section",
         rules(17) + "[Interface]\nTunName = after\n",
         {"cfg.ini:33: max 16 reorder rules supported, ignoring [ReorderRule]",
          "cfg.ini:34: key 'Port' outside any section"},
         [](const host_config_t &c) {
             ASSERT_EQ(c.reorder.rule_count, 16u);
             EXPECT_EQ(c.reorder.rules[15].port, 1015);
             // The generated rules name no Proto, so this is the value a rule starts with.
             EXPECT_EQ(c.reorder.rules[15].proto, 17);
             EXPECT_STREQ(c.tun_name, "after");
         }},
        {"reorder rule keys",
         "[ReorderRule]\nProto = udp\nPort = 443\nProfile = FIBER_LTE\nMaxWaitMs = 12\nCapPackets = 256\n"
         "[ReorderRule]\nProto = 300\nPort = 65536\nProfile = fast\nMaxWaitMs = 0\nMaxWaitMs = -3\n"
         "CapPackets = 100\nCapPackets = x\nColour = red\nProto = 6\n",
         {"cfg.ini:8: invalid [ReorderRule] Proto '300'", "cfg.ini:9: invalid [ReorderRule] Port '65536'",
          "cfg.ini:10: invalid [ReorderRule] Profile 'fast'",
          "cfg.ini:11: [ReorderRule] MaxWaitMs=0 unsupported; use Profile=default_udp for pass-through; ignoring",
          "cfg.ini:12: invalid [ReorderRule] MaxWaitMs '-3'",
          "cfg.ini:13: [ReorderRule] CapPackets '100' must be a non-zero power of two; ignoring",
          "cfg.ini:14: invalid [ReorderRule] CapPackets 'x'", "cfg.ini:15: unknown key 'Colour' in [ReorderRule]"},
         [](const host_config_t &c) {
             ASSERT_EQ(c.reorder.rule_count, 2u);
             const halyx_reorder_rule_t &a = c.reorder.rules[0];
             EXPECT_EQ(a.proto, 17);
             EXPECT_EQ(a.port, 443);
             EXPECT_EQ(a.profile, 4u);
             EXPECT_EQ(a.max_wait_ms, 12u);
             EXPECT_EQ(a.cap_packets, 256u);
             const halyx_reorder_rule_t &b = c.reorder.rules[1];
             // Proto = 6 is the last line of the second rule, after eight refused lines, which
             // shows that a bad key does not end the rule. The other fields were given only
             // refused values and read 0.
             EXPECT_EQ(b.proto, 6);
             EXPECT_EQ(b.port, 0);
             EXPECT_EQ(b.profile, 0u);
             EXPECT_EQ(b.max_wait_ms, 0u);
             EXPECT_EQ(b.cap_packets, 0u);
         }},
        {"[Auth] User: a client name, server users with and without a pinned address",
         "[Auth]\nUser = alice\nUser = bob : bk : 10.0.0.9\nUser = carol:ck\nUser = dave:dk:\nUser = :k\nUser = e:\n"
         "User =\n",
         {"cfg.ini:6: invalid user entry", "cfg.ini:7: invalid user entry", "cfg.ini:8: [Auth] User is empty"},
         [](const host_config_t &c) {
             // A value without a colon sets the client name and adds no server user, so the count
             // below is 3 from seven User lines: one client name, three users and three refused
             // entries.
             EXPECT_STREQ(c.auth_username, "alice");
             ASSERT_EQ(c.user_count, 3);
             EXPECT_STREQ(c.users.name[0], "bob");
             EXPECT_STREQ(c.users.key[0], "bk");
             EXPECT_STREQ(c.users.fixed_ip[0], "10.0.0.9");
             // The second user has no third part at all and the third ends in a bare colon; both
             // must give an empty address.
             EXPECT_STREQ(c.users.fixed_ip[1], "");
             EXPECT_STREQ(c.users.fixed_ip[2], "") << "an empty fixed IP counts as none";
         }},
        {"[Auth] Key also sets the server key",
         "[Auth]\nKey = k1\n",
         {},
         [](const host_config_t &c) {
             EXPECT_STREQ(c.auth_key, "k1");
             EXPECT_STREQ(c.server_auth_key, "k1");
         }},
        {"a ninth path and backup path are refused",
         "[Multipath]\n" + lines("Path", 9, "eth") + lines("BackupPath", 9, "wl"),
         {"cfg.ini:10: max 8 paths supported, ignoring 'eth8'", "cfg.ini:19: max 8 backup paths supported, ignoring 'wl8'"},
         [](const host_config_t &c) {
             EXPECT_EQ(c.path_count, 8);
             EXPECT_EQ(c.backup_path_count, 8);
             // Names count from 0, so the eighth and last path kept is eth7, and eth8 is the one
             // named in the warning.
             EXPECT_STREQ(c.paths[7], "eth7");
         }},
        {"egress lists",
         "[Hybrid]\nEgressAllow = 10.1.2.3/8\nEgressAllow = 10.0.0.0/33\nEgressDeny = fd00::/8\nEgressAllow = x\n" +
             lines("EgressDeny", 32, "10.0.0.0/") ,
         {"cfg.ini:3: invalid [Hybrid] EgressAllow '10.0.0.0/33'", "cfg.ini:5: invalid [Hybrid] EgressAllow 'x'",
          "cfg.ini:37: max 32 EgressDeny entries supported, ignoring '10.0.0.0/31'"},
         [](const host_config_t &c) {
             ASSERT_EQ(c.hybrid.egress_allow_count, 1u);
             EXPECT_EQ(c.hybrid.egress_allow[0].addr[1], 0) << "host bits are cleared";
             EXPECT_EQ(c.hybrid.egress_allow[0].prefix_len, 8);
             EXPECT_EQ(c.hybrid.egress_deny_count, 32u);
         }},
        {"values longer than their field are refused, not cut",
         "[Interface]\nTunName = " + std::string(16, 't') + "\n[Multipath]\nPath = " + std::string(16, 'p') +
             "\nPath = eth0\n[Auth]\nUser = " + std::string(64, 'u') + ":k\n",
         {"cfg.ini:2: TunName is longer than 15 characters; ignoring",
          "cfg.ini:4: Path '" + std::string(16, 'p') + "' is longer than 15 characters; ignoring",
          "cfg.ini:7: user entry longer than its fields (name 63, key 255, address 19 characters); ignoring"},
         [](const host_config_t &c) {
             EXPECT_STREQ(c.tun_name, "halyx0");
             // The refused 16-character name takes no slot, so eth0 from the next line becomes the
             // first path.
             ASSERT_EQ(c.path_count, 1);
             EXPECT_STREQ(c.paths[0], "eth0");
             EXPECT_EQ(c.user_count, 0);
         }},
        {"Listen selects server mode, [Control] Listen does not",
         "[Control]\nListen = 127.0.0.1:1\n",
         {},
         [](const host_config_t &c) { EXPECT_EQ(c.server_mode, 0); }},
    };
    for (const IniCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        ConfigRecord r;
        std::vector<std::string> log = load_ini(r, tc.text);
        EXPECT_EQ(log, tc.warnings) << joined(log);
        tc.check(*r.get());
    }
}

// A file written to a private temporary directory, removed with it.
struct TempFile {
    std::string dir;
    std::string path;
    TempFile(const std::string &name, const std::string &text, mode_t mode)
    {
        // A writable array, because mkdtemp replaces the XXXXXX in place.
        char tmpl[] = "/tmp/halyx-config-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        // EXPECT_ and not ASSERT_, since ASSERT_ returns from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        // The mode is set here and not in open, because open masks its mode with the umask. Under
        // a umask of 077 a file opened with 0644 would end up 0600, and the cases that expect a
        // warning would fail.
        chmod(path.c_str(), mode);
    }
    ~TempFile()
    {
        // The file goes first, since rmdir removes only an empty directory.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// Checks that config_load picks the loader by content and not by file name, and that a file it
// cannot open, cannot read or that holds a NUL byte gives -1 and one message.
TEST(ConfigLoad, FormFromFirstCharacterAndFileErrors)
{
    {
        TempFile f("looks.ini", "\n\n  \t{\"tun_name\": \"j\"}", 0600);
        ConfigRecord r;
        int rc = -1;
        EXPECT_TRUE(halyx::test::logged_by([&] { rc = config_load(r.get(), f.path.c_str()); }).empty());
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(r->tun_name, "j") << "JSON by its first non-blank character, whatever the name";
    }
    {
        // The reverse of the block above: a .json name over INI text.
        TempFile f("c.json", "[Interface]\nTunName = i\n", 0600);
        ConfigRecord r;
        EXPECT_EQ(config_load(r.get(), f.path.c_str()), 0);
        EXPECT_STREQ(r->tun_name, "i");
    }
    {
        ConfigRecord r;
        std::vector<std::string> log;
        log = halyx::test::logged_by([&] { EXPECT_EQ(config_load(r.get(), "/nonexistent/halyx.conf"), -1); });
        EXPECT_EQ(log, std::vector<std::string>{"config: cannot open '/nonexistent/halyx.conf': No such file or directory"});
        // A directory can be opened for reading but not read, so this reaches the read error and
        // not the open error.
        log = halyx::test::logged_by([&] { EXPECT_EQ(config_load(r.get(), "/tmp"), -1); });
        EXPECT_EQ(log, std::vector<std::string>{"config: cannot read '/tmp': Is a directory"});
    }
    {
        // The length is given because a string built from the literal alone would end at the NUL,
        // after 23 characters. The 26 are 12 for the header line, 11 up to the "a", then the NUL,
        // the "b" and the newline.
        TempFile f("nul.ini", std::string("[Interface]\nTunName = a\0b\n", 26), 0600);
        ConfigRecord r;
        std::vector<std::string> log = halyx::test::logged_by([&] { EXPECT_EQ(config_load(r.get(), f.path.c_str()), -1); });
        EXPECT_EQ(log, std::vector<std::string>{"config: '" + f.path + "' holds a NUL byte"});
    }
}

// The warning needs both a key in the file and a read bit for group or others. 0640 and 0604 test
// each bit alone, and the last case has an open mode but a User without a key. The load returns 0
// either way, as the warning does not stop it.
TEST(ConfigLoad, KeysInAFileOthersCanReadAreWarnedAbout)
{
    struct Case {
        std::string text;
        mode_t mode;
        bool warn;
    };
    const Case cases[] = {
        {"[Auth]\nKey = k\n", 0644, true},
        {"[Auth]\nKey = k\n", 0640, true},
        {"[Auth]\nKey = k\n", 0604, true},
        {"[Auth]\nKey = k\n", 0600, false},
        {"[Auth]\nUser = a:k\n", 0644, true},
        {"{\"users\": [\"a:k\"]}", 0644, true},
        {"[Auth]\nUser = a\n[Interface]\nTunName = x\n", 0644, false},   // no key in it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TempFile f("c.conf", c.text, c.mode);
        ConfigRecord r;
        std::vector<std::string> log = halyx::test::logged_by([&] { EXPECT_EQ(config_load(r.get(), f.path.c_str()), 0); });
        std::vector<std::string> want;
        if (c.warn) {
            // Built here and not in the table, since the path is known only once the temporary
            // directory exists.
            want.push_back("config: '" + f.path +
                           "' holds keys and is readable by group or others; make it private (chmod 600)");
        }
        EXPECT_EQ(log, want);
    }
}

}  // namespace
