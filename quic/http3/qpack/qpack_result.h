// Result codes of QPACK: the -900 range, plus -512 to -514 for string literals and the two
// instruction streams. 0 is success; the HTTP/3 layer turns these into connection errors.
#pragma once

enum : int {
    FNR_QPACK_ESTR_TOO_LONG = -512,        // string literal longer than allowed, or its buffer cannot grow
    FNR_QPACK_EENCODER_INS = -513,         // malformed encoder instruction
    FNR_QPACK_EICI = -514,                 // Insert Count Increment of 0 or beyond the insert count

    FNR_QPACK_EINT_OVERFLOW = -900,        // prefixed integer above 2^62 - 1 or too many continuation bytes
    FNR_QPACK_EDECODER_STREAM = -901,      // Section Acknowledgment, Stream Cancellation or Insert Count Increment refused
    FNR_QPACK_EDECOMPRESS = -902,          // bad field section, field line or index
    FNR_QPACK_ECAPACITY = -905,            // table capacity above the advertised maximum
    FNR_QPACK_EHEADERS_GROW = -907,        // the header list cannot grow
    FNR_QPACK_EUNFINISHED = -909,          // bytes left inside an unfinished instruction
    FNR_QPACK_EENTRY_REFERRED = -910,      // the oldest entry is still referred to and cannot be evicted
    FNR_QPACK_ENO_ENTRY = -911,            // entry not found, empty table, index outside the table
    FNR_QPACK_ESTATE = -912,               // reader or setting used in a state that does not allow it
    FNR_QPACK_ENO_SPACE = -913,            // size above the capacity or above what eviction may free
    FNR_QPACK_EHUFFMAN = -914,             // Huffman code reaching the failure state (e.g. an EOS symbol)
    FNR_QPACK_EHUFFMAN_END = -915,         // Huffman string ending inside a symbol or with bad padding
};
