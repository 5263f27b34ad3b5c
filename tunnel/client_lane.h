// The client's view of the hybrid TCP lane: the embedded TCP/IP stack context and the lane's flow
// table, which terminate TCP flows locally and carry each over its own connect-tcp request.
//
// kClientTcpLane switches the lane into the client: every call sits behind
// `if constexpr (kClientTcpLane)`. Without it a hybrid configuration runs as if its TCP mode were
// raw: every packet takes the datagram road.
#pragma once

#include "tcplane/tcp_lane.h"
#include "tcplane/vesk_ctx.h"

inline constexpr bool kClientTcpLane = true;
