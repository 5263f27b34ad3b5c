/*
 * Checks the QPACK Huffman coder against published vectors, against itself in round trips, and
 * against the Python hpack package. The helper encode sizes its buffer from the length function
 * and confirms that the writer filled it; decode drives the streaming decoder with chosen steps of
 * input and output. The decoder keeps its place in a context between calls, so the same bytes are
 * run whole and in small pieces and must give the same result. The last two tests run a Python
 * script through the shell and compare what it prints.
 */
#include "quic/http3/qpack/huffman.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "quic/http3/qpack/qpack_result.h"
#include "tests/support/hex.h"

namespace {

using bytes = std::vector<uint8_t>;
using halyx::test::hex;
using halyx::test::unhex;

bytes to_bytes(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// The buffer gets exactly the predicted length, so the pointer check ties the length function to
// the writer. A mismatch marks the test as failed but still returns the bytes.
bytes encode(const bytes &in)
{
    bytes out(fnr_huffman_enc_len(in.data(), in.size()));
    uint8_t *end = fnr_huffman_enc(out.data(), in.data(), in.size());
    EXPECT_EQ(end, out.data() + out.size());
    return out;
}

// Decodes in with the input cut into pieces of in_step bytes and the output given out_step bytes
// of room per call; the last piece carries the last flag. Returns the result of the failing call,
// or 0 with the decoded bytes in *out.
int64_t decode(const bytes &in, size_t in_step, size_t out_step, bytes *out, bool *saw_half_byte = nullptr)
{
    fnr_huffman_dec_ctx_t ctx;
    fnr_huffman_dec_init(&ctx);
    // The shortest code has 5 bits, so n input bytes give at most 8n/5 symbols: 5 bytes give at
    // most 8 and get room for 18. The extra 8 keep the buffer from being empty for empty input.
    out->assign(in.size() * 2 + 8, 0);
    size_t pos = 0;
    size_t n = 0;
    int guard = 0;
    // The body runs once even for empty input, so the decoder still gets the last flag.
    do {
        const size_t piece = std::min(in_step, in.size() - pos);
        const bool last = pos + piece == in.size();
        const size_t room = std::min(out_step, out->size() - n);
        size_t produced = 0;
        const int64_t r = fnr_huffman_dec(&ctx, out->data() + n, room, in.data() + pos, piece, last, &produced);
        if (r < 0) {
            return r;
        }
        // high_next is 0 when the call stopped between the two nibbles of a byte, with the low one
        // still to decode.
        if (saw_half_byte != nullptr && ctx.high_next == 0) {
            *saw_half_byte = true;
        }
        // The result counts input bytes used up, which may be fewer than offered; the remainder is
        // offered again on the next turn.
        pos += static_cast<size_t>(r);
        n += produced;
        // A decoder that used no input and reported no error would loop forever; the count turns
        // that into a failure.
        if (++guard > 100000) {
            return -1;
        }
    } while (pos < in.size());
    out->resize(n);
    return 0;
}

struct vector_case {
    std::string text;
    const char *huffman;
};

// RFC 7541 Appendix C.4 and C.6.
const vector_case kRfcVectors[] = {
    {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
    {"no-cache", "a8eb 1064 9cbf"},
    {"custom-key", "25a8 49e9 5ba9 7d7f"},
    {"custom-value", "25a8 49e9 5bb8 e8b4 bf"},
    {"302", "6402"},
    {"private", "aec3 771a 4b"},
    {"Mon, 21 Oct 2013 20:13:21 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
    {"https://www.example.com", "9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
    {"307", "640e ff"},
    {"Mon, 21 Oct 2013 20:13:22 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff"},
    {"gzip", "9bd9 ab"},
    {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
     "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 "
     "07"},
};

TEST(Huffman, EncodesTheRfcExamples)
{
    for (const vector_case &c : kRfcVectors) {
        SCOPED_TRACE(c.text);
        const bytes text = to_bytes(c.text);
        // The length is checked against the vector by itself, since encode relies on the same
        // function.
        EXPECT_EQ(fnr_huffman_enc_len(text.data(), text.size()), unhex(c.huffman).size());
        EXPECT_EQ(hex(encode(text)), hex(unhex(c.huffman)));
    }
}

TEST(Huffman, DecodesTheRfcExamplesInAnyPieces)
{
    bool saw_half_byte = false;
    for (const vector_case &c : kRfcVectors) {
        const bytes wire = unhex(c.huffman);
        // whole; one input byte per call; one output byte per call (which stops after high
        // nibbles); both at once
        const std::pair<size_t, size_t> steps[] = {{wire.size(), 1000}, {1, 1000}, {1000, 1}, {1, 1}, {3, 2}};
        for (const auto &[in_step, out_step] : steps) {
            SCOPED_TRACE(c.text + " in_step=" + std::to_string(in_step) + " out_step=" + std::to_string(out_step));
            bytes out;
            ASSERT_EQ(decode(wire, in_step, out_step, &out, &saw_half_byte), 0);
            EXPECT_EQ(std::string(out.begin(), out.end()), c.text);
        }
    }
    // The flag is never reset between runs, so this proves that at least one of them stopped in
    // mid-byte and the resume path was really taken.
    EXPECT_TRUE(saw_half_byte);
}

TEST(Huffman, ResumesWithTheLowNibbleWhenTheOutputFillsAfterTheHighNibble)
{
    // "aa": 00011 00011 + padding = 0x18 0xff; the second 'a' completes in the high nibble of the
    // second byte.
    const bytes wire = {0x18, 0xff};
    fnr_huffman_dec_ctx_t ctx;
    fnr_huffman_dec_init(&ctx);
    uint8_t out[2] = {};
    size_t produced = 0;
    // 0x18 is 00011 000: the first 'a' fills the single output byte, and 000 stays in the context
    // as the start of the second.
    ASSERT_EQ(fnr_huffman_dec(&ctx, out, 1, wire.data(), 2, true, &produced), 1);
    EXPECT_EQ(produced, 1u);
    EXPECT_EQ(ctx.high_next, 1);
    // The high nibble supplies the missing 11, but the byte counts as unused while its low nibble
    // waits, so the result is 0 with one byte produced.
    ASSERT_EQ(fnr_huffman_dec(&ctx, out + 1, 1, wire.data() + 1, 1, true, &produced), 0);
    EXPECT_EQ(produced, 1u);
    EXPECT_EQ(ctx.high_next, 0);
    uint8_t spare = 0;
    ASSERT_EQ(fnr_huffman_dec(&ctx, &spare, 1, wire.data() + 1, 1, true, &produced), 1); // the padding
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'a');
}

TEST(Huffman, ChecksPaddingAndEos)
{
    // Two errors are told apart: a bad end of input, and a complete EOS code inside it. In the
    // first case 5 x 5 code bits leave 7 of 32 bits for padding, which passes; in the third, 8 x 5
    // = 40 bits are followed by 8 more, which fails.
    struct pad_case {
        const char *what;
        bytes wire;
        int64_t result; // 0: decodes to text
        std::string text;
    };
    const pad_case cases[] = {
        {"seven 1 bits of padding", {0x18, 0xc6, 0x31, 0xff}, 0, "aaaaa"},
        {"no padding", {0x18, 0xc6, 0x31, 0x8c, 0x63}, 0, "aaaaaaaa"},
        {"eight 1 bits of padding", {0x18, 0xc6, 0x31, 0x8c, 0x63, 0xff}, FNR_QPACK_EHUFFMAN_END, ""},
        {"a lone byte of 1 bits", {0xff}, FNR_QPACK_EHUFFMAN_END, ""},
        {"padding with a 0 bit", {0x1e}, FNR_QPACK_EHUFFMAN_END, ""},
        {"ends inside a 10-bit code", {0xfe}, FNR_QPACK_EHUFFMAN_END, ""},
        {"EOS alone", {0xff, 0xff, 0xff, 0xfc}, FNR_QPACK_EHUFFMAN, ""},
        {"EOS after a symbol", {0x1f, 0xff, 0xff, 0xff, 0xff}, FNR_QPACK_EHUFFMAN, ""},
        {"EOS before a symbol", {0xff, 0xff, 0xff, 0xfc, 0x7f}, FNR_QPACK_EHUFFMAN, ""},
        {"empty", {}, 0, ""},
    };
    for (const pad_case &c : cases) {
        for (size_t step : {size_t{1}, size_t{1000}}) {
            SCOPED_TRACE(std::string(c.what) + " step=" + std::to_string(step));
            bytes out;
            const int64_t r = decode(c.wire, step, 1000, &out);
            EXPECT_EQ(r, c.result);
            // On failure decode returns before trimming out, so its contents are not the decoded
            // text.
            if (r == 0) {
                EXPECT_EQ(std::string(out.begin(), out.end()), c.text);
            }
        }
    }

    // Without the last flag an unfinished symbol is only pending; the end is checked when the
    // last flag comes, also with no further input.
    fnr_huffman_dec_ctx_t ctx;
    fnr_huffman_dec_init(&ctx);
    const uint8_t half[] = {0xfe};
    uint8_t out[4];
    size_t produced = 0;
    // The byte is taken although its code is unfinished. Its bits now live in the context, which
    // is why the following call can fail without any input.
    EXPECT_EQ(fnr_huffman_dec(&ctx, out, sizeof(out), half, 1, false, &produced), 1);
    EXPECT_EQ(fnr_huffman_dec(&ctx, out, sizeof(out), half, 0, true, &produced), FNR_QPACK_EHUFFMAN_END);
}

TEST(Huffman, RoundTripsEveryByteAndRandomStrings)
{
    for (int b = 0; b < 256; b++) {
        // Doubling the byte starts its code at a second bit offset, unless the code length is a
        // multiple of 8; the 'x' makes another code follow it.
        const bytes in = {static_cast<uint8_t>(b), static_cast<uint8_t>(b), 'x'};
        bytes out;
        ASSERT_EQ(decode(encode(in), 1, 1, &out), 0) << "byte " << b;
        ASSERT_EQ(out, in) << "byte " << b;
    }
    const uint32_t seed = 20240917;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 500; i++) {
        bytes in(rng() % 64);
        for (auto &c : in) {
            // Odd rounds draw from all byte values, even rounds from printable ASCII, 0x20 to 0x20
            // + 94 = 0x7e.
            c = static_cast<uint8_t>(i % 2 ? rng() : 0x20 + rng() % 95);
        }
        bytes out;
        ASSERT_EQ(decode(encode(in), 1 + rng() % 4, 1 + rng() % 5, &out), 0) << i;
        ASSERT_EQ(out, in) << i;
    }
}

// ---- cross-check against the HPACK code shipped by python3-hpack -----------------------------

const char *kHpackData = "/usr/lib/python3/dist-packages/hpack/huffman_constants.py";

std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs cmd through the shell and appends its standard output to *out. Returns true only for exit
// status 0, so a script that dies halfway is a failure even if it printed something.
bool run(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    char buf[4096];
    size_t n;
    // Reading to the end before pclose matters: a child with more output than the pipe holds would
    // block while pclose waits for it.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out->append(buf, n);
    }
    return pclose(p) == 0;
}

TEST(Huffman, CodeTableMatchesPythonHpack)
{
    ASSERT_EQ(access(kHpackData, R_OK), 0) << kHpackData << " missing: install python3-hpack (scripts/install-deps.sh)";
    // The script stands inside double quotes on the shell command line, so it uses single quotes
    // throughout. It prints one "length code" pair per symbol, in symbol order.
    const std::string script = "import runpy; d = runpy.run_path('" + std::string(kHpackData) +
                               "'); [print(l, c) for c, l in zip(d['REQUEST_CODES'], d['REQUEST_CODES_LENGTH'])]";
    std::string out;
    ASSERT_TRUE(run(python() + " -c \"" + script + "\"", &out)) << out;
    std::istringstream in(out);
    int sym = 0;
    unsigned bits;
    uint64_t code;
    while (in >> bits >> code) {
        // The symbol number is just the count of pairs read; it must be checked before it indexes
        // the table.
        ASSERT_LT(sym, FNR_HUFFMAN_SYMBOLS);
        EXPECT_EQ(fnr_huffman_enc_table[sym].bits, bits) << "symbol " << sym;
        EXPECT_EQ(fnr_huffman_enc_table[sym].code, code) << "symbol " << sym;
        sym++;
    }
    // Catches a listing that is empty or breaks off early, which the loop alone would accept.
    EXPECT_EQ(sym, FNR_HUFFMAN_SYMBOLS);
}

TEST(Huffman, EncodingMatchesPythonHpackOnRandomStrings)
{
    ASSERT_EQ(access(kHpackData, R_OK), 0) << kHpackData << " missing: install python3-hpack (scripts/install-deps.sh)";
    const uint32_t seed = 7541;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<bytes> inputs;
    for (int i = 0; i < 300; i++) {
        bytes s(1 + rng() % 40);
        for (auto &c : s) {
            c = static_cast<uint8_t>(rng());
        }
        inputs.push_back(s);
    }
    // mkstemp writes the chosen name over the X characters, so this must be a writable array.
    char path[] = "/tmp/halyx_huffman_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The stream's scope ends before Python starts, so the file is flushed and closed by then.
        std::ofstream f(path);
        for (const bytes &s : inputs) {
            f << hex(s) << "\n";
        }
    }
    const std::string script = "import sys; sys.path.insert(0, '/usr/lib/python3/dist-packages'); "
                               "from hpack.huffman import HuffmanEncoder; "
                               "from hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH; "
                               "e = HuffmanEncoder(REQUEST_CODES, REQUEST_CODES_LENGTH); "
                               "[print(e.encode(bytes.fromhex(l.strip())).hex()) for l in open('" +
                               std::string(path) + "')]";
    std::string out;
    const bool ok = run(python() + " -c \"" + script + "\"", &out);
    // Removed before the assertion, which would leave the function on failure and the file behind.
    unlink(path);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    std::string line;
    size_t i = 0;
    while (std::getline(in, line) && i < inputs.size()) {
        SCOPED_TRACE("input " + hex(inputs[i]));
        EXPECT_EQ(hex(encode(inputs[i])), line);
        bytes decoded;
        // Decodes the bytes Python produced, not our own, so the decoder is checked independently
        // of our encoder.
        ASSERT_EQ(decode(unhex(line), 5, 7, &decoded), 0);
        EXPECT_EQ(decoded, inputs[i]);
        i++;
    }
    EXPECT_EQ(i, inputs.size());
}

} // namespace
