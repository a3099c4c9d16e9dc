/*
 * Builds the field declarations that records with a TCP-side device have in common, so that names,
 * defaults and limits are written once. Each function returns a fresh declaration, and the record
 * that takes it decides which member it is bound to. A change to a default or limit here therefore
 * reaches each record that uses the field.
 */
#pragma once
// The members that say how a TCP-side record reaches its device, shared by the operation
// records, the unit scan and the poll jobs: the device and its time limits, the framing of
// the frames, and what carries them.

#include "http/record.hpp"
#include "modbus/framing/codecs.hpp"

namespace korvane::api {

inline http::FieldDecl host_field() {
    return {.name = "host",
            .default_value = "127.0.0.1",
            .description = "Host name or IP address of the Modbus TCP device"};
}

inline http::FieldDecl port_field() {
    return {
        .name = "port", .default_value = 5020, .minimum = 1, .maximum = 65535, .description = "TCP port of the device"};
}

// Accepts 0, unlike the RTU target of a poll job, whose unit starts at 1.
inline http::FieldDecl unit_field() {
    return {.name = "unit", .default_value = 1, .minimum = 0, .maximum = 247, .description = "Modbus unit identifier"};
}

inline http::FieldDecl connect_timeout_field() {
    return {.name = "connect_timeout",
            .default_value = 3.0,
            .minimum = 0.5,
            .maximum = 30.0,
            .description = "Time limit in seconds for the connection and for the reply"};
}

inline http::FieldDecl response_timeout_field() {
    return {.name = "response_timeout",
            .default_value = 2.0,
            .minimum = 0.5,
            .maximum = 30.0,
            .description = "Accepted for compatibility; connect_timeout bounds the reply"};
}

// The default is left to the caller because records differ in how often they talk to the device;
// poll jobs pass true.
inline http::FieldDecl keep_alive_field(bool default_value) {
    return {.name = "keep_alive",
            .default_value = default_value,
            .description =
                "Hold one connection to the device for this and later requests (closed after 10 s "
                "idle); means nothing over UDP"};
}

// The accepted names come from the codec list, so a codec added there is accepted here too, but
// the description has to be extended by hand.
inline http::FieldDecl framing_field() {
    return {.name = "framing",
            .default_value = "mbap",
            .allowed = framing::codec_names(),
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
