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
#include "host/host_config.h"
#include "tests/support/test_certs.h"
#include "tests/support/text_files.h"
#include "tunnel/include/halyx.h"
#include "tunnel/keys.h"

namespace {

// Runs the daemon executable as a child process and judges it by its exit status, standard output
// and standard error. The fixture writes configuration files into a private directory, starts
// children through run_all and returns a Result for each; dump adds --dump-config and turns the
// printed record into a map, so option and file handling can be checked without starting a tunnel.
// Most tests are tables of cases run through these helpers. Some also walk the daemon's own option
// or key table, so that a new entry without a matching case or usage line fails.
struct Result {
    // The exit status, or 128 plus the signal number when a signal ended the child; -1 until
    // run_all has filled it.
    int rc = -1;
    std::string out;
    std::string err;
    // Splits standard error at newlines. A final newline adds no empty entry but blank lines in
    // between are kept: "a\n\nb\n" gives three entries and an empty text gives none.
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
            // Searching backwards from position 0 can match only at the very start, so a line that
            // holds the prefix further in, such as "[WRN] error: x", is not taken.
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
        // mkdtemp replaces the X's in place, which is why tmpl is a writable array and not a
        // pointer to a literal. On failure the assertion leaves SetUp before dir_ is set.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // A name written twice is listed twice here; the second unlink fails and is ignored.
        for (const std::string &f : files_) {
            unlink(f.c_str());
        }
        unlink((dir_ + "/out").c_str());
        unlink((dir_ + "/err").c_str());
        // rmdir removes only an empty directory, so every file must be gone by now. run_all
        // deletes its own numbered captures, and file() records the rest.
        rmdir(dir_.c_str());
    }

    // Writes a file into the test's directory and returns its full path. A name used before is
    // overwritten from the start, so one test can reuse a name for several cases.
    std::string file(const std::string &name, const std::string &text, mode_t mode = 0600)
    {
        std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode is set and before a child reads it.
        std::ofstream(path, std::ios::binary) << text;
        // The mode is set explicitly because the stream creates files as the umask dictates. The
        // default of 0600 matters: a file with keys that others can read draws a warning, which
        // would upset tests that expect an empty standard error.
        chmod(path.c_str(), mode);
        files_.push_back(path);
        return path;
    }

    // Runs the executable with argv[0] "halyx" and `args`; waits for it.
    Result run(const std::vector<std::string> &args) { return run_all({args})[0]; }

    // Runs each argument list, several at a time; the results in the same order.
    std::vector<Result> run_all(const std::vector<std::vector<std::string>> &lists)
    {
        // Bounds how many children run together. With 13 lists the batches are 6, 6 and 1, and a
        // batch is reaped completely before the next one starts.
        constexpr size_t kAtOnce = 6;
        std::vector<Result> results(lists.size());
        for (size_t first = 0; first < lists.size(); first += kAtOnce) {
            std::vector<pid_t> pids;
            for (size_t i = first; i < lists.size() && i < first + kAtOnce; i++) {
                // The list's index is part of the capture names, so children running side by side
                // never write to the same file.
                std::string out = dir_ + "/out" + std::to_string(i);
                std::string err = dir_ + "/err" + std::to_string(i);
                pid_t pid = fork();
                if (pid == 0) {
                    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    // Standard output and error are redirected before the exec and stay so across
                    // it; everything the daemon prints lands in the two files.
                    dup2(o, 1);
                    dup2(e, 2);
                    std::vector<char *> argv;
                    // The usage text names the program, and HelpAndVersion expects "halyx" there,
                    // so argv[0] is this name and not the path of the executable.
                    argv.push_back(const_cast<char *>("halyx"));
                    for (const std::string &a : lists[i]) {
                        // execv wants pointers to non-const characters but does not write through
                        // them. The strings belong to lists, which outlives the call.
                        argv.push_back(const_cast<char *>(a.c_str()));
                    }
                    // execv finds the end of the arguments by this null pointer.
                    argv.push_back(nullptr);
                    execv(HALYX_BIN, argv.data());
                    // Reached only when execv fails. _exit skips the exit handlers and buffered
                    // output copied from the test process, and 127 differs from the 0 and 1 the
                    // tests expect.
                    _exit(127);
                }
                pids.push_back(pid);
            }
            // Children are reaped in the order they were started. One that ends early keeps its
            // status until its turn, so results[i] always belongs to lists[i].
            for (size_t k = 0; k < pids.size(); k++) {
                const size_t i = first + k;
                int status = 0;
                // A signal can interrupt the wait, in which case waitpid returns -1 and is called
                // again.
                while (waitpid(pids[k], &status, 0) < 0) {
                }
                // Follows the shell's convention for signals: a child ended by SIGABRT (6) gives
                // 134 and one ended by SIGSEGV (11) gives 139, so a crash cannot pass for the exit
                // status 1 of a refusal.
                results[i].rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // The captures are read only after the child has been reaped, when nothing more
                // can be written to them.
                results[i].out = read_file(dir_ + "/out" + std::to_string(i));
                results[i].err = read_file(dir_ + "/err" + std::to_string(i));
                unlink((dir_ + "/out" + std::to_string(i)).c_str());
                unlink((dir_ + "/err" + std::to_string(i)).c_str());
            }
        }
        return results;
    }

    // --dump-config's output as a map.
    static std::map<std::string, std::string> record(const std::string &out)
    {
        std::map<std::string, std::string> m;
        std::istringstream s(out);
        for (std::string l; std::getline(s, l);) {
            size_t eq = l.find('=');
            // Lines without '=' are skipped. The split is at the first '=', so a value may contain
            // more of them, and a key printed twice keeps its last value.
            if (eq != std::string::npos) {
                m[l.substr(0, eq)] = l.substr(eq + 1);
            }
        }
        return m;
    }

    // --dump-config's record as a map.
    std::map<std::string, std::string> dump(std::vector<std::string> args, Result *res = nullptr)
    {
        // args is a copy, so the caller's list stays as it was. The option goes last, after the
        // options whose effect is to be seen.
        args.push_back("--dump-config");
        Result r = run(args);
        // This check does not stop the test. After a failed run the map may be empty, and reading
        // an absent field from it then gives an empty string.
        EXPECT_EQ(r.rc, 0) << r.err;
        if (res != nullptr) {
            *res = r;
        }
        return record(r.out);
    }

    // The private directory's path without a trailing slash; callers add "/" and a name.
    std::string dir_;
    // Full paths of everything file() wrote, in order, for TearDown to delete.
    std::vector<std::string> files_;
};

// The record shows a key only as "fp:" and its fingerprint, so expected values are built with the
// daemon's own key_fingerprint.
std::string fingerprint(const std::string &key)
{
    char fp[16];
    key_fingerprint(reinterpret_cast<const uint8_t *>(key.data()), key.size(), fp, sizeof(fp));
    return std::string("fp:") + fp;
}

// A strict decoder for checking --genkey. It sets ok to false when the length is not a multiple of
// 4, when a character is outside the alphabet or when data follows padding; after a bad character
// it returns the bytes decoded so far.
std::vector<uint8_t> base64_decode(const std::string &s, bool *ok)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    *ok = s.size() % 4 == 0;
    // acc collects 6 bits per character and bits counts those not yet given out. For "TW" the
    // values 19 and 22 make 1238 in 12 bits; shifting right by 4 gives 77, the letter M, and 4
    // bits wait for the next character.
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : s) {
        // Padding carries no bits. It is only counted, so that a later data character can be
        // recognised as misplaced.
        if (c == '=') {
            pad++;
            continue;
        }
        size_t v = kAlphabet.find(c);
        if (v == std::string::npos || pad > 0) {
            *ok = false;
            return out;
        }
        // Old high bits fall off the unsigned accumulator as it shifts. That loses nothing,
        // because they were already given out as bytes.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // At most 7 bits can be waiting, so adding 6 completes at most one byte and an if suffices
        // where a loop might be expected.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    // Leftover bits are dropped. A 44-character key with one '=' has 43 * 6 = 258 bits: 32 bytes
    // and 2 spare bits.
    return out;
}

TEST_F(Cli, HelpAndVersion)
{
    std::string ref = read_file(std::string(HALYX_TEST_DIR) + "/usage_ref.txt");
    // An unreadable reference file would otherwise make the expected usage empty and the failures
    // below misleading.
    ASSERT_FALSE(ref.empty());
    std::string usage;
    // Builds the expected usage from the reference by putting "halyx" wherever PROG stands. Each
    // round copies the text up to the next PROG, and the last one copies the remainder and leaves
    // the loop.
    for (size_t i = 0; i < ref.size();) {
        size_t p = ref.find("PROG", i);
        usage += ref.substr(i, p == std::string::npos ? std::string::npos : p - i);
        if (p == std::string::npos) {
            break;
        }
        usage += "halyx";
        // Skips the four letters of PROG, so the next search starts behind it.
        i = p + 4;
    }
    for (const char *opt : {"--help", "-h"}) {
        Result r = run({opt});
        EXPECT_EQ(r.rc, 0);
        // Help goes to standard error even though it was asked for and exits 0; the version below
        // goes to standard output.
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
    // The whole of standard error is compared: the error comes first, the full usage follows, and
    // --version behind the bad option is never acted on.
    EXPECT_EQ(r.err, "error: unrecognized option '--bogus'\n" + usage);
}

// The usage text and the README against the option table: every option the daemon takes is
// listed (but the hidden ones), every option listed or named in the README is one it takes, with
// a value exactly when the usage shows one; a description continues right below its own option,
// and the header carries the version --version prints.
TEST_F(Cli, UsageAndReadmeNameTheOptionsTheDaemonTakes)
{
    std::map<std::string, bool> table;   // name -> takes a value
    // The option table gives no size; a null name marks its end.
    for (size_t i = 0;; i++) {
        int takes = 0;
        const char *name = cli_option_name(i, &takes);
        if (name == nullptr) break;
        table[name] = takes != 0;
    }
    // An empty or cut-short table would let the loop over it pass without checking much, so a
    // minimum size is asked for first.
    ASSERT_GT(table.size(), 30u);
    // Test-only, and the old control address (the API is a local socket).
    const std::set<std::string> hidden = {"dump-config", "control-addr"};

    // The usage is read from standard error, where --help prints it.
    const std::string help = run({"--help"}).err;
    std::istringstream in(help);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // Reading the header here also takes it off the stream, so the loop below begins with the line
    // after it.
    EXPECT_EQ(line, std::string("halyx ") + halyx_version());
    std::map<std::string, bool> listed;   // name -> shown with a value
    // Group 1 is the option's name. Group 2 is its value, recognised by exactly one space before
    // it: in "  --mtu N  text" it matches " N", while in "  --no-fec  text" the second space keeps
    // it out and the rest falls to group 3.
    const std::regex option_line("^  --([a-z0-9-]+)( [A-Za-z0-9:|_]+)?( .*)?$");
    bool after_alias = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, option_line)) {
            const std::string name = m[1];
            EXPECT_EQ(listed.count(name), 0u) << "listed twice: " << name;
            // Whether group 2 took part in the match is what says that the usage shows a value.
            listed[name] = m[2].matched;
            // Remembered for the following lines: an indented line after an alias would read as
            // the alias's description, although it continues the option above it.
            after_alias = line.find("Alias for --") != std::string::npos;
        } else if (line.rfind("                            ", 0) == 0) {
            EXPECT_FALSE(after_alias) << "a description cut by an alias line: " << line;
        }
    }
    // From the table to the usage. An option that is not listed and one listed with the wrong kind
    // of value fail with different messages.
    for (const auto &[name, takes] : table) {
        if (hidden.count(name) != 0) continue;
        auto it = listed.find(name);
        if (it == listed.end()) {
            ADD_FAILURE() << "--" << name << " is not in the usage";
        } else {
            EXPECT_EQ(it->second, takes) << "--" << name << ": the usage and the option table differ on its value";
        }
    }
    // The other direction: a name that only the usage knows, such as one left after an option was
    // renamed, fails here.
    for (const auto &[name, shown] : listed) {
        EXPECT_EQ(table.count(name), 1u) << "the usage lists --" << name << ", which the daemon does not take";
    }
    // No name of the stack's internals in what a user reads.
    for (const char *internal : {"fenra", "draft-", "commit", "G-P"}) {
        EXPECT_EQ(help.find(internal), std::string::npos) << internal;
    }

    // The README's part for users (the benchmarks' part names the test tools' options).
    std::string readme = read_file(std::string(HALYX_TEST_DIR) + "/../../README.md");
    // This must stop the test when the heading is absent, because resizing to npos on the next
    // line would throw.
    ASSERT_NE(readme.find("\n## Layout"), std::string::npos);
    readme.resize(readme.find("\n## Layout"));
    // Only names at the start of a backquoted span count, with or without "halyx " before them;
    // `--mtu 1400` yields "mtu". An option later in the same span is not picked up.
    const std::regex mention("`(?:halyx )?--([a-z0-9-]+)");
    // A default-constructed iterator marks the end. The iterators refer to readme itself, so it
    // must not change during the loop.
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), mention); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        EXPECT_EQ(table.count(name), 1u) << "the README names --" << name << ", which the daemon does not take";
    }
}

TEST_F(Cli, GenkeyPrintsA32ByteKey)
{
    std::string keys[2];
    for (std::string &k : keys) {
        // The configuration path does not exist, so the run can succeed only if --genkey acts
        // before any file is opened.
        Result r = run({"--genkey", "--config", "/nonexistent"});   // no configuration is read
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // 32 bytes make 11 groups of 3, the last one padded, so 44 characters and a newline. A
        // wrong size stops the test before the output is cut up below.
        ASSERT_EQ(r.out.size(), 45u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        k = r.out.substr(0, 44);
        bool ok = false;
        EXPECT_EQ(base64_decode(k, &ok).size(), 32u) << k;
        EXPECT_TRUE(ok) << k;
    }
    // Two runs must not give the same key, which a fixed or badly seeded generator would.
    EXPECT_NE(keys[0], keys[1]);
}

TEST_F(Cli, RefusedOptionsExitOneWithOneErrorLine)
{
    std::string ini_no_mode = file("nomode.ini", "[Interface]\nTunName = x\n");
    // This Listen value has no port. The address above it makes the file complete for a client, so
    // the control endpoint is the only thing left to refuse.
    std::string bad_control = file("ctl.ini", "[Server]\nAddress = h:1\n[Control]\nListen = nowhere\n");
    struct Case {
        std::vector<std::string> args;
        std::string error;
        // Whether the usage text must follow the error line; when false, its absence is checked
        // too.
        bool usage;
    };
    // Ends with --server on purpose: the lambda below appends the address under test as its value.
    std::vector<std::string> client = {"--mode", "client", "--server"};
    auto c = [&](const std::string &server) {
        std::vector<std::string> v = client;
        v.push_back(server);
        return v;
    };
    // Number limits are tried just outside their range: 1279 and 9001 for an MTU of 1280 to 9000,
    // and 4294967296, which is 2^32. The 20-digit port exceeds 64 bits, so a parser that wraps
    // around would be noticed. A bad value gets only its error; the usage follows when the
    // arguments cannot be parsed or no mode can be found.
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
         "error: --scheduler must be 'minrtt', 'wlb', 'backup', 'wlb_udp_pin', 'rap', 'wrtt', 'wrr', "
         "'redundant' or 'dscp'",
         false},
        {{"--mode", "client", "--server", "h:1", "--scheduler", "backup_fec"},
         "error: --scheduler 'backup_fec' is not available: halyx has no forward error correction", false},
        {{"--mode", "client", "--server", "h:1", "--cc", "reno"},
         "error: --cc must be 'bbr2', 'bbr', 'cubic', 'new_reno', 'copa' or 'unlimited'", false},
        {{"--mode", "client", "--server", "h:1", "--cc", "none"},
         "error: --cc 'none' is not available: sending without congestion control is not part of halyx", false},
        {{"--mode", "client", "--server", "h:1", "--fec-scheme", "ldpc"},
         "error: --fec-scheme must be 'galois_calculation', 'packet_mask', 'reed_solomon' or 'xor'", false},
        {{"--mode", "client", "--server", "h:1", "--log-level", "loud"},
         "error: --log-level must be 'debug', 'info', 'warn' or 'error'", false},
        {c("h:443junk"), "error: invalid port in 'h:443junk'", false},
        {c("h:+443"), "error: invalid port in 'h:+443'", false},
        {c("[::1]:443 "), "error: invalid port in '[::1]:443 '", false},
        {{"--mode", "server", "--auth-key", "k", "--listen", "0.0.0.0:443x"}, "error: invalid port in '0.0.0.0:443x'",
         false},
        {{"--max-clients", "abc"}, "error: --max-clients must be a whole number from 1 to 65535", false},
        {{"--max-clients", "0"}, "error: --max-clients must be a whole number from 1 to 65535", false},
        {{"--max-clients", "12x"}, "error: --max-clients must be a whole number from 1 to 65535", false},
        {{"--max-clients", "65536"}, "error: --max-clients must be a whole number from 1 to 65535", false},
        {{"--tun-name", "sixteen-chars-xx"}, "error: --tun-name must be at most 15 characters", false},
        {{"--control-addr", "127.0.0.1"},
         "error: --control-addr is not supported: the control API is a local Unix socket (use --control-port)", false},
        {{"--mode", "client", "--server", "h:1", "--cipher", "NOPE"},
         "error: --cipher must be TLS 1.3 suites separated by ':' (TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, "
         "TLS_CHACHA20_POLY1305_SHA256), got 'NOPE'",
         false},
        {{"--mode", "server", "--auth-key", "k", "--cipher", "TLS_AES_128_GCM_SHA256:"},
         "error: --cipher must be TLS 1.3 suites separated by ':' (TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, "
         "TLS_CHACHA20_POLY1305_SHA256), got 'TLS_AES_128_GCM_SHA256:'",
         false},
        {{"--mode", "client", "--server", "h:1", "--cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
         "error: --cipher must be TLS 1.3 suites separated by ':' (TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, "
         "TLS_CHACHA20_POLY1305_SHA256), got 'ECDHE-RSA-AES128-GCM-SHA256'",
         false},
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
        // Adds the case's arguments to any failure message, since all cases share the same checks.
        SCOPED_TRACE(line);
        Result r = run(tc.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, "");
        // Comparing the whole list demands exactly one error line with exactly this text; a second
        // error caused by the first would fail.
        EXPECT_EQ(r.lines_with("error: "), std::vector<std::string>{tc.error}) << r.err;
        EXPECT_EQ(r.logged("Usage:\n"), tc.usage) << r.err;
    }
    // The server's auth error carries a second line with the remedy.
    Result r = run({"--mode", "server"});
    // The remedy line begins with spaces, so the "error: " filter in the loop above cannot see it.
    // Here the complete output is compared.
    EXPECT_EQ(r.err, "error: auth is required for server mode (--auth-key or --user)\n"
                     "       generate one with: halyx --genkey\n");
}

TEST_F(Cli, BracketedServerAddressAndAutomaticMtu)
{
    auto m = dump({"--mode", "client", "--server", "[2001:db8::1]:443", "--mtu", "0"});
    // The brackets only separate the address from the port; the stored host is without them.
    EXPECT_EQ(m["server_host"], "2001:db8::1");
    EXPECT_EQ(m["server_port"], "443");
    // 0 stands in the record as given, not replaced by a computed size.
    EXPECT_EQ(m["mtu"], "0");
    m = dump({"--mode", "client", "--server", "::1:8443"});
    EXPECT_EQ(m["server_host"], "::1") << "split at the last colon";
    EXPECT_EQ(m["server_port"], "8443");
}

// Defaults, then the file, then the command line; lists on the command line replace the file's.
TEST_F(Cli, PrecedenceDefaultsFileCommandLine)
{
    // The file names no mode: the client comes from [Server] Address. It shows both ways to write
    // a list, DNS with commas on one line and Path as repeated lines that add up.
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
    // Names are recorded as numbers: debug is 0, warn 2 and error 3. The default level is 1, so 2
    // can only have come from the file.
    EXPECT_EQ(m["log_level"], "2");
    EXPECT_EQ(m["mtu"], "1400");
    EXPECT_EQ(m["dns"], "1.1.1.1,2.2.2.2,3.3.3.3");
    EXPECT_EQ(m["paths"], "eth0,eth1");
    EXPECT_EQ(m["backup_paths"], "wwan0");
    // minrtt is number 0 while the default scheduler is 1, so this 0 is the file's choice and not
    // an unset field.
    EXPECT_EQ(m["scheduler"], "0");
    EXPECT_EQ(m["cc"], "2");
    EXPECT_EQ(m["fec_enable"], "1");
    EXPECT_EQ(m["init_max_path_id"], "3");
    EXPECT_EQ(m["kill_switch"], "1");
    EXPECT_EQ(m["reconnect"], "0");
    EXPECT_EQ(m["reorder.enabled"], "1");
    EXPECT_EQ(m["reorder.max_wait_ms"], "50");
    EXPECT_EQ(m["control_port"], "9100");
    EXPECT_EQ(m["control_addr"], "(none)") << "the control API has no address to bind";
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
    // Texts that nobody set are printed as "(none)".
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
    // Zero must count as a given value: it replaces the file's 1400 here, and likewise the file's
    // path ID limit of 3 further down. A merge that took 0 to mean "not given" would fail.
    EXPECT_EQ(m["mtu"], "0");
    EXPECT_EQ(m["dns"], "9.9.9.9") << "a command-line list replaces the file's";
    // The file's wwan0 is gone: the first --backup-path drops the file's list and the second adds
    // to the new one.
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
    // The two switches write the same field in the order given, so the later --fec-enable undoes
    // --no-fec.
    EXPECT_EQ(m["fec_enable"], "1");
}

TEST_F(Cli, UsersFromTheCommandLineReplaceTheFilesUsers)
{
    // A server without a mode line: Listen decides it, and the two users satisfy the demand for
    // authentication. Only ann has a fixed address.
    std::string cfg = file("s.ini", "[Interface]\nListen = 0.0.0.0:4433\n[Auth]\nUser = ann:ka:10.0.0.7\n"
                                    "User = bob:kb\n");
    auto m = dump({"--config", cfg});
    EXPECT_EQ(m["mode"], "server");
    EXPECT_EQ(m["listen_host"], "0.0.0.0");
    EXPECT_EQ(m["listen_port"], "4433");
    EXPECT_EQ(m["user_count"], "2");
    // The record prints a user as name, key fingerprint and fixed address, joined by colons.
    EXPECT_EQ(m["user[0]"], "ann:" + fingerprint("ka") + ":10.0.0.7");
    EXPECT_EQ(m["user[1]"], "bob:" + fingerprint("kb") + ":(none)");
    Result r;
    m = dump({"--config", cfg, "--user", "ann:new"}, &r);
    // One user on the command line replaces both of the file's users. Nothing is merged by name,
    // although ann exists in both places.
    EXPECT_EQ(m["user_count"], "1");
    EXPECT_EQ(m["user[0]"], "ann:" + fingerprint("new") + ":(none)") << "the fixed IP goes with the file's user";
    // The raw output is searched and not just the user's field, so a key printed anywhere in the
    // record fails.
    EXPECT_EQ(r.out.find("new"), std::string::npos) << "keys are never printed";
}

TEST_F(Cli, ServerKeyComesFromOptionThenServerKeyThenKey)
{
    // Both keys are in one file, so the result shows the order of preference between them; the
    // second file has only the general key, to show the fallback.
    std::string both = file("b.json", R"({"mode": "server", "auth_key": "k1", "server_auth_key": "k2"})");
    std::string one = file("o.json", R"({"mode": "server", "auth_key": "k1"})");
    EXPECT_EQ(dump({"--config", both})["auth_key"], fingerprint("k2"));
    EXPECT_EQ(dump({"--config", one})["auth_key"], fingerprint("k1"));
    // The option outranks the file, here where only the general key is present.
    EXPECT_EQ(dump({"--config", one, "--auth-key", "k3"})["auth_key"], fingerprint("k3"));
}

// A server with neither a key nor users does not start unless the file asks for an open server
// by name; then the option reaches the server record.
TEST_F(Cli, OpenServerOnlyWhenAskedFor)
{
    std::string closed = file("closed.ini", "[Interface]\nListen = 127.0.0.1:4433\n");
    // Even with --dump-config the run is refused, so the demand for authentication is checked
    // before the record is printed.
    Result r = run({"--config", closed, "--dump-config"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("error: auth is required for server mode"), std::string::npos) << r.err;
    std::string open = file("open.ini", "[Interface]\nListen = 127.0.0.1:4433\n[Auth]\nAllowOpenServer = yes\n");
    EXPECT_EQ(dump({"--config", open})["allow_open_server"], "1");
    // With a key the server starts without the option, and the record must then show it off;
    // having a key does not switch it on.
    std::string keyed = file("keyed.json", R"({"mode": "server", "auth_key": "k1"})");
    EXPECT_EQ(dump({"--config", keyed})["allow_open_server"], "0");
}

TEST_F(Cli, ClientTakesTheFirstUserWhenItHasNoKey)
{
    // Two users without a key or user name of their own: the client needs a single identity, so it
    // takes the first and says that the second is not used.
    std::string cfg = file("c.ini", "[Server]\nAddress = h:1\n[Auth]\nUser = ann:ka\nUser = bob:kb\n");
    Result r;
    auto m = dump({"--config", cfg}, &r);
    EXPECT_EQ(m["auth_key"], fingerprint("ka"));
    EXPECT_EQ(m["auth_username"], "ann");
    EXPECT_TRUE(r.logged("[WRN] client mode: only the first user credential is used")) << r.err;
    // A user name set by itself is kept, and only the key is filled in from the user entry. The
    // client therefore logs in as zed with ann's key.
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
    // Listen decides for a server even beside a server address or "mode": "client". The case
    // without authentication is refused with the server's error, which shows that its mode had
    // already been chosen.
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
            // No --dump-config is needed here, since the run ends at the refusal.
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
    // A list key holding the wrong JSON type stops the start even though it is logged as a
    // warning, unlike the bad single values in FileValuesRefusedWhereTheyStand. In the broken
    // file, column 23 is the closing brace behind the trailing comma, counted from 1.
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
        // No record may be printed after a failed load, not even a partial one.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.logged(tc.logged)) << r.err;
    }
    Result r = run({"--config", dir_ + "/missing.ini", "--dump-config"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.logged("[ERR] config: cannot open '" + dir_ + "/missing.ini': No such file or directory")) << r.err;
    // A directory can be opened for reading but not read, so this reaches the second message and
    // not the "cannot open" one.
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
    // The same settings as flat JSON keys, where only the hybrid ones are nested. The user is an
    // object with named members in place of the colon-separated text.
    std::string json = file("same.json", R"({"listen": "[::]:8443", "subnet": "10.7.0.0/24", "subnet6": "fd00:7::/112",
  "mtu": 1350, "cert_file": "c.pem", "key_file": "k.pem", "cipher": "TLS_AES_256_GCM_SHA384",
  "auth_key": "sk", "max_clients": 9, "users": [{"name": "ann", "key": "ka", "fixed_ip": "10.7.0.9"}],
  "control_listen": "127.0.0.1:9300", "reinjection": "dgram", "reinjection_hard_deadline_ms": 700,
  "hybrid": {"enabled": true, "egress_allow": ["10.0.0.0/8"]}})");
    Result a;
    Result b;
    dump({"--config", ini}, &a);
    dump({"--config", json}, &b);
    // Comparing the complete output covers every field of the record, including those that neither
    // file sets.
    EXPECT_EQ(a.out, b.out);
    // Two equal records could also mean that both loaders ignored a key, so a selection of values
    // is checked against what was written.
    auto m = dump({"--config", ini});
    EXPECT_EQ(m["mode"], "server");
    EXPECT_EQ(m["listen_host"], "::");
    // An address given through [Control] Listen is kept in the record, whereas [Control] Addr is
    // refused.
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
        // The lines placed under [Multipath]; the rest of the file is the same for every case.
        std::string multipath;
        std::string value;
        bool warned;
    };
    // The recorded numbers are off 0, deadline 1, idle 2 and dgram 3. When ReinjectionControl is
    // on, the mode given beside it overrides Reinjection, even one that was not recognised;
    // without a mode it means idle.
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
        {"Reinjection = Deadline\n", "1", false},   // names take any case
        {"ReinjectionControl = yes\nReinjectionMode = DGRAM\n", "3", false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.multipath);
        Result r;
        // Every case writes the same file name. file() replaces the contents, so nothing of the
        // case before remains.
        auto m = dump({"--config", file("r.ini", "[Server]\nAddress = h:1\n[Multipath]\n" + tc.multipath)}, &r);
        EXPECT_EQ(m["reinjection"], tc.value);
        std::vector<std::string> warn = r.lines_with("warning: [Multipath]");
        // A recognised value must give no such warning, and an unrecognised one exactly one.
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
    // Three secrets are given, yet the comparison below allows one warning in all, not one for
    // each option.
    dump({"--mode", "server", "--auth-key", "k", "--user", "a:b", "--user", "c:d"}, &r);
    EXPECT_EQ(r.lines_with("warning: "), std::vector<std::string>{warning});
    dump({"--mode", "client", "--server", "h:1"}, &r);
    // r is reused and wholly overwritten by dump, so this looks only at the run without a key.
    EXPECT_TRUE(r.lines_with("warning: ").empty()) << r.err;
    // The file is the place for keys; one others can read is named in a warning.
    std::string open = file("open.ini", "[Server]\nAddress = h:1\n[Auth]\nKey = k\n", 0644);
    dump({"--config", open}, &r);
    // Mode 0644 lets group and others read. The key itself is still accepted: dump has already
    // required exit status 0.
    EXPECT_TRUE(r.logged("[WRN] config: '" + open + "' holds keys and is readable by group or others")) << r.err;
    std::string priv = file("private.ini", "[Server]\nAddress = h:1\n[Auth]\nKey = k\n", 0600);
    dump({"--config", priv}, &r);
    // With mode 0600 nothing at all may be printed to standard error, neither this warning nor the
    // one about the command line.
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, ControlEndpointAndStatus)
{
    // No server address and no Listen under [Interface]: the file could start neither side, yet it
    // is enough for --status.
    std::string listen = file("ctl.ini", "[Control]\nListen = 127.0.0.1:9400\n");
    // --status takes the endpoint from the file and needs no --mode; with no daemon serving
    // that port's socket it says so in one line.
    Result r = run({"--config", listen, "--status"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    // The port from the file appears in the socket's name. Nothing serves it, so connecting fails
    // because the path does not exist; a daemon running on that port would break this test.
    EXPECT_EQ(r.err, "error: connect to /run/halyx/control-9400.sock: No such file or directory\n");
    r = run({"--control-port", "9401", "--status"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "error: connect to /run/halyx/control-9401.sock: No such file or directory\n");
    // The file's 9400 is a usable endpoint, so this error can only come from the 0 given before it
    // on the command line.
    r = run({"--control-port", "0", "--config", listen, "--status"});
    EXPECT_EQ(r.lines_with("error: "),
              std::vector<std::string>{"error: --status requires --control-port or [Control] Listen in config"})
        << "a port override of 0 counts as given";
    // Both sides take [Control] Listen, with the port override.
    std::string srv = file("srv.ini", "[Interface]\nListen = 0.0.0.0:1\n[Auth]\nKey = k\n[Control]\n"
                                      "Listen = 127.0.0.1:9400\n");
    auto m = dump({"--config", srv, "--control-port", "9410"});
    // The override replaces the port that was part of the Listen value.
    EXPECT_EQ(m["control_port"], "9410");
    std::string cli = file("cli.ini", "[Server]\nAddress = h:1\n[Control]\nListen = 127.0.0.1:9405\n");
    m = dump({"--config", cli});
    EXPECT_EQ(m["mode"], "client");
    EXPECT_EQ(m["control_port"], "9405");
}

// [Control] Port serves the API on both sides, and --status --config finds it.
TEST_F(Cli, ControlPortFromTheFile)
{
    std::string srv = file("srvport.ini", "[Interface]\nListen = 0.0.0.0:1\n[Auth]\nKey = k\n[Control]\nPort = 9402\n");
    EXPECT_EQ(dump({"--config", srv})["control_port"], "9402");
    EXPECT_EQ(dump({"--config", srv, "--control-port", "9403"})["control_port"], "9403") << "the command line wins";
    std::string cli = file("cliport.json", R"({"mode": "client", "server_addr": "h:1", "control_port": 9404})");
    EXPECT_EQ(dump({"--config", cli})["control_port"], "9404");
    // Each pair is a configuration file and the port that must show up in the socket's name, once
    // for a server's INI file and once for a client's JSON file.
    for (const auto &[f, port] : {std::pair{srv, "9402"}, {cli, "9404"}}) {
        Result r = run({"--config", f, "--status"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, std::string("error: connect to /run/halyx/control-") + port + ".sock: No such file or directory\n");
    }
}

// Names are taken in any case, on the command line and in both file forms.
TEST_F(Cli, NamesTakeAnyCase)
{
    struct Case {
        std::vector<std::string> args;
        std::string key;
        std::string value;
    };
    // Most names are matched and stored as numbers, which hides their spelling. Cipher suites are
    // kept as text, so there the record must show them exactly as typed.
    const std::vector<Case> cases = {
        {{"--log-level", "DEBUG"}, "log_level", "0"},
        {{"--log-level", "Warn"}, "log_level", "2"},
        {{"--scheduler", "WLB_UDP_PIN"}, "scheduler", "5"},
        {{"--scheduler", "Redundant"}, "scheduler", "8"},
        {{"--cc", "BBR"}, "cc", "1"},
        {{"--cc", "New_Reno"}, "cc", "3"},
        {{"--fec-scheme", "XOR"}, "fec_scheme", "1"},
        {{"--cipher", "tls_chacha20_poly1305_sha256:TLS_AES_128_GCM_SHA256"}, "ciphers",
         "tls_chacha20_poly1305_sha256:TLS_AES_128_GCM_SHA256"},
        {{"--config", file("cc.ini", "[Server]\nAddress = h:1\n[Multipath]\nCC = BBR\nScheduler = MinRtt\n")}, "cc",
         "1"},
        {{"--config", file("lvl.ini", "[Server]\nAddress = h:1\n[Interface]\nLogLevel = DEBUG\n")}, "log_level", "0"},
        {{"--config", file("cc.json", R"({"mode": "client", "server_addr": "h:1", "cc": "Cubic"})")}, "cc", "2"},
    };
    for (const Case &tc : cases) {
        // Mode and server come first, so that every case is a complete client. The cases with a
        // file add it to these options.
        std::vector<std::string> args = {"--mode", "client", "--server", "h:1"};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        SCOPED_TRACE(tc.args.back());
        Result r;
        auto m = dump(args, &r);
        EXPECT_EQ(m[tc.key], tc.value);
        // A name in another case must be accepted silently; a warning would mean that it was taken
        // only in part.
        EXPECT_EQ(r.err, "");
    }
}

// A bad value in a file is refused where it stands: one warning naming the file and line (or the
// JSON key), and the default stays. Texts longer than their field are refused, not cut.
TEST_F(Cli, FileValuesRefusedWhereTheyStand)
{
    const std::string client = "[Server]\nAddress = h:1\n";   // lines 1 and 2
    // One character more than the 255 that the longest fields hold, so the limit itself is tested.
    const std::string long256(256, 'x');
    struct Case {
        std::string name;
        std::string text;
        std::string warning;   // "@" stands for the file's path
        // The field that shows the effect. It is not always named like the refused key: an
        // oversized user entry is seen through auth_key staying "(none)".
        std::string key;
        std::string value;
    };
    // Most cases end with the default, but a list loses only its bad entry: "eth0" survives beside
    // the name that is too long. The idle times are judged together: 300 is not below 300, so both
    // return to 30 and 300.
    const std::vector<Case> cases = {
        {"cc.ini", client + "[Multipath]\nCC = fastest\n", "[WRN] @:4: invalid CC 'fastest'; ignoring", "cc", "0"},
        {"fec.ini", client + "[Multipath]\nScheduler = backup_fec\n",
         "[WRN] @:4: invalid Scheduler 'backup_fec'; ignoring", "scheduler", "1"},
        {"level.ini", client + "[Interface]\nLogLevel = loud\n", "[WRN] @:4: invalid LogLevel 'loud'; ignoring",
         "log_level", "1"},
        {"scheme.ini", client + "[Multipath]\nFecScheme = ldpc\n", "[WRN] @:4: invalid FecScheme 'ldpc'; ignoring",
         "fec_scheme", "0"},
        {"cipher.ini", client + "[TLS]\nCiphers = NOPE\n", "[WRN] @:4: invalid Ciphers 'NOPE'; ignoring", "ciphers",
         "(none)"},
        {"tun.ini", client + "[Interface]\nTunName = sixteen-chars-xx\n",
         "[WRN] @:4: TunName is longer than 15 characters; ignoring", "tun_name", "halyx0"},
        {"sni.ini", client + "ServerName = " + long256 + "\n", "[WRN] @:3: ServerName is longer than 255 characters; ignoring",
         "tls_server_name", "(none)"},
        {"path.ini", client + "[Multipath]\nPath = sixteen-chars-xx\n",
         "[WRN] @:4: Path 'sixteen-chars-xx' is longer than 15 characters; ignoring", "paths", ""},
        {"dns.ini", client + "[Interface]\nDNS = " + std::string(64, '1') + "\n",
         "[WRN] @:4: DNS entry longer than 63 characters; ignoring", "dns", ""},
        {"user.ini", client + "[Auth]\nUser = ann:" + long256 + "\n",
         "[WRN] @:4: user entry longer than its fields (name 63, key 255, address 19 characters); ignoring", "auth_key",
         "(none)"},
        {"cap.ini", client + "[Reorder]\nCapPackets = 1000\n", "[WRN] @:4: invalid CapPackets '1000'; ignoring",
         "reorder.cap_packets", "1024"},
        {"idle.ini", client + "[Reorder]\nIngressIdleSec = 300\n",
         "[WRN] @: [Reorder] IngressIdleSec (300) must be below EgressIdleSec (300); using 30 and 300",
         "reorder.ingress_idle_sec", "30"},
        {"addr.ini", client + "[Control]\nPort = 9100\nAddr = 127.0.0.5\n",
         "[WRN] @:5: [Control] Addr is not supported (the control API is a local Unix socket with no address to bind); "
         "ignoring",
         "control_addr", "(none)"},
        {"tun.json", R"({"mode": "client", "server_addr": "h:1", "tun_name": "sixteen-chars-xx"})",
         "[WRN] JSON: tun_name is longer than 15 characters; ignoring", "tun_name", "halyx0"},
        {"cc.json", R"({"mode": "client", "server_addr": "h:1", "cc": "fastest"})", "[WRN] JSON: invalid cc; ignoring",
         "cc", "0"},
        {"cipher.json", R"({"mode": "client", "server_addr": "h:1", "tls_ciphers": "AES128-SHA"})",
         "[WRN] JSON: invalid tls_ciphers; ignoring", "ciphers", "(none)"},
        {"cap.json", R"({"mode": "client", "server_addr": "h:1", "reorder": {"cap_packets": 1000}})",
         "[WRN] JSON: invalid reorder cap_packets; ignoring", "reorder.cap_packets", "1024"},
        {"idle.json", R"({"mode": "client", "server_addr": "h:1", "reorder": {"egress_idle_sec": 10}})",
         "[WRN] @: [Reorder] IngressIdleSec (30) must be below EgressIdleSec (10); using 30 and 300",
         "reorder.egress_idle_sec", "300"},
        {"policy-iface.json",
         R"({"listen": "0.0.0.0:1", "auth_key": "k", "path_policy": [{"user": "ann", "iface": "sixteen-chars-xx", "weight": 3}]})",
         "[WRN] JSON: path_policy iface is longer than 15 characters; skipping", "path_policy_count", "0"},
        {"policy-user.json",
         R"({"listen": "0.0.0.0:1", "auth_key": "k", "path_policy": [{"user": ")" + std::string(64, 'u') +
             R"(", "iface": "eth0", "weight": 3}]})",
         "[WRN] JSON: path_policy user is longer than 63 characters; skipping", "path_policy_count", "0"},
        {"addr.json", R"({"mode": "client", "server_addr": "h:1", "control_addr": "127.0.0.1"})",
         "[WRN] JSON: control_addr is not supported (the control API is a local Unix socket with no address to bind); "
         "ignoring",
         "control_addr", "(none)"},
        {"paths.json", R"({"mode": "client", "server_addr": "h:1", "paths": ["sixteen-chars-xx", "eth0"]})",
         "[WRN] JSON: paths entry longer than 15 characters; ignoring", "paths", "eth0"},
        {"misplaced.json", R"({"mode": "client", "server_addr": "h:1", "max_wait_ms": 50})",
         "[WRN] JSON: unknown key 'max_wait_ms'", "reorder.max_wait_ms", "30"},
        {"inside.json", R"({"mode": "client", "server_addr": "h:1", "reorder": {"kill_switch": true}})",
         "[WRN] JSON: unknown key 'reorder.kill_switch'", "kill_switch", "0"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string path = file(tc.name, tc.text);
        std::string want = tc.warning;
        if (size_t at = want.find('@'); at != std::string::npos) {
            // The file's path is known only at run time, so it is put in for the "@" here.
            // Warnings from the JSON loader mostly name the key alone and have no "@".
            want.replace(at, 1, path);
        }
        Result r;
        auto m = dump({"--config", path}, &r);
        EXPECT_EQ(m[tc.key], tc.value) << r.out;
        // The one line that matters, and nothing else at warn level or above.
        size_t lines = 0;
        for (const std::string &l : r.err_lines()) {
            // The two searches together decide between 1 and 0, so a line counts once even if it
            // holds both tags. Lines of lower levels are left out.
            lines += l.find("[WRN]") != std::string::npos || l.find("[ERR]") != std::string::npos ? 1 : 0;
        }
        EXPECT_TRUE(r.logged(want)) << r.err;
        // Together with the check above this means that the expected warning is the only one: a
        // value may not be reported twice or cause a second complaint elsewhere.
        EXPECT_EQ(lines, 1u) << r.err;
    }
}

// Every option of the command line either changes the record the daemon runs with (seen through
// --dump-config, which stops right before the hand-over) or acts at once, or is refused. The
// table holds every option --help names, so a new option cannot go in untried.
TEST_F(Cli, EveryOptionChangesTheRunOrIsRefused)
{
    const std::vector<std::string> client = {"--mode", "client", "--server", "h:1"};
    const std::vector<std::string> server = {"--mode", "server", "--auth-key", "k"};
    // Serves two cases: as the value of --config it brings a tunnel name, and as a base it
    // supplies a client that --mode can turn into a server.
    const std::string from_file = file("addr.ini", "[Server]\nAddress = h:1\n[Interface]\nTunName = filetun\n");
    struct Case {
        // Must be a complete command line by itself, since it is also run without the option and
        // has to succeed.
        std::vector<std::string> base;
        std::vector<std::string> opt;   // the option (first) and its value
        std::string key;                // the record's field that must change to `value`
        std::string value;
        // When set, key and value are not looked at, and the run with the option must fail with
        // this line.
        std::string refused;            // instead: the one error line
    };
    // Each value has to differ from what the base gives. That is why --no-fec is tried on a base
    // with --fec-enable: error correction is off by default, and the switch would otherwise change
    // nothing. The base for --mode carries a key, which the server needs to start.
    const std::vector<Case> cases = {
        {{"--mode", "client", "--server", "h:1"}, {"--config", from_file}, "tun_name", "filetun", ""},
        {{"--config", from_file, "--auth-key", "k"}, {"--mode", "server"}, "mode", "server", ""},
        {client, {"--server", "other:7"}, "server_host", "other", ""},
        {server, {"--listen", "0.0.0.0:8443"}, "listen_port", "8443", ""},
        {server, {"--subnet", "10.9.0.0/24"}, "subnet", "10.9.0.0/24", ""},
        {server, {"--subnet6", "fd00:9::/112"}, "subnet6", "fd00:9::/112", ""},
        {client, {"--tun-name", "t9"}, "tun_name", "t9", ""},
        {server, {"--cert", "/c.pem"}, "cert_file", "/c.pem", ""},
        {server, {"--key", "/k.pem"}, "key_file", "/k.pem", ""},
        {client, {"--cipher", "TLS_AES_256_GCM_SHA384"}, "ciphers", "TLS_AES_256_GCM_SHA384", ""},
        {client, {"--insecure"}, "insecure", "1", ""},
        {client, {"--auth-key", "zz"}, "auth_key", fingerprint("zz"), ""},
        {server, {"--user", "ann:ka"}, "user_count", "1", ""},
        {client, {"--path", "eth9"}, "paths", "eth9", ""},
        {client, {"--backup-path", "eth8"}, "backup_paths", "eth8", ""},
        {client, {"--dns", "9.9.9.9"}, "dns", "9.9.9.9", ""},
        {client, {"--scheduler", "minrtt"}, "scheduler", "0", ""},
        {client, {"--cc", "cubic"}, "cc", "2", ""},
        {client, {"--init-max-path-id", "3"}, "init_max_path_id", "3", ""},
        {client, {"--mtu", "1400"}, "mtu", "1400", ""},
        {client, {"--fec-enable"}, "fec_enable", "1", ""},
        {{"--mode", "client", "--server", "h:1", "--fec-enable"}, {"--no-fec"}, "fec_enable", "0", ""},
        {client, {"--fec-scheme", "xor"}, "fec_scheme", "1", ""},
        {server, {"--max-clients", "9"}, "max_clients", "9", ""},
        {client, {"--log-level", "debug"}, "log_level", "0", ""},
        {client, {"--no-reconnect"}, "reconnect", "0", ""},
        {client, {"--kill-switch"}, "kill_switch", "1", ""},
        {client, {"--route-via-server"}, "route_via_server", "1", ""},
        {client, {"--routeviaserver"}, "route_via_server", "1", ""},
        {client, {"--routesviaserver"}, "route_via_server", "1", ""},
        {client, {"--no-routes"}, "no_routes", "1", ""},
        {client, {"--noroutes"}, "no_routes", "1", ""},
        {client, {"--tls-server-name", "sni"}, "tls_server_name", "sni", ""},
        {client, {"--no-sync-path-labels"}, "sync_path_labels", "0", ""},
        {client, {"--push-path-labels"}, "push_path_labels", "1", ""},
        {client, {"--control-port", "9111"}, "control_port", "9111", ""},
        {client, {"--control-addr", "127.0.0.1"}, "", "",
         "error: --control-addr is not supported: the control API is a local Unix socket (use --control-port)"},
    };
    std::set<std::string> tried;
    std::vector<std::vector<std::string>> lists;   // per case: without the option, with it
    for (const Case &tc : cases) {
        std::vector<std::string> args = tc.base;
        args.insert(args.end(), tc.opt.begin(), tc.opt.end());
        args.push_back("--dump-config");
        std::vector<std::string> base = tc.base;
        base.push_back("--dump-config");
        // The run without the option goes in first, so case i has its results at 2 * i and 2 * i +
        // 1. The loop below relies on this order.
        lists.push_back(base);
        lists.push_back(args);
    }
    // Everything runs before anything is checked, which lets run_all work in batches; one process
    // after the other would be much slower.
    const std::vector<Result> results = run_all(lists);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &tc = cases[i];
        SCOPED_TRACE(tc.opt[0]);
        // Noted before the early continue, so that a refused option also counts as tried.
        tried.insert(tc.opt[0]);
        const Result &without = results[2 * i];
        const Result &with = results[2 * i + 1];
        if (!tc.refused.empty()) {
            EXPECT_EQ(with.rc, 1);
            EXPECT_EQ(with.lines_with("error: "), std::vector<std::string>{tc.refused}) << with.err;
            continue;
        }
        EXPECT_EQ(without.rc, 0) << without.err;
        EXPECT_EQ(with.rc, 0) << with.err;
        EXPECT_EQ(record(with.out)[tc.key], tc.value) << with.err;
        // This is the point of the pair: if the base already showed the value, the check above
        // would pass for an option that does nothing.
        EXPECT_NE(record(without.out)[tc.key], tc.value) << "the option changes nothing";
    }
    // The one-shot actions act at once, each in its own way.
    Result r = run({"--genkey"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.size(), 45u);
    r = run({"--version"});
    EXPECT_EQ(r.out, std::string("halyx ") + halyx_version() + "\n");
    r = run({"--help"});
    EXPECT_TRUE(r.logged("Usage:\n"));
    const std::string usage = r.err;
    // --status is known to have acted when it tries to connect to the socket of this port, where
    // no daemon is expected.
    r = run({"--status", "--control-port", "9998"});
    EXPECT_EQ(r.err, "error: connect to /run/halyx/control-9998.sock: No such file or directory\n");
    // These four cannot be in the table because they end the run without a record.
    tried.insert({"--genkey", "--version", "--help", "--status"});

    // Every option the usage names is in the table above.
    for (size_t p = usage.find("--"); p != std::string::npos; p = usage.find("--", p + 2)) {
        // Starts behind the two dashes and takes letters, digits and single dashes, so "--no-fec
        // text" gives "--no-fec". The cast is needed because isalnum is undefined for negative
        // character values.
        size_t e = p + 2;
        while (e < usage.size() && (isalnum(static_cast<unsigned char>(usage[e])) || usage[e] == '-')) {
            e++;
        }
        std::string opt = usage.substr(p, e - p);
        // A bare "--" in the text, with no name behind it, is passed over.
        if (opt.size() > 2) {
            // The search covers the whole usage, so options mentioned inside a description are
            // checked as well as those at the start of a line.
            EXPECT_TRUE(tried.count(opt) == 1) << opt << " is named by --help but not tried here";
        }
    }
}

// Every key of the key table, in the INI and the JSON form, changes the record the daemon runs
// with, or is refused with a warning. A row added to the table without a case here fails.
TEST_F(Cli, EveryFileKeyChangesTheRunOrIsRefused)
{
    struct Sample {
        // Needed besides the key, because names such as Key, Listen and Enabled occur in more than
        // one section.
        uint32_t section;
        const char *key;     // the row's INI key, else its JSON key
        bool server;         // tried on a server (else a client)
        std::string value;   // as written in the INI form
        std::string field;   // of the record; empty: the key is refused
        std::string expect;
        // For keys that act only together with another one. As it is present in both runs, the key
        // under test remains the only difference.
        std::string extra = "";   // further lines of the same section, in both runs
    };
    // Each expected value must differ from the one without the key. ReinjectionMode shows this:
    // ReinjectionControl = yes alone records 2 for idle, so dgram's 3 proves that the mode was
    // read.
    const std::vector<Sample> samples = {
        {CFG_SEC_INTERFACE, "TunName", false, "t9", "tun_name", "t9"},
        {CFG_SEC_INTERFACE, "Listen", true, "0.0.0.0:8443", "listen_port", "8443"},
        {CFG_SEC_INTERFACE, "Subnet", true, "10.9.0.0/24", "subnet", "10.9.0.0/24"},
        {CFG_SEC_INTERFACE, "Subnet6", true, "fd00:9::/112", "subnet6", "fd00:9::/112"},
        {CFG_SEC_INTERFACE, "LogLevel", false, "debug", "log_level", "0"},
        {CFG_SEC_INTERFACE, "KillSwitch", false, "yes", "kill_switch", "1"},
        {CFG_SEC_INTERFACE, "RouteViaServer", false, "yes", "route_via_server", "1"},
        {CFG_SEC_INTERFACE, "NoRoutes", false, "yes", "no_routes", "1"},
        {CFG_SEC_INTERFACE, "Reconnect", false, "no", "reconnect", "0"},
        {CFG_SEC_INTERFACE, "ReconnectInterval", false, "9", "reconnect_interval", "9"},
        {CFG_SEC_INTERFACE, "MTU", false, "1400", "mtu", "1400"},
        {CFG_SEC_SERVER, "Address", false, "other:7", "server_host", "other"},
        {CFG_SEC_SERVER, "ServerName", false, "sni", "tls_server_name", "sni"},
        {CFG_SEC_SERVER, "Insecure", false, "yes", "insecure", "1"},
        {CFG_SEC_TLS, "Cert", true, "/c.pem", "cert_file", "/c.pem"},
        {CFG_SEC_TLS, "Key", true, "/k.pem", "key_file", "/k.pem"},
        {CFG_SEC_TLS, "tls_ciphers", false, "TLS_AES_256_GCM_SHA384", "ciphers", "TLS_AES_256_GCM_SHA384"},
        {CFG_SEC_TLS, "Cipher", false, "TLS_AES_256_GCM_SHA384", "ciphers", "TLS_AES_256_GCM_SHA384"},
        {CFG_SEC_TLS, "Ciphers", false, "TLS_AES_256_GCM_SHA384", "ciphers", "TLS_AES_256_GCM_SHA384"},
        {CFG_SEC_AUTH, "Key", false, "zz", "auth_key", fingerprint("zz")},
        {CFG_SEC_AUTH, "auth_key", false, "zz", "auth_key", fingerprint("zz")},
        {CFG_SEC_AUTH, "server_auth_key", true, "zz", "auth_key", fingerprint("zz")},
        {CFG_SEC_AUTH, "Username", false, "ann", "auth_username", "ann"},
        {CFG_SEC_AUTH, "MaxClients", true, "9", "max_clients", "9"},
        {CFG_SEC_AUTH, "MaxSessionsPerUser", true, "3", "max_sessions_per_user", "3"},
        {CFG_SEC_AUTH, "AllowOpenServer", true, "yes", "allow_open_server", "1"},
        {CFG_SEC_CONTROL, "Listen", false, "127.0.0.1:9123", "control_port", "9123"},
        {CFG_SEC_CONTROL, "Port", false, "9124", "control_port", "9124"},
        {CFG_SEC_CONTROL, "ControlPort", false, "9125", "control_port", "9125"},
        {CFG_SEC_CONTROL, "Addr", false, "127.0.0.1", "", ""},
        {CFG_SEC_CONTROL, "ControlAddr", false, "127.0.0.1", "", ""},
        {CFG_SEC_MULTIPATH, "Scheduler", false, "minrtt", "scheduler", "0"},
        {CFG_SEC_MULTIPATH, "Reinjection", false, "dgram", "reinjection", "3"},
        {CFG_SEC_MULTIPATH, "ReinjectionSrttFactorPct", false, "150", "reinjection_srtt_factor_pct", "150"},
        {CFG_SEC_MULTIPATH, "ReinjectionHardDeadlineMs", false, "700", "reinjection_hard_deadline_ms", "700"},
        {CFG_SEC_MULTIPATH, "ReinjectionDeadlineLowerBoundMs", false, "30", "reinjection_deadline_lower_bound_ms", "30"},
        {CFG_SEC_MULTIPATH, "CC", false, "cubic", "cc", "2"},
        {CFG_SEC_MULTIPATH, "CongestionControl", false, "cubic", "cc", "2"},
        {CFG_SEC_MULTIPATH, "InitMaxPathId", false, "3", "init_max_path_id", "3"},
        {CFG_SEC_MULTIPATH, "ReinjectionControl", false, "yes", "reinjection", "2"},
        {CFG_SEC_MULTIPATH, "ReinjectionMode", false, "dgram", "reinjection", "3", "ReinjectionControl = yes\n"},
        {CFG_SEC_MULTIPATH, "ReinjCtl", false, "dgram", "reinjection", "3", "ReinjectionControl = yes\n"},
        {CFG_SEC_MULTIPATH, "Fec", false, "yes", "fec_enable", "1"},
        {CFG_SEC_MULTIPATH, "FecEnable", false, "yes", "fec_enable", "1"},
        {CFG_SEC_MULTIPATH, "FecScheme", false, "xor", "fec_scheme", "1"},
        {CFG_SEC_MULTIPATH, "SyncPathLabels", false, "no", "sync_path_labels", "0"},
        {CFG_SEC_MULTIPATH, "PushPathLabels", false, "yes", "push_path_labels", "1"},
        {CFG_SEC_REORDER, "Enabled", false, "on", "reorder.enabled", "1"},
        {CFG_SEC_REORDER, "MaxWaitMs", false, "50", "reorder.max_wait_ms", "50"},
        {CFG_SEC_REORDER, "CapPackets", false, "512", "reorder.cap_packets", "512"},
        {CFG_SEC_REORDER, "MaxBytesPerFlow", false, "1000", "reorder.max_bytes_per_flow", "1000"},
        {CFG_SEC_REORDER, "ClassifyWindow", false, "32", "reorder.classify_window", "32"},
        {CFG_SEC_REORDER, "AckDemoteMaxLarge", false, "5", "reorder.ack_demote_max_large", "5"},
        {CFG_SEC_REORDER, "SmallPacketThreshold", false, "100", "reorder.small_packet_threshold", "100"},
        {CFG_SEC_REORDER, "ResetMarkPackets", false, "4", "reorder.reset_mark_packets", "4"},
        {CFG_SEC_REORDER, "ResetIdleGraceMs", false, "500", "reorder.reset_idle_grace_ms", "500"},
        {CFG_SEC_REORDER, "MaxFlows", false, "100", "reorder.max_flows", "100"},
        {CFG_SEC_REORDER, "GlobalMaxBytes", false, "1000000", "reorder.global_max_bytes", "1000000"},
        {CFG_SEC_REORDER, "IngressIdleSec", false, "20", "reorder.ingress_idle_sec", "20"},
        {CFG_SEC_REORDER, "EgressIdleSec", false, "200", "reorder.egress_idle_sec", "200"},
        {CFG_SEC_HYBRID, "Enabled", false, "on", "hybrid.enabled", "1"},
        {CFG_SEC_HYBRID, "Tcp", false, "raw", "hybrid.tcp", "1"},
        {CFG_SEC_HYBRID, "TcpMaxFlows", false, "10", "hybrid.tcp_max_flows", "10"},
        {CFG_SEC_HYBRID, "TcpIdleTimeoutSec", false, "60", "hybrid.tcp_idle_timeout_sec", "60"},
        {CFG_SEC_HYBRID, "TcpConnectTimeoutSec", false, "5", "hybrid.tcp_connect_timeout_sec", "5"},
        {CFG_SEC_HYBRID, "TcpMaxGlobalFlows", false, "100", "hybrid.tcp_max_global_flows", "100"},
        {CFG_SEC_ADVANCED, "RecvRateLimit", false, "125000", "recv_rate_limit", "125000"},
        {CFG_SEC_ADVANCED, "UdpGso", false, "no", "udp_gso", "0"},
        {CFG_SEC_ADVANCED, "UdpGro", false, "no", "udp_gro", "0"},
    };
    // The JSON form of an INI value of a row.
    auto json_value = [](const config_key_t &row, const std::string &v) -> std::string {
        // Booleans and numbers are written bare and everything else as a quoted string. The row's
        // own type decides, so a value of the wrong form would be refused by the loader and show
        // up as a failure.
        switch (row.type) {
        case CFG_BOOL:
            // The samples write true as "yes" or "on"; what remains, such as "no", becomes false.
            return v == "yes" || v == "on" ? "true" : "false";
        case CFG_INT:
        case CFG_U16:
        case CFG_U32:
        case CFG_U64:
            return v;
        default:
            return "\"" + v + "\"";
        }
    };
    auto json_scope = [](uint32_t section) -> std::string {
        // Three sections are nested objects in the JSON form. An empty result means that the key
        // stands at the top level.
        return section == CFG_SEC_REORDER ? "reorder" : section == CFG_SEC_HYBRID ? "hybrid"
                                                    : section == CFG_SEC_ADVANCED ? "advanced"
                                                                                  : "";
    };
    // Every form of every row, as (row, without, with) file texts; all run at once below.
    struct Form {
        // row points into the daemon's table and sample into the vector above, neither of which
        // changes while the forms are in use.
        const config_key_t *row;
        const Sample *sample;
        std::string without, with;
    };
    std::vector<Form> forms;
    for (size_t i = 0; i < config_key_count; i++) {
        const config_key_t &row = config_key_table[i];
        // A row may lack one of the two names. The INI name is preferred and a row known only to
        // JSON is found by its JSON name, as with "tls_ciphers" in the samples.
        const char *name = row.ini_key != nullptr ? row.ini_key : row.json_key;
        const Sample *s = nullptr;
        for (const Sample &x : samples) {
            if (x.section == row.section && strcmp(x.key, name) == 0) {
                s = &x;
            }
        }
        // The test goes on after a row without a sample, so one run reports all of them.
        if (s == nullptr) {
            ADD_FAILURE() << "no case for [" << config_section_name(row.section) << "] " << name;
            continue;
        }
        // The smallest file that starts each side. The section under test is appended even if the
        // base already opened it, so the loader must accept a section twice, and for Address the
        // later line must win over "h:1".
        const std::string base_ini = s->server ? "[Interface]\nListen = 0.0.0.0:1\n[Auth]\nKey = k\n"
                                               : "[Server]\nAddress = h:1\n";
        const std::string base_json = s->server ? R"("mode": "server", "auth_key": "k")"
                                                : R"("mode": "client", "server_addr": "h:1")";
        const std::string section = std::string("[") + config_section_name(row.section) + "]\n";
        if (row.ini_key != nullptr) {
            forms.push_back({&row, s, base_ini + section + s->extra,
                             base_ini + section + s->extra + row.ini_key + " = " + s->value + "\n"});
        }
        // Rows with extra lines are tried in the INI form only, because those lines are INI text.
        if (row.json_key != nullptr && s->extra.empty()) {
            const std::string member = "\"" + std::string(row.json_key) + "\": " + json_value(row, s->value);
            const std::string scope = json_scope(row.section);
            // For MaxWaitMs under reorder, the second text is the base members followed by
            // "reorder": {"max_wait_ms": 50}; a key without a scope is added directly beside the
            // base members.
            forms.push_back({&row, s, "{" + base_json + "}",
                             "{" + base_json + ", " + (scope.empty() ? member : "\"" + scope + "\": {" + member + "}") +
                                 "}"});
        }
    }
    std::vector<std::vector<std::string>> lists;
    for (size_t f = 0; f < forms.size(); f++) {
        // Only the JSON texts begin with a brace, which is enough to tell the two forms apart.
        const std::string ext = forms[f].with[0] == '{' ? ".json" : ".ini";
        // The index keeps the names distinct, which matters because all files are written before
        // the first child runs. The order again puts the run without the key at 2 * f.
        lists.push_back({"--config", file("without" + std::to_string(f) + ext, forms[f].without), "--dump-config"});
        lists.push_back({"--config", file("with" + std::to_string(f) + ext, forms[f].with), "--dump-config"});
    }
    const std::vector<Result> results = run_all(lists);
    for (size_t f = 0; f < forms.size(); f++) {
        const Form &form = forms[f];
        SCOPED_TRACE(form.with);
        const Result &without = results[2 * f];
        const Result &with = results[2 * f + 1];
        EXPECT_EQ(without.rc, 0) << without.err;
        EXPECT_EQ(with.rc, 0) << with.err;
        if (form.sample->field.empty()) {
            // A refused key must leave the record exactly as it was and say that it is not
            // supported; exit status 0 was already required above.
            EXPECT_EQ(without.out, with.out);
            EXPECT_TRUE(with.logged("is not supported")) << with.err;
            continue;
        }
        EXPECT_EQ(record(with.out)[form.sample->field], form.sample->expect) << with.err;
        // As with the options, a default equal to the expected value would make the check above
        // worthless, so the run without the key must differ.
        EXPECT_NE(record(without.out)[form.sample->field], form.sample->expect) << "the key changes nothing";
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
    // Inside a nested object the name is reported with its scope, which tells it from a top-level
    // key of the same name.
    EXPECT_TRUE(r.logged("[WRN] JSON: unknown key 'advanced.udp_gsx'")) << r.err;
    // The correctly spelled neighbour in the same object must stay silent. The closing quote in
    // the searched text keeps it from matching another key that begins alike.
    EXPECT_FALSE(r.logged("unknown key 'advanced.udp_gso'")) << r.err;
    EXPECT_FALSE(r.logged("unknown key 'mode'")) << r.err;
    EXPECT_TRUE(r.logged("[WRN] JSON: empty dns entry; ignoring")) << r.err;
    // A misspelled key is reported and ignored, not taken for the nearest known one.
    EXPECT_EQ(m["kill_switch"], "0");
    // Only the empty entry is dropped; the address after it still counts.
    EXPECT_EQ(m["dns"], "10.0.0.53");
    // The escape is the DEL character and ends at the colon, which is no hexadecimal digit. The
    // list mixes both forms of a user, a text and an object, and only the first is bad.
    m = dump({"--config", file("del.json", "{\"listen\": \"0.0.0.0:1\", \"auth_key\": \"k\", \"users\": [\"a\x7f:ka\", "
                                           "{\"name\": \"b\", \"key\": \"kb\"}]}")},
             &r);
    // The bad entry costs only itself: user b behind it is still loaded.
    EXPECT_EQ(m["user_count"], "1") << r.out;
    EXPECT_TRUE(r.logged("username contains invalid character")) << r.err;
    m = dump({"--config", file("del.ini", "[Interface]\nListen = 0.0.0.0:1\n[Auth]\nKey = k\nUser = a\x7f:ka\n")}, &r);
    // In the INI form the bad user is dropped too. The server still starts because it has a key of
    // its own.
    EXPECT_EQ(m["user_count"], "0") << r.out;
}

// Start-up failures of the run loops that happen before anything of the host is touched: one
// error line, exit status 1.
TEST_F(Cli, RunLoopStartupFailuresSayWhyAndExitOne)
{
    // The certificate files must exist while the last case runs, so the object lives for the whole
    // test.
    halyx::test::TestCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // These runs have no --dump-config and so get as far as the run loop. The last two share the
    // listen address "localhost": with unreadable certificates creating the server fails first,
    // and only with good ones is the address reached and refused.
    const std::vector<Case> cases = {
        {{"--mode", "client", "--server", "127.0.0.1:4433", "--path", "nosuchif9"},
         "path[0] iface pin failed for 'nosuchif9'; --path values must be valid interface names (see `ip link`)"},
        {{"--mode", "client", "--server", "127.0.0.1:4433", "--backup-path", "nosuchif8"},
         "backup path[0] iface pin failed for 'nosuchif8'; --backup-path values must be valid interface names (see "
         "`ip link`)"},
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
        // The tag is part of the searched text, so the message must be logged as an error and not
        // at a lower level.
        EXPECT_TRUE(r.logged("[ERR] " + c.line)) << r.err;
    }
}

TEST_F(Cli, InsecureIsLoggedAndLogLevelApplies)
{
    Result r;
    auto m = dump({"--mode", "client", "--server", "h:1", "--insecure"}, &r);
    EXPECT_EQ(m["insecure"], "1");
    EXPECT_TRUE(r.logged("[WRN] --insecure: accepting untrusted certificates")) << r.err;
    // At level error the warning is below the threshold, though the certificate setting itself
    // still applies; only the log line goes away.
    m = dump({"--mode", "client", "--server", "h:1", "--insecure", "--log-level", "error"}, &r);
    EXPECT_EQ(m["log_level"], "3");
    EXPECT_FALSE(r.logged("--insecure")) << "the level is set before the warning";
    m = dump({"--mode", "client", "--server", "h:1", "--log-level", "DEBUG"});
    EXPECT_EQ(m["log_level"], "0") << "names take any case";
}

}  // namespace
