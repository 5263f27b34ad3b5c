// Two HTTP/3 endpoints of our stack over UDP on the loopback address, in one thread: a server
// and a client engine driven by the test-support UDP peers, each with the HTTP/3 layer
// registered for its ALPNs, and hooks through which a test plays both applications.
//
// Every wait is bounded. One instance at a time (the callbacks find it through `current`).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/http3/ext/h3_bytestream.h"
#include "quic/http3/h3_conn.h"
#include "quic/http3/h3_datagram.h"
#include "quic/http3/h3_request.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/engine.h"
#include "tests/support/test_certs.h"
#include "tests/support/udp_peer.h"

namespace halyx::test {

// Runs a real client and server handshake in one thread and hands the HTTP/3 callbacks of both
// sides to hooks a test sets. The static callbacks share one table for both engines; each finds
// the instance through `current`, works out its side from the transport connection's type, and
// either updates the state fields or calls the matching hook. Set the settings, `h3_ext` and any
// hook needed during the handshake before calling start(), which builds everything and returns
// once the connection is usable. After that the test makes progress only inside run() or
// run_for_ms(), since the event loop drives both peers.
class H3Loopback {
public:
    // The tunnel's HTTP/3 settings.
    fnr_h3_conn_settings_t server_settings = {32768, 0, 16384, 16384, 64, 1, 1};
    // Both settings structs are handed to the engines inside start(), before the connection is
    // made, so a test that wants other values has to change them first.
    fnr_h3_conn_settings_t client_settings = {32768, 0, 16384, 16384, 64, 1, 1};

    // Hooks; `server` tells which side a callback came from.
    std::function<void(fnr_h3_request_t *, bool server)> on_request_create;
    // The result goes back to the HTTP/3 layer as the callback's own result. Without a hook the
    // callback answers 0 and leaves the data unread.
    std::function<int(fnr_h3_request_t *, uint32_t flags, bool server)> on_read;
    std::function<int(fnr_h3_request_t *, bool server)> on_write;
    std::function<void(fnr_h3_request_t *, bool server)> on_request_close;
    std::function<void(fnr_h3_conn_t *, const uint8_t *, size_t, void *user_data, bool server)> on_dgram;
    std::function<void(fnr_h3_conn_t *, bool server)> on_dgram_write;
    // Bytestreams (only with h3_ext, the engine configuration's HTTP/3 extension switch on both
    // engines).
    bool h3_ext = false;
    std::function<void(fnr_h3_ext_bytestream_t *, bool server)> on_bs_create;
    std::function<int(fnr_h3_ext_bytestream_t *, const uint8_t *, size_t, uint8_t fin, bool server)> on_bs_read;
    std::function<int(fnr_h3_ext_bytestream_t *, bool server)> on_bs_write;
    std::function<void(fnr_h3_ext_bytestream_t *, bool server)> on_bs_close;

    // Borrowed pointers, set by conn_create and put back to null by conn_close. Check them for
    // null after any run of the loop, because a close may have come in between.
    fnr_h3_conn_t *server_h3c = nullptr;
    fnr_h3_conn_t *client_h3c = nullptr;
    // Null until start() has connected; requests are created on the client engine with this ID.
    const fnr_cid_t *client_cid = nullptr;
    // Set from the client's handshake notice only. The server's progress shows in `server_h3c`
    // instead.
    bool client_handshake = false;
    bool client_closed = false;
    bool server_closed = false;

    static H3Loopback *current;

    H3Loopback() { current = this; }
    ~H3Loopback()
    {
        // Both peers stop while `current` is still set, because a callback that runs during the
        // stop dereferences it without a check.
        client.stop();
        server.stop();
        current = nullptr;
    }

    static const TestCerts &certs()
    {
        // Built on first use and shared by every instance in the process, so only the first test
        // pays for making the certificates.
        static TestCerts c;
        return c;
    }

    // start: both engines, the HTTP/3 layer on each, the client connection. Returns "" or the
    // failure.
    std::string start()
    {
        if (!certs().ok()) return "certs: " + certs().error();
        PeerOptions so;
        so.type = FNR_ENGINE_SERVER;
        so.cert_file = certs().server_cert();
        so.key_file = certs().server_key();
        // The peers get no ALPNs of their own; the HTTP/3 layer brings them when its context is
        // initialised below.
        so.alpns = {};
        if (server.start(so) != 0) return "server: " + server.error();
        PeerOptions co;
        co.type = FNR_ENGINE_CLIENT;
        co.alpns = {};
        if (client.start(co) != 0) return "client: " + client.error();
        if (h3_ext) {
            for (UdpPeer *p : {&server, &client}) {
                // Starts from a copy of the engine's present configuration so that only the
                // extension switch changes. This runs before the HTTP/3 contexts exist and before
                // the connection is made.
                fnr_engine_config_t cfg = *p->engine()->config;
                cfg.h3_ext_on = 1;
                if (fnr_engine_set_config(p->engine(), &cfg) != 0) return "fnr_engine_set_config";
            }
        }
        fnr_h3_callbacks_t cbs = callbacks();
        // One table serves both engines, which works because the callbacks ask the connection for
        // its side. If the server's context fails, the client's is not attempted.
        if (fnr_h3_ctx_init(server.engine(), &cbs) != 0 || fnr_h3_ctx_init(client.engine(), &cbs) != 0) {
            return "fnr_h3_ctx_init";
        }
        fnr_h3_engine_set_local_settings(server.engine(), &server_settings);
        fnr_h3_engine_set_local_settings(client.engine(), &client_settings);
        loop.add(&server);
        loop.add(&client);

        fnr_conn_settings_t cs = fnr_conn_get_settings_template(0);
        cs.proto_version = 1;
        // In QUIC a nonzero maximum DATAGRAM frame size is how an endpoint announces that it
        // accepts such frames, which the datagram hooks depend on.
        cs.max_datagram_frame_size = 1400;
        fnr_conn_ssl_config_t tls{};
        tls.cert_verify_flag = 2;
        // The server's address is known only once it has started, so the server has to come up
        // before the client connects.
        const sockaddr_storage &peer = server.local_addr();
        client_cid = fnr_h3_connect(client.engine(), &cs, nullptr, 0, "localhost", 0, &tls,
                                    reinterpret_cast<const sockaddr *>(&peer), server.local_len(), &client);
        if (client_cid == nullptr) return "fnr_h3_connect failed\n" + client.log_tail();
        fnr_engine_main_logic(client.engine());
        // Waits for two things because they are reported apart: the client's handshake notice says
        // nothing about the server's HTTP/3 connection object, which tests use right after
        // start(). SETTINGS may still be on their way; settings_exchanged() waits for those.
        if (!run([this] { return client_handshake && server_h3c != nullptr; }, 5000)) {
            return "no handshake\nclient:\n" + client.log_tail() + "\nserver:\n" + server.log_tail();
        }
        return "";
    }

    // Gives true once `done` holds and false when `ms` milliseconds pass first.
    bool run(const std::function<bool()> &done, uint64_t ms) { return loop.run_until(done, ms); }
    void run_for_ms(uint64_t ms) { loop.run_for(ms); }

    // Waits until both sides have the other's SETTINGS.
    bool settings_exchanged(uint64_t ms = 3000)
    {
        return run(
            [this] {
                // The pointers are tested on each pass since a connection that closes during the
                // wait resets its pointer; the wait then runs into its time limit instead of
                // reading through null.
                return server_h3c != nullptr && client_h3c != nullptr &&
                       (server_h3c->flags & FNR_H3_CONN_FLAG_SETTINGS_RECVED) &&
                       (client_h3c->flags & FNR_H3_CONN_FLAG_SETTINGS_RECVED);
            },
            ms);
    }

    std::string logs() { return "client:\n" + client.log_tail() + "\nserver:\n" + server.log_tail(); }

    // Declared ahead of `loop`, which is therefore destroyed first, while the two peers it was
    // given by address still exist.
    UdpPeer server, client;
    EventLoop loop;

private:
    static bool is_server(fnr_h3_conn_t *h3c)
    {
        return fnr_conn_get_type(fnr_h3_conn_get_transport_conn(h3c)) == FNR_CONN_TYPE_SERVER;
    }
    static bool is_server(fnr_h3_request_t *h3r) { return is_server(fnr_h3_request_get_h3_conn(h3r)); }

    // Keeps one connection per side, so a second one on the same side would replace the first in
    // the field.
    static int conn_create(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *)
    {
        (is_server(h3c) ? current->server_h3c : current->client_h3c) = h3c;
        return 0;
    }
    static int conn_close(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *)
    {
        if (is_server(h3c)) {
            current->server_closed = true;
            current->server_h3c = nullptr;
        } else {
            current->client_closed = true;
            current->client_h3c = nullptr;
        }
        return 0;
    }
    static void handshake(fnr_h3_conn_t *h3c, void *)
    {
        if (!is_server(h3c)) current->client_handshake = true;
    }
    static int req_create(fnr_h3_request_t *h3r, void *)
    {
        if (current->on_request_create) current->on_request_create(h3r, is_server(h3r));
        return 0;
    }
    static int req_close(fnr_h3_request_t *h3r, void *)
    {
        if (current->on_request_close) current->on_request_close(h3r, is_server(h3r));
        return 0;
    }
    static int req_read(fnr_h3_request_t *h3r, uint32_t flags, void *)
    {
        return current->on_read ? current->on_read(h3r, flags, is_server(h3r)) : 0;
    }
    static int req_write(fnr_h3_request_t *h3r, void *)
    {
        return current->on_write ? current->on_write(h3r, is_server(h3r)) : 0;
    }
    // Passes the datagram's user data through to the hook and drops the last argument. The bytes
    // are lent for the length of the call, so a hook that needs them later should copy them.
    static void dgram_read(fnr_h3_conn_t *h3c, const void *data, size_t len, void *ud, uint64_t)
    {
        if (current->on_dgram) current->on_dgram(h3c, static_cast<const uint8_t *>(data), len, ud, is_server(h3c));
    }
    static void dgram_write(fnr_h3_conn_t *h3c, void *)
    {
        if (current->on_dgram_write) current->on_dgram_write(h3c, is_server(h3c));
    }

    static bool is_server(fnr_h3_ext_bytestream_t *bs) { return is_server(fnr_h3_ext_bytestream_get_h3_conn(bs)); }
    static int bs_create(fnr_h3_ext_bytestream_t *bs, void *)
    {
        if (current->on_bs_create) current->on_bs_create(bs, is_server(bs));
        return 0;
    }
    static int bs_close(fnr_h3_ext_bytestream_t *bs, void *)
    {
        if (current->on_bs_close) current->on_bs_close(bs, is_server(bs));
        return 0;
    }
    static int bs_read(fnr_h3_ext_bytestream_t *bs, const void *data, size_t len, uint8_t fin, void *, uint64_t)
    {
        return current->on_bs_read ? current->on_bs_read(bs, static_cast<const uint8_t *>(data), len, fin, is_server(bs))
                                   : 0;
    }
    static int bs_write(fnr_h3_ext_bytestream_t *bs, void *)
    {
        return current->on_bs_write ? current->on_bs_write(bs, is_server(bs)) : 0;
    }

    static fnr_h3_callbacks_t callbacks()
    {
        // Zeroed first, so a callback that is not assigned here stays null.
        fnr_h3_callbacks_t cbs{};
        cbs.h3c_cbs.h3_conn_create_notify = &conn_create;
        cbs.h3c_cbs.h3_conn_close_notify = &conn_close;
        cbs.h3c_cbs.h3_conn_handshake_finished = &handshake;
        cbs.h3r_cbs.h3_request_create_notify = &req_create;
        cbs.h3r_cbs.h3_request_close_notify = &req_close;
        cbs.h3r_cbs.h3_request_read_notify = &req_read;
        cbs.h3r_cbs.h3_request_write_notify = &req_write;
        cbs.h3_ext_dgram_cbs.dgram_read_notify = &dgram_read;
        cbs.h3_ext_dgram_cbs.dgram_write_notify = &dgram_write;
        // Filled by position: create, close, read, write. Three of the four share one signature,
        // so swapping them would still compile.
        cbs.h3_ext_bs_cbs = {&bs_create, &bs_close, &bs_read, &bs_write};
        return cbs;
    }
};

inline H3Loopback *H3Loopback::current = nullptr;

// A caller's header list built from name/value pairs.
struct HeaderList {
    std::vector<std::string> names, values;
    std::vector<fnr_http_header_t> entries;
    fnr_http_headers_t list{};
    explicit HeaderList(const std::vector<std::pair<std::string, std::string>> &fields)
    {
        for (const auto &[n, v] : fields) {
            names.push_back(n);
            values.push_back(v);
        }
        // A second loop, because push_back may move the strings, short ones along with their
        // bytes. Pointers are taken only when both vectors have reached their final size.
        for (size_t i = 0; i < names.size(); ++i) {
            fnr_http_header_t h{};
            h.name = names[i].data();
            h.name_len = names[i].size();
            h.value = values[i].data();
            h.value_len = values[i].size();
            entries.push_back(h);
            // Counts name and value bytes without any per-field overhead: ":status" with "200"
            // adds 7 + 3 = 10.
            list.total += h.name_len + h.value_len;
        }
        // Points into this object's own vectors, so the HeaderList must outlive each use of
        // `list`, and a copy of `list` does not carry the strings with it.
        list.headers = entries.data();
        list.count = entries.size();
        list.capacity = entries.size();
    }
};

inline std::string field(const fnr_http_headers_t *list, const char *name)
{
    for (size_t i = 0; list != nullptr && i < list->count; ++i) {
        const fnr_http_header_t &h = list->headers[i];
        // Lengths are compared first, so a longer name with the same start does not match and no
        // terminator is needed. The comparison is case-sensitive; ask for names in lower case, as
        // they arrive. The first match wins.
        if (h.name_len == strlen(name) && memcmp(h.name, name, h.name_len) == 0) return std::string(h.value, h.value_len);
    }
    // Given for a null list as well as a missing field, which keeps both apart from a field whose
    // value is empty.
    return "<none>";
}

}  // namespace halyx::test
