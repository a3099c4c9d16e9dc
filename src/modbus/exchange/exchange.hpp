#pragma once
// One request and its reply over any byte link (byte_link.hpp) in any framing (framing/codec.hpp).
// The one place where a reply is matched to its request:
// - the frame is read as far as the codec tells its length: exactly that many bytes where a
//   length field or the function code tells it, else until its delimiter or, where the framing
//   ends a frame at silence, until the link falls silent;
// - a whole frame of another transaction is set aside (a bounded number of them) and reading
//   goes on within the link's time;
// - a whole frame from the unit asked whose check is wrong is no reply; a frame from another
//   unit, or no frame of the framing at all, breaks the protocol.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modbus/exchange/byte_link.hpp"
#include "modbus/framing/codec.hpp"
#include "modbus/traffic_log.hpp"

namespace korvane::exchange {

// Whole frames of other transactions set aside per exchange before the device counts as flooding.
inline constexpr int MOST_SET_ASIDE = 16;

struct Exchanged {
    // How the reply frame was judged: answer (its frame and size), bad_check, other_unit,
    // malformed; need_more when the link failed first (then `link` says how) or the device
    // sent frames of other transactions past the bound (then `flooded`).
    framing::ReplyCheck check;
    LinkStep link;
    std::optional<std::string> set_aside;  // why the last frame of another transaction was set aside
    std::optional<std::string> flooded;    // frames of other transactions only, past the bound

    bool answered() const { return check.kind == framing::ReplyCheck::Kind::answer; }
};

// Where the frames set aside are recorded as they are dropped; nowhere without a log.
struct SetAsideRecord {
    modbus::TrafficLog* traffic = nullptr;
    std::string_view link;
};

// Sends `pdu` to `unit` (under `transaction_id`, where the framing carries one) and reads
// its reply; the bytes as they crossed the link go to `bytes`, but for the frames set aside.
// Bytes already behind a whole frame are taken along (ByteLink::take_ready), but where the
// frame's header was none: its end is not known.
boost::asio::awaitable<Exchanged> run_exchange(ByteLink& link, const framing::Codec& codec, std::uint8_t unit,
                                               std::span<const std::uint8_t> pdu, std::uint16_t transaction_id,
                                               ExchangeBytes& bytes, SetAsideRecord record = {});

}  // namespace korvane::exchange
