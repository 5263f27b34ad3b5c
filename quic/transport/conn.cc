// Connection settings (built-in defaults, per-connection fill-ins and clamps, the server default
// setter), option-tag parsing, and the state and flag names of log lines.
#include "quic/transport/conn.h"
#include "quic/transport/datagram.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "quic/transport/engine_tables.h"
#include "quic/common/byte_buf.h"
#include "quic/common/clock.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/tls.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_ops.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/crypto_stream.h"
#include "quic/transport/memory_pool.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stream.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"

// Records allocated and cleared as raw memory.
static_assert(std::is_trivial_v<fnr_conn_t>);
static_assert(std::is_trivial_v<fnr_engine_t>);
static_assert(std::is_trivial_v<fnr_conn_settings_t>);

namespace {

// Value-initialisation zeroes every field first, so whatever is not set below is zero. For several
// fields, such as initial_rtt, init_recv_window and the two stream limits, that zero is meant to
// stay: fnr_conn_settings_sanitize replaces it with a constant when a connection is set up from
// it.
constexpr fnr_conn_settings_t make_default_settings()
{
    fnr_conn_settings_t s{};
    s.proto_version = 1;
    s.init_idle_time_out = FNR_CONN_DEFAULT_INIT_IDLE_TIMEOUT_MS;
    s.idle_time_out = FNR_CONN_DEFAULT_IDLE_TIMEOUT_MS;
    s.anti_amplification_limit = FNR_CONN_DEFAULT_ANTI_AMP_LIMIT;
    s.max_pkt_out_size = FNR_CONN_DEFAULT_MAX_PKT_OUT_SIZE;
    s.probing_pkt_out_size = FNR_CONN_DEFAULT_PROBING_PKT_OUT_SIZE;
    s.multipath_version = FNR_MULTIPATH_62;
    s.init_max_path_id = FNR_CONN_DEFAULT_INIT_MAX_PATH_ID;
    s.reinj_deadline_srtt_factor = FNR_CONN_DEFAULT_REINJ_SRTT_FACTOR;
    s.reinj_deadline_max = FNR_CONN_DEFAULT_REINJ_DEADLINE_MAX;
    s.reinj_deadline_min = FNR_CONN_DEFAULT_REINJ_DEADLINE_MIN;
    // These six values are positional, so the list must follow the declaration order of
    // fnr_scheduler_params_t; reordering the fields there would silently swap limits here.
    s.scheduler_params = {FNR_SCHED_DEFAULT_GOOD_SRTT_LIMIT,   FNR_SCHED_DEFAULT_DEGRADED_SRTT_CAP,
                          FNR_SCHED_DEFAULT_MIN_BANDWIDTH,     FNR_SCHED_DEFAULT_BAD_LOSS_RATE,
                          FNR_SCHED_DEFAULT_DEGRADED_LOSS_RATE, FNR_SCHED_DEFAULT_MAX_PTO_COUNT};
    s.max_ack_delay = FNR_CONN_DEFAULT_MAX_ACK_DELAY;
    s.ack_frequency = FNR_CONN_DEFAULT_ACK_FREQUENCY;
    s.loss_detection_pkt_thresh = FNR_CONN_DEFAULT_LOSS_PKT_THRESH;
    s.pto_backoff_factor = FNR_CONN_DEFAULT_PTO_BACKOFF;
    s.pmtud_probing_interval = FNR_CONN_DEFAULT_PMTUD_INTERVAL;
    s.max_udp_payload_size = FNR_CONN_DEFAULT_MAX_UDP_PAYLOAD;
    // The forward-error-correction block is carried with its customary values; nothing reads it.
    s.fec_params.fec_param[8] = 8;
    s.fec_params.fec_param[9] = 128;
    s.fec_params.fec_param[10] = 8192;
    s.fec_params.fec_param[11] = 96;
    s.fec_params.fec_param[12] = 10;
    s.fec_params.fec_param[18] = 1000;
    return s;
}

// This constant is the last fallback. It is copied by fnr_conn_get_settings_template, stands in
// for a null engine default in fnr_conn_settings_sanitize, and fills empty scheduler fields in
// fnr_server_set_conn_settings. Engine-wide changes go to the engine's own default_conn_settings,
// not here.
constexpr fnr_conn_settings_t kDefaultSettings = make_default_settings();

// Log names of the flag bits, in bit order; bit 27 has none.
constexpr const char *kFlagNames[FNR_CONN_FLAG_SHIFT_NUM + 1] = {
    "WAIT_WAKEUP", "HSK_DONE", "CAN_SEND_1RTT", "TICKING", "HAS_GAP", "TIME_OUT", "ERROR", "DATA_BLOCKED",
    "DCID_OK", "TOKEN_OK", "HAS_0RTT", "0RTT_OK", "0RTT_REJECT", "UPPER_CONN_EXIST", "INIT_RECVD", "NEED_RUN",
    "PING", "HSK_ACKED", "RESERVE", "HSK_DONE_RECVD", "UPDATE_NEW_TOKEN", "VERSION_NEGOTIATION",
    "HSK_CONFIRMED", "HSK_DONE_ACKED", "ADDR_VALIDATED", "LINGER_CLOSING", "RETRY_RECVD", "",
    "TLS_HSK_CMPTD", "RECV_NEW_PATH", "VALIDATE_REBINDING", "CLOSING_NOTIFY", "CLOSING_NOTIFIED",
    "DGRAM_WAIT_FOR_1RTT", "LOCAL_TP_UPDATED", "PMTUD_PROBING", "NO_DGRAM_NOTIFIED", "DGRAM_MSS_NOTIFY",
    "MP_WAIT_MP_READY", "MP_READY_NOTIFY", "HANDSHAKE_DONE_SENT", "SERVER_ACCEPT", "RETRY_PACKET_SENT",
    "REFUSED", "",  // terminator
};

// Indexed directly by state number, so the order must match the state enumeration. A state added
// without a name would shift the names after it or leave a null entry.
constexpr const char *kStateNames[FNR_CONN_STATE_N] = {
    "S_INIT", "S_INITIAL_RECVD", "S_INITIAL_SENT", "S_HANDSHAKE_SENT", "S_HANDSHAKE_RECVD",
    "C_INIT", "C_INITIAL_SENT", "C_INITIAL_RECVD", "C_HANDSHAKE_RECVD", "C_HANDSHAKE_SENT",
    "ESTABED", "CLOSING", "DRAINING", "CLOSED",
};

// Callers replace a version this rejects, zero included, with FNR_MULTIPATH_62 and do not report
// an error.
bool multipath_version_supported(uint32_t v) { return v == FNR_MULTIPATH_10 || v == FNR_MULTIPATH_62; }

// Compares ASCII ranges by hand, so the result does not depend on the locale and a negative char
// is simply rejected, where the ctype functions would need a cast.
bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The receive-timestamp switch of ack_timestamp_flags.
constexpr uint64_t kAckTimestampBit = 0x2;

} // namespace

const fnr_conn_settings_t *fnr_conn_default_settings() { return &kDefaultSettings; }

// Returns a copy the caller may edit freely. Variant 1 changes just the three loss and
// acknowledgement values below; every other number, unknown ones included, gives the plain
// defaults.
fnr_conn_settings_t fnr_conn_get_settings_template(uint32_t variant)
{
    fnr_conn_settings_t s = kDefaultSettings;
    if (variant == 1) {
        s.ack_frequency = 1;
        s.loss_detection_pkt_thresh = 2;
        s.pto_backoff_factor = 1.5;
    }
    return s;
}

// Zero means "not set" for these six fields, so a caller cannot request a literal zero: it comes
// back as the value in def. If def holds zero as well, the field stays zero. The sanitizer passes
// the engine defaults as def, the server setter the built-in ones.
void fnr_conn_settings_fill_unset(const fnr_conn_settings_t *def, fnr_conn_settings_t *s)
{
    fnr_scheduler_params_t &p = s->scheduler_params;
    const fnr_scheduler_params_t &d = def->scheduler_params;
    if (p.good_srtt_limit == 0) p.good_srtt_limit = d.good_srtt_limit;
    if (p.degraded_srtt_cap == 0) p.degraded_srtt_cap = d.degraded_srtt_cap;
    if (p.min_bandwidth == 0) p.min_bandwidth = d.min_bandwidth;
    if (p.bad_loss_rate == 0) p.bad_loss_rate = d.bad_loss_rate;
    if (p.degraded_loss_rate == 0) p.degraded_loss_rate = d.degraded_loss_rate;
    if (p.max_pto_count == 0) p.max_pto_count = d.max_pto_count;
}

// Repairs s in place so that later code need not handle unset values in the fields treated here.
// Two sources of fallback are mixed: some fields take the value in eng, while others, such as the
// idle timeouts, initial_rtt and the stream limits, take a compile-time constant whatever eng
// holds. A null eng means the built-in defaults.
void fnr_conn_settings_sanitize(const fnr_conn_settings_t *eng, fnr_conn_settings_t *s, fnr_conn_type_t type)
{
    if (eng == nullptr) eng = &kDefaultSettings;

    // Only a client is corrected, because in QUIC the client picks the version of the first
    // packet; a server's value is left as it stands.
    if (type == FNR_CONN_TYPE_CLIENT && s->proto_version != 1 && s->proto_version != 2) s->proto_version = 1;
    if (s->init_idle_time_out == 0) s->init_idle_time_out = FNR_CONN_DEFAULT_INIT_IDLE_TIMEOUT_MS;
    if (s->idle_time_out == 0) s->idle_time_out = FNR_CONN_DEFAULT_IDLE_TIMEOUT_MS;
    if (s->anti_amplification_limit == 0) s->anti_amplification_limit = FNR_CONN_DEFAULT_ANTI_AMP_LIMIT;

    if (s->max_pkt_out_size == 0) s->max_pkt_out_size = eng->max_pkt_out_size;
    // The cap follows the fill above, so an oversized value inherited from eng is cut as well as
    // one given by the caller.
    if (s->max_pkt_out_size > FNR_CONN_MAX_PKT_OUT_SIZE) s->max_pkt_out_size = FNR_CONN_MAX_PKT_OUT_SIZE;
    if (s->probing_pkt_out_size == 0) s->probing_pkt_out_size = eng->probing_pkt_out_size;

    if (!multipath_version_supported(s->multipath_version)) s->multipath_version = FNR_MULTIPATH_62;
    if (s->init_max_path_id == 0) s->init_max_path_id = FNR_CONN_DEFAULT_INIT_MAX_PATH_ID;

    // Deadline mode implies the tick bit. It is added here so that a caller who sets the deadline
    // bit alone still gets both; the other mode bits are kept.
    if (s->reinj_ctl_mode & FNR_REINJ_MODE_DEADLINE) s->reinj_ctl_mode |= FNR_REINJ_MODE_TICK;
    if (s->reinj_deadline_srtt_factor == 0) s->reinj_deadline_srtt_factor = eng->reinj_deadline_srtt_factor;
    if (s->reinj_deadline_max == 0) s->reinj_deadline_max = eng->reinj_deadline_max;

    fnr_conn_settings_fill_unset(eng, s);

    // Zero is left alone and only a nonzero value below the minimum is raised, so an unset timeout
    // does not turn into a very short one.
    if (s->standby_path_probe_timeout != 0 && s->standby_path_probe_timeout < FNR_CONN_MIN_STANDBY_PROBE_TIMEOUT) {
        s->standby_path_probe_timeout = FNR_CONN_MIN_STANDBY_PROBE_TIMEOUT;
    }
    // The default is also the ceiling: a caller can lower the delay but not raise it. Zero and
    // anything above the default both end up as the default.
    if (s->max_ack_delay == 0 || s->max_ack_delay > FNR_CONN_DEFAULT_MAX_ACK_DELAY) {
        s->max_ack_delay = FNR_CONN_DEFAULT_MAX_ACK_DELAY;
    }
    if (s->ack_frequency == 0) s->ack_frequency = eng->ack_frequency;
    if (s->loss_detection_pkt_thresh == 0) s->loss_detection_pkt_thresh = eng->loss_detection_pkt_thresh;
    if (s->pto_backoff_factor == 0) s->pto_backoff_factor = eng->pto_backoff_factor;
    // A level above 2 is cut to 2 here, whereas fnr_server_set_conn_settings ignores such a value
    // and keeps the one it had.
    if (s->datagram_redundancy > 2) s->datagram_redundancy = 2;
    if (s->dgram_probe_interval != 0 && s->dgram_probe_interval < FNR_CONN_MIN_DGRAM_PROBE_INTERVAL) {
        s->dgram_probe_interval = FNR_CONN_MIN_DGRAM_PROBE_INTERVAL;
    }
    if (s->pmtud_probing_interval == 0) s->pmtud_probing_interval = eng->pmtud_probing_interval;
    // Unset and too small are treated differently: zero gets the default window, while a nonzero
    // value under the minimum is raised only to the minimum.
    if (s->init_recv_window == 0) {
        s->init_recv_window = FNR_CONN_DEFAULT_INIT_RECV_WINDOW;
    } else if (s->init_recv_window < FNR_CONN_MIN_RECV_WINDOW) {
        s->init_recv_window = FNR_CONN_MIN_RECV_WINDOW;
    }
    if (s->initial_rtt == 0) s->initial_rtt = FNR_CONN_DEFAULT_INITIAL_RTT;
    if (s->max_udp_payload_size == 0) s->max_udp_payload_size = eng->max_udp_payload_size;
    if (s->init_max_streams_bidi == 0) s->init_max_streams_bidi = FNR_CONN_DEFAULT_MAX_STREAMS;
    if (s->init_max_streams_uni == 0) s->init_max_streams_uni = FNR_CONN_DEFAULT_MAX_STREAMS;
}

// Overrides the scheduler and reinjection callbacks when datagram redundancy is on, replacing
// whatever the caller chose. The tables are copied by value, so t need not outlive the call. A
// null entry in t leaves the matching callback as it was, but the tick bit is set either way.
// Level 0 or a null t changes nothing.
void fnr_conn_settings_apply_redundancy(fnr_conn_settings_t *s, const fnr_conn_redundancy_tables_t *t)
{
    if (s->datagram_redundancy == 0 || t == nullptr) return;
    // Level 1 selects rap; every other nonzero level selects minrtt, which after sanitizing means
    // level 2.
    const fnr_scheduler_ops_t *sched = s->datagram_redundancy == 1 ? t->rap : t->minrtt;
    if (sched != nullptr) s->scheduler_callback = *sched;
    if (t->dgram != nullptr) s->reinj_ctl_callback = *t->dgram;
    s->reinj_ctl_mode |= FNR_REINJ_MODE_TICK;
}

// Reads a comma-separated list of four-character tags and stops at the first malformed item,
// keeping the tags already stored. "AB12,XY" gives 1 because the second item is short; "ABCD,"
// also gives 1, and an empty string 0. A tag counts only once its comma or NUL is seen, so one
// that runs up to the end of the array without either is dropped.
uint8_t fnr_conn_parse_option_tags(const char str[FNR_CONN_OPTION_STR_LEN], uint32_t tags[FNR_CONN_MAX_OPTION_TAGS])
{
    uint8_t count = 0;
    uint32_t cur = 0;
    int len = 0;
    for (size_t i = 0; i < FNR_CONN_OPTION_STR_LEN && count < FNR_CONN_MAX_OPTION_TAGS; i++) {
        const char c = str[i];
        if (is_alnum(c)) {
            // An overlong item ends parsing and is not truncated to four characters, so "ABCDE"
            // yields no tag at all.
            if (len == 4) break;     // a fifth tag character
            // The first character lands in the highest byte: "ABCD" becomes 0x41424344. Four
            // characters fill the 32 bits exactly, so nothing is shifted out.
            cur = (cur << 8) | static_cast<uint8_t>(c);
            len++;
            continue;
        }
        // A separator is accepted only directly after four characters, so an empty item, a short
        // item or any other character, such as a space, ends the list.
        if ((c != ',' && c != '\0') || len != 4) break;
        tags[count++] = cur;
        cur = 0;
        len = 0;
        // Nothing behind the NUL is read, so leftover bytes in the fixed-size array cannot add
        // tags.
        if (c == '\0') break;
    }
    return count;
}

// Updates the engine's default settings field by field, under different rules per group. The first
// group overwrites, so a zero in it clears the earlier value; the "only when" groups keep what an
// earlier call or the engine setup stored. Repeated calls therefore accumulate in part and do not
// start afresh. A null argument changes nothing.
void fnr_server_set_conn_settings(fnr_engine_t *engine, const fnr_conn_settings_t *in)
{
    if (engine == nullptr || in == nullptr) return;
    fnr_conn_settings_t &d = engine->default_conn_settings;

    // Taken as given.
    d.pacing_on = in->pacing_on;
    d.ping_on = in->ping_on;
    d.cong_ctrl_callback = in->cong_ctrl_callback;
    d.cc_params = in->cc_params;
    d.max_cwnd = in->max_cwnd;
    d.send_queue_max_packets = in->send_queue_max_packets;
    d.linger_on = in->linger_on;
    d.linger_timeout = in->linger_timeout;
    d.adaptive_reordering_on = in->adaptive_reordering_on;
    d.keyupdate_pkt_threshold = in->keyupdate_pkt_threshold;
    d.max_datagram_frame_size = in->max_datagram_frame_size;
    d.enable_multipath = in->enable_multipath;
    // Zero resets this to the constant and does not keep the value of an earlier call.
    d.init_max_path_id = in->init_max_path_id != 0 ? in->init_max_path_id : FNR_CONN_DEFAULT_INIT_MAX_PATH_ID;
    d.reinj_ctl_mode = in->reinj_ctl_mode;
    d.path_binding_relaxed = in->path_binding_relaxed;
    d.mp_ping_on = in->mp_ping_on;
    d.scheduler_callback = in->scheduler_callback;
    d.reinj_ctl_callback = in->reinj_ctl_callback;
    d.adaptive_ack_frequency = in->adaptive_ack_frequency;
    d.dgram_loss_policy = in->dgram_loss_policy;
    d.enable_pmtud = in->enable_pmtud;
    d.reinj_header_mark = in->reinj_header_mark;
    d.recv_rate_limit = in->recv_rate_limit;
    d.stream_rate_fc_on = in->stream_rate_fc_on;
    // Zero passes through unchanged on purpose of meaning "unset": fnr_conn_settings_sanitize
    // later turns it into the default window. Only a nonzero value that is too small is raised
    // here.
    d.init_recv_window = (in->init_recv_window != 0 && in->init_recv_window < FNR_CONN_MIN_RECV_WINDOW)
                             ? FNR_CONN_MIN_RECV_WINDOW
                             : in->init_recv_window;
    d.constrained_fc_on = in->constrained_fc_on;
    d.initial_rtt = in->initial_rtt;
    d.initial_pto_duration = in->initial_pto_duration;
    d.local_tp_ext_value = in->local_tp_ext_value;
    d.batch_send_off = in->batch_send_off;
    d.ack_ecn_on = in->ack_ecn_on;
    d.max_path_id_limit = in->max_path_id_limit;
    d.defer_send = in->defer_send;
    d.dgram_sojourn_limit = in->dgram_sojourn_limit;
    d.peer_stream_window = in->peer_stream_window;
    d.dgram_sojourn_interval = in->dgram_sojourn_interval;
    d.scheduler_params = in->scheduler_params;
    // Must follow the copy above. The gaps are filled from the built-in defaults, so a zero
    // scheduler field goes back to its built-in value and not to the one set by an earlier call.
    fnr_conn_settings_fill_unset(&kDefaultSettings, &d);

    // Taken only when nonzero.
    if (in->init_idle_time_out != 0) d.init_idle_time_out = in->init_idle_time_out;
    if (in->idle_time_out != 0) d.idle_time_out = in->idle_time_out;
    if (in->queue_finish_timeout != 0) d.queue_finish_timeout = in->queue_finish_timeout;
    if (in->anti_amplification_limit != 0) d.anti_amplification_limit = in->anti_amplification_limit;
    if (in->max_pkt_out_size != 0) d.max_pkt_out_size = in->max_pkt_out_size;
    // Checks the stored value and not the input, so the cap holds even when the input was zero and
    // the earlier size stays.
    if (d.max_pkt_out_size > FNR_CONN_MAX_PKT_OUT_SIZE) d.max_pkt_out_size = FNR_CONN_MAX_PKT_OUT_SIZE;
    if (in->probing_pkt_out_size != 0) d.probing_pkt_out_size = in->probing_pkt_out_size;
    if (in->ack_frequency != 0) d.ack_frequency = in->ack_frequency;
    if (in->loss_detection_pkt_thresh != 0) d.loss_detection_pkt_thresh = in->loss_detection_pkt_thresh;
    if (in->pmtud_probing_interval != 0) d.pmtud_probing_interval = in->pmtud_probing_interval;
    if (in->max_udp_payload_size != 0) d.max_udp_payload_size = in->max_udp_payload_size;
    if (in->init_max_streams_bidi != 0) d.init_max_streams_bidi = in->init_max_streams_bidi;
    if (in->init_max_streams_uni != 0) d.init_max_streams_uni = in->init_max_streams_uni;
    if (in->standby_path_probe_timeout != 0) {
        d.standby_path_probe_timeout = in->standby_path_probe_timeout < FNR_CONN_MIN_STANDBY_PROBE_TIMEOUT
                                           ? FNR_CONN_MIN_STANDBY_PROBE_TIMEOUT
                                           : in->standby_path_probe_timeout;
    }
    if (in->max_ack_delay != 0) {
        d.max_ack_delay = in->max_ack_delay > FNR_CONN_DEFAULT_MAX_ACK_DELAY ? FNR_CONN_DEFAULT_MAX_ACK_DELAY
                                                                            : in->max_ack_delay;
    }
    if (in->dgram_probe_interval != 0) {
        d.dgram_probe_interval = in->dgram_probe_interval < FNR_CONN_MIN_DGRAM_PROBE_INTERVAL
                                     ? FNR_CONN_MIN_DGRAM_PROBE_INTERVAL
                                     : in->dgram_probe_interval;
    }

    // Taken only when positive / nonzero.
    if (in->reinj_deadline_srtt_factor > 0) d.reinj_deadline_srtt_factor = in->reinj_deadline_srtt_factor;
    // Comparing with > 0 also refuses a negative factor or a NaN, and the stored factor is then
    // kept.
    if (in->pto_backoff_factor > 0) d.pto_backoff_factor = in->pto_backoff_factor;
    if (in->reinj_deadline_max != 0) d.reinj_deadline_max = in->reinj_deadline_max;
    if (in->reinj_deadline_min != 0) d.reinj_deadline_min = in->reinj_deadline_min;

    // Taken only when valid.
    if (in->proto_version == 1 || in->proto_version == 2) d.proto_version = in->proto_version;
    // Zero is accepted and turns redundancy off; a level above 2 leaves the stored one unchanged.
    if (in->datagram_redundancy <= 2) d.datagram_redundancy = in->datagram_redundancy;
    // Unlike proto_version, an unsupported value here does not keep the stored one but sets
    // FNR_MULTIPATH_62.
    d.multipath_version = multipath_version_supported(in->multipath_version) ? in->multipath_version
                                                                             : FNR_MULTIPATH_62;

    d.spare_limit_a = in->spare_limit_a != 0 ? in->spare_limit_a : FNR_CONN_DEFAULT_SPARE_LIMIT_A;
    d.spare_limit_b = in->spare_limit_b != 0 ? in->spare_limit_b : FNR_CONN_DEFAULT_SPARE_LIMIT_B;

    // Receive timestamps only without multipath.
    if ((in->ack_timestamp_flags & kAckTimestampBit) && in->enable_multipath == 0) {
        // Only the receive-timestamp bit is stored, so an input of 3 ends up as 2 and other bits
        // are not carried over.
        d.ack_timestamp_flags = 2;
        d.ack_timestamp_max_count = in->ack_timestamp_max_count;
        d.ack_timestamp_exponent = in->ack_timestamp_exponent;
    }
}

// Dereferences conn without a check, unlike fnr_conn_get_user_data, which accepts null.
fnr_conn_type_t fnr_conn_get_type(const fnr_conn_t *conn) { return conn->conn_type; }

void *fnr_conn_get_user_data(const fnr_conn_t *conn) { return conn != nullptr ? conn->user_data : nullptr; }

// An index past the table gives an empty string, as the unnamed bit 27 does, so the result can go
// straight into a log line.
const char *fnr_conn_flag_name(uint32_t bit) { return bit < FNR_CONN_FLAG_SHIFT_NUM ? kFlagNames[bit] : ""; }

const char *fnr_conn_state_to_str(uint32_t state) { return state < FNR_CONN_STATE_N ? kStateNames[state] : ""; }

// Joins the names of the set bits, each followed by a space: flags 0x6 gives "HSK_DONE
// CAN_SEND_1RTT ". The text sits in a buffer of the engine, so the next call on any connection of
// the same engine overwrites it; two results cannot be used in one log line.
const char *fnr_conn_flags_to_str(fnr_conn_t *conn, uint64_t flags)
{
    if (conn == nullptr || conn->engine == nullptr) return "";
    char *buf = conn->engine->conn_flag_str_buf;
    // One byte is held back for the NUL. Since pos never passes cap, the final write at buf[pos]
    // stays inside the buffer.
    constexpr size_t cap = FNR_CONN_FLAG_STR_BUF_LEN - 1;
    size_t pos = 0;
    for (uint32_t bit = 0; bit < FNR_CONN_FLAG_SHIFT_NUM; bit++) {
        // The shift needs a 64-bit one because flag bits go beyond 31; CLOSING_NOTIFIED, for
        // example, is bit 32.
        if ((flags & (1ULL << bit)) == 0 || kFlagNames[bit][0] == '\0') continue;
        const size_t n = strlen(kFlagNames[bit]);
        if (pos + n + 1 > cap) {
            // The name and its space do not both fit, so room is at most n. With 5 bytes left and
            // an 8-character name, 5 characters are copied and the buffer is full, which is why
            // pos becomes cap and the loop ends.
            const size_t room = cap - pos;
            memcpy(buf + pos, kFlagNames[bit], room < n ? room : n);
            pos = cap;
            break;
        }
        memcpy(buf + pos, kFlagNames[bit], n);
        pos += n;
        buf[pos++] = ' ';
    }
    buf[pos] = '\0';
    return buf;
}

// ---- destruction ------------------------------------------------------------------------------

namespace {

// Gives 0 for an event that never happened (time 0) or that is stamped before creation, which
// would otherwise wrap to a huge unsigned number. In the report a 0 can therefore also mean "at
// the moment of creation".
uint64_t since_create(const fnr_conn_t *conn, uint64_t t) { return t != 0 && t >= conn->conn_create_time ? t - conn->conn_create_time : 0; }

// The connection's final report line.
void write_final_report(fnr_conn_t *conn)
{
    if (conn->log == nullptr) return;
    const uint64_t now = fnr_clock_now();
    const char *alpn = "";
    size_t alpn_len = 0;
    if (conn->tls != nullptr) {
        fnr_tls_get_selected_alpn(conn->tls, &alpn, &alpn_len);
        // A null name is replaced together with its length, so the log call gets a valid pointer
        // and a matching zero length.
        if (alpn == nullptr) {
            alpn = "";
            alpn_len = 0;
        }
    }
    uint32_t rtx = 0, tlp = 0, snd = 0, spurious = 0;
    int rebind = 0;
    // A null next pointer means the list head was never initialised, as when creation failed
    // early; walking it would follow a null pointer. fnr_conn_destroy applies the same test to its
    // lists.
    if (conn->conn_paths_list.next != nullptr) {
        fnr_path_t *p;
        fnr_conn_for_each_path(conn, p)
        {
            rebind += static_cast<int>(p->rebinding_count);
            // A path without send control still contributes its rebind count above; only the
            // packet counters are skipped.
            if (p->send_ctl == nullptr) continue;
            rtx += p->send_ctl->ctl_lost_count;
            tlp += p->send_ctl->ctl_tlp_count;
            snd += p->send_ctl->ctl_send_count;
            spurious += p->send_ctl->ctl_spurious_loss_count;
        }
    }
    // The setting is reported as the bits both ends have in common, and as 0 when either side's
    // settings are absent.
    const uint64_t pmtud = (conn->local_settings != nullptr && conn->remote_settings != nullptr)
                               ? (conn->local_settings->enable_pmtud & conn->remote_settings->enable_pmtud)
                               : 0;
    const uint64_t f = conn->conn_flag;
    // Arguments match the format by position, so a new field has to be added at the same place in
    // both, with the width its specifier expects. token_ok is -1 on a client, where it has no
    // meaning, and path_info, rebind_valid and ext_conn_info are printed as fixed values.
    fnr_log(FNR_LOG_REPORT, conn->log,
            "|%p|has_0rtt:%d|0rtt_accept:%d|token_ok:%d|handshake_time:%ui|first_send_delay:%ui|conn_persist:%ui|"
            "keyupdate_cnt:%d|err:0x%xi|close_msg:%s|%s|hsk_recv:%ui|close_recv:%ui|close_send:%ui|last_recv:%ui|"
            "last_send:%ui|mp_enable:%ud|create:%ud|validated:%ud|active:%ud|path_info:%s|alpn:%*s|"
            "rebind_count:%d|rebind_valid:%d|rtx_pkt:%ud|tlp_pkt:%ud|snd_pkt:%ud|spurious_loss:%ud|"
            "detected_loss:%ud|max_pto:%ud|finished_streams:%ud|cli_bidi_s:%ud|svr_bidi_s:%ud|fec_exist:%ud|"
            "fec_ensch:%s|fec_desch:%s|fec_neg_fail:%ud|fec_mp_mode:%s|send_fec_pkts:%ud|recovered_fec_num:%ud|"
            "max_po_size:%uz|max_probing_size:%uz|ppo_size:%uz|ext_conn_info:%s|max_acked_po_size:%uz|"
            "enable_pmtud:%ui|avg_closed_time:%ui|",
            conn, (f & FNR_CONN_FLAG_HAS_0RTT) ? 1 : 0, (f & FNR_CONN_FLAG_0RTT_OK) ? 1 : 0,
            conn->conn_type == FNR_CONN_TYPE_SERVER ? ((f & FNR_CONN_FLAG_TOKEN_OK) ? 1 : 0) : -1,
            since_create(conn, conn->handshake_complete_time), since_create(conn, conn->first_data_send_time),
            now - conn->conn_create_time, static_cast<int>(conn->key_update_cnt), conn->conn_err,
            conn->conn_close_msg != nullptr ? conn->conn_close_msg : "", fnr_conn_addr_str(conn),
            since_create(conn, conn->conn_hsk_recv_time), since_create(conn, conn->conn_close_recv_time),
            since_create(conn, conn->conn_close_send_time), since_create(conn, conn->conn_last_recv_time),
            since_create(conn, conn->conn_last_send_time), conn->enable_multipath, conn->create_path_count,
            conn->validated_path_count, conn->active_path_count, "", alpn_len, alpn, rebind, 0, rtx, tlp, snd,
            spurious, conn->detected_loss_count, static_cast<uint32_t>(conn->max_pto_count), conn->finished_streams,
            conn->cli_bidi_streams, conn->svr_bidi_streams, 0u, "NO_FEC", "NO_FEC", conn->fec_neg_fail_count,
            "NO_FEC", 0u, 0u, conn->pmtud_pkt_size, conn->pmtud_upper_bound, conn->pmtud_probe_size, "",
            conn->max_acked_pkt_size, pmtud, conn->stream_close_time_avg);
}

// The application hears of the end once: the protocol's close callback, or server_refuse for an
// accepted server connection without a protocol connection.
void notify_close_event(fnr_conn_t *conn)
{
    // A connection may end before its SCID set exists; the initial SCID then identifies it to the
    // application.
    const fnr_cid_t *scid = conn->scid_set != nullptr ? &conn->scid_set->user_cid : &conn->initial_scid;
    // The protocol callback takes precedence. If the flag is set but no callback is installed,
    // control falls through to the refuse test, and then to the line saying that nobody was told.
    if ((conn->conn_flag & FNR_CONN_FLAG_UPPER_CONN_EXIST) && conn->app_proto_cbs.conn_cbs.conn_close_notify != nullptr) {
        (void)conn->app_proto_cbs.conn_cbs.conn_close_notify(conn, scid, conn->user_data, conn->proto_data);
    } else if (conn->conn_type == FNR_CONN_TYPE_SERVER && (conn->conn_flag & FNR_CONN_FLAG_SERVER_ACCEPT) &&
               conn->transport_cbs.server_refuse != nullptr) {
        conn->transport_cbs.server_refuse(conn->engine, conn, scid, conn->user_data);
        fnr_log(FNR_LOG_REPORT, conn->log, "|conn close notified by refuse|%s", fnr_conn_addr_str(conn));
    } else {
        fnr_log(FNR_LOG_REPORT, conn->log, "|conn close event not notified|%s", fnr_conn_addr_str(conn));
    }
    // Cleared only after the callback returns, so both flags are still set on conn while the
    // application's code runs.
    conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_SERVER_ACCEPT | FNR_CONN_FLAG_UPPER_CONN_EXIST);
}

} // namespace

// Can run ahead of fnr_conn_destroy, which calls it again; close_event_told makes the second call
// do nothing, so the application is told once. Streams are closed before the connection's own
// close event is delivered.
void fnr_conn_end_for_application(fnr_conn_t *conn)
{
    if (conn == nullptr || conn->close_event_told != 0) return;
    // Set before any callback runs, so a callback that leads back here returns at once and does
    // not report the end twice.
    conn->close_event_told = 1;
    fnr_conn_streams_close_all(conn);
    notify_close_event(conn);
}

// Tears the connection down in dependency order: report, wakeup queue, application events, owned
// resources, lookup tables, and the record itself last. The checks along the way let it handle a
// connection that was only partly built. While the ticking flag is set it only marks the state
// CLOSED and returns, so conn still exists after such a call.
void fnr_conn_destroy(fnr_conn_t *conn)
{
    if (conn == nullptr) return;
    if (conn->conn_flag & FNR_CONN_FLAG_TICKING) {
        // Held by a running engine pass (or waiting in its active queue): the pass destroys it.
        fnr_log(FNR_LOG_ERROR, conn->log, "|in FNR_CONN_FLAG_TICKING|%p|", conn);
        conn->conn_state = FNR_CONN_STATE_CLOSED;
        return;
    }

    // Comes first because it reads the paths, the TLS object and the log, all of which are
    // released further down.
    write_final_report(conn);

    // An entry left in the wakeup queue would point at freed memory once the record is gone.
    if (conn->engine != nullptr) fnr_engine_remove_wakeup_queue(conn->engine, conn);

    // The application is told while the streams, paths, TLS object and SCID set are still in
    // place, because its callbacks receive conn and may query it.
    fnr_conn_end_for_application(conn);
    fnr_conn_streams_destroy(conn);
    if (conn->zero_rtt_dgram_list.next != nullptr) fnr_conn_free_0rtt_datagrams(conn);
    // A negative id means no probe timer is registered. The timer is taken out here, before the
    // whole timer list is destroyed below.
    if (conn->dgram_probe_timer >= 0 && conn->conn_timer_manager != nullptr) {
        (void)fnr_timer_unregister_gp_timer(conn->conn_timer_manager, conn->dgram_probe_timer);
        conn->dgram_probe_timer = -1;
    }
    fnr_byte_buf_free(conn->last_dgram);
    conn->last_dgram = nullptr;

    if (conn->conn_timer_manager != nullptr) fnr_timer_destroy_gp_timer_list(conn->conn_timer_manager);
    // Paths go before the send queue: their lists hold records of the queue's connection.
    fnr_conn_destroy_paths_list(conn);
    fnr_send_queue_destroy(conn->conn_send_queue);
    conn->conn_send_queue = nullptr;
    // Undecrypted packets are kept in one list per encryption level, and a level whose list head
    // was never set up is skipped.
    for (uint32_t lev = 0; lev < FNR_ENC_LEV_MAX; lev++) {
        if (conn->undecrypt_packet_in[lev].next != nullptr) {
            fnr_conn_free_undecrypt_packets(conn, static_cast<fnr_encrypt_level_t>(lev));
        }
    }
    if (conn->crypto_streams != nullptr) fnr_destroy_crypto_streams(conn->crypto_streams);
    // The Initial list's head is tested on behalf of all three, so the three lists must be
    // initialised together.
    if (conn->initial_crypto_data_list.next != nullptr) {
        fnr_hs_buffer_list_free(&conn->initial_crypto_data_list);
        fnr_hs_buffer_list_free(&conn->hsk_crypto_data_list);
        fnr_hs_buffer_list_free(&conn->application_crypto_data_list);
    }
    if (conn->ping_records.next != nullptr) fnr_conn_free_ping_records(conn);
    fnr_datagram_conn_release(conn);

    // Has to happen before the memory is released, or a lookup by connection ID could still return
    // this connection.
    fnr_conn_remove_from_conns_hash(conn);

    fnr_tls_destroy(conn->tls);
    conn->tls = nullptr;
    free(conn->enc_pkt);
    // The log outlives the earlier steps because the report and the close notification write to
    // it. Together with enc_pkt and alpn it is a separate heap block, freed while conn can still
    // be read; free accepts null, so no checks are needed.
    free(conn->log);
    free(conn->alpn);
    if (conn->conn_pool != nullptr) {
        // Nothing may touch conn after either branch. With a pool, destroying it releases the
        // record too, so a separate free(conn) would release the same memory twice.
        fnr_destroy_pool(conn->conn_pool);   // the record itself lives in the pool
    } else {
        free(conn);
    }
}
