#pragma once
// One framing as the exchanges use it: how a request is framed, where the reply frame ends in
// the bytes received, and whether it answers the request that waits. A framing is a table of
// plain values and functions, one constant per framing (mbap::CODEC, rtu::CODEC,
// ascii::CODEC), found by its name in codecs.hpp.
//
// The matching rule each framing keeps:
// - MBAP: the reply carries the request's transaction id; a whole frame of another
//   transaction is set aside. The unit must be the one asked, but for unit 0 and 255, which
//   many devices answer under their own id.
// - RTU and ASCII carry no transaction id: the unit (the one asked), the check (CRC, LRC) and
//   the frame's size as its function code tells (RTU) are all there is. A whole frame whose
//   check is wrong is no reply; one from another unit breaks the protocol.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "modbus/framing/frame.hpp"

namespace korvane::framing {

// What the bytes received after a request make of its reply. The frame is the start of the
// bytes; whatever came behind it is not part of it.
struct ReplyCheck {
    enum class Kind {
        need_more,          // the frame is not complete yet
        answer,             // a whole frame that answers the request
        other_transaction,  // a whole frame of another transaction: set it aside and read on
        bad_check,          // a whole frame from the unit asked, its CRC or LRC wrong: no reply
        other_unit,         // a whole frame from another unit: breaks the protocol
        malformed,          // no frame of this framing: a bad header, too long, too short, not text
    } kind = Kind::need_more;
    Verdict verdict = Verdict::need_more;  // malformed: which way, as the codec's decoder says
    std::size_t size = 0;                  // the frame's length in the bytes received (0 while need_more)
    // need_more: the length that completes the frame (or tells it, from its header); 0 while
    // it is not known: the frame then ends at its delimiter, or where the link falls silent.
    std::size_t wanted = 0;
    Frame frame;      // answer: the reply; other_transaction, other_unit: its unit and transaction id
    std::string why;  // all but need_more and answer: what was wrong, for the traffic log and the error
};

struct Codec {
    std::string_view name;         // as the API and the serial connect name it: "mbap"
    std::string_view title;        // as messages name it: "MBAP"
    bool transaction_ids = false;  // replies matched by transaction id, several requests may be under way
    bool on_serial_lines = false;  // spoken on a serial line as well as through a network
    bool ends_at_silence = false;  // a frame whose length is not known ends where the link falls silent
    std::size_t unit_at = 0;       // where the unit sits in a frame
    std::size_t max_frame = 0;     // the largest frame either way
    std::string_view check_name;   // "CRC", "LRC": the check a frame carries, if any
    std::string_view cut_short;    // what a frame that ended before it was whole is called
    // The request frame of `pdu` (at most MAX_PDU_SIZE bytes) to `unit`; `transaction_id`
    // where the framing carries one.
    Bytes (*encode)(std::uint8_t unit, std::span<const std::uint8_t> pdu, std::uint16_t transaction_id) = nullptr;
    // `asked`: the request's transaction id; `silent`: the link has been silent since the last
    // byte for long enough to end a frame (a datagram's end is such a silence).
    ReplyCheck (*check_reply)(std::span<const std::uint8_t> received, std::uint8_t unit, std::uint16_t asked,
                              bool silent) = nullptr;
};

// The common texts of the matching rule.
std::string other_unit_text(std::uint8_t got, std::uint8_t unit);

}  // namespace korvane::framing
