/*
 * Checks the text that fnr_snprintf, fnr_sprintf_num and fnr_hex_dump write, and the verdicts of
 * the compile-time format checker. A table pairs an expected text with a callable that formats
 * into a given buffer; one test runs each callable with growing room and compares what it wrote
 * with a prefix of that text. Two smaller tests call the char overload and the two helpers
 * directly. The formatter returns the position after its last byte, so lengths come from that
 * pointer and not from a NUL. The static_asserts run during compilation, so a wrong verdict there
 * stops the build.
 */
#include "quic/common/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using fmt_fn = std::function<uint8_t *(uint8_t *, uint8_t *)>;

// run receives the start and the end of the output and returns where the text stopped. It is
// called many times per case, so it must give the same result on each call.
struct format_case {
    const char *name;
    std::string expected;
    fmt_fn run;
};

// The length is 2 although the bytes go on, so the expected "xy" shows that the record's length
// ends the text.
const fnr_str_t kXyz = {2, reinterpret_cast<const uint8_t *>("xyz")};

std::vector<format_case> cases()
{
    using namespace std::string_literals;
    // Arguments are cast to the exact type because a variadic call passes them as they are and the
    // format alone decides how many bits are read. In "%05d" the sign is outside the width: -42
    // gives a minus and five digits, "-00042". In "%.1f" 0.96 rounds to ten tenths, which carries
    // into the integer and gives "1.0". In "%3.1f" the width covers only the integer part, so 3.14
    // becomes two blanks, "3" and ".1". Texts holding a NUL use the s suffix, since a plain
    // literal would be cut at it.
    return {
        {"zero pad counts digits only", "-00042", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%05d", -42); }},
        {"blank pad", "   42", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%5d", 42); }},
        {"int min", "-2147483648", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%d", INT_MIN); }},
        {"unsigned int", "4294967295", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%ud", UINT_MAX); }},
        {"%D", "-7", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%D", -7); }},
        {"hex int", "ff", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%xd", 255); }},
        {"int64 min", "-9223372036854775808",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%i", static_cast<int64_t>(INT64_MIN)); }},
        {"uint64 max", "18446744073709551615",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%ui", static_cast<uint64_t>(UINT64_MAX)); }},
        {"hex lower", "ff", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%xi", static_cast<uint64_t>(255)); }},
        {"hex upper", "FF", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%Xi", static_cast<uint64_t>(255)); }},
        {"hex of negative is unsigned", "ffffffffffffffff",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%xi", static_cast<int64_t>(-1)); }},
        {"hex zero padded, prefix from the format", "err:0x00000abc",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "err:0x%08xi", static_cast<uint64_t>(0xabc)); }},
        {"m gives width 20", std::string(19, ' ') + "5",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%mi", static_cast<int64_t>(5)); }},
        {"%z signed", "-1", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%z", static_cast<size_t>(-1)); }},
        {"%uz", "18446744073709551615",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%uz", static_cast<size_t>(-1)); }},
        {"%l and %L", "-7|7", [](uint8_t *b, uint8_t *e) {
             return fnr_snprintf(b, e, "%l|%uL", static_cast<int64_t>(-7), static_cast<uint64_t>(7));
         }},
        {"%O ignores u", "-5", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%uO", static_cast<int64_t>(-5)); }},
        {"%T and %r hex", "ff|FF", [](uint8_t *b, uint8_t *e) {
             return fnr_snprintf(b, e, "%xT|%Xr", static_cast<int64_t>(255), static_cast<int64_t>(255));
         }},
        {"%P decimal", "12", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%P", static_cast<int64_t>(12)); }},
        {"pointer", "0000000000001234",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%p", reinterpret_cast<void *>(0x1234)); }},
        {"null pointer", "0000000000000000", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%p", nullptr); }},
        {"round up into the integer", "1.0", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%.1f", 0.96); }},
        {"negative fraction", "-3.25", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%.2f", -3.25); }},
        {"precision 0 truncates", "2", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%.0f", 2.9); }},
        {"no precision truncates", "2", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%f", 2.9); }},
        {"fraction zero padded", "7.05", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%.2f", 7.05); }},
        {"width on the integer part", "  3.1", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%3.1f", 3.14); }},
        {"float promoted", "0.5", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%.1f", 0.5f); }},
        {"huge double saturates", "18446744073709551615",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%f", 1e300); }},
        {"text", "abc", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%s", "abc"); }},
        {"text with length", "abc",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%*s", static_cast<size_t>(3), "abcdef"); }},
        {"length may cross a NUL", "a\0b"s,
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%*s", static_cast<size_t>(3), "a\0b"); }},
        {"null text", "(null)",
         [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%s", static_cast<const char *>(nullptr)); }},
        {"length 0 with null text", "||", [](uint8_t *b, uint8_t *e) {
             // A length of 0 must print nothing for a null text, unlike plain "%s", which prints
             // "(null)". The bars make the empty result visible.
             return fnr_snprintf(b, e, "|%*s|", static_cast<size_t>(0), static_cast<const char *>(nullptr));
         }},
        {"%V record", "xy", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%V", &kXyz); }},
        {"unknown conversion writes itself", "q", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%q"); }},
        {"percent, newline, NUL", "%\n\0"s, [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%%%N%Z"); }},
        {"char", "A", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "%c", 'A'); }},
        {"lone percent at the end", "abc", [](uint8_t *b, uint8_t *e) { return fnr_snprintf(b, e, "abc%"); }},
        {"log message", "|conn:0000000000000010|err:0xa|local error|", [](uint8_t *b, uint8_t *e) {
             return fnr_snprintf(b, e, "|conn:%p|err:0x%xi|%s|", reinterpret_cast<void *>(0x10),
                                 static_cast<uint64_t>(10), "local error");
         }},
    };
}

// Every case is also run into every shorter buffer: the output must be the expected text cut at
// the buffer's end, with nothing written at or past end.
TEST(Format, CasesAndEveryTruncation)
{
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.name);
        // For "abc" the room runs from 0 to 5: 0 to 2 cut the text, 3 fits it exactly, and 4 and 5
        // leave bytes over.
        for (size_t room = 0; room <= c.expected.size() + 2; room++) {
            // Eight guard bytes follow end, so a write past it lands in memory the test owns and
            // shows up as a changed 0xee. They also keep the vector non-empty when room is 0.
            std::vector<uint8_t> buf(room + 8, 0xee);
            uint8_t *end = buf.data() + room;
            uint8_t *p = c.run(buf.data(), end);
            // This must hold before p is used as a length below, otherwise the comparison would
            // read past the usable room.
            ASSERT_LE(p, end);
            size_t want = std::min(room, c.expected.size());
            ASSERT_EQ(std::string(reinterpret_cast<char *>(buf.data()), p - buf.data()), c.expected.substr(0, want))
                << "room " << room;
            // The scan starts at p and not at end, so a terminating NUL after a text that fits
            // would fail too.
            for (uint8_t *q = p; q < buf.data() + buf.size(); q++) {
                ASSERT_EQ(*q, 0xee) << "byte written past the text, room " << room;
            }
        }
    }
}

TEST(Format, CharBufferOverload)
{
    // The string is built from the range up to p because nothing terminates the text in buf.
    char buf[16];
    char *p = fnr_snprintf(buf, buf + sizeof(buf), "|n:%ui|", static_cast<uint64_t>(42));
    EXPECT_EQ(std::string(buf, p), "|n:42|");
}

TEST(Format, SprintfNumAndHexDump)
{
    uint8_t buf[32];
    // 0xbeef has four digits, so width 6 puts two pad characters in front.
    uint8_t *p = fnr_sprintf_num(buf, buf + sizeof(buf), 0xbeef, '0', FNR_NUM_HEX_UPPER, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), p - buf), "00BEEF");
    // Zero has to yield one digit even when no width is asked for.
    p = fnr_sprintf_num(buf, buf + sizeof(buf), 0, ' ', FNR_NUM_DEC, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), p - buf), "0");

    const uint8_t data[] = {0x00, 0x9f, 0xa0, 0xff};
    // Four bytes give eight digits; the ninth char is a marker that must keep its 'z', which shows
    // that no NUL is added.
    char hex[9];
    memset(hex, 'z', sizeof(hex));
    EXPECT_EQ(fnr_hex_dump(hex, data, sizeof(data)), hex + 8);
    EXPECT_EQ(std::string(hex, 9), "009fa0ffz");
}

// The compile-time checker gates every log call of the stack: it must take the calls written
// the documented way and refuse the ones that read the wrong width from the argument list.
using fnr_fmt_detail::check_format;
using fnr_fmt_detail::mismatch;
using fnr_fmt_detail::ok;
using fnr_fmt_detail::too_few;
using fnr_fmt_detail::too_many;

// The fixed underlying types set the width the checker sees: small_enum counts as 32 bits and fits
// "%d", wide_enum as 64 bits and fits "%O".
enum small_enum : uint32_t { SMALL_A };
enum class wide_enum : uint64_t { WIDE_A };
// decltype on the bit-field member gives its declared type, unsigned, so a one-bit flag is checked
// as a 32-bit argument.
struct bits {
    unsigned flag : 1;
};

// The template arguments stand for the types of the call's arguments, in order.
static_assert(check_format<uint64_t, const char *>("|x:%ui|y:%s|") == ok);
static_assert(check_format<int64_t, uint64_t, int64_t>("%i|%xi|%Xmi") == ok);
// bool, uint8_t and char are promoted to int in a variadic call, which is why "%d" and "%c" may
// take them.
static_assert(check_format<int, unsigned, bool, uint8_t, small_enum, char>("%d%ud%d%d%d%c") == ok);
// Signedness does not matter here: size_t is accepted by the signed "%z" as well as by "%uz".
static_assert(check_format<size_t, size_t, long, unsigned long long, wide_enum>("%z%uz%l%L%O") == ok);
static_assert(check_format<void *, const int *, std::nullptr_t, const char *>("%p%p%p%p") == ok);
// "%*s" uses up two arguments, first the length and then the text.
static_assert(check_format<size_t, const char *>("%*s") == ok);
static_assert(check_format<size_t, const uint8_t *>("%*s") == ok);
static_assert(check_format<char *, const void *, const char[4]>("%s%s%s") == ok);
static_assert(check_format<const fnr_str_t *, double, float>("%V%.2f%f") == ok);
// None of these conversions reads an argument, not even the unknown "%q", so an empty list is
// right.
static_assert(check_format<>("%% %N %Z %q|no args|") == ok);
static_assert(check_format<decltype(bits{}.flag)>("%d") == ok);

static_assert(check_format<uint32_t>("%ui") == mismatch);      // 32 bits read as 64
static_assert(check_format<int>("%i") == mismatch);
static_assert(check_format<uint64_t>("%d") == mismatch);       // 64 bits read as 32
static_assert(check_format<size_t>("%d") == mismatch);
static_assert(check_format<int, const char *>("%*s") == mismatch);   // length must be a size_t
static_assert(check_format<int>("%s") == mismatch);
static_assert(check_format<const int *>("%s") == mismatch);
static_assert(check_format<int>("%f") == mismatch);
static_assert(check_format<double>("%d") == mismatch);
// Matching the size is not enough: both are pointers, but "%V" reads a length and a pointer
// through its argument.
static_assert(check_format<const char *>("%V") == mismatch);
static_assert(check_format<uint64_t>("%p") == mismatch);
static_assert(check_format<>("%d") == too_few);
// The size_t satisfies the length, so what is reported is the absent text and not a mismatch.
static_assert(check_format<size_t>("%*s") == too_few);
static_assert(check_format<int, int>("%d") == too_many);
static_assert(check_format<int>("no conversion") == too_many);

} // namespace
