// Fuzz target for the control API's requests: where a request ends and the reply to it, for a
// server and for a client back end (a fake daemon).
//
// Whatever the bytes, the end lies inside the input, and every reply is one JSON object whose
// "ok" is a boolean, an "error" text when it is false, shorter than the reply limit, on one line.
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "host/control_commands.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/host/control_fake_backend.h"

namespace {

void check_reply(const std::string &reply)
{
    CHECK(reply.size() < CONTROL_MAX_REPLY);
    CHECK(reply.find('\n') == std::string::npos);
    auto doc = nlohmann::json::parse(reply, nullptr, false);
    CHECK(doc.is_object());
    auto ok = doc.find("ok");
    CHECK(ok != doc.end() && ok->is_boolean());
    if (!ok->get<bool>()) {
        auto err = doc.find("error");
        CHECK(err != doc.end() && err->is_string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > CONTROL_MAX_REQUEST) size = CONTROL_MAX_REQUEST;
    const char *text = reinterpret_cast<const char *>(data);
    const size_t end = control_request_end(text, size);
    CHECK(end <= size);
    const std::string_view req(text, end > 0 ? end : size);
    for (bool server : {true, false}) {
        halyx::test::FakeDaemon d;
        d.server = server;
        d.users = {"alice", "b\"ob"};
        d.paths = {"eth0"};
        d.status = {halyx::test::fake_client("alice", "10.0.0.2:1", 1, 2)};
        control_backend_t be = d.backend();
        check_reply(control_handle(req, &be));
    }
    return 0;
}
