// Hot paths of the common layer: varints (every frame), SipHash lookups (every received
// datagram), receive-record updates (every received packet) and log-line formatting.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "quic/common/format.h"
#include "quic/common/log.h"
#include "quic/common/str_hash_table.h"
#include "quic/common/varint.h"
#include "quic/transport/recv_record.h"

namespace {

// Encodes 64 values back to back, then decodes until the reader reaches the write position, so
// both directions count in one iteration.
void BM_VarintWriteRead(benchmark::State &state)
{
    // A QUIC varint takes at most 8 bytes, so 64 of them always fit.
    uint8_t buf[8 * 64];
    std::vector<uint64_t> values;
    for (uint64_t i = 0; i < 64; i++) {
        // The shift runs from 2 to 63, which keeps each value below 2^62, the varint limit, and
        // mixes encoded lengths; i = 62 starts again at 2.
        values.push_back((i * 0x9e3779b97f4a7c15ULL) >> (i % 62 + 2));
    }
    for (auto _ : state) {
        uint8_t *p = buf;
        for (uint64_t v : values) {
            p = fnr_varint_write(p, v);
        }
        const uint8_t *q = buf;
        uint64_t sum = 0;
        // Progress depends on the returned length: a read returning 0 would loop forever.
        while (q < p) {
            uint64_t v = 0;
            q += fnr_varint_read(q, p, &v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_VarintWriteRead);

void BM_SipHashCid(benchmark::State &state)
{
    fnr_siphash_ctx_t ctx;
    uint8_t key[FNR_SIPHASH_KEY_LEN];
    for (int i = 0; i < FNR_SIPHASH_KEY_LEN; i++) {
        key[i] = uint8_t(i);
    }
    // Keyed once before the loop, so only hashing is timed.
    fnr_siphash_init(&ctx, key);
    uint8_t cid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        // Changes the input on each pass; the byte wraps from 255 to 0, giving 256 different IDs.
        cid[0]++;
        benchmark::DoNotOptimize(fnr_siphash(&ctx, cid, sizeof cid));
    }
}
BENCHMARK(BM_SipHashCid);

void BM_RecvRecordInOrder(benchmark::State &state)
{
    fnr_recv_record_t rr;
    fnr_recv_record_init(&rr);
    // Lives outside the loop, so numbers keep rising across iterations in one record.
    uint64_t pn = 0;
    for (auto _ : state) {
        // mostly in order, with a hole every 16 packets filled later
        benchmark::DoNotOptimize(fnr_recv_record_add(&rr, pn));
        if ((pn & 15) == 15) {
            benchmark::DoNotOptimize(fnr_recv_record_add(&rr, pn + 2));
            pn += 1;
        }
        pn++;
    }
    fnr_recv_record_destroy(&rr);
}
BENCHMARK(BM_RecvRecordInOrder);

void BM_FormatLogLine(benchmark::State &state)
{
    uint8_t buf[FNR_LOG_LINE_MAX];
    int x = 0;
    for (auto _ : state) {
        // The growing x varies the len field between passes.
        uint8_t *end = fnr_snprintf(buf, buf + sizeof buf, "|conn:%p|state:%s|pn:%ui|len:%d|rtt:%.3f|",
                                    static_cast<void *>(buf), "ESTABED", uint64_t(123456789), x++, 12.345);
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_FormatLogLine);

} // namespace
