// Multipath end to end over two real paths: two network namespaces (server, client) joined by
// two veth pairs, one engine in each namespace, both driven by one poll loop (each socket was
// opened inside its namespace). Needs root and `ip netns`; skipped otherwise.
//
// Link k: client 198.18.k.2 <-> server 198.18.k.1 (the benchmarking range, reachable only
// inside these namespaces). Impairments: tbf for rates, iptables for blackholes and random
// loss, all inside the namespaces the test made. Every namespace is named with the test's pid,
// removed in TearDown and, when a run was killed, by the next run (its pid is gone).
//
// HALYX_MP_FAILOVER_REPORT=1 prints the measured failover time (bench/failover.sh reads it).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "quic/common/clock.h"
#include "quic/multipath/path.h"
#include "quic/multipath/path_api.h"
#include "quic/multipath/reinjection.h"
#include "quic/multipath/scheduler.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn_stats.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"
#include "tests/quic/multipath/mp_live_fixture.h"
#include "tests/support/udp_peer.h"

namespace {

using namespace halyx::test;

constexpr const char *kPrefixServer = "hmps";
constexpr const char *kPrefixClient = "hmpc";

int sh(const std::string &cmd)
{
    const std::string quiet = cmd + " >/dev/null 2>&1";
    int r = system(quiet.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Namespaces of earlier runs whose process is gone.
void sweep_stale()
{
    DIR *d = opendir("/var/run/netns");
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        for (const char *pre : {kPrefixServer, kPrefixClient}) {
            if (n.rfind(pre, 0) != 0) continue;
            const long pid = strtol(n.c_str() + 4, nullptr, 10);
            if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0) sh("ip netns del " + n);
        }
    }
    closedir(d);
}

size_t list_count(const fnr_list_head_t *l)
{
    size_t n = 0;
    for (const fnr_list_head_t *x = l->next; x != l; x = x->next) n++;
    return n;
}

// What a connection holds when a transfer stalls: per path its state, marks, flight, PTOs and
// loss timer, and the lengths of the queue's and the paths' lists, so that a stall seen once
// in a loaded run says where the data waits.
std::string describe_stall(const char *side, fnr_conn_t *c)
{
    if (c == nullptr) return std::string(side) + ": no connection\n";
    char line[512];
    std::string out;
    const fnr_send_queue_t *q = c->conn_send_queue;
    const uint64_t wake = fnr_conn_next_wakeup_time(c);
    snprintf(line, sizeof(line),
             "%s: send %zu high_pri %zu lost %zu pto_probe %zu unacked %zu next wake-up %s%lld us\n", side,
             list_count(&q->send_list), list_count(&q->high_pri_list), list_count(&q->lost_list),
             list_count(&q->pto_probe_list), list_count(&q->unacked_list[FNR_PNS_APP_DATA]), wake != 0 ? "in " : "none ",
             wake != 0 ? (long long)wake - (long long)fnr_clock_now() : 0LL);
    out += line;
    fnr_path_t *p;
    fnr_conn_for_each_path(c, p)
    {
        const fnr_send_ctl_t *sc = p->send_ctl;
        if (sc == nullptr) continue;
        const uint64_t now = fnr_clock_now();
        const bool armed = fnr_timer_is_set(&sc->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION);
        const uint64_t at = armed ? fnr_timer_get_expire_time(&sc->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION) : 0;
        snprintf(line, sizeof(line),
                 "  path %llu state %d status %d flags 0x%x inflight %u (app %u) cwnd %llu pto %u srtt %llu "
                 "loss_time %llu loss_timer %s%lld us scheduled %u lists %zu/%zu/%zu/%zu\n",
                 (unsigned long long)p->path_id, (int)p->state, (int)fnr_path_send_status(p), p->status_flags,
                 sc->ctl_bytes_in_flight, sc->ctl_bytes_in_flight_pns[FNR_PNS_APP_DATA],
                 (unsigned long long)fnr_send_ctl_get_cwnd(sc), sc->ctl_pto_count, (unsigned long long)sc->ctl_srtt,
                 (unsigned long long)sc->ctl_loss_time[FNR_PNS_APP_DATA], armed ? "in " : "unset ",
                 armed ? (long long)at - (long long)now : 0LL, p->scheduled_bytes,
                 list_count(&p->schedule_lists[FNR_PATH_LIST_PTO_PROBE]), list_count(&p->schedule_lists[FNR_PATH_LIST_LOST]),
                 list_count(&p->schedule_lists[FNR_PATH_LIST_HIGH_PRI]), list_count(&p->schedule_lists[FNR_PATH_LIST_SEND]));
        out += line;
    }
    return out;
}

class NetnsMp : public MpLiveTest {
protected:
    void SetUp() override
    {
        MpLiveTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
        if (sh("ip netns list") != 0) GTEST_SKIP() << "`ip netns` is not available";
        sweep_stale();
        const std::string pid = std::to_string(getpid());
        srv_ = kPrefixServer + pid;
        cli_ = kPrefixClient + pid;
        remove_namespaces();
        made_ = true;
        ASSERT_EQ(0, sh("ip netns add " + srv_));
        ASSERT_EQ(0, sh("ip netns add " + cli_));
        for (int k = 0; k < 2; ++k) {
            const std::string c = cdev(k), s = sdev(k);
            ASSERT_EQ(0, sh("ip link add " + c + " netns " + cli_ + " type veth peer name " + s + " netns " + srv_));
            ASSERT_EQ(0, sh(in(cli_, "ip addr add 198.18." + std::to_string(k) + ".2/24 dev " + c)));
            ASSERT_EQ(0, sh(in(srv_, "ip addr add 198.18." + std::to_string(k) + ".1/24 dev " + s)));
            ASSERT_EQ(0, sh(in(cli_, "ip link set " + c + " up")));
            ASSERT_EQ(0, sh(in(srv_, "ip link set " + s + " up")));
        }
        ASSERT_EQ(0, sh(in(cli_, "ip link set lo up")));
        ASSERT_EQ(0, sh(in(srv_, "ip link set lo up")));
    }

    void TearDown() override
    {
        MpLiveTest::TearDown();
        if (made_) remove_namespaces();
    }

    void remove_namespaces()
    {
        sh("ip netns del " + srv_);
        sh("ip netns del " + cli_);
    }

    std::string cdev(int k) const { return "hmc" + std::to_string(k) + "-" + std::to_string(getpid() % 100000); }
    std::string sdev(int k) const { return "hms" + std::to_string(k) + "-" + std::to_string(getpid() % 100000); }
    static std::string in(const std::string &ns, const std::string &cmd) { return "ip netns exec " + ns + " " + cmd; }

    void start_mp(const fnr_conn_settings_t &ss, uint32_t log_level = 2)
    {
        start(ss,
              {{"198.18.0.1:4433", srv_, "198.18.0.2:0", cli_}, {"198.18.1.1:4433", srv_, "198.18.1.2:0", cli_}},
              log_level);
    }

    static bool have_iptables() { return sh("iptables -V") == 0; }

    // blackhole: drops everything on link k in the server namespace (both directions), so
    // sockets see no error; the stack must find out by itself.
    void blackhole(int k)
    {
        if (have_iptables()) {
            ASSERT_EQ(0, sh(in(srv_, "iptables -A INPUT -i " + sdev(k) + " -j DROP")));
            ASSERT_EQ(0, sh(in(srv_, "iptables -A OUTPUT -o " + sdev(k) + " -j DROP")));
        } else {
            ASSERT_EQ(0, sh(in(srv_, "ip link set " + sdev(k) + " down")));
        }
    }

    // A stream of `bytes` from the client to the server and `dgrams` datagrams; true when the
    // stream arrived whole (equal SHA-256) and every datagram got a verdict within timeout_ms.
    ::testing::AssertionResult transfer(fnr_conn_t *c, uint64_t bytes, uint64_t dgrams, uint64_t timeout_ms,
                                        std::function<uint32_t(uint64_t)> flow = {},
                                        std::function<uint8_t(uint64_t)> dscp = {}, uint64_t *sid_out = nullptr)
    {
        const uint64_t sid = bytes > 0 ? client_.open_stream(c, bytes) : UINT64_MAX;
        if (sid_out != nullptr) *sid_out = sid;
        const uint64_t dg_base = client_.dgram_sent();
        const uint64_t verdicts_base = client_.dgram_acked + client_.dgram_lost;
        if (dgrams > 0) client_.send_datagrams(c, dgrams, 1000, std::move(flow), std::move(dscp));
        const bool ok = loop_.run_until(
            [&] {
                bool s = sid == UINT64_MAX ||
                         (server_.streams().count(sid) != 0 && server_.streams()[sid].fin_recv);
                return s && client_.dgram_sent() == dg_base + dgrams &&
                       client_.dgram_acked + client_.dgram_lost >= verdicts_base + dgrams;
            },
            timeout_ms);
        if (!ok) {
            return ::testing::AssertionFailure()
                   << "transfer not done in " << timeout_ms << " ms: stream recv "
                   << (server_.streams().count(sid) ? server_.streams()[sid].recv : 0) << "/" << bytes
                   << ", datagrams sent " << client_.dgram_sent() - dg_base << "/" << dgrams;
        }
        if (sid != UINT64_MAX) {
            const MpStream &sent = client_.streams()[sid];
            const MpStream &got = server_.streams()[sid];
            if (got.recv != bytes || sent.send_hex != got.recv_hex) {
                return ::testing::AssertionFailure() << "stream " << sid << " differs: " << got.recv << " of " << bytes
                                                     << " bytes, sha " << sent.send_hex << " vs " << got.recv_hex;
            }
        }
        return ::testing::AssertionSuccess();
    }

    uint64_t server_in(int k) { return server_.links()[k].bytes_in; }

    // silent_blackhole: link k drops everything at the receiving end (the INPUT chain of both
    // namespaces): every send still succeeds and nothing comes back, as when a Wi-Fi link goes
    // dark. The stack has only its own timers and missing acknowledgements to go on.
    void silent_blackhole(int k)
    {
        ASSERT_EQ(0, sh(in(srv_, "iptables -A INPUT -i " + sdev(k) + " -j DROP")));
        ASSERT_EQ(0, sh(in(cli_, "iptables -A INPUT -i " + cdev(k) + " -j DROP")));
    }

    // A stream of `bytes` runs across a link going dark (by `darken`) once an eighth of it
    // arrived; it must then finish whole. With `dark` at -1 the link that carried more of the
    // stream over the last 50 ms goes dark, else link `dark`; *dark receives it. *ms receives
    // the failover time: the longest stall of in-order delivery that begins after the link's
    // last datagram, measured to the end of that stall (bytes lost with the link leave a hole
    // that stops delivery until their repairs arrive over the other path). Fatal failures leave
    // *ms at -1.
    void failover_across(fnr_conn_t *c, uint64_t bytes, int *dark, const std::function<void(int)> &darken,
                         double *ms)
    {
        *ms = -1;
        const uint64_t sid = client_.open_stream(c, bytes);
        ASSERT_NE(UINT64_MAX, sid);
        ASSERT_TRUE(loop_.run_until(
            [&] { return server_.streams().count(sid) && server_.streams()[sid].recv > bytes / 8; }, 10000));
        if (*dark < 0) {
            const uint64_t b0 = server_in(0), b1 = server_in(1);
            loop_.run_for(50);
            *dark = server_in(0) - b0 >= server_in(1) - b1 ? 0 : 1;
        }
        for (int k = 0; k < 2; ++k) out_at_dark_[k] = client_.links()[k].bytes_out;
        taken_at_dark_ = client_.streams()[sid].sent;
        darken(*dark);
        const uint64_t t_dark = mono_us();
        const uint64_t t_dark_engine = fnr_clock_now();
        // Samples of (time, stream bytes delivered) at every wake-up (at most 5 ms apart).
        std::vector<std::pair<uint64_t, uint64_t>> samples;
        // Per client path, its last ack-eliciting send before its first PTO; once a path is
        // marked dark, its PTO period then and the latest moment its rule marks it.
        uint64_t quiet_from[8] = {};
        dark_rule_us_ = dark_pto_us_ = 0;
        ASSERT_TRUE(loop_.run_until(
            [&] {
                samples.emplace_back(mono_us(), server_.streams()[sid].recv);
                fnr_path_t *tp = nullptr;
                size_t idx = 0;
                fnr_conn_for_each_path(c, tp)
                {
                    const fnr_send_ctl_t *sc = tp->send_ctl;
                    if (idx < 8 && sc != nullptr && sc->ctl_pto_count == 0) {
                        quiet_from[idx] = sc->ctl_time_of_last_sent_ack_eliciting_packet[FNR_PNS_APP_DATA];
                    } else if (idx < 8 && sc != nullptr && (tp->status_flags & FNR_PATH_STATUS_DARK) != 0 &&
                               dark_pto_us_ == 0) {
                        dark_pto_us_ = fnr_path_pto(tp);
                        // Dark at its second PTO: one period after its last send, then two more.
                        const uint64_t at = quiet_from[idx] + 3 * dark_pto_us_;
                        dark_rule_us_ = at > t_dark_engine ? at - t_dark_engine : 0;
                    }
                    idx++;
                }
                return server_.streams()[sid].fin_recv;
            },
            30000))
            << "stream stalled at " << server_.streams()[sid].recv << " of " << bytes << "\n"
            << describe_stall("client", c) << describe_stall("server", server_.conn());
        const uint64_t last_dead = server_.links()[*dark].last_in_us;
        // Nothing sent after the link went dark arrived over it. (What reached the socket before
        // is still read after t_dark, the later the more the sender's last burst put there.)
        EXPECT_LE(server_.links()[*dark].bytes_in, out_at_dark_[*dark]) << "the dark link still delivered after it went dark";
        uint64_t prev_r = 0, last_inc = t_dark, longest = 0, t_moved = 0;
        for (const auto &[t, r] : samples) {
            if (t > t_dark + 5000000) break;
            if (r > prev_r) {
                if (t - last_inc > longest) {
                    longest = t - last_inc;
                    t_moved = t;
                }
                last_inc = t;
                prev_r = r;
            }
        }
        ASSERT_NE(0u, t_moved);
        if (t_moved < last_dead) t_moved = last_dead;
        EXPECT_EQ(client_.streams()[sid].send_hex, server_.streams()[sid].recv_hex) << "stream data lost or damaged";
        EXPECT_EQ(bytes, server_.streams()[sid].recv);
        *ms = (static_cast<double>(t_moved) - static_cast<double>(last_dead)) / 1000.0;
    }

    // The bound of a failover's stall: 3 s, or, when the dark path's own PTOs take longer, its
    // second PTO (which marks it dark) and 1 s for the repairs over the other path. Those PTOs
    // go from the path's smoothed RTT, which carries the queue in front of the link and, on a
    // loaded host, the scheduling delays of both loops: the samples of the last packets that
    // crossed before the link went dark still raise it (from 75 to 220 ms in one run), and the
    // stall follows the PTOs, not the failover that comes after them.
    double failover_bound_ms() const { return std::max(3000.0, dark_rule_us_ / 1000.0 + 1000.0); }

    // Datagrams at a moderate rate (`batch` every `gap_ms`), so windows stay open and the
    // scheduler's choice is not forced by a full window; true when all got a verdict.
    ::testing::AssertionResult paced_datagrams(fnr_conn_t *c, uint64_t count, uint64_t batch, uint64_t gap_ms,
                                               std::function<uint8_t(uint64_t)> dscp = {})
    {
        const uint64_t base = client_.dgram_acked + client_.dgram_lost;
        for (uint64_t sent = 0; sent < count; sent += batch) {
            client_.send_datagrams(c, std::min(batch, count - sent), 1000, {}, dscp);
            loop_.run_for(gap_ms);
        }
        if (!loop_.run_until([&] { return client_.dgram_acked + client_.dgram_lost >= base + count; }, 10000)) {
            return ::testing::AssertionFailure() << "verdicts " << client_.dgram_acked + client_.dgram_lost - base
                                                 << " of " << count;
        }
        return ::testing::AssertionSuccess();
    }

    std::string srv_, cli_;
    bool made_ = false;
    uint64_t out_at_dark_[2] = {0, 0};   // client bytes sent per link when failover_across darkened one
    uint64_t taken_at_dark_ = 0;         // stream bytes the client's stack had taken by then
    uint64_t dark_pto_us_ = 0;           // the PTO period of the path the client marked dark, then
    uint64_t dark_rule_us_ = 0;          // when its PTOs mark it dark at the latest, after the link went dark
};

// ---- paths and statuses on the wire --------------------------------------------------------------

class NetnsMpVersions : public NetnsMp, public ::testing::WithParamInterface<uint32_t> {};

// Standby and available are a ranking, not a ban: backup (like every scheduler) may still use
// a standby path when the available one falls to a worse performance class, and a bulk burst
// that fills the available path's queue raises its RTT far enough for that. The status steps
// therefore move paced datagrams, which keep the windows open and the queues short; frozen and
// abandoned paths are never scheduled, so those steps move a bulk stream.
TEST_P(NetnsMpVersions, StatusesAndAbandonTakeEffectOnTheWire)
{
    const uint32_t v = GetParam();
    // backup is the scheduler that holds standby paths back while an available one exists
    // (the others use standby paths as a lower class, e.g. when the available window is full).
    fnr_conn_settings_t s = mp_settings(v);
    s.scheduler_callback = fnr_backup_scheduler_cb;
    // RTTs over a veth pair are tens of microseconds and mostly noise, and a path that carried
    // nothing for a while keeps its older, larger sample: the 3 x min-RTT rule would split the
    // classes by chance. With the degraded cap at 1 us every path counts as degraded, so the
    // classes tie on RTT and the status alone ranks the paths (loss still counts).
    s.scheduler_params.degraded_srtt_cap = 1;
    start_mp(s);
    uint64_t pid = UINT64_MAX;
    fnr_conn_t *c = two_paths(s, &pid);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1u, c->enable_multipath);
    EXPECT_GT(server_in(1), 0u) << "the second path arrives on the second link";
    fnr_cid_t id = cid(c);
    constexpr uint64_t kBytes = 1 << 20;
    constexpr uint64_t kDgrams = 400;           // 1000 bytes each, 10 every 5 ms
    constexpr uint64_t kDgramBytes = kDgrams * 1000;

    // Path 0 standby, path 1 available: the datagrams move to link 1.
    ASSERT_EQ(0, fnr_conn_mark_path_standby(client_.engine(), &id, 0));
    ASSERT_TRUE(loop_.run_until([&] { return server_path(0)->peer_status == FNR_APP_PATH_STATUS_STANDBY; }, 2000));
    loop_.run_for(100);
    uint64_t b0 = server_in(0), b1 = server_in(1);
    ASSERT_TRUE(paced_datagrams(c, kDgrams, 10, 5));
    EXPECT_GT(server_in(1) - b1, kDgramBytes * 9 / 10) << "available path 1 did not carry the datagrams";
    EXPECT_LT(server_in(0) - b0, kDgramBytes / 10) << "standby path 0 kept carrying datagrams";

    // Back: path 0 available, path 1 standby.
    ASSERT_EQ(0, fnr_conn_mark_path_available(client_.engine(), &id, 0));
    ASSERT_EQ(0, fnr_conn_mark_path_standby(client_.engine(), &id, pid));
    ASSERT_TRUE(loop_.run_until([&] { return server_path(pid)->peer_status == FNR_APP_PATH_STATUS_STANDBY; }, 2000));
    loop_.run_for(100);
    b0 = server_in(0);
    b1 = server_in(1);
    ASSERT_TRUE(paced_datagrams(c, kDgrams, 10, 5));
    EXPECT_GT(server_in(0) - b0, kDgramBytes * 9 / 10);
    EXPECT_LT(server_in(1) - b1, kDgramBytes / 10) << "standby path 1 kept carrying datagrams";

    if (v == 10) {
        // Frozen: never scheduled, even while the other path is standby.
        ASSERT_EQ(0, fnr_conn_mark_path_available(client_.engine(), &id, pid));
        ASSERT_EQ(0, fnr_conn_mark_path_frozen(client_.engine(), &id, 0));
        ASSERT_EQ(0, fnr_conn_mark_path_standby(client_.engine(), &id, pid));
        ASSERT_TRUE(loop_.run_until([&] { return server_path(0)->peer_status == FNR_APP_PATH_STATUS_FROZEN; }, 2000));
        b0 = server_in(0);
        b1 = server_in(1);
        ASSERT_TRUE(transfer(c, kBytes, 0, 15000));
        EXPECT_GT(server_in(1) - b1, kBytes * 9 / 10);
        EXPECT_LT(server_in(0) - b0, kBytes / 20) << "a frozen path carries no data";
        ASSERT_EQ(0, fnr_conn_mark_path_available(client_.engine(), &id, 0));
        ASSERT_EQ(0, fnr_conn_mark_path_available(client_.engine(), &id, pid));
    } else {
        EXPECT_EQ(-654, fnr_conn_mark_path_frozen(client_.engine(), &id, 0));
        ASSERT_EQ(0, fnr_conn_mark_path_available(client_.engine(), &id, pid));
    }

    // Abandon path 1 while a bulk stream runs on both: the server closes it, what was in flight
    // on it goes again on path 0, and link 1 carries nothing of the next transfer.
    const uint64_t busy = client_.open_stream(c, 8 * kBytes);
    ASSERT_NE(UINT64_MAX, busy);
    loop_.run_for(20);
    ASSERT_EQ(0, fnr_conn_close_path(client_.engine(), &id, pid));
    ASSERT_TRUE(loop_.run_until([&] { return server_path(pid)->state >= FNR_PATH_STATE_CLOSING; }, 2000));
    ASSERT_TRUE(loop_.run_until([&] { return server_.streams().count(busy) != 0 && server_.streams()[busy].fin_recv; },
                                15000))
        << "the stream running across the abandon did not finish";
    EXPECT_EQ(client_.streams()[busy].send_hex, server_.streams()[busy].recv_hex);
    loop_.run_for(100);
    b0 = server_in(0);
    b1 = server_in(1);
    ASSERT_TRUE(transfer(c, kBytes, 0, 15000));
    EXPECT_GT(server_in(0) - b0, kBytes);
    EXPECT_LT(server_in(1) - b1, 2000u) << "an abandoned path carries nothing";
    EXPECT_EQ(0u, c->conn_err);
    EXPECT_EQ(0u, client_.conns_closed);
}

TEST_P(NetnsMpVersions, BlackholedPathFailsOverWithoutLosingData)
{
    const uint32_t v = GetParam();
    start_mp(mp_settings(v));
    uint64_t pid = UINT64_MAX;
    fnr_conn_t *c = two_paths(mp_settings(v), &pid);
    ASSERT_NE(nullptr, c);
    // Data flows on path 0 (equal RTTs: ties go to the first path); then link 0 goes dark.
    double failover_ms = -1;
    int dark = 0;
    failover_across(c, 8 << 20, &dark, [&](int k) { blackhole(k); }, &failover_ms);
    ASSERT_GE(failover_ms, 0);
    if (getenv("HALYX_MP_FAILOVER_REPORT") != nullptr) {
        printf("failover_ms: %.1f (version %u)\n", failover_ms, v);
    }
    RecordProperty("failover_ms", std::to_string(failover_ms));
    EXPECT_LT(failover_ms, failover_bound_ms());
    EXPECT_EQ(0u, client_.conns_closed);
}

// A new path over a link that answers nothing is given up after three attempts of its
// PATH_CHALLENGE (RFC 9000 8.2.4) instead of staying "validating"; the connection goes on.
TEST_P(NetnsMpVersions, UnansweredPathValidationIsGivenUp)
{
    if (!have_iptables()) GTEST_SKIP() << "iptables is needed for a receive-side blackhole";
    const uint32_t v = GetParam();
    fnr_conn_settings_t s = mp_settings(v);
    s.initial_rtt = 50000;   // the new path's PTOs start from the initial RTT: keep them short
    start_mp(s);
    fnr_conn_t *c = handshake(s);
    ASSERT_NE(nullptr, c);
    silent_blackhole(1);
    fnr_cid_t id = cid(c);
    uint64_t pid = UINT64_MAX;
    ASSERT_EQ(0, fnr_conn_create_path(client_.engine(), &id, &pid, FNR_APP_PATH_STATUS_AVAILABLE));
    client_.map_path(pid, 1);
    fnr_path_t *p = fnr_conn_find_path_by_path_id(c, pid);
    ASSERT_NE(nullptr, p);
    const uint64_t t0 = mono_us();
    ASSERT_TRUE(loop_.run_until([&] { return p->state >= FNR_PATH_STATE_CLOSING; }, 10000))
        << "path still " << fnr_path_state_to_str(p->state) << " after 10 s, " << (int)p->validation_attempts
        << " attempts counted";
    const double ms = static_cast<double>(mono_us() - t0) / 1000.0;
    printf("unanswered path validation given up after %.0f ms (version %u)\n", ms, v);
    RecordProperty("validation_give_up_ms", std::to_string(ms));
    EXPECT_EQ(3u, p->validation_attempts);
    EXPECT_GT(client_.links()[1].dgrams_out, 2u) << "the challenge was sent again";
    ASSERT_TRUE(transfer(c, 1 << 20, 0, 10000)) << "the connection carries on over path 0";
    EXPECT_EQ(0u, c->conn_err);
    EXPECT_EQ(0u, client_.conns_closed);
}

TEST_P(NetnsMpVersions, PerPathStatisticsAgreeWithTheSockets)
{
    const uint32_t v = GetParam();
    start_mp(mp_settings(v));
    uint64_t pid = UINT64_MAX;
    fnr_conn_t *c = two_paths(mp_settings(v), &pid);
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(transfer(c, 2 << 20, 300, 15000));
    loop_.run_for(300);
    fnr_cid_t id = cid(c);
    fnr_conn_stats_t st = fnr_conn_get_stats(client_.engine(), &id);
    ASSERT_EQ(2u, st.paths_info_count);
    EXPECT_EQ(1u, st.mp_state);
    for (uint64_t k = 0; k < 2; ++k) {
        fnr_path_t *cp = fnr_conn_find_path_by_path_id(c, k);
        fnr_path_t *sp = server_path(k);
        ASSERT_NE(nullptr, cp);
        ASSERT_NE(nullptr, sp);
        const MpLink &cl = client_.links()[k];
        const MpLink &sl = server_.links()[k];
        EXPECT_EQ(cl.bytes_out, cp->send_ctl->ctl_bytes_sent) << "path " << k;
        EXPECT_EQ(cl.bytes_in, cp->send_ctl->ctl_bytes_recv) << "path " << k;
        EXPECT_EQ(sl.bytes_in, sp->send_ctl->ctl_bytes_recv) << "path " << k;
        EXPECT_EQ(sl.bytes_out, sp->send_ctl->ctl_bytes_sent) << "path " << k;
        EXPECT_EQ(cl.dgrams_in, cp->send_ctl->ctl_recv_count) << "path " << k;
        EXPECT_EQ(sl.dgrams_in, sp->send_ctl->ctl_recv_count) << "path " << k;
        EXPECT_EQ(st.paths_info[k].path_pkt_recv_count, cl.dgrams_in) << "path " << k;
        EXPECT_EQ(cl.bytes_out, sl.bytes_in) << "nothing lost on link " << k;
    }
    fnr_conn_stats_free(&st);
}

INSTANTIATE_TEST_SUITE_P(Versions, NetnsMpVersions, ::testing::Values(10u, 62u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) { return "v" + std::to_string(i.param); });

// ---- schedulers and reinjection ----------------------------------------------------------------

struct SchedCase {
    const char *sched;
    const char *reinj;   // "" none
    uint32_t mode;
};

class NetnsMpSchedulers : public NetnsMp, public ::testing::WithParamInterface<SchedCase> {};

TEST_P(NetnsMpSchedulers, SameTransferCompletesWithEqualDigest)
{
    const SchedCase &sc = GetParam();
    fnr_conn_settings_t s = mp_settings(62);
    const fnr_scheduler_ops_t *ops = fnr_scheduler_find(sc.sched);
    ASSERT_NE(nullptr, ops);
    s.scheduler_callback = *ops;
    if (sc.reinj[0] != '\0') {
        const fnr_reinj_ctl_ops_t *r = fnr_reinj_ctl_find(sc.reinj);
        ASSERT_NE(nullptr, r) << sc.reinj;
        s.reinj_ctl_callback = *r;
        s.reinj_ctl_mode = sc.mode;
    }
    start_mp(s);
    uint64_t pid = UINT64_MAX;
    fnr_conn_t *c = two_paths(s, &pid);
    ASSERT_NE(nullptr, c);
    fnr_cid_t id = cid(c);
    ASSERT_EQ(0, fnr_conn_set_path_weight(client_.engine(), &id, pid, 3));
    ASSERT_EQ(0, fnr_conn_set_path_dscp_mask(client_.engine(), &id, pid, 1ULL << 46));
    ASSERT_TRUE(transfer(c, 1 << 20, 200, 20000, [](uint64_t i) { return static_cast<uint32_t>(i % 8 + 1); },
                         [](uint64_t i) { return static_cast<uint8_t>(i % 2 ? 46 : 0); }));
    uint64_t seen = 0, twice = 0;
    for (const MpDgram &d : server_.dgrams_recv()) {
        seen += d.seen > 0 ? 1 : 0;
        twice += d.seen > 1 ? 1 : 0;
    }
    // Copies on a second path (datagram reinjection, redundant) may both arrive: datagrams are
    // unreliable and may be duplicated (RFC 9221 5); without copies nothing arrives twice.
    const bool copies = std::string(sc.reinj) == "datagram" || std::string(sc.sched) == "redundant";
    if (!copies) {
        EXPECT_EQ(0u, twice) << "a datagram delivered twice";
    }
    EXPECT_GE(seen, client_.dgram_acked) << "acknowledged datagrams all arrived";
    EXPECT_EQ(0u, c->conn_err);
    RecordProperty("dgram_duplicates", std::to_string(twice));
}

INSTANTIATE_TEST_SUITE_P(
    All, NetnsMpSchedulers,
    ::testing::Values(SchedCase{"minrtt", "", 0}, SchedCase{"backup", "", 0}, SchedCase{"rap", "", 0},
                      SchedCase{"wlb", "", 0}, SchedCase{"wrtt", "", 0}, SchedCase{"wrr", "", 0},
                      SchedCase{"redundant", "", 0}, SchedCase{"dscp", "", 0},
                      SchedCase{"minrtt", "default", FNR_REINJ_MODE_IDLE},
                      SchedCase{"minrtt", "deadline", FNR_REINJ_MODE_DEADLINE},
                      SchedCase{"minrtt", "datagram", FNR_REINJ_MODE_TICK},
                      SchedCase{"wlb", "default", FNR_REINJ_MODE_IDLE},
                      SchedCase{"wlb", "deadline", FNR_REINJ_MODE_DEADLINE | FNR_REINJ_MODE_TICK},
                      SchedCase{"backup", "datagram", FNR_REINJ_MODE_TICK},
                      SchedCase{"redundant", "deadline", FNR_REINJ_MODE_DEADLINE}),
    [](const ::testing::TestParamInfo<SchedCase> &i) {
        return std::string(i.param.sched) + "_" + (i.param.reinj[0] ? i.param.reinj : "none");
    });

// ---- silent blackhole ---------------------------------------------------------------------------

struct DarkCase {
    uint32_t version;
    const char *sched;
};

class NetnsMpSilentBlackhole : public NetnsMp, public ::testing::WithParamInterface<DarkCase> {};

// The link carrying a bulk stream goes dark mid-transfer without a single failed send. Each
// side must find out from the path's own PTOs, stop scheduling on it and send what was in
// flight there again on the other path; the stream then finishes whole after a bounded stall.
TEST_P(NetnsMpSilentBlackhole, StreamFailsOverWithinABoundedStall)
{
    if (!have_iptables()) GTEST_SKIP() << "iptables is needed for a receive-side blackhole";
    if (sh("tc -V") != 0) GTEST_SKIP() << "tc is needed for the rate limits";
    // 40 Mbit/s on each link's client egress, so the transfer lasts long enough to be cut.
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(0, sh(in(cli_, "tc qdisc add dev " + cdev(k) + " root tbf rate 40mbit burst 32kbit latency 50ms")));
    }
    const DarkCase &dc = GetParam();
    fnr_conn_settings_t s = mp_settings(dc.version);
    const fnr_scheduler_ops_t *ops = fnr_scheduler_find(dc.sched);
    ASSERT_NE(nullptr, ops);
    s.scheduler_callback = *ops;
    start_mp(s);
    fnr_conn_t *c = handshake(s);
    ASSERT_NE(nullptr, c);
    // backup: the second path is the standby one that must take over from the dark primary.
    const bool backup = std::string(dc.sched) == "backup";
    const uint64_t pid = new_path(c, 1, backup ? FNR_APP_PATH_STATUS_STANDBY : FNR_APP_PATH_STATUS_AVAILABLE);
    ASSERT_NE(UINT64_MAX, pid);
    fnr_cid_t id = cid(c);
    // wrtt sends everything on the heaviest path: path 0.
    ASSERT_EQ(0, fnr_conn_set_path_weight(client_.engine(), &id, 0, 3));
    // The link that carries the stream goes dark (backup: the available primary).
    int dark = backup ? 0 : -1;
    double ms = -1;
    constexpr uint64_t kBytes = 3 << 20;
    failover_across(c, kBytes, &dark, [&](int k) { silent_blackhole(k); }, &ms);
    ASSERT_GE(ms, 0);
    printf("silent blackhole, version %u, %s, link %d dark: stall %.1f ms (the dark path's PTO %.1f ms, its "
           "second PTO due %.1f ms after the link went dark)\n",
           dc.version, dc.sched, dark, ms, dark_pto_us_ / 1000.0, dark_rule_us_ / 1000.0);
    RecordProperty("stall_ms", std::to_string(ms));
    EXPECT_LT(ms, failover_bound_ms());
    const int other = 1 - dark;
    // What the client's stack had not taken yet when the link went dark can only cross the other
    // link (a loaded sender may have taken most of the stream by then, so this is the bound that
    // holds, not a share of the stream).
    EXPECT_GE(client_.links()[other].bytes_out - out_at_dark_[other], kBytes - taken_at_dark_)
        << "the other path did not take over";
    EXPECT_EQ(0u, client_.conns_closed);
    EXPECT_EQ(0u, c->conn_err);
}

INSTANTIATE_TEST_SUITE_P(
    All, NetnsMpSilentBlackhole,
    ::testing::Values(DarkCase{10, "minrtt"}, DarkCase{10, "backup"}, DarkCase{10, "rap"}, DarkCase{10, "wlb"},
                      DarkCase{10, "wrtt"}, DarkCase{10, "wrr"}, DarkCase{10, "redundant"}, DarkCase{10, "dscp"},
                      DarkCase{62, "minrtt"}, DarkCase{62, "backup"}, DarkCase{62, "rap"}, DarkCase{62, "wlb"},
                      DarkCase{62, "wrtt"}, DarkCase{62, "wrr"}, DarkCase{62, "redundant"}, DarkCase{62, "dscp"}),
    [](const ::testing::TestParamInfo<DarkCase> &i) {
        return "v" + std::to_string(i.param.version) + "_" + i.param.sched;
    });

TEST_F(NetnsMp, RedundantLosesNoDatagramOnTenPercentLoss)
{
    if (!have_iptables()) GTEST_SKIP() << "iptables is needed for random loss";
    fnr_conn_settings_t s = mp_settings(62);
    s.scheduler_callback = fnr_redundant_scheduler_cb;
    start_mp(s);
    fnr_conn_t *c = handshake(s);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(UINT64_MAX, new_path(c, 1));
    ASSERT_EQ(0, sh(in(srv_, "iptables -A INPUT -i " + sdev(1) + " -m statistic --mode random --probability 0.1 -j DROP")));
    constexpr uint64_t kDgrams = 2000;
    uint64_t l1_before = server_.links()[1].dgrams_in;
    // Replicas need room in both windows: small batches, and the windows grown by a stream first.
    ASSERT_TRUE(transfer(c, 1 << 20, 0, 10000));
    l1_before = server_.links()[1].dgrams_in;
    ASSERT_TRUE(paced_datagrams(c, kDgrams, 5, 2));
    uint64_t missing = 0;
    for (uint64_t i = 0; i < kDgrams; ++i) {
        missing += (i >= server_.dgrams_recv().size() || server_.dgrams_recv()[i].seen == 0) ? 1 : 0;
    }
    std::string which;
    for (uint64_t i = 0; i < kDgrams && which.size() < 200; ++i) {
        if (i >= server_.dgrams_recv().size() || server_.dgrams_recv()[i].seen == 0) which += std::to_string(i) + " ";
    }
    EXPECT_EQ(0u, missing) << "datagrams lost although every one had a copy on the clean path: " << which
                           << "(lost verdicts " << client_.dgram_lost << ")";
    EXPECT_GT(server_.links()[1].dgrams_in - l1_before, kDgrams / 2) << "the lossy path carried copies too";
}

TEST_F(NetnsMp, DscpPutsMarkedDatagramsOnTheMaskedPath)
{
    fnr_conn_settings_t s = mp_settings(62);
    s.scheduler_callback = fnr_dscp_scheduler_cb;
    start_mp(s);
    uint64_t pid = UINT64_MAX;
    fnr_conn_t *c = two_paths(s, &pid);
    ASSERT_NE(nullptr, c);
    fnr_cid_t id = cid(c);
    ASSERT_EQ(0, fnr_conn_set_path_dscp_mask(client_.engine(), &id, pid, 1ULL << 46));
    ASSERT_EQ(0, fnr_conn_set_path_dscp_mask(client_.engine(), &id, 0, 1ULL << 10));
    constexpr uint64_t kDgrams = 400;
    // DSCP 46 (EF) to path 1, DSCP 10 (AF11) to path 0; an unmarked datagram (0) would go to
    // the lowest-RTT path of any mask. A marked datagram whose masked path cannot send takes
    // another path, so the batches stay well inside a fresh path's initial window (ten
    // packets) even when a loaded machine delays the ACKs of the batch before.
    ASSERT_TRUE(paced_datagrams(c, kDgrams, 8, 5, [](uint64_t i) { return static_cast<uint8_t>(i % 2 ? 46 : 10); }));
    uint64_t ef_on_masked = 0, ef_elsewhere = 0, be_on_0 = 0, be_elsewhere = 0;
    for (const MpDgram &d : server_.dgrams_recv()) {
        if (d.seen == 0) continue;
        if (d.dscp == 46) {
            (d.link == 1 ? ef_on_masked : ef_elsewhere)++;
        } else {
            (d.link == 0 ? be_on_0 : be_elsewhere)++;
        }
    }
    EXPECT_GT(ef_on_masked, kDgrams / 2 - 10);
    EXPECT_EQ(0u, ef_elsewhere) << "DSCP 46 left through the unmasked path";
    EXPECT_GT(be_on_0, kDgrams / 2 - 10);
    EXPECT_EQ(0u, be_elsewhere);
}

// ---- wlb over two rates ------------------------------------------------------------------------

TEST_F(NetnsMp, WlbAggregatesTwoRatesAndPinsFlows)
{
    if (sh("tc -V") != 0) GTEST_SKIP() << "tc is needed for the rate limits";
    // The client's egress of each link is rate-limited: 40 and 20 Mbit/s.
    const int rates[2] = {40, 20};
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(0, sh(in(cli_, "tc qdisc add dev " + cdev(k) + " root tbf rate " + std::to_string(rates[k]) +
                                     "mbit burst 32kbit latency 50ms")));
    }
    fnr_conn_settings_t s = mp_settings(62);
    s.scheduler_callback = fnr_wlb_scheduler_cb;
    start_mp(s);
    fnr_conn_t *c = handshake(s);
    ASSERT_NE(nullptr, c);
#ifdef NDEBUG
    constexpr uint64_t kBytes = 48 << 20;
    constexpr uint64_t kDgrams = 4000;
    constexpr uint64_t kSingleBytes = 12 << 20;   // a few seconds at 40 Mbit/s
    constexpr uint64_t kSingleDgrams = 1000;
#else
    constexpr uint64_t kBytes = 4 << 20;
    constexpr uint64_t kDgrams = 600;
    constexpr uint64_t kSingleBytes = kBytes;
    constexpr uint64_t kSingleDgrams = kDgrams;
#endif
    // The faster link alone first, the same load over path 0 only: what this machine, as loaded
    // as it is now, gets through that link is the baseline the aggregate is judged against.
    const uint64_t single_in0 = server_in(0);
    const uint64_t single_dg0 = server_.links()[0].dgrams_in;
    const uint64_t single_t0 = mono_us();
    ASSERT_TRUE(
        transfer(c, kSingleBytes, kSingleDgrams, 60000, [](uint64_t i) { return static_cast<uint32_t>(i % 24 + 1); }));
    const double single_secs = static_cast<double>(mono_us() - single_t0) / 1e6;
    const double single_bytes = static_cast<double>(server_in(0) - single_in0);
    const double single_mbit = single_bytes * 8 / single_secs / 1e6;
    const double single_frame_mbit =
        (single_bytes + 42.0 * static_cast<double>(server_.links()[0].dgrams_in - single_dg0)) * 8 / single_secs / 1e6;
    printf("wlb: link 0 alone %.1f Mbit/s UDP payload, frames %.1f Mbit/s of %d, %.2f s\n", single_mbit,
           single_frame_mbit, rates[0], single_secs);

    ASSERT_NE(UINT64_MAX, new_path(c, 1));
    const uint64_t in0 = server_in(0) + server_in(1);
    const uint64_t in_k[2] = {server_in(0), server_in(1)};
    const uint64_t dg_k[2] = {server_.links()[0].dgrams_in, server_.links()[1].dgrams_in};
    const uint64_t t0 = mono_us();
    ASSERT_TRUE(transfer(c, kBytes, kDgrams, 60000, [](uint64_t i) { return static_cast<uint32_t>(i % 24 + 1); }));
    const double secs = static_cast<double>(mono_us() - t0) / 1e6;
    const double wire_mbit = static_cast<double>(server_in(0) + server_in(1) - in0) * 8 / secs / 1e6;
    const double link_bytes[2] = {static_cast<double>(server_in(0) - in_k[0]),
                                  static_cast<double>(server_in(1) - in_k[1])};
    const double goodput_mbit = static_cast<double>(kBytes + kDgrams * 1000) * 8 / secs / 1e6;
    printf("wlb: %.1f Mbit/s goodput, %.1f Mbit/s UDP payload, link bytes %lu / %lu, %.2f s\n", goodput_mbit,
           wire_mbit, static_cast<unsigned long>(server_in(0)), static_cast<unsigned long>(server_in(1)), secs);
    // What tbf meters: the frames, UDP payload plus the UDP, IPv4 and Ethernet headers.
    double frame_mbit[2];
    for (int k = 0; k < 2; ++k) {
        const double frames = link_bytes[k] + 42.0 * static_cast<double>(server_.links()[k].dgrams_in - dg_k[k]);
        frame_mbit[k] = frames * 8 / secs / 1e6;
    }
    printf("wlb: frames %.1f + %.1f Mbit/s of %d + %d\n", frame_mbit[0], frame_mbit[1], rates[0], rates[1]);
    // Each flow keeps to one path.
    std::map<uint32_t, std::map<int, uint64_t>> flow_links;
    for (const MpDgram &d : server_.dgrams_recv()) {
        if (d.seen > 0) flow_links[d.flow][d.link]++;
    }
    EXPECT_EQ(24u, flow_links.size());
    uint64_t total = 0, off_pin = 0;
    for (const auto &[flow, ls] : flow_links) {
        uint64_t n = 0, most = 0;
        for (const auto &[l, k] : ls) {
            n += k;
            most = std::max(most, k);
        }
        total += n;
        off_pin += n - most;
    }
    // Under a saturating load a pinned flow whose path has no window left is balanced for that
    // packet (the pin stays): that is wlb's rule, so spills are only reported here.
    printf("wlb: under saturation %lu of %lu datagrams left their flow's pinned path\n",
           static_cast<unsigned long>(off_pin), static_cast<unsigned long>(total));

    // With room in the windows every flow stays on its path: paced flows over both links. Only
    // rounds sent while both windows had room for the whole round are judged: whether a round
    // found room depends on how quickly a loaded machine delivers the ACKs of the one before,
    // and a flow whose pinned path has no room is balanced for that packet by design.
    constexpr uint64_t kRound = 8;
    constexpr uint64_t kRoundBytes = kRound * 1200;   // 1000-byte datagrams with their headers
    auto both_have_room = [&] {
        int with_room = 0;
        fnr_path_t *p;
        fnr_conn_for_each_path(c, p)
        {
            const fnr_send_ctl_t *sc = p->send_ctl;
            if (p->state != FNR_PATH_STATE_ACTIVE || sc == nullptr) continue;
            const uint64_t cwnd = fnr_send_ctl_get_cwnd(sc);
            with_room += cwnd >= sc->ctl_bytes_in_flight + kRoundBytes ? 1 : 0;
        }
        return with_room == 2;
    };
    std::vector<std::pair<uint64_t, uint64_t>> judged;   // [first, end) datagram numbers of judged rounds
    const uint64_t base = client_.dgram_acked + client_.dgram_lost;
    const uint64_t first = client_.dgram_sent();
    uint64_t rounds = 0;
    for (; rounds < 120 && judged.size() < 60; ++rounds) {
        const bool room = loop_.run_until(both_have_room, 250);
        const uint64_t from = client_.dgram_sent();
        client_.send_datagrams(c, kRound, 1000, [](uint64_t i) { return static_cast<uint32_t>(i % 24 + 1); });
        // Judged only when the whole round went to the engine at once, into windows with room.
        if (room && client_.dgram_sent() == from + kRound) judged.emplace_back(from, from + kRound);
        loop_.run_for(3);
    }
    const uint64_t sent = client_.dgram_sent() - first;
    ASSERT_TRUE(loop_.run_until([&] { return client_.dgram_acked + client_.dgram_lost >= base + sent; }, 10000));
    printf("wlb: %zu of %lu paced rounds found room in both windows\n", judged.size(),
           static_cast<unsigned long>(rounds));
    ASSERT_FALSE(judged.empty()) << "no round found room in both windows within 250 ms";
    std::map<uint32_t, std::set<int>> paced;
    std::map<uint32_t, std::string> seq;   // each flow's links in send order, for the report
    for (const auto &[from, end] : judged) {
        for (uint64_t i = from; i < end && i < server_.dgrams_recv().size(); ++i) {
            const MpDgram &d = server_.dgrams_recv()[i];
            if (d.seen > 0) {
                paced[d.flow].insert(d.link);
                seq[d.flow] += static_cast<char>('0' + d.link);
            }
        }
    }
    // A flow may be re-placed once (wlb moves a flow onto an idle path at its once-a-second
    // expiry run, to learn what that path can do); one that leaves its path and comes back to it
    // was balanced packet by packet although its path had room.
    std::set<int> used;
    size_t split = 0;
    std::string which;
    for (const auto &[flow, ls] : paced) {
        const std::string &links = seq[flow];
        size_t changes = 0;
        for (size_t i = 1; i < links.size(); ++i) changes += links[i] != links[i - 1] ? 1 : 0;
        if (changes > 1) {
            split++;
            which += " flow " + std::to_string(flow) + ": " + links;
        }
        used.insert(ls.begin(), ls.end());
    }
    EXPECT_EQ(0u, split) << "flows left their path and came back with room in both windows:" << which;
    printf("wlb: paced flows used %zu path(s)\n", used.size());
    // Aggregation: each link carries at least half its share of the two rates, and together
    // they moved more UDP payload per second than the faster link alone did just before. How
    // close the aggregate comes to the sum of the rates is the benchmark's concern
    // (bench/wlb_aggregate.sh), not a test's: it depends on the machine's load.
    if (single_frame_mbit < 0.7 * rates[0]) {
        // The faster link alone stayed well below its rate: the machine, not the link, was the
        // bottleneck, so no link filled its window and a second one cannot show what it adds.
        printf("wlb: link 0 alone reached %.1f of %d Mbit/s; shares and aggregate are not compared\n",
               single_frame_mbit, rates[0]);
        return;
    }
    for (int k = 0; k < 2; ++k) {
        const double share = static_cast<double>(rates[k]) / (rates[0] + rates[1]);
        EXPECT_GE(link_bytes[k], 0.5 * share * (link_bytes[0] + link_bytes[1]))
            << "link " << k << " carried " << link_bytes[k] << " of " << link_bytes[0] + link_bytes[1] << " bytes";
    }
    EXPECT_GT(wire_mbit, single_mbit) << "the two links together did no better than the faster one alone ("
                                      << single_mbit << " Mbit/s)";
}

}  // namespace
