// Result codes of the HTTP/3 layer and the HTTP/3 wire error codes.
//
// Results are negative ints, 0 success. The HTTP/3 layer also returns the transport's -600 codes
// (quic/include/fnr_result.h): -603 no memory for buffers and contexts, -610 would block, -611 bad
// argument, -612 the HTTP/3 stream has no QUIC stream any more, -616 the ALPN has no HTTP/3
// context, -625 a server-initiated bidirectional stream at a client. Its own codes are the -800
// range below, plus two control-stream codes of the -200 range.
//
// Wire codes (RFC 9114 section 8.1, RFC 9204 section 6, RFC 9297 section 2.1) are what a raised
// connection or stream error carries to the peer.
#pragma once

#include <cstdint>

enum : int {
    FNR_H3_ESECOND_SETTINGS = -261,    // a second SETTINGS frame on the control stream
    FNR_H3_ESETTINGS_PARSE = -265,     // a SETTINGS payload could not be applied

    FNR_H3_ENOMEM = -800,              // no memory (request layer, header lists, blocked data)
    FNR_H3_ESTREAM_CREATE = -801,      // an HTTP/3 stream cannot be created for a peer stream
    FNR_H3_EREQUEST_CREATE = -802,     // a request object cannot be created
    FNR_H3_ECONN_CREATE = -804,        // the HTTP/3 connection cannot be created
    FNR_H3_EUNI_STREAM = -808,         // a unidirectional stream's data cannot be processed
    FNR_H3_EREQUEST_STREAM = -809,     // a request stream's data cannot be processed, or blocked data over its limit
    FNR_H3_EPARAM = -811,              // bad argument (request layer, header lists)
    FNR_H3_EBUF_SMALL = -812,          // output buffer too small (priority text)
    FNR_H3_EFRAME = -813,              // malformed frame or frame sequence
    FNR_H3_EUNI_TYPE = -814,           // a peer unidirectional stream is not acceptable
    FNR_H3_EDATA_STATE = -816,         // more DATA payload sent than the frame's length
    FNR_H3_ESECTION = -823,            // a header section is not acceptable (too large, forbidden field, a third section)
    FNR_H3_ESETTINGS_VALUE = -824,     // invalid SETTINGS value
    FNR_H3_EBLOCKED_STREAMS = -825,    // too many streams blocked on QPACK
    FNR_H3_ESTREAM_READ = -826,        // the QUIC stream cannot be read
    FNR_H3_EPRIORITY = -827,           // invalid priority
    FNR_H3_EBIDI_TYPE = -828,          // unexpected BIDI_STREAM_TYPE value
    FNR_H3_EBYTESTREAM_CREATE = -829,  // a bytestream object cannot be created
    FNR_H3_EBYTESTREAM = -830,         // a bytestream's data cannot be processed
    FNR_H3_EREQUEST_ONLY_FRAME = -833, // a request-only frame on the control stream
    FNR_H3_EMISSING_SETTINGS = -834,   // the control stream did not start with SETTINGS
    FNR_H3_ECONTROL_ONLY_FRAME = -835, // a control-only frame, or a misplaced PUSH_PROMISE, on a request stream
    FNR_H3_EMAX_PUSH_ID = -836,        // a misplaced or decreasing MAX_PUSH_ID
};

// HTTP/3 application error codes on the wire.
enum fnr_h3_err_code_t : uint64_t {
    H3_DATAGRAM_ERROR = 0x33,          // HTTP datagram rules broken (RFC 9297)

    H3_NO_ERROR = 0x100,
    H3_GENERAL_PROTOCOL_ERROR = 0x101,
    H3_INTERNAL_ERROR = 0x102,
    H3_STREAM_CREATION_ERROR = 0x103,
    H3_CLOSED_CRITICAL_STREAM = 0x104,
    H3_FRAME_UNEXPECTED = 0x105,
    H3_FRAME_ERROR = 0x106,
    H3_EXCESSIVE_LOAD = 0x107,
    H3_ID_ERROR = 0x108,
    H3_SETTINGS_ERROR = 0x109,
    H3_MISSING_SETTINGS = 0x10a,
    H3_REQUEST_REJECTED = 0x10b,
    H3_REQUEST_CANCELLED = 0x10c,
    H3_REQUEST_INCOMPLETE = 0x10d,
    H3_MESSAGE_ERROR = 0x10e,
    H3_CONNECT_ERROR = 0x10f,
    H3_VERSION_FALLBACK = 0x110,

    QPACK_DECOMPRESSION_FAILED = 0x200,
    QPACK_ENCODER_STREAM_ERROR = 0x201,
    QPACK_DECODER_STREAM_ERROR = 0x202,
};
