// Connection creation.
//
// Creation fills the record in a fixed order and hands every failure to fnr_conn_destroy, which
// tolerates a half-built connection: the list heads and the "none" markers destroy tests for are
// set before anything can fail.
#include "quic/transport/conn_create.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>

#include "quic/common/byte_buf.h"
#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/multipath/path.h"
#include "quic/multipath/reinjection.h"
#include "quic/multipath/scheduler.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_cid.h"
#include "quic/transport/conn_hooks.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/crypto_stream.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/memory_pool.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stateless_reset.h"
#include "quic/transport/stream.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"

namespace {

// Builds the connection record for both roles. fnr_conn_create puts a zeroed connection into its
// own memory pool, cleans up a private copy of the settings and calls build, which runs the init
// steps in order of dependency: local parameters, ID sets, log, packet protection, send queue,
// timers, streams, the engine's SCID table, scheduler and paths. A step reports failure by a
// non-zero result and leaves what it made on the connection, where the one common cleanup finds
// it. fnr_conn_server_create chooses the server's SCID before that and adds the original DCID and
// the addresses after it.
constexpr uint64_t kStreamWindow = 16777216;          // 16 MiB
constexpr uint64_t kConstrainedMaxData = 1048576;     // 1 MiB
constexpr uint64_t kConstrainedMaxStreams = 128;
constexpr uint64_t kRateMaxDataMin = 63000;
constexpr uint64_t kLocalAckDelayExponent = 3;
constexpr uint64_t kLocalCidLimit = 8;
constexpr uint64_t kUdpPayloadOverhead = 32;
constexpr uint64_t kAckTimestampBit = 0x2;

// The local transport parameters a new connection announces, from its sanitised settings.
void init_local_settings(const fnr_conn_settings_t &s, bool allow_migration, fnr_trans_settings_t *ts)
{
    // Defaults first: a field not assigned below, such as the receive-timestamp offer without its
    // flag, keeps its default value.
    fnr_trans_settings_init_default(ts);
    ts->max_idle_timeout = s.idle_time_out;
    ts->ack_delay_exponent = kLocalAckDelayExponent;
    ts->max_ack_delay = s.max_ack_delay;
    ts->active_connection_id_limit = kLocalCidLimit;
    ts->max_udp_payload_size = s.max_udp_payload_size;
    // Migration is announced as disabled only with multipath off and no permission from the
    // caller. build gives that permission only to a server whose engine allows it, so a client
    // without multipath announces it disabled.
    ts->disable_active_migration = s.enable_multipath == 0 && !allow_migration ? 1 : 0;
    ts->enable_multipath = s.enable_multipath;
    ts->multipath_version = s.multipath_version;
    ts->init_max_path_id = s.init_max_path_id;
    ts->max_datagram_frame_size = s.max_datagram_frame_size;
    ts->close_dgram_redundancy = s.local_tp_ext_value;
    ts->enable_pmtud = s.enable_pmtud;

    // Zero means no wish and gives the full 16 MiB. Otherwise the setting can only lower the
    // window: 1 MiB stays 1 MiB, while 64 MiB is cut to 16 MiB.
    ts->initial_max_stream_data_bidi_remote =
        s.peer_stream_window != 0 ? std::min<uint64_t>(s.peer_stream_window, kStreamWindow) : kStreamWindow;
    ts->initial_max_stream_data_uni = kStreamWindow;
    // With per-stream rate control on, streams this side opens start from the configured receive
    // window instead of the full one.
    ts->initial_max_stream_data_bidi_local = s.stream_rate_fc_on ? s.init_recv_window : kStreamWindow;
    // The constrained mode wins over the configured stream counts and over recv_rate_limit;
    // neither is read when it is on.
    if (s.constrained_fc_on) {
        ts->initial_max_streams_bidi = kConstrainedMaxStreams;
        ts->initial_max_streams_uni = kConstrainedMaxStreams;
        ts->initial_max_data = kConstrainedMaxData;
    } else {
        ts->initial_max_streams_bidi = s.init_max_streams_bidi;
        ts->initial_max_streams_uni = s.init_max_streams_uni;
        if (s.recv_rate_limit != 0) {
            // This is 6 percent of the rate limit, multiplied first so that the integer division
            // loses little. A limit of 10000000 gives 600000; one of 1000000 gives 60000, which is
            // raised to 63000; one of 300000000 gives 18000000, which is cut to 16777216.
            uint64_t v = s.recv_rate_limit * 60000 / 1000000;
            if (v < kRateMaxDataMin) v = kRateMaxDataMin;
            if (v > kStreamWindow) v = kStreamWindow;
            ts->initial_max_data = v;
        } else {
            // Not one full window per stream (that was tens of GiB): the connection's own bound.
            ts->initial_max_data = FNR_CONN_MAX_FC_WINDOW;
        }
    }
    ts->conn_option_num = fnr_conn_parse_option_tags(s.conn_option_str, ts->conn_options);
    // Only this one bit matters: flags of 3 are announced as 2, and flags of 1 announce nothing
    // here.
    if (s.ack_timestamp_flags & kAckTimestampBit) {
        ts->ack_timestamp_flags = 2;
        ts->ack_timestamp_max_count = s.ack_timestamp_max_count;
        ts->ack_timestamp_exponent = s.ack_timestamp_exponent;
    }
}

// Inserts `cid` into `set` on path 0 in state USED and makes it the set's current ID.
int insert_first_cid(fnr_cid_set_t *set, const fnr_cid_t *cid, uint64_t limit)
{
    // The insert works on a copy, so whatever it changes in the ID reaches user_cid but not the
    // caller's ID.
    fnr_cid_t c = *cid;
    int ret = fnr_cid_set_insert_cid(set, &c, FNR_CID_USED, limit, 0);
    if (ret != 0) return ret;
    fnr_cid_copy(&set->user_cid, &c);
    // The text form is derived from user_cid and has to be renewed after it. For the SCID set, the
    // connection's logger uses that text.
    fnr_cid_set_update_user_cid_str(set);
    return 0;
}

// Makes a set that already has path 0 in use, which insert_first_cid relies on. On failure the
// set's memory is not freed here, because it belongs to the connection's pool and goes with it.
fnr_cid_set_t *make_cid_set(fnr_memory_pool_t *pool)
{
    auto *set = static_cast<fnr_cid_set_t *>(fnr_pcalloc(pool, sizeof(fnr_cid_set_t)));
    if (set == nullptr) return nullptr;
    fnr_cid_set_init(set);
    if (fnr_cid_set_add_path(set, 0) != 0) return nullptr;   // nothing of the set allocated yet
    fnr_cid_set_set_path_state(set, 0, FNR_CID_SET_PATH_USED);
    return set;
}

int init_cid_sets(fnr_conn_t *conn, const fnr_cid_t *dcid, const fnr_cid_t *scid)
{
    // Each set is stored on the connection as soon as it exists, so a failure in a later step
    // leaves it reachable for destruction.
    conn->dcid_set = make_cid_set(conn->conn_pool);
    if (conn->dcid_set == nullptr) return FNR_ENOMEM;
    conn->scid_set = make_cid_set(conn->conn_pool);
    if (conn->scid_set == nullptr) return FNR_ENOMEM;

    // The limits cross over: the IDs the peer issues are bounded by the limit this side announces,
    // and this side's own IDs further down by the peer's limit.
    int ret = insert_first_cid(conn->dcid_set, dcid, conn->local_settings->active_connection_id_limit);
    if (ret != 0) return ret;
    // A client chose this first DCID itself, so it is not an ID issued by the peer. A server's
    // DCID did come from the peer and gets no exemption.
    if (conn->conn_type == FNR_CONN_TYPE_CLIENT) {
        ret = fnr_cid_set_set_exempt(conn->dcid_set, &conn->dcid_set->user_cid, 0);
        if (ret != 0) return ret;
    }
    ret = insert_first_cid(conn->scid_set, scid, fnr_conn_peer_cid_limit(conn));
    if (ret != 0) return ret;
    // Records the first own ID as the highest sequence number issued so far on path 0, the base
    // for numbering later ones.
    ret = fnr_cid_set_set_largest_seq(conn->scid_set, 0, conn->scid_set->user_cid.cid_seq_num);
    if (ret != 0) return ret;
    // Kept apart from the set because the set's current ID can change, while this copy preserves
    // the SCID the connection began with.
    fnr_cid_copy(&conn->initial_scid, &conn->scid_set->user_cid);
    return 0;
}

// Gives the connection its own copy of the engine's logger, so that setting the SCID in it does
// not affect the log of another connection.
int init_log(fnr_conn_t *conn)
{
    auto *log = static_cast<fnr_log_t *>(malloc(sizeof(fnr_log_t)));
    if (log == nullptr) return FNR_ENOMEM;
    *log = *conn->engine->log;
    // The logger borrows the text kept in the SCID set. The set must therefore be filled before
    // this step and must outlive use of the log.
    log->scid = conn->scid_set->user_cid_str;
    conn->log = log;
    return 0;
}

int init_packet_protection(fnr_conn_t *conn)
{
    conn->enc_pkt = static_cast<uint8_t *>(malloc(FNR_CONN_ENC_PKT_BUF_LEN));
    if (conn->enc_pkt == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|malloc enc pkt buf fail");
        return FNR_ENOMEM;
    }
    conn->enc_pkt_cap = FNR_CONN_ENC_PKT_BUF_LEN;
    conn->enc_pkt_len = 0;

    fnr_packet_crypto_ctx_t &pc = conn->pkt_crypto;
    pc.log = conn->log;
    // The crypto context and the connection share this one buffer. It has a single allocation, so
    // it must be released once, and replacing it means updating both places.
    pc.enc_pkt = conn->enc_pkt;
    pc.enc_pkt_cap = FNR_CONN_ENC_PKT_BUF_LEN;
    pc.enc_pkt_len = 0;
    fnr_packet_key_update_init(&pc.key_update);
    pc.keyupdate_pkt_threshold = conn->conn_settings.keyupdate_pkt_threshold;
    pc.reinj_header_mark = conn->conn_settings.reinj_header_mark;
    // Both start at 0 because neither is settled before the handshake has made progress.
    pc.multipath = 0;
    pc.early_data_accepted = 0;
    pc.cbs = fnr_conn_packet_crypto_callbacks();
    pc.user_data = conn;

    auto *set = static_cast<fnr_crypto_streams_t *>(fnr_pcalloc(conn->conn_pool, sizeof(fnr_crypto_streams_t)));
    if (set == nullptr) return FNR_ENOMEM;
    // The set is initialised before it is stored, so destruction sees either no crypto streams or
    // usable ones. fnr_client_create_connection relies on it to add the Initial stream.
    fnr_conn_crypto_streams_init(conn, set);
    conn->crypto_streams = set;
    return 0;
}

int init_send_queue(fnr_conn_t *conn)
{
    const fnr_conn_settings_t &s = conn->conn_settings;
    // Needs the connection log and pmtud_pkt_size, so build has to compute the packet size before
    // it calls this.
    conn->conn_send_queue = fnr_send_queue_create(conn, conn->log, s.send_queue_max_packets,
                                                  static_cast<uint32_t>(conn->pmtud_pkt_size), s.fec_params.fec_on);
    if (conn->conn_send_queue == nullptr) return FNR_ENOMEM;
    const fnr_send_queue_hooks_t hooks = fnr_conn_send_queue_hooks(conn);
    fnr_send_queue_set_hooks(conn->conn_send_queue, &hooks);
    return 0;
}

int init_timers(fnr_conn_t *conn, uint64_t now)
{
    auto *tm = static_cast<fnr_timer_manager_t *>(fnr_pcalloc(conn->conn_pool, sizeof(fnr_timer_manager_t)));
    if (tm == nullptr) return FNR_ENOMEM;
    fnr_timer_manager_init(tm, conn->log, conn, fnr_conn_timer_handlers());
    // Stored before the probe timer is registered further down, since that registration receives
    // only the connection and has to find the manager there.
    conn->conn_timer_manager = tm;

    // Armed at creation, so that a connection whose peer stays silent from the start still ends.
    fnr_timer_set(tm, FNR_TIMER_CONN_IDLE, now, fnr_conn_idle_timeout_us(conn));
    // Only clients start the ping timer, and only when the setting asks for it.
    if (conn->conn_type == FNR_CONN_TYPE_CLIENT && conn->conn_settings.ping_on) {
        fnr_timer_set(tm, FNR_TIMER_PING, now, FNR_PING_TIMEOUT);
    }

    // With an interval of 0 there is neither a buffer nor a timer, and dgram_probe_timer keeps the
    // -1 set by init_empty.
    if (conn->conn_settings.dgram_probe_interval != 0) {
        conn->last_dgram = fnr_byte_buf_create(FNR_CONN_DGRAM_BUF_LEN);
        if (conn->last_dgram == nullptr) return FNR_ENOMEM;
        const int32_t id = fnr_conn_register_gp_timer(conn, FNR_DGRAM_PROBE_TIMER_NAME, fnr_conn_dgram_probe_timeout,
                                                      conn);
        // A negative ID is an error code, returned as it is; build treats any non-zero result as
        // failure. The buffer made above stays on the connection for its destruction.
        if (id < 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|register dgram probe timer error|");
            return id;
        }
        conn->dgram_probe_timer = id;
    }
    return 0;
}

int init_scheduling(fnr_conn_t *conn)
{
    fnr_conn_settings_t &s = conn->conn_settings;
    // A callback table without an init function counts as not chosen and is replaced as a whole by
    // the min-RTT scheduler.
    if (s.scheduler_callback.init == nullptr) s.scheduler_callback = fnr_minrtt_scheduler_cb;
    // Points into the connection's own settings, not at the caller's table. Overwriting those
    // settings later would change the scheduler under its existing state.
    conn->scheduler = &s.scheduler_callback;
    const size_t ssize = conn->scheduler->size != nullptr ? conn->scheduler->size() : 0;
    // A scheduler without state still gets one byte, so a null result can only mean that memory
    // ran out.
    conn->scheduler_state = fnr_pcalloc(conn->conn_pool, ssize != 0 ? ssize : 1);
    if (conn->scheduler_state == nullptr) return FNR_ENOMEM;
    conn->scheduler->init(conn->scheduler_state, conn->log, &s.scheduler_params);

    // The reinjection controller is optional, with no default: without an init function both of
    // its fields stay null.
    if (s.reinj_ctl_callback.init != nullptr) {
        conn->reinj_ctl = &s.reinj_ctl_callback;
        const size_t rsize = conn->reinj_ctl->size != nullptr ? conn->reinj_ctl->size() : 0;
        conn->reinj_ctl_state = fnr_pcalloc(conn->conn_pool, rsize != 0 ? rsize : 1);
        if (conn->reinj_ctl_state == nullptr) return FNR_ENOMEM;
        conn->reinj_ctl->init(conn->reinj_ctl_state, conn);
    }
    return 0;
}

// Everything destroy walks or tests, set before the first step that can fail.
void init_empty(fnr_conn_t *conn)
{
    // The record has already been zeroed; the fields set here are the ones for which zero is not
    // the empty value.
    fnr_list_init(&conn->conn_write_streams);
    fnr_list_init(&conn->conn_read_streams);
    fnr_list_init(&conn->conn_closing_streams);
    fnr_list_init(&conn->conn_all_streams);
    fnr_list_init(&conn->conn_paths_list);
    for (auto &l : conn->undecrypt_packet_in) fnr_list_init(&l);
    fnr_list_init(&conn->initial_crypto_data_list);
    fnr_list_init(&conn->hsk_crypto_data_list);
    fnr_list_init(&conn->application_crypto_data_list);
    fnr_list_init(&conn->zero_rtt_dgram_list);
    fnr_list_init(&conn->ping_records);
    // Marks the absence of a timer with a negative value, because registration treats 0 as a valid
    // ID. The stream IDs below need the same, as 0 is a real QUIC stream ID.
    conn->dgram_probe_timer = -1;
    conn->cur_stream_id_bidi_remote = -1;
    conn->cur_stream_id_uni_remote = -1;
}

int build(fnr_conn_t *conn, const fnr_cid_t *dcid, const fnr_cid_t *scid, void *user_data, fnr_conn_type_t type)
{
    fnr_engine_t *engine = conn->engine;
    const uint64_t now = fnr_clock_now();

    conn->local_settings = static_cast<fnr_trans_settings_t *>(fnr_pcalloc(conn->conn_pool, sizeof(fnr_trans_settings_t)));
    conn->remote_settings = static_cast<fnr_trans_settings_t *>(fnr_pcalloc(conn->conn_pool, sizeof(fnr_trans_settings_t)));
    // One check serves both allocations, since destruction accepts either pointer being null.
    if (conn->local_settings == nullptr || conn->remote_settings == nullptr) return FNR_ENOMEM;
    init_local_settings(conn->conn_settings, type == FNR_CONN_TYPE_SERVER && engine->allow_active_migration != 0,
                        conn->local_settings);
    fnr_trans_settings_init_default(conn->remote_settings);
    // The local record carries the receive-timestamp offer; the connection's own copy is set once
    // both sides announced it (transport parameters).
    conn->conn_settings.ack_timestamp_flags = 0;
    conn->conn_settings.ack_timestamp_max_count = 0;
    conn->conn_settings.ack_timestamp_exponent = 0;

    // Follows the local settings, because the limit for the peer's IDs is read from them.
    int ret = init_cid_sets(conn, dcid, scid);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|insert cid error|ret:%d|", ret);
        return ret;
    }

    // Needs the SCID text from the step before. Until it has run conn->log is null, which is why
    // the ID error above goes to the engine's log.
    if ((ret = init_log(conn)) != 0) return ret;
    conn->transport_cbs = engine->transport_cbs;
    conn->conn_state = type == FNR_CONN_TYPE_SERVER ? FNR_CONN_STATE_S_INIT : FNR_CONN_STATE_C_INIT;
    conn->conn_flag = 0;
    conn->user_data = user_data;
    conn->conn_create_time = now;
    // Only a client begins with a version, the one from its settings. On a server 0 stands until a
    // version is set.
    conn->version = type == FNR_CONN_TYPE_CLIENT ? conn->conn_settings.proto_version : 0;
    conn->offered_version = type == FNR_CONN_TYPE_CLIENT ? engine->client_offered_version : 0;

    const fnr_conn_settings_t &s = conn->conn_settings;
    // The comparison keeps the unsigned subtraction from wrapping: 1500 leaves 1468, while a
    // payload size of 32 or less leaves 0.
    const uint64_t udp_room = s.max_udp_payload_size > kUdpPayloadOverhead ? s.max_udp_payload_size - kUdpPayloadOverhead : 0;
    // The smaller bound wins: with 1468 bytes of room, a max_pkt_out_size of 1200 gives 1200 and
    // one of 1600 gives 1468.
    conn->pmtud_pkt_size = s.max_pkt_out_size < udp_room ? s.max_pkt_out_size : udp_room;
    conn->pmtud_upper_bound = s.probing_pkt_out_size;
    conn->pmtud_probe_size = s.probing_pkt_out_size;
    conn->pmtud_probe_count = 0;

    if ((ret = init_packet_protection(conn)) != 0) return ret;
    if ((ret = init_send_queue(conn)) != 0) return ret;
    if ((ret = init_timers(conn, now)) != 0) return ret;

    if ((ret = fnr_conn_streams_init(conn)) != 0) return ret;

    // From here the engine can find the connection by its SCID, so a failure in the steps below
    // must also take the entry out again, which fnr_conn_destroy does.
    ret = fnr_insert_conns_hash(engine->conns_hash, conn, conn->scid_set->user_cid.cid_buf,
                                conn->scid_set->user_cid.cid_len);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|insert conn hash error|ret:%d|", ret);
        return ret;
    }

    if ((ret = init_scheduling(conn)) != 0) return ret;
    if ((ret = fnr_conn_init_paths_list(conn)) != 0) return ret;

    conn->pkt_filter_cb = nullptr;
    conn->pkt_filter_cb_user_data = nullptr;
    return 0;
}

} // namespace

fnr_conn_t *fnr_conn_create(fnr_engine_t *engine, const fnr_cid_t *dcid, const fnr_cid_t *scid,
                            const fnr_conn_settings_t *settings, void *user_data, fnr_conn_type_t type)
{
    if (engine == nullptr || engine->config == nullptr || dcid == nullptr || scid == nullptr || settings == nullptr) {
        return nullptr;
    }
    fnr_conn_install_hooks();

    fnr_memory_pool_t *pool = fnr_create_pool(engine->config->conn_pool_size);
    if (pool == nullptr) return nullptr;
    auto *conn = static_cast<fnr_conn_t *>(fnr_palloc(pool, sizeof(fnr_conn_t)));
    if (conn == nullptr) {
        // The connection record does not exist yet, so the pool is released directly. Once it
        // exists, fnr_conn_destroy takes over that work.
        fnr_destroy_pool(pool);
        return nullptr;
    }
    // Later code depends on this: a null pointer or zero counter means that the part has not been
    // made yet.
    memset(conn, 0, sizeof(*conn));
    conn->conn_pool = pool;
    conn->engine = engine;
    conn->conn_type = type;
    init_empty(conn);

    // The clean-up below changes this private copy, so the caller's settings, or the engine's
    // defaults passed as such, stay as they were.
    conn->conn_settings = *settings;
    fnr_conn_settings_sanitize(&engine->default_conn_settings, &conn->conn_settings, type);
    const fnr_conn_redundancy_tables_t tables{&fnr_rap_scheduler_cb, &fnr_minrtt_scheduler_cb,
                                              &fnr_reinj_ctl_datagram_cb};
    // Runs after the sanitising and before build, because it may select the scheduler and the
    // reinjection controller that init_scheduling then installs.
    fnr_conn_settings_apply_redundancy(&conn->conn_settings, &tables);

    if (build(conn, dcid, scid, user_data, type) != 0) {
        fnr_conn_destroy(conn);
        return nullptr;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|success|scid:%s|dcid:%s|conn:%p|", conn->scid_set->user_cid_str,
            conn->dcid_set->user_cid_str, conn);
    return conn;
}

fnr_conn_t *fnr_conn_server_create(fnr_engine_t *engine, const void *local_addr, uint32_t local_addrlen,
                                   const void *peer_addr, uint32_t peer_addrlen, const fnr_cid_t *peer_cid,
                                   const fnr_cid_t *odcid, const fnr_conn_settings_t *settings, void *user_data)
{
    if (engine == nullptr || engine->config == nullptr || peer_cid == nullptr || odcid == nullptr) return nullptr;
    const fnr_engine_config_t *cfg = engine->config;

    // Addresses are checked before anything is made: an oversized one creates nothing.
    if (local_addrlen > FNR_CONN_ADDR_MAX) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|local addr too large|addr_len:%d|", (int)local_addrlen);
        return nullptr;
    }
    if (peer_addrlen > FNR_CONN_ADDR_MAX) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|peer addr too large|addr_len:%d|", (int)peer_addrlen);
        return nullptr;
    }
    // A null address is accepted only together with length 0; the copies further down rely on
    // that.
    if ((local_addrlen != 0 && local_addr == nullptr) || (peer_addrlen != 0 && peer_addr == nullptr)) return nullptr;

    fnr_cid_t scid{};
    // Reuses the ID the client addressed as the server's own, provided the engine permits it and
    // the length fits. With a configured length of 8, an 8-byte ID is kept, while an 18-byte one
    // leads to a generated ID.
    if (!cfg->always_new_scid && odcid->cid_len == cfg->cid_len) {
        fnr_cid_copy(&scid, odcid);
        // The copy carries over the number and path of the source ID, but here it becomes the
        // first own ID, which has number 0 on path 0.
        scid.cid_seq_num = 0;
        scid.path_id = 0;
    } else if (fnr_generate_cid(engine, odcid, &scid, 0) != 0) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|fail to generate_cid|");
        return nullptr;
    }
    // The token is derived from the final SCID, so it follows the choice above. It precedes
    // creation because the SCID set takes its own copy of the ID, and a token added afterwards
    // would not be in it.
    if (fnr_packet_gen_stateless_reset_token(&scid, scid.sr_token, FNR_RESET_TOKEN_LEN, cfg->reset_token_key,
                                             cfg->reset_token_key_len) != 0) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|fail to generate sr token|");
        return nullptr;
    }

    fnr_conn_t *conn = fnr_conn_create(engine, peer_cid, &scid, settings, user_data, FNR_CONN_TYPE_SERVER);
    if (conn == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|fail to create connection|");
        return nullptr;
    }

    fnr_cid_copy(&conn->orig_dcid, odcid);
    // The client keeps addressing the original DCID until it learns the server's SCID, so both
    // must lead to this connection. If they are equal, build has already inserted that key and a
    // second entry is not needed.
    if (fnr_cid_cmp(&conn->orig_dcid, &conn->scid_set->user_cid) != 0) {
        if (fnr_insert_conns_hash(engine->conns_hash, conn, odcid->cid_buf, odcid->cid_len) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|insert conn hash error|");
            fnr_conn_destroy(conn);
            return nullptr;
        }
        fnr_log(FNR_LOG_INFO, conn->log, "|hash odcid conn|odcid:%s|conn:%p|", fnr_dcid_str(engine, odcid), conn);
    }

    // Skipped for length 0, where the pointer may be null. The stored length is then 0 as well.
    if (local_addrlen != 0) memcpy(conn->local_addr, local_addr, local_addrlen);
    conn->local_addrlen = local_addrlen;
    if (peer_addrlen != 0) memcpy(conn->peer_addr, peer_addr, peer_addrlen);
    conn->peer_addrlen = peer_addrlen;

    fnr_path_t *path = conn->conn_initial_path;
    if (path == nullptr) {
        fnr_conn_destroy(conn);
        return nullptr;
    }
    // The path keeps its own copy, taken from the connection's arrays. Those are valid for length
    // 0 too, so no guard is needed here.
    memcpy(path->local_addr, conn->local_addr, local_addrlen);
    path->local_addrlen = local_addrlen;
    memcpy(path->peer_addr, conn->peer_addr, peer_addrlen);
    path->peer_addrlen = peer_addrlen;
    // Resets the path's address text, since none has been made for the addresses just stored.
    path->addr_str_len = 0;
    return conn;
}

// Default allocator pair that ignores its first argument. The memory is not zeroed, and what one
// function returns has to be released by the other or by plain free.
void *fnr_default_malloc_conn(void *, size_t size) { return malloc(size); }
void fnr_default_free_conn(void *, void *ptr) { free(ptr); }
