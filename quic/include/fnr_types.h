// Plain types shared by every module of the QUIC stack and by its application.
#pragma once

#include <cstddef>
#include <cstdint>

// Log levels of the engine configuration's log_level and of the log writers' `level`.
enum fnr_log_level_t : uint32_t {
    FNR_LOG_REPORT = 0,
    FNR_LOG_FATAL = 1,
    FNR_LOG_ERROR = 2,
    FNR_LOG_WARN = 3,
    FNR_LOG_STATS = 4,
    FNR_LOG_INFO = 5,
    FNR_LOG_DEBUG = 6,
};


#define FNR_MAX_CID_LEN 20
#define FNR_RESET_TOKEN_LEN 16

// A connection ID, copied by value.
struct fnr_cid_t {
    uint8_t cid_len;                     // 0 to 20
    uint8_t cid_buf[FNR_MAX_CID_LEN];    // the first cid_len bytes are significant
    uint64_t cid_seq_num;
    uint8_t sr_token[FNR_RESET_TOKEN_LEN];
    uint64_t path_id;
};

enum fnr_pkt_type_t : uint32_t {
    FNR_PTYPE_INIT = 0,
    FNR_PTYPE_0RTT = 1,
    FNR_PTYPE_HSK = 2,
    FNR_PTYPE_RETRY = 3,
    FNR_PTYPE_SHORT_HEADER = 4,
    FNR_PTYPE_VERSION_NEGOTIATION = 5,
    FNR_PTYPE_NUM,
};

enum fnr_pkt_num_space_t : uint32_t {
    FNR_PNS_INIT = 0,
    FNR_PNS_HSK = 1,
    FNR_PNS_APP_DATA = 2,
    FNR_PNS_N = 3,
};

enum fnr_encrypt_level_t : uint32_t {
    FNR_ENC_LEV_INIT = 0,
    FNR_ENC_LEV_0RTT = 1,
    FNR_ENC_LEV_HSK = 2,
    FNR_ENC_LEV_1RTT = 3,
    FNR_ENC_LEV_MAX = 4,
};

// QUIC versions the stack speaks, wire values.
#define FNR_VERSION_V1 0x00000001u
#define FNR_VERSION_DRAFT29 0xff00001du

enum fnr_multipath_version_t : uint32_t {
    FNR_MULTIPATH_10 = 0x0a,
    FNR_MULTIPATH_62 = 0x3e,
};

// Time in microseconds.
using fnr_usec_t = uint64_t;

// Engine types.
enum fnr_engine_type_t : uint32_t {
    FNR_ENGINE_SERVER = 0,
    FNR_ENGINE_CLIENT = 1,
};

// Connection types (deliberately not the engine numbers).
enum fnr_conn_type_t : uint32_t {
    FNR_CONN_TYPE_CLIENT = 0,
    FNR_CONN_TYPE_SERVER = 1,
};
