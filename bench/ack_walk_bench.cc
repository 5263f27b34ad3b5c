// Cost of one ACK of a path while another path has packets in flight, run by hand:
//   build/release/bench/ack_walk_bench
// Each iteration sends one packet on path 0 and processes the ACK for it (the acknowledgement
// walk, then loss detection). Arg: packets of path 1 sitting unacknowledged ahead of it in the
// shared number space (0, 2,000, 20,000). With a walk confined to the acknowledging path the
// three figures are the same; a walk that steps over the other path's packets grows with them.
#include <benchmark/benchmark.h>

#include "quic/recovery/ack_processing.h"
#include "quic/transport/conn.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"
#include "tests/quic/recovery/fake_cc.h"
#include "tests/support/link_sim.h"

namespace {

void BM_AckBehindOtherPath(benchmark::State &state)
{
    const auto others = static_cast<uint64_t>(state.range(0));
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    h.create();
    fnr_send_queue_t *q = h.queue();
    q->sndq_max_packets = others + 1024;
    // Path 1's packets, oldest in the list, never acknowledged here.
    for (uint64_t i = 0; i < others; i++) {
        fnr_packet_out_t *po = h.packet(fnr_frame_type_mask(FNR_FRAME_TYPE_STREAM));
        fnr_send_queue_remove_packet(po);
        po->po_path_id = 1;
        po->pkt_num = i;
        po->po_sent_time = RecoveryHarness::now();
        if (fnr_send_queue_insert_unacked(po, &q->unacked_list[FNR_PNS_APP_DATA], q) != 0) {
            state.SkipWithError("unacknowledged list full");
            return;
        }
    }
    for (auto _ : state) {
        fnr_packet_out_t *po = h.send_stream(1000);
        RecoveryHarness::advance(1000);
        const uint64_t pn = po->pkt_num;
        if (h.ack({{pn, pn}}) != 0) {
            state.SkipWithError("ACK refused");
            return;
        }
    }
    state.counters["other_path_packets"] = static_cast<double>(others);
}
BENCHMARK(BM_AckBehindOtherPath)->Arg(0)->Arg(2000)->Arg(20000);

}  // namespace
