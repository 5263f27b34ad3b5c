// Result codes of the QUIC stack. 0 is success; every failure is a negative code.
// -600 range: memory, arguments, sending, connection state, paths, multipath;
// -700 range: TLS and packet protection; -800 range: HTTP/3; -900 range: QPACK.
#pragma once

#include <cstdint>

using fnr_result_t = int;

enum : int {
    FNR_OK = 0,

    FNR_ENOBUF = -600,              // no room in the destination
    FNR_EMALFORMED = -601,          // truncated or malformed field
    FNR_EEMPTY = -602,              // empty receive record
    FNR_ENOMEM = -603,              // no memory
    FNR_ECID = -604,                // connection IDs not parsable, or nothing left to parse
    FNR_ELEVEL = -605,              // encryption level not allowed in this state
    FNR_ESERVER_CONN = -606,        // server connection not created
    FNR_ECLOSING = -607,            // connection closing
    FNR_ENOCONN = -608,             // no connection for the connection ID
    FNR_ENOTHING = -609,            // packet or text that consumed or produced nothing
    FNR_EAGAIN = -610,              // would block
    FNR_EPARAM = -611,              // bad argument or state
    FNR_EDUP = -612,                // already set, or a reset token refused
    FNR_ELIMIT = -613,              // a limit exceeded
    FNR_EPROTO = -614,              // a protocol rule broken
    FNR_ESOCKET = -615,             // socket send failed
    FNR_EQUEUE = -616,              // connection could not be queued
    FNR_ERETRY = -618,              // Retry not sent
    FNR_ECONN_FLOW = -619,          // connection flow-control credit exhausted
    FNR_ESTREAM_FLOW = -620,        // stream flow-control credit exhausted
    FNR_ESEAL = -621,               // sealing failed
    FNR_EDECRYPT = -622,            // decryption failed below the integrity limit
    FNR_EDECRYPT_LIMIT = -623,      // decryption failed beyond the integrity limit
    FNR_ENOPACKET = -624,           // no packet or frame could be made
    FNR_ESTREAM_RESET = -626,       // stream reset
    FNR_ESTREAM_DONE = -627,        // stream data already received
    FNR_EVERSION = -629,            // unsupported version
    FNR_EBUFFERED = -630,           // packet queued until its keys exist
    FNR_ESKIPPED = -631,            // packet skipped
    FNR_ECID_GEN = -632,            // connection-ID generation failed
    FNR_ENO_UNUSED_CID = -634,      // no unused connection ID
    FNR_ENOTFOUND = -635,           // connection ID or path not found
    FNR_EFRAME = -636,              // frame not allowed here, or running past the packet
    FNR_ECID_STATE = -637,          // connection-ID state moved backwards
    FNR_ECID_LIMIT = -638,          // connection-ID limit reached
    FNR_EALPN_CBS = -639,           // ALPN callbacks not found
    FNR_EALPN = -640,               // ALPN not registered
    FNR_ERECV_REFUSED = -641,       // packet refused for want of receive memory, not acknowledged
    FNR_EFILTER = -642,             // packet filter refused
    FNR_EVN = -643,                 // version negotiation ended the attempt
    FNR_EMP_OFF = -650,             // multipath not enabled
    FNR_ENO_PATH_ID = -651,         // no path ID available
    FNR_EPATH_CREATE = -652,        // path creation failed
    FNR_ENO_PATH = -653,            // no such path
    FNR_EPATH_STATE = -654,         // path or path status in the wrong state
    FNR_EREINJ_PATH = -655,         // no path for a reinjected copy
    FNR_ELAST_PATH = -656,          // the operation would leave no active path
    FNR_EMP_VERSION = -657,         // unsupported multipath version
    FNR_EPATH_ID_CAP = -658,        // every path ID the connection may ever use is used
    FNR_EPADDING = -662,            // padding beyond the limit
    FNR_EDGRAM_OFF = -680,          // datagrams not supported
    FNR_EDGRAM_SIZE = -681,         // datagram too large
    FNR_EPMTUD = -682,              // path-MTU size out of range
    FNR_ETIMESTAMPS = -690,         // too many receive timestamps

    FNR_TLS_EINPUT = -700,          // bad input
    FNR_TLS_ENOMEM = -702,          // allocation or capacity
    FNR_TLS_ELEVEL = -704,          // level not initialised
    FNR_TLS_ETP_CODE = -715,        // transport-parameter coding
    FNR_TLS_ETP_CHECK = -727,       // transport-parameter check
    FNR_TLS_ENOT_STARTED = -729,    // TLS instance not created or started
    FNR_TLS_ECRYPTO = -730,         // protection object not made
    FNR_TLS_ELIB = -732,            // TLS-library failure
    FNR_TLS_EEARLY_REJECTED = -733, // early data rejected
    FNR_TLS_ESEAL = -736,           // seal
    FNR_TLS_EOPEN = -737,           // open
    FNR_TLS_EDERIVE = -741,         // key derivation
    FNR_TLS_EHANDSHAKE = -742,      // handshake processing
    FNR_TLS_EHANDSHAKE_DATA = -743, // handshake processing (data)
    FNR_TLS_EKEY_UPDATE = -744,     // key update
    FNR_TLS_EOPEN_KEY_UPDATE = -745 // open failed during a key update
};

// A short text for a result code, for log lines and test failures.
const char *fnr_result_str(int code);
