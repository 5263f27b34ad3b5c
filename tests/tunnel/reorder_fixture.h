// Shared pieces of the reorder engine tests: the settings halyx_config_new gives, inner UDP
// packets that carry an id in their payload, stamped datagrams, and a receive engine whose
// deliveries are recorded, driven on a test clock (the engines take the time as an argument).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/tunnel/ip_packets.h"
#include "tunnel/config.h"
#include "tunnel/reorder.h"

namespace halyx::test {

inline halyx_reorder_config_t reorder_defaults()
{
    halyx_config_t *c = halyx_config_new();
    halyx_reorder_config_t r = c->reorder;
    halyx_config_free(c);
    return r;
}

// A UDP packet of flow `sport` (10.0.0.1:sport -> 10.0.0.2:5000) with `payload` bytes of UDP
// payload (at least 4), the first four holding `id`.
inline std::vector<uint8_t> udp_packet(uint32_t id, uint16_t sport = 4000, size_t payload = 100)
{
    Ip4 p{.proto = 17, .sport = sport, .dport = 5000, .payload = payload < 4 ? 4 : payload};
    auto pkt = p.build();
    memcpy(pkt.data() + 28, &id, 4);
    return pkt;
}

inline uint32_t packet_id(const uint8_t *pkt, size_t len)
{
    uint32_t id = UINT32_MAX;
    if (len >= 32) memcpy(&id, pkt + 28, 4);
    return id;
}

// A datagram payload: the reorder header for `seq` (flow start when `start`) and the packet.
inline std::vector<uint8_t> stamped(uint64_t seq, const std::vector<uint8_t> &inner, bool start = false)
{
    std::vector<uint8_t> d = {kReorderType, static_cast<uint8_t>(start ? kReorderFlagFlowStart : 0)};
    for (int i = 5; i >= 0; --i) d.push_back(static_cast<uint8_t>(seq >> (8 * i)));
    d.insert(d.end(), inner.begin(), inner.end());
    return d;
}

// A receive engine on a test clock that records the id of every delivered packet.
class Receiver {
public:
    explicit Receiver(const halyx_reorder_config_t &cfg, uint64_t seed = 0x5eed)
    {
        rx = reorder_rx_create(&cfg, seed, &Receiver::on_deliver, this);
    }
    ~Receiver() { reorder_rx_free(rx); }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // input: the datagram arrives at the current time.
    void input(const std::vector<uint8_t> &d) { reorder_rx_input(rx, d.data(), d.size(), now_us); }
    // send: packet `id` of flow `sport` with sequence `seq` arrives.
    void send(uint64_t seq, uint32_t id, uint16_t sport = 4000, bool start = false, size_t payload = 100)
    {
        input(stamped(seq, udp_packet(id, sport, payload), start));
    }
    void advance_ms(double ms) { now_us += static_cast<uint64_t>(ms * 1000); }
    void tick() { reorder_rx_tick(rx, now_us); }

    halyx_reorder_stats_t stats() const
    {
        halyx_reorder_stats_t s{};
        reorder_rx_get_stats(rx, &s);
        return s;
    }
    // The ids delivered since the last call.
    std::vector<uint32_t> take()
    {
        std::vector<uint32_t> out;
        out.swap(delivered);
        return out;
    }

    reorder_rx_t *rx = nullptr;
    uint64_t now_us = 1000000;
    std::vector<uint32_t> delivered;

private:
    static void on_deliver(const uint8_t *pkt, size_t len, void *user)
    {
        static_cast<Receiver *>(user)->delivered.push_back(packet_id(pkt, len));
    }
};

}  // namespace halyx::test
