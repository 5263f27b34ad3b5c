/*
 * Turns a result code into a short fixed English text through one switch. The texts are string
 * literals, so the pointer stays valid for the whole run and must not be freed or written to. The
 * function keeps no state, and a code without a case gets a generic text rather than NULL.
 */
#include "quic/include/fnr_result.h"

// Each code is its own case label, so giving two of these constants the same value stops the
// build. A new code needs a case here, or it reads as the default text.
const char *fnr_result_str(int code)
{
    switch (code) {
    // Success has a text as well, so a caller can log a result without testing it first.
    case FNR_OK: return "ok";
    // fnr_ring_mem_copy returns this (-600) when the destination is smaller than the requested
    // range.
    case FNR_ENOBUF: return "no room in the destination";
    case FNR_EMALFORMED: return "truncated or malformed field";
    case FNR_EEMPTY: return "empty receive record";
    // -603; the ring resizes and fnr_str_hash_add return it when an allocation fails, with their
    // elements left as they were.
    case FNR_ENOMEM: return "no memory";
    case FNR_ECID: return "connection IDs not parsable";
    case FNR_ELEVEL: return "encryption level not allowed";
    case FNR_ESERVER_CONN: return "server connection not created";
    case FNR_ECLOSING: return "connection closing";
    // fnr_str_hash_delete returns this when no element matches both key and value, so the key may
    // still exist with another value.
    case FNR_ENOCONN: return "no connection for the connection ID";
    case FNR_ENOTHING: return "nothing consumed or produced";
    case FNR_EAGAIN: return "would block";
    // -611; it covers state as well as arguments: fnr_ring_mem_dequeue gives it for an offset that
    // is not the current start.
    case FNR_EPARAM: return "bad argument or state";
    case FNR_EDUP: return "already set";
    // -613; fnr_ring_mem_enqueue uses it for a lack of free bytes, which a successful
    // fnr_ring_mem_resize to a large enough capacity cures.
    case FNR_ELIMIT: return "limit exceeded";
    case FNR_EPROTO: return "protocol violation";
    case FNR_ESOCKET: return "socket send failed";
    case FNR_EQUEUE: return "connection could not be queued";
    case FNR_ERETRY: return "retry not sent";
    case FNR_ECONN_FLOW: return "connection flow-control credit exhausted";
    case FNR_ESTREAM_FLOW: return "stream flow-control credit exhausted";
    case FNR_ESEAL: return "sealing failed";
    case FNR_EDECRYPT: return "decryption failed";
    case FNR_EDECRYPT_LIMIT: return "decryption failed beyond the integrity limit";
    case FNR_ENOPACKET: return "no packet or frame could be made";
    case FNR_ESTREAM_RESET: return "stream reset";
    case FNR_ESTREAM_DONE: return "stream data already received";
    case FNR_EVERSION: return "unsupported version";
    case FNR_EBUFFERED: return "packet queued until its keys exist";
    case FNR_ESKIPPED: return "packet skipped";
    case FNR_ECID_GEN: return "connection-ID generation failed";
    case FNR_ENO_UNUSED_CID: return "no unused connection ID";
    case FNR_ENOTFOUND: return "connection ID or path not found";
    case FNR_EFRAME: return "frame not allowed here";
    case FNR_ECID_STATE: return "connection-ID state moved backwards";
    case FNR_ECID_LIMIT: return "connection-ID limit reached";
    case FNR_EALPN_CBS: return "ALPN callbacks not found";
    case FNR_EALPN: return "ALPN not registered";
    case FNR_ERECV_REFUSED: return "packet refused for want of receive memory";
    case FNR_EFILTER: return "packet filter refused";
    case FNR_EVN: return "version negotiation ended the attempt";
    case FNR_EMP_OFF: return "multipath not enabled";
    case FNR_ENO_PATH_ID: return "no path ID available";
    case FNR_EPATH_CREATE: return "path creation failed";
    case FNR_ENO_PATH: return "no such path";
    case FNR_EPATH_STATE: return "path in the wrong state";
    case FNR_EREINJ_PATH: return "no path for a reinjected copy";
    case FNR_ELAST_PATH: return "would leave no active path";
    case FNR_EMP_VERSION: return "unsupported multipath version";
    case FNR_EPATH_ID_CAP: return "no path ID left for the connection's life";
    case FNR_EPADDING: return "padding beyond the limit";
    case FNR_EDGRAM_OFF: return "datagrams not supported";
    case FNR_EDGRAM_SIZE: return "datagram too large";
    case FNR_EPMTUD: return "path-MTU size out of range";
    case FNR_ETIMESTAMPS: return "too many receive timestamps";
    // From here the texts carry a "tls: " prefix, which keeps similar failures apart in a log:
    // FNR_ENOMEM reads "no memory", FNR_TLS_ENOMEM "tls: allocation or capacity".
    case FNR_TLS_EINPUT: return "tls: bad input";
    case FNR_TLS_ENOMEM: return "tls: allocation or capacity";
    case FNR_TLS_ELEVEL: return "tls: level not initialised";
    case FNR_TLS_ETP_CODE: return "tls: transport-parameter coding";
    case FNR_TLS_ETP_CHECK: return "tls: transport-parameter check";
    case FNR_TLS_ENOT_STARTED: return "tls: instance not started";
    case FNR_TLS_ECRYPTO: return "tls: protection object not made";
    case FNR_TLS_ELIB: return "tls: library failure";
    case FNR_TLS_EEARLY_REJECTED: return "tls: early data rejected";
    case FNR_TLS_ESEAL: return "tls: seal";
    case FNR_TLS_EOPEN: return "tls: open";
    case FNR_TLS_EDERIVE: return "tls: key derivation";
    case FNR_TLS_EHANDSHAKE: return "tls: handshake processing";
    case FNR_TLS_EHANDSHAKE_DATA: return "tls: handshake data";
    case FNR_TLS_EKEY_UPDATE: return "tls: key update";
    case FNR_TLS_EOPEN_KEY_UPDATE: return "tls: open failed during key update";
    default: return "unknown error";
    }
}
