#pragma once
// Whether a whole received frame answers the request that waits, by the rule both transports
// keep (TCP and UDP):
// - MBAP: the reply carries the request's transaction id; a frame of another transaction is
//   set aside. The unit must be the one asked, but for unit 0 and 255, which many devices
//   answer under their own id.
// - RTU and ASCII framing carry no transaction id: the unit (the one asked), the check (CRC,
//   LRC) and the frame's size as its function code tells (RTU) are all there is. A whole frame
//   whose check is wrong is no reply; one from another unit breaks the protocol.
// Pure functions: the transports read the bytes, time the wait and record what came.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "modbus/framing/ascii.hpp"
#include "modbus/framing/mbap.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/tcp/modbus_transport.hpp"

namespace korvane::modbus_tcp {

struct Match {
    enum class Kind {
        answer,             // `reply` answers the request
        other_transaction,  // MBAP: a whole frame of another transaction
        bad_check,          // a whole frame from the unit asked, its CRC or LRC wrong
        broken,             // breaks the protocol: another unit, a malformed frame
    } kind = Kind::broken;
    std::optional<Reply> reply;
    std::string why;  // all but `answer`: what was wrong, for the traffic log and the error
};

// A whole MBAP frame: `header` and the `pdu` behind it; `asked`: the request's transaction id.
Match match_mbap(const framing::mbap::ReplyHeader& header, std::span<const std::uint8_t> pdu, std::uint8_t unit,
                 std::uint16_t asked);
// `check` as check_reply_frame made it of `received`, not need_more.
Match match_rtu(const framing::rtu::ReplyFrameCheck& check, std::span<const std::uint8_t> received, std::uint8_t unit);
// `decoded` as ascii::decode made it, not need_more.
Match match_ascii(const framing::Decoded& decoded, std::uint8_t unit);

}  // namespace korvane::modbus_tcp
