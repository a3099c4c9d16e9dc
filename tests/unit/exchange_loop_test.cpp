// The exchange loop with each framing over a link that hands out scripted pieces: how a reply
// is read as far as its codec tells, matched to its request, and what a failed exchange leaves.

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "modbus/exchange/exchange.hpp"
#include "modbus/framing/ascii.hpp"
#include "modbus/framing/mbap.hpp"
#include "modbus/framing/rtu.hpp"

namespace korvane::exchange {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Kind = framing::ReplyCheck::Kind;

// One read of the script: bytes that come, or the link falling silent. Past the script the
// exchange's time runs out.
struct Silence {};
using Piece = std::variant<Bytes, Silence>;

// Plays back a script in memory, one piece for each read, and records what the exchange asked of
// it. The goal of a read is noted but does not change what is handed out, so a piece may hold less
// or more than was wanted.
class ScriptedLink final : public ByteLink {
public:
    explicit ScriptedLink(std::vector<Piece> script) : script_(script.begin(), script.end()) {}

    asio::awaitable<LinkStep> clear(std::vector<std::uint8_t>&) override { co_return LinkStep{}; }
    asio::awaitable<LinkStep> write(std::span<const std::uint8_t> bytes) override {
        // Replaces the earlier content, so this holds the last request written.
        sent.assign(bytes.begin(), bytes.end());
        co_return LinkStep{};
    }
    asio::awaitable<LinkStep> read(std::vector<std::uint8_t>& received, ReadGoal goal) override {
        // Noted before the script is looked at, so a read that times out is counted too.
        goals.push_back(goal);
        // No real time passes: the used-up script reports the time-out at once.
        if (script_.empty()) co_return LinkStep{asio::error::timed_out, "time-out"};
        Piece piece = std::move(script_.front());
        script_.pop_front();
        if (std::holds_alternative<Silence>(piece)) co_return LinkStep{.silent = true};
        const Bytes& bytes = std::get<Bytes>(piece);
        // Added behind what came before, so a frame cut into pieces grows together in the caller's
        // buffer.
        received.insert(received.end(), bytes.begin(), bytes.end());
        co_return LinkStep{};
    }
    void take_ready(std::vector<std::uint8_t>&) override {}
    asio::awaitable<void> settle() override {
        ++settled;
        co_return;
    }

    Bytes sent;
    std::vector<ReadGoal> goals;
    int settled = 0;

private:
    std::deque<Piece> script_;
};

// The transaction id the request goes out with; a frame with ASKED + 1 belongs to another
// exchange.
constexpr std::uint16_t ASKED = 0x1234;
const Bytes READ_PDU{0x03, 0x00, 0x00, 0x00, 0x01};
const Bytes REPLY_PDU{0x03, 0x02, 0x12, 0x34};

// Runs one exchange to its end. The coroutine holds references to this function's arguments and
// locals, which is sound because io.run() returns only when no work is left.
Exchanged run(ScriptedLink& link, const framing::Codec& codec, ExchangeBytes& bytes) {
    asio::io_context io;
    std::optional<Exchanged> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await run_exchange(link, codec, 1, READ_PDU, ASKED, bytes); },
        asio::detached);
    io.run();
    return std::move(*result);
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Neither helper checks n, which must not exceed the length. Cut at the same n, the two parts make
// up the whole frame again.
Bytes first(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }
Bytes from(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin() + n, bytes.end()); }

TEST(ExchangeLoop, MatchesTheReplyToItsRequestInEveryFraming) {
    const Bytes mbap_reply = framing::mbap::CODEC.encode(1, REPLY_PDU, ASKED);
    const Bytes mbap_other = framing::mbap::CODEC.encode(1, REPLY_PDU, ASKED + 1);
    const Bytes rtu_reply = framing::rtu::frame(1, REPLY_PDU);
    Bytes rtu_spoilt = rtu_reply;
    // The last byte belongs to the checksum, so the frame keeps its length and content but no
    // longer passes the check.
    rtu_spoilt.back() ^= 0xFF;
    const Bytes rtu_unknown = framing::rtu::frame(1, Bytes{0x41, 0x01, 0x02, 0x03});  // its length tells nothing
    const Bytes ascii_reply = framing::ascii::CODEC.encode(1, REPLY_PDU, 0);
    // One frame more than may be set aside, all in a single piece, so the limit is reached without
    // a second read.
    Bytes flood;
    for (int n = 0; n < MOST_SET_ASIDE + 1; ++n) flood = joined({flood, mbap_other});

    // The defaults describe an exchange with nothing unusual, so a row names only what differs.
    struct Case {
        const char* name;
        const framing::Codec& codec;
        std::vector<Piece> script;
        Kind kind;
        Bytes pdu;                 // answer: the reply's PDU
        std::size_t size = 0;      // the frame's length in what was received (answer and judged frames)
        bool set_aside = false;    // a frame of another transaction was set aside
        bool link_failed = false;  // the link's time ran out first
        bool flooded = false;
    };
    // In the second row the first piece ends seven bytes into the reply, just behind its MBAP
    // header, so the frame set aside and the start of the real one arrive together.
    const std::vector<Case> cases{
        {"mbap in pieces",
         framing::mbap::CODEC,
         {first(mbap_reply, 3), from(mbap_reply, 3)},
         Kind::answer,
         REPLY_PDU,
         mbap_reply.size()},
        {"mbap after another transaction",
         framing::mbap::CODEC,
         {joined({mbap_other, first(mbap_reply, 7)}), from(mbap_reply, 7)},
         Kind::answer,
         REPLY_PDU,
         mbap_reply.size(),
         true},
        {"mbap of other transactions only", framing::mbap::CODEC, {mbap_other}, Kind::need_more, {}, 0, true, true},
        {"mbap flood", framing::mbap::CODEC, {flood}, Kind::need_more, {}, 0, true, false, true},
        {"rtu with bytes behind",
         framing::rtu::CODEC,
         {joined({rtu_reply, Bytes{0xAA}})},
         Kind::answer,
         REPLY_PDU,
         rtu_reply.size()},
        {"rtu bad crc", framing::rtu::CODEC, {rtu_spoilt}, Kind::bad_check, {}, rtu_spoilt.size()},
        {"rtu another unit",
         framing::rtu::CODEC,
         {framing::rtu::frame(2, REPLY_PDU)},
         Kind::other_unit,
         {},
         rtu_reply.size()},
        {"rtu cut short", framing::rtu::CODEC, {first(rtu_reply, 4)}, Kind::need_more, {}, 0, false, true},
        {"rtu ending at silence",
         framing::rtu::CODEC,
         {rtu_unknown, Silence{}},
         Kind::answer,
         Bytes{0x41, 0x01, 0x02, 0x03},
         rtu_unknown.size()},
        {"ascii in pieces",
         framing::ascii::CODEC,
         {first(ascii_reply, 5), from(ascii_reply, 5)},
         Kind::answer,
         REPLY_PDU,
         ascii_reply.size()},
        {"ascii garbage", framing::ascii::CODEC, {Bytes{'x', '\r', '\n'}}, Kind::malformed, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link(c.script);
        ExchangeBytes bytes;
        const Exchanged result = run(link, c.codec, bytes);
        EXPECT_EQ(link.sent, bytes.request);
        // A framing without transaction ids is given 0, as there is no place in its frames for
        // one.
        EXPECT_EQ(link.sent, c.codec.encode(1, READ_PDU, c.codec.transaction_ids ? ASKED : 0));
        EXPECT_EQ(result.check.kind, c.kind);
        EXPECT_EQ(result.set_aside.has_value(), c.set_aside);
        // The flood row ends without a time-out: the exchange gives up at the limit, not for lack
        // of time.
        EXPECT_EQ(result.link.error == asio::error::timed_out, c.link_failed);
        EXPECT_EQ(result.flooded.has_value(), c.flooded);
        // Only a reply leaves the link as it is; anything else has it settled.
        EXPECT_EQ(link.settled, result.answered() ? 0 : 1);
        if (c.kind == Kind::answer) {
            EXPECT_EQ(result.check.frame.pdu, c.pdu);
        }
        // A size is compared only where a whole frame was found and judged, whether it was
        // accepted or not.
        if (c.kind != Kind::need_more && c.kind != Kind::malformed) {
            EXPECT_EQ(result.check.size, c.size);
        }
        if (c.set_aside && c.kind == Kind::answer) {
            // The frame of the other transaction is gone from the buffer, which now starts with
            // the reply itself.
            EXPECT_EQ(first(bytes.received, c.size), mbap_reply);
        }
    }
}

TEST(ExchangeLoop, AsksTheLinkForWhatTheFrameStillNeeds) {
    // RTU: first the head that tells the length, then the frame's whole length; a frame whose
    // length nothing tells is read until the link falls silent.
    const Bytes reply = framing::rtu::frame(1, REPLY_PDU);
    // Three bytes hold the unit, the function and the byte count 2, which gives the length: 3 + 2
    // data + 2 checksum = 7.
    ScriptedLink known({first(reply, 3), from(reply, 3)});
    ExchangeBytes bytes;
    ASSERT_TRUE(run(known, framing::rtu::CODEC, bytes).answered());
    ASSERT_EQ(known.goals.size(), 2u);
    EXPECT_TRUE(known.goals[0].ends_at_silence);
    // The goal is the length of the whole frame, 7, and not the 4 bytes still to come.
    EXPECT_EQ(known.goals[1].wanted, reply.size());

    const Bytes unknown = framing::rtu::frame(1, Bytes{0x41, 0x07});
    ScriptedLink silent({unknown, Silence{}});
    ExchangeBytes more;
    ASSERT_TRUE(run(silent, framing::rtu::CODEC, more).answered());
    ASSERT_EQ(silent.goals.size(), 2u);
    // Zero means no length is known, so only the silence that follows ends this frame.
    EXPECT_EQ(silent.goals[1].wanted, 0u);
}

}  // namespace
}  // namespace korvane::exchange
