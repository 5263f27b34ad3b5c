// Two HTTP/3 connections on the stream machinery of two bare QUIC connection records (no packets,
// no TLS, no engine): the client and server sides of tests/quic/transport/stream_fixture.h with
// this layer's stream callbacks, an HTTP/3 connection each, and a pump that moves the STREAM
// frames one side queued to the other and runs the receiver's read and write walks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/http3/h3_conn.h"
#include "quic/http3/h3_request.h"
#include "quic/http3/h3_stream.h"
#include "tests/quic/transport/stream_fixture.h"

namespace h3_fixture {

using stream_fixture::Endpoint;
using stream_fixture::Frame;

// What the application saw on one side.
struct AppRecord {
    int conn_created = 0;
    int conn_closed = 0;
    int refuse_conn = 0;
    std::vector<fnr_h3_request_t *> requests;  // created, in order
    int requests_closed = 0;
    std::vector<uint32_t> read_flags;          // every read notice's flags
    std::vector<std::string> headers;          // "name: value" of every header list read
    std::string body;                          // body bytes read
    int body_fin = 0;                          // recv_body reported fin
    int header_fin = 0;                        // recv_headers reported fin
    int writable = 0;
    bool close_on_read = false;                // the application closes the request in its read notice
    int refuse_requests = 0;                   // the request create notice's result
    bool read_nothing = false;                 // the read notice reads nothing (a stalled application)
    int settings_notices = 0;                  // h3_conn_settings_notify calls
    fnr_h3_conn_settings_t peer_settings{};    // what the last one carried
    std::vector<uint64_t> goaway_ids;          // h3_conn_goaway_notify calls
};

inline AppRecord *rec_of(void *ud) { return static_cast<AppRecord *>(ud); }

inline int on_conn_create(fnr_h3_conn_t *, const fnr_cid_t *, void *ud)
{
    rec_of(ud)->conn_created++;
    return rec_of(ud)->refuse_conn;
}
inline int on_conn_close(fnr_h3_conn_t *, const fnr_cid_t *, void *ud)
{
    rec_of(ud)->conn_closed++;
    return 0;
}
inline AppRecord *g_server_rec = nullptr; // peer requests carry no user data: the server's record

inline int on_req_create(fnr_h3_request_t *h3r, void *ud)
{
    AppRecord *r = ud != nullptr ? rec_of(ud) : g_server_rec;
    if (ud == nullptr && g_server_rec != nullptr) {
        fnr_h3_request_set_user_data(h3r, g_server_rec);
    }
    if (r != nullptr) r->requests.push_back(h3r);
    return r != nullptr ? r->refuse_requests : 0;
}
inline int on_req_close(fnr_h3_request_t *, void *ud)
{
    if (ud != nullptr) rec_of(ud)->requests_closed++;
    return 0;
}
inline int on_req_read(fnr_h3_request_t *h3r, uint32_t flags, void *ud)
{
    AppRecord *r = rec_of(ud);
    r->read_flags.push_back(flags);
    if (r->read_nothing) {
        return 0;
    }
    if (flags & (FNR_H3_READ_HEADER | FNR_H3_READ_TRAILER)) {
        uint8_t fin = 0;
        fnr_http_headers_t *h;
        while ((h = fnr_h3_request_recv_headers(h3r, &fin)) != nullptr) {
            for (size_t i = 0; i < h->count; i++) {
                r->headers.push_back(std::string(h->headers[i].name, h->headers[i].name_len) + ": " +
                                     std::string(h->headers[i].value, h->headers[i].value_len));
            }
            r->header_fin |= fin;
        }
    }
    if (flags & FNR_H3_READ_BODY) {
        uint8_t buf[1000];
        uint8_t fin = 0;
        int64_t n;
        while ((n = fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin)) > 0) {
            r->body.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
        r->body_fin |= fin;
    }
    if (r->close_on_read) {
        (void)fnr_h3_request_close(h3r);
    }
    return 0;
}
inline int on_req_write(fnr_h3_request_t *, void *ud)
{
    rec_of(ud)->writable++;
    return 0;
}

inline void on_settings(fnr_h3_conn_t *, const fnr_h3_conn_settings_t *peer, void *ud)
{
    rec_of(ud)->settings_notices++;
    rec_of(ud)->peer_settings = *peer;
}
inline void on_goaway(fnr_h3_conn_t *, uint64_t id, void *ud)
{
    rec_of(ud)->goaway_ids.push_back(id);
}

inline fnr_h3_callbacks_t app_callbacks()
{
    fnr_h3_callbacks_t cbs{};
    cbs.h3_peer_cbs.h3_conn_settings_notify = on_settings;
    cbs.h3_peer_cbs.h3_conn_goaway_notify = on_goaway;
    cbs.h3c_cbs.h3_conn_create_notify = on_conn_create;
    cbs.h3c_cbs.h3_conn_close_notify = on_conn_close;
    cbs.h3r_cbs.h3_request_create_notify = on_req_create;
    cbs.h3r_cbs.h3_request_close_notify = on_req_close;
    cbs.h3r_cbs.h3_request_read_notify = on_req_read;
    cbs.h3r_cbs.h3_request_write_notify = on_req_write;
    return cbs;
}

// The tunnel's settings.
inline fnr_h3_conn_settings_t tunnel_settings()
{
    return fnr_h3_conn_settings_t{32768, 0, 16384, 16384, 64, 1, 1};
}

inline const fnr_stream_callbacks_t kH3StreamCbs = {fnr_h3_stream_read_notify, fnr_h3_stream_write_notify,
                                                    fnr_h3_stream_create_notify, fnr_h3_stream_close_notify,
                                                    fnr_h3_stream_closing_notify};

// One side: a connection record with streams and its HTTP/3 connection.
struct Side {
    std::unique_ptr<Endpoint> ep;
    fnr_h3_ctx_t ctx{};
    AppRecord rec;
    fnr_h3_conn_t *h3c = nullptr;
    fnr_cid_t cid{};

    Side(fnr_conn_type_t type, uint64_t stream_window, uint64_t conn_window)
        : ep(std::make_unique<Endpoint>(type, stream_window, conn_window))
    {
        ep->conn->app_proto_cbs.stream_cbs = kH3StreamCbs;
        ctx.h3_cbs = app_callbacks();
        ctx.default_settings = tunnel_settings();
        cid.cid_len = 4;
    }
    // Builds the HTTP/3 connection (the application's create notice runs).
    bool create() { return (h3c = fnr_h3_conn_create_with_ctx(ep->conn, &cid, &rec, &ctx)) != nullptr; }
    fnr_conn_t *conn() { return ep->conn; }
    ~Side()
    {
        // As the connection does: streams first (their close notices), then the connection's notice.
        ep->conn->conn_state = FNR_CONN_STATE_CLOSED;
        fnr_conn_streams_destroy(ep->conn);
        fnr_h3_conn_destroy(h3c);
    }
};

// A STREAM frame as the peer would send it.
inline Frame stream_frame(uint64_t id, uint64_t offset, const std::vector<uint8_t> &bytes, bool fin)
{
    Frame fr{};
    fr.f.bit = FNR_FRAME_TYPE_STREAM;
    fr.f.stream.stream_id = id;
    fr.f.stream.offset = offset;
    fr.f.stream.fin = fin ? 1 : 0;
    fr.f.stream.length = bytes.size();
    fr.data = bytes;
    return fr;
}

// The bytes each stream carried in `frames`, by stream ID (offset order assumed).
inline std::vector<uint8_t> stream_bytes(const std::vector<Frame> &frames, uint64_t id)
{
    std::vector<uint8_t> out;
    for (const Frame &f : frames) {
        if (f.f.bit == FNR_FRAME_TYPE_STREAM && f.f.stream.stream_id == id) {
            out.insert(out.end(), f.data.begin(), f.data.end());
        }
    }
    return out;
}

struct Pair {
    Side cli{FNR_CONN_TYPE_CLIENT, 1 << 20, 4 << 20};
    Side srv{FNR_CONN_TYPE_SERVER, 1 << 20, 4 << 20};
    std::vector<Frame> to_srv_log; // every frame the client sent
    std::vector<Frame> to_cli_log;

    Pair()
    {
        cli.ep->learn(*srv.ep);
        srv.ep->learn(*cli.ep);
        g_server_rec = &srv.rec;
    }
    ~Pair() { g_server_rec = nullptr; }

    // Both HTTP/3 connections, started (streams and SETTINGS queued, not yet delivered).
    void start()
    {
        ASSERT_TRUE(cli.create());
        ASSERT_TRUE(srv.create());
        ASSERT_EQ(fnr_h3_conn_start(cli.h3c), 0);
        ASSERT_EQ(fnr_h3_conn_start(srv.h3c), 0);
    }

    // Delivers frames to `to` and runs its read and write walks.
    static void feed(Side &to, const std::vector<Frame> &frames)
    {
        (void)to.ep->deliver(frames);
        fnr_process_read_streams(to.conn());
        fnr_process_write_streams(to.conn());
    }

    // Moves frames both ways until neither side has anything queued.
    void pump(int rounds = 20)
    {
        for (int i = 0; i < rounds; i++) {
            std::vector<Frame> a = cli.ep->drain();
            std::vector<Frame> b = srv.ep->drain();
            if (a.empty() && b.empty()) {
                return;
            }
            to_srv_log.insert(to_srv_log.end(), a.begin(), a.end());
            to_cli_log.insert(to_cli_log.end(), b.begin(), b.end());
            feed(srv, a);
            feed(cli, b);
        }
    }

    // A client request opened on the next client bidirectional stream.
    fnr_h3_request_t *open_request()
    {
        fnr_stream_t *s = fnr_create_stream_with_conn(cli.conn(), -1, FNR_STREAM_CLIENT_BIDI, nullptr, nullptr);
        if (s == nullptr) return nullptr;
        fnr_h3_stream_t *h3s = fnr_h3_stream_create(cli.h3c, s, FNR_H3_STREAM_TYPE_REQUEST, &cli.rec);
        if (h3s == nullptr) return nullptr;
        return fnr_h3_request_create_inner(cli.h3c, h3s, &cli.rec);
    }
};

inline fnr_http_header_t hdr(const char *name, const char *value)
{
    fnr_http_header_t h{};
    h.name = name;
    h.name_len = strlen(name);
    h.value = value;
    h.value_len = strlen(value);
    return h;
}

inline fnr_http_headers_t header_list(std::vector<fnr_http_header_t> &fields)
{
    fnr_http_headers_t list{};
    list.headers = fields.data();
    list.count = fields.size();
    list.capacity = fields.size();
    for (const fnr_http_header_t &f : fields) list.total += f.name_len + f.value_len;
    return list;
}

class H3PairTest : public stream_fixture::StreamFixture {};

}  // namespace h3_fixture
