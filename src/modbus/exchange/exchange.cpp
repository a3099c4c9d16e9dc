/*
 * Runs one request and its reply over a link: clear, write, then a loop that has the codec judge
 * the bytes received so far and reads more while the frame is not whole. `bytes` fills up along
 * the way, and an exchange without an answer ends by settling the link.
 */
#include "modbus/exchange/exchange.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "modbus/operations.hpp"

namespace korvane::exchange {

namespace asio = boost::asio;
using Kind = framing::ReplyCheck::Kind;

asio::awaitable<Exchanged> run_exchange(ByteLink& link, const framing::Codec& codec, std::uint8_t unit,
                                        std::span<const std::uint8_t> pdu, std::uint16_t transaction_id,
                                        ExchangeBytes& bytes, SetAsideRecord record) {
    Exchanged result;
    bytes.request = codec.encode(unit, pdu.first(std::min(pdu.size(), modbus::MAX_PDU_SIZE)), transaction_id);
    result.link = co_await link.clear(bytes.stale);
    if (!result.link.error) result.link = co_await link.write(bytes.request);
    int set_aside = 0;
    bool silent = false;
    while (!result.link.error) {
        // Judged before each read, since the bytes left behind a dropped frame may already hold
        // the reply.
        framing::ReplyCheck check = codec.check_reply(bytes.received, unit, transaction_id, silent);
        // A header of another transaction past the bound is refused before its PDU is read.
        const bool header_in = codec.transaction_ids && bytes.received.size() > codec.unit_at &&
                               (check.kind == Kind::need_more || check.kind == Kind::other_transaction);
        // With 16 frames dropped, the header of a 17th ends the exchange; a header with the right
        // id is still read on.
        if (header_in && check.frame.transaction_id != transaction_id && set_aside >= MOST_SET_ASIDE) {
            result.flooded = fmt::format("{} frames of other transactions and none with transaction id {}", set_aside,
                                         transaction_id);
            break;
        }
        if (check.kind == Kind::other_transaction) {
            ++set_aside;
            const auto frame_end =
                bytes.received.begin() + static_cast<std::ptrdiff_t>(std::min(check.size, bytes.received.size()));
            if (record.traffic)
                record.traffic->record(record.link, check.frame.unit, modbus::TrafficDirection::rx,
                                       std::span<const std::uint8_t>(bytes.received.begin(), frame_end),
                                       fmt::format("not an answer: transaction id {} (asked {})",
                                                   check.frame.transaction_id, transaction_id));
            result.set_aside = std::move(check.why);
            bytes.received.erase(bytes.received.begin(), frame_end);
            // The silence came after the frame just dropped and must not be taken as the end of
            // what follows it.
            silent = false;
            continue;
        }
        if (check.kind != Kind::need_more) {
            if (check.verdict != framing::Verdict::bad_header) link.take_ready(bytes.received);
            result.check = std::move(check);
            break;
        }
        // On an error the loop ends without judging again, so the exchange counts as unanswered.
        result.link = co_await link.read(bytes.received, {check.wanted, codec.ends_at_silence});
        silent = result.link.silent;
    }
    // A wrong check, another unit or a flood settles the link too, not just a link error.
    if (!result.answered()) co_await link.settle();
    co_return result;
}

}  // namespace korvane::exchange
