#pragma once
// The members that say how a TCP-side record reaches its device, shared by the operation
// records and the unit scan: the framing of the frames, and what carries them.

#include "http/record.hpp"

namespace korvane::api {

inline http::FieldDecl framing_field() {
    return {.name = "framing",
            .default_value = "mbap",
            .allowed = {"mbap", "rtu", "ascii"},
            .description =
                "mbap: Modbus TCP; rtu: RTU frames (unit, PDU, CRC), ascii: Modbus ASCII frames (':', "
                "hex, LRC, CR LF), as serial-to-Ethernet converters pass them"};
}

inline http::FieldDecl transport_field() {
    return {.name = "transport",
            .default_value = "tcp",
            .allowed = {"tcp", "udp"},
            .description =
                "tcp: a TCP connection; udp: one datagram per request and one per reply, a new socket "
                "per attempt"};
}

}  // namespace korvane::api
