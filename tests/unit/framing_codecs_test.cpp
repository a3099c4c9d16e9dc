// Every registered framing keeps the reply-matching rule the exchanges rely on: a whole reply
// from the unit asked answers, a reply cut short asks for more, a damaged check is no reply,
// another unit breaks the protocol, and (where ids are carried) another transaction is set aside.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/framing/codecs.hpp"

namespace korvane::framing {
namespace {

using Kind = ReplyCheck::Kind;

const Bytes REPLY_PDU{0x03, 0x02, 0x00, 0x2A};  // read holding registers: one register, 42
constexpr std::uint8_t UNIT = 5;
constexpr std::uint16_t ASKED = 0x1234;

class EveryCodec : public ::testing::TestWithParam<const Codec*> {};

TEST_P(EveryCodec, FoundByItsName) {
    const Codec& codec = *GetParam();
    EXPECT_EQ(find_codec(codec.name), &codec);
    const auto serial = codec_names(true);
    EXPECT_EQ(std::find(serial.begin(), serial.end(), codec.name) != serial.end(), codec.on_serial_lines);
}

TEST_P(EveryCodec, MatchesAReplyToItsRequest) {
    const Codec& codec = *GetParam();
    const Bytes reply = codec.encode(UNIT, REPLY_PDU, ASKED);

    const auto whole = codec.check_reply(reply, UNIT, ASKED, false);
    ASSERT_EQ(whole.kind, Kind::answer) << whole.why;
    EXPECT_EQ(whole.size, reply.size());
    EXPECT_EQ(whole.frame.unit, UNIT);
    EXPECT_EQ(whole.frame.pdu, REPLY_PDU);

    // Bytes behind the frame are not part of it.
    Bytes trailing = reply;
    trailing.push_back(0x00);
    EXPECT_EQ(codec.check_reply(trailing, UNIT, ASKED, false).size, reply.size());

    for (std::size_t cut = 0; cut < reply.size(); ++cut) {
        SCOPED_TRACE(cut);
        const auto part = codec.check_reply(std::span(reply).first(cut), UNIT, ASKED, false);
        EXPECT_EQ(part.kind, Kind::need_more);
        EXPECT_TRUE(part.wanted == 0 || part.wanted > cut) << part.wanted;
    }

    const auto other = codec.check_reply(codec.encode(UNIT + 1, REPLY_PDU, ASKED), UNIT, ASKED, false);
    EXPECT_EQ(other.kind, Kind::other_unit);
    EXPECT_EQ(other.why, "reply from unit 6 (expected 5)");
}

TEST_P(EveryCodec, NoReplyFromADamagedFrame) {
    const Codec& codec = *GetParam();
    if (codec.check_name.empty()) GTEST_SKIP() << codec.name << " frames carry no check";
    // The data of one frame and the check of another: the last byte in which they differ is
    // the check's (behind it only the delimiter, alike in both).
    const Bytes good = codec.encode(UNIT, REPLY_PDU, ASKED);
    const Bytes other = codec.encode(UNIT, Bytes{0x03, 0x02, 0x00, 0x00}, ASKED);
    ASSERT_EQ(other.size(), good.size());
    Bytes damaged = good;
    for (std::size_t i = good.size(); i-- > 0;) {
        if (other[i] == good[i]) continue;
        damaged[i] = other[i];
        break;
    }
    ASSERT_NE(damaged, good);
    const auto check = codec.check_reply(damaged, UNIT, ASKED, false);
    EXPECT_EQ(check.kind, Kind::bad_check);
    EXPECT_EQ(check.why, "bad " + std::string(codec.check_name));
    EXPECT_EQ(check.size, good.size());
}

TEST_P(EveryCodec, SetsAsideAnotherTransaction) {
    const Codec& codec = *GetParam();
    const auto check = codec.check_reply(codec.encode(UNIT, REPLY_PDU, ASKED + 1), UNIT, ASKED, false);
    if (!codec.transaction_ids) {
        EXPECT_EQ(check.kind, Kind::answer);  // no id to tell them apart: the unit and the check are all there is
        return;
    }
    EXPECT_EQ(check.kind, Kind::other_transaction);
    EXPECT_EQ(check.frame.transaction_id, ASKED + 1);
    EXPECT_EQ(check.why, "reply with transaction id 4661 (expected 4660)");
    // Unit 0 and 255 are answered under the device's own id.
    for (const std::uint8_t asked_unit : {0, 255})
        EXPECT_EQ(codec.check_reply(codec.encode(UNIT, REPLY_PDU, ASKED), asked_unit, ASKED, false).kind, Kind::answer);
}

INSTANTIATE_TEST_SUITE_P(Registered, EveryCodec, ::testing::ValuesIn(codecs()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(FramingRegistry, UnknownNamesFindNothing) {
    for (const char* name : {"", "MBAP", "rtu ", "tcp"}) EXPECT_EQ(find_codec(name), nullptr) << name;
    EXPECT_EQ(codec_names(), (std::vector<std::string>{"mbap", "rtu", "ascii"}));
}

}  // namespace
}  // namespace korvane::framing
