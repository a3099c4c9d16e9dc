// The table of Modbus operations: request PDUs, argument checks and the judgement of
// reply PDUs that both transports share.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/operation_records.hpp"
#include "errors/error_types.hpp"
#include "modbus/operations.hpp"

namespace korvane::modbus {
namespace {

using api::operation;

// Address and count are signed 64-bit, wider than the 16-bit fields of the PDU, so that -1 and
// 65536 reach the checks as they are instead of wrapping into range. Members not named here keep
// their defaults.
OperationRequest reads(std::int64_t address, std::int64_t count) { return {.address = address, .count = count}; }
OperationRequest writes(std::int64_t address, std::int64_t value) { return {.address = address, .value = value}; }

// Both the order of the rows and their function codes are fixed here, so a row that is added,
// moved or renumbered must be changed in this list too. The raw row holds 0 because its function
// code comes with each request.
TEST(ModbusOperations, RowsInRouteOrderWithTheirFunctionCodes) {
    std::vector<std::pair<std::string, int>> rows;
    for (const auto& record : api::operation_records())
        rows.emplace_back(std::string(record.name), record.operation().function);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, int>>{{"read_holding", 3},
                                                              {"read_input", 4},
                                                              {"read_coils", 1},
                                                              {"read_discrete", 2},
                                                              {"write_holding_single", 6},
                                                              {"write_coil_single", 5},
                                                              {"write_coils", 15},
                                                              {"write_holding_multiple", 16},
                                                              {"read_device_id", 43},
                                                              {"mask_write", 22},
                                                              {"read_write_multiple", 23},
                                                              {"read_exception_status", 7},
                                                              {"diagnostic_echo", 8},
                                                              {"report_server_id", 17},
                                                              {"raw", 0}}));
    // The addresses are compared, not the contents: the lookup must hand out the row in the table
    // itself, here the third one, and an unknown name must throw instead of giving some default
    // row.
    EXPECT_EQ(&operation("read_coils"), &operations()[2]);
    EXPECT_THROW(operation("read_everything"), std::out_of_range);
}

TEST(ModbusOperations, RequestPdus) {
    // A row's functions take the row itself as their first argument, and the function code in the
    // PDU must be that row's. Address and count follow high byte first: 0xABCD becomes AB CD, and
    // 125 becomes 0, 125.
    EXPECT_EQ(operation("read_holding").request_pdu(operation("read_holding"), reads(0xABCD, 125)),
              (Pdu{3, 0xAB, 0xCD, 0, 125}));
    // The count 0x0102 has two different bytes, so swapping them would show.
    EXPECT_EQ(operation("read_discrete").request_pdu(operation("read_discrete"), reads(1, 0x0102)),
              (Pdu{2, 0, 1, 1, 2}));
    EXPECT_EQ(operation("write_holding_single").request_pdu(operation("write_holding_single"), writes(7, 65535)),
              (Pdu{6, 0, 7, 0xFF, 0xFF}));
}

// The range check works on the last address touched, not on the first one past it: 65535 with a
// count of 2 ends at 65536 and is refused, while 65535 with a count of 1 ends at 65535 and passes.
// Each message is compared word for word, so changing a text in the checks means changing it here.
TEST(ModbusOperations, ArgumentChecksRefuseWhatARequestCannotCarry) {
    struct Case {
        const char* operation;
        OperationRequest request;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"read_holding", reads(0, 0), "count must be >= 1"},
        {"read_coils", reads(0, -1), "count must be >= 1"},
        {"read_input", reads(65536, 1), "address must be 0..65535"},
        {"read_input", reads(-1, 1), "address must be 0..65535"},
        {"read_discrete", reads(0, 65536), "count must be at most 65535"},
        {"read_coils", reads(65535, 2), "address + count - 1 must be at most 65535"},
        {"read_holding", reads(65535, 1), ""},
        {"write_holding_single", writes(0, 65536), "value must be 0..65535 for 16-bit register"},
        {"write_holding_single", writes(0, -1), "value must be 0..65535 for 16-bit register"},
        {"write_holding_single", writes(65536, 1), "address must be 0..65535"},
        {"write_holding_single", writes(65535, 0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.message);
        const auto& op = operation(c.operation);
        // Accepted rows are done here; the code below expects an exception.
        if (c.message.empty()) {
            EXPECT_NO_THROW(op.check(c.request));
            continue;
        }
        try {
            op.check(c.request);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Looks the row up by name and passes it to its own judge_reply, together with the request the
// reply is measured against. Whatever the judge throws goes through to the caller.
OperationResult judge(const char* name, const OperationRequest& request, const Pdu& reply) {
    const auto& op = operation(name);
    return op.judge_reply(op, request, reply);
}

// Replies that fit their request become typed results. In the register reply the byte count 4
// stands for two registers, high byte first, so 12 34 gives 0x1234. In the bit reply 0b10000101
// sets entries 0, 2 and 7. The write echo carries 03 09, which is 3 * 256 + 9 = 777.
TEST(ModbusOperations, NormalRepliesShapeTheResult) {
    EXPECT_EQ(std::get<Registers>(judge("read_holding", reads(0, 2), {3, 4, 0x12, 0x34, 0xFF, 0x01})),
              (Registers{0x1234, 0xFF01}));
    // bits come low bit first
    EXPECT_EQ(std::get<Bits>(judge("read_discrete", reads(0, 8), {2, 1, 0b1000'0101})),
              (Bits{true, false, true, false, false, false, false, true}));
    // 10 bits asked, 16 came: the fill bits are dropped
    EXPECT_EQ(std::get<Bits>(judge("read_coils", reads(0, 10), {1, 2, 0b0000'0101, 0b1111'1110})),
              (Bits{true, false, true, false, false, false, false, false, false, true}));
    // the write answers the value asked for, once the echo repeats it
    EXPECT_EQ(std::get<Written>(judge("write_holding_single", writes(1, 777), {6, 0, 1, 0x03, 0x09})).value, 777);
}

// An exception reply is the request's function code with the top bit set, then one code byte: 0x83
// is 0x80 + 3. A code without a known meaning, such as 0x42, is still passed on as a number, and
// only its text falls back to "Unknown exception".
TEST(ModbusOperations, ExceptionRepliesCarryTheirCode) {
    struct Case {
        const char* operation;
        Pdu reply;
        // Empty when the reply ends after its function byte, as in the row with 0x82 alone; the
        // exception must then say that no code came and not report a 0.
        std::optional<int> code;
        std::string text;
    };
    const std::vector<Case> cases{
        {"read_holding",
         {0x83, 2},
         2,
         "exception reply to function 3 (Read Holding Registers): code 2, Illegal data address"},
        {"read_coils", {0x81, 1}, 1, "exception reply to function 1 (Read Coils): code 1, Illegal function"},
        {"write_holding_single",
         {0x86, 0x0B},
         11,
         "exception reply to function 6 (Write Single Register): code 11, Gateway target device failed to respond"},
        {"read_input",
         {0x84, 0x42},
         0x42,
         "exception reply to function 4 (Read Input Registers): code 66, Unknown exception"},
        {"read_discrete", {0x82}, std::nullopt, "exception reply to function 2 (Read Discrete Inputs) without a code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // The same read request serves the write row too: an exception reply is recognised
            // before its bytes could be compared with the echo a write expects.
            judge(c.operation, reads(0, 1), c.reply);
            ADD_FAILURE() << "no exception reply";
        } catch (const ExceptionReply& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

// For the four reads, a reply that stops after the right function code has an exception type of
// its own, so callers can tell it from other broken replies. A single register write cut short in
// the same way is reported by its length instead, as the next test shows.
TEST(ModbusOperations, ReadAnsweredByItsFunctionCodeAloneIsAReplyWithoutData) {
    for (const char* name : {"read_holding", "read_input", "read_coils", "read_discrete"}) {
        SCOPED_TRACE(name);
        const auto& op = operation(name);
        try {
            judge(name, reads(0, 1), Pdu{op.function});
            ADD_FAILURE() << "judged";
        } catch (const ReplyWithoutData& e) {
            // The exception keeps the PDU it was thrown for, so a handler still has the bytes at
            // hand.
            EXPECT_EQ(e.reply, Pdu{op.function});
        }
    }
}

// Each reply breaks one rule, and the text must name that rule with its numbers. The function code
// is judged first: 0x84 would be an exception to function 4, but to a request of function 3 it is
// just the wrong code, 132. A register reply whose byte count matches its data can still fail, as
// 3 bytes do not make whole registers. The last rows are well formed and fail only against what
// was asked.
TEST(ModbusOperations, RepliesThatBreakTheProtocolNameWhatWasWrong) {
    struct Case {
        const char* operation;
        Pdu reply;
        std::string error;
    };
    const std::vector<Case> cases{
        {"read_holding", {}, "empty reply"},
        {"read_holding", {4, 2, 0, 1}, "reply with function code 4 to a request of function 3"},
        {"read_holding", {0x84, 2}, "reply with function code 132 to a request of function 3"},
        {"read_holding", {0x83, 2, 0}, "exception reply of 3 bytes (at most 2)"},
        {"read_holding", {3, 4, 0, 1}, "reply with byte count 4 but 2 data bytes"},
        {"read_coils", {1, 1, 0, 1}, "reply with byte count 1 but 2 data bytes"},
        {"read_input", {4, 3, 0, 1, 2}, "register reply with odd byte count 3"},
        {"write_holding_single", {6, 0, 1}, "write reply of 3 bytes (expected 5)"},
        {"write_holding_single", {6}, "write reply of 1 bytes (expected 5)"},
        // what the request fixes: without a transaction id it tells this answer from a stray one
        {"read_holding", {3, 4, 0, 1, 0, 2}, "reply with 2 registers to a request for 1"},
        {"read_input", {4, 0}, "reply with 0 registers to a request for 1"},
        {"read_coils", {1, 2, 1, 0}, "reply with 2 data bytes to a request for 1 bits"},
        {"read_discrete", {2, 0}, "reply with 0 data bytes to a request for 1 bits"},
        {"write_holding_single",
         {6, 0, 1, 0, 0},
         "write reply 06 00 01 00 00 does not echo the request 06 00 00 00 00"},
        {"write_holding_single",
         {6, 0, 0, 0, 1},
         "write reply 06 00 00 00 01 does not echo the request 06 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            // Every row is judged against address 0 and count 1. A write ignores the count and
            // takes the value left at its default of 0, which is why the request in the echo
            // messages reads 06 00 00 00 00.
            judge(c.operation, reads(0, 1), c.reply);
            ADD_FAILURE() << "judged";
        } catch (const ProtocolViolation& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// The number of values is bounded per request: 1968 coils pack into 246 bytes, the same as 123
// registers of two bytes. The last address counts as well: 65413 + 123 - 1 is exactly 65535 and
// passes, while two coils from 65535 would end at 65536. An empty list is refused, as there is
// nothing to write.
TEST(ModbusOperations, WritesOfManyAreCheckedAsAWhole) {
    struct Case {
        const char* operation;
        std::int64_t address;
        std::vector<std::uint16_t> values;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"write_coils", 0, {}, "values must hold 1..1968 entries"},
        {"write_coils", 0, std::vector<std::uint16_t>(1969, 1), "values must hold 1..1968 entries"},
        {"write_coils", 0, {1, 2}, "values must be 0..1"},
        {"write_coils", 65535, {1}, ""},
        {"write_coils", 65535, {1, 0}, "address + number of values - 1 must be at most 65535"},
        {"write_holding_multiple", 0, std::vector<std::uint16_t>(124, 1), "values must hold 1..123 entries"},
        {"write_holding_multiple", 65413, std::vector<std::uint16_t>(123, 0xFFFF), ""},
        {"write_holding_multiple", -1, {1}, "address must be 0..65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.message);
        // The list goes in through values; the single value member stays at its default and plays
        // no part in these two rows.
        const OperationRequest request{.address = c.address, .values = c.values};
        const auto& op = operation(c.operation);
        if (c.message.empty())
            EXPECT_NO_THROW(op.check(request));
        else {
            try {
                op.check(request);
                ADD_FAILURE() << "accepted";
            } catch (const InvalidArgumentError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
    // A single coil takes only 0 or 1, and the category must be one the row knows. Only the
    // exception type is checked here, not the text.
    EXPECT_THROW(operation("write_coil_single").check({.value = 2}), InvalidArgumentError);
    EXPECT_THROW(operation("read_device_id").check({.category = "all"}), InvalidArgumentError);
}

// A reply with the right function code is not enough: it must repeat what the request fixed. For a
// single coil that is the address and the state, for many values the address and how many were
// written.
TEST(ModbusOperations, WriteRepliesMustAnswerTheirRequest) {
    const auto& coil = operation("write_coil_single");
    const auto& coils = operation("write_coils");
    const auto& registers = operation("write_holding_multiple");
    // Value 1 travels as FF 00. A reply with 00 00 therefore reports the coil as off and does not
    // answer this request, and a byte too many after a correct echo is refused as well.
    const OperationRequest on{.address = 0x0102, .value = 1};
    // These values go to both the coil row and the register row. As coils, 2 and 3 would not pass
    // the argument check, but only judge_reply runs here, and it needs just the address and the
    // number of values.
    const OperationRequest three{.address = 0x0102, .values = {1, 2, 3}};
    EXPECT_EQ(std::get<Written>(coil.judge_reply(coil, on, Pdu{5, 1, 2, 0xFF, 0})).value, 1);
    EXPECT_THROW(coil.judge_reply(coil, on, Pdu{5, 1, 2, 0, 0}), ProtocolViolation);
    EXPECT_THROW(coil.judge_reply(coil, on, Pdu{5, 1, 2, 0xFF, 0, 0}), ProtocolViolation);
    // The result is the number of registers written, 3, and not one of their values, because the
    // reply holds only the address and that number.
    EXPECT_EQ(std::get<Written>(registers.judge_reply(registers, three, Pdu{16, 1, 2, 0, 3})).value, 3);
    EXPECT_THROW(registers.judge_reply(registers, three, Pdu{16, 1, 3, 0, 3}), ProtocolViolation);
    EXPECT_THROW(registers.judge_reply(registers, three, Pdu{16, 1, 2, 0}), ProtocolViolation);
    // Address and count fit, but function code 16 answers a register write, and the coil row sent
    // 15.
    EXPECT_THROW(coils.judge_reply(coils, three, Pdu{16, 1, 2, 0, 3}), ProtocolViolation);
    try {
        // 0x8F is 0x80 + 15, so this is the exception to the coil write and must surface as
        // ExceptionReply with its code, not as a broken reply.
        coils.judge_reply(coils, three, Pdu{0x8F, 2});
        ADD_FAILURE() << "accepted";
    } catch (const ExceptionReply& e) {
        EXPECT_EQ(e.code, 2);
    }
}

// After 2B 0E come the read code, a byte that is 0x81 in these replies, the more-follows mark, the
// next object id and the number of objects. Each object is then an id, a length and that many
// bytes. In the accepted reply 0, 2, 'A', 'b' is object 0 with two characters, and 1, 0 is object
// 1 with an empty value, which is allowed.
TEST(ModbusOperations, DeviceIdentificationRepliesAreJudgedByteByByte) {
    const auto& op = operation("read_device_id");
    const OperationRequest basic{.category = "basic"};
    // The category becomes the read code, 3 for "extended" and 1 for "basic", followed by the
    // object to start from.
    EXPECT_EQ(op.request_pdu(op, {.category = "extended", .object_id = 0x80}), (Pdu{0x2B, 0x0E, 3, 0x80}));
    // two objects, more follow from object 5
    const auto page =
        std::get<DeviceObjects>(op.judge_reply(op, basic, Pdu{0x2B, 0x0E, 1, 0x81, 0xFF, 5, 2, 0, 2, 'A', 'b', 1, 0}));
    ASSERT_EQ(page.objects.size(), 2u);
    EXPECT_EQ(page.objects[0].value, "Ab");
    EXPECT_EQ(page.objects[1].id, 1);
    EXPECT_EQ(page.objects[1].value, "");
    // Taken from the reply because more-follows is 0xFF; this is the object the next request has
    // to begin with.
    EXPECT_EQ(page.next_object_id, 5);
    // Every entry is a near miss of a valid reply to the basic request. The lengths inside the
    // reply must use it up exactly: neither an object running past the end nor a byte left over is
    // accepted.
    for (const Pdu& bad : {
             Pdu{0x2B, 0x0D, 1, 0x81, 0, 0, 0},             // another MEI type
             Pdu{0x2B, 0x0E, 2, 0x81, 0, 0, 0},             // another read code
             Pdu{0x2B, 0x0E, 1, 0x81, 0x01, 0, 0},          // more-follows neither 0 nor 255
             Pdu{0x2B, 0x0E, 1, 0x81, 0, 0, 2, 0, 1, 'x'},  // fewer objects than announced
             Pdu{0x2B, 0x0E, 1, 0x81, 0, 0, 1, 0, 3, 'x'},  // an object past the reply
             Pdu{0x2B, 0x0E, 1, 0x81, 0, 0, 0, 9},          // bytes after the objects
             Pdu{0x2B, 0x0E, 1, 0x81, 0, 0},                // too short
         }) {
        SCOPED_TRACE(hex_bytes(bad));
        EXPECT_THROW(op.judge_reply(op, basic, bad), ProtocolViolation);
    }
}

// An identification can take several exchanges. take_reply adds each judged page to the collected
// result and returns the request for the next page, or nothing once the result is complete. Its
// last argument is the number of the exchange just made, counted from 1.
TEST(ModbusOperations, DeviceIdentificationPagesJoinAndMustEnd) {
    const auto& op = operation("read_device_id");
    OperationResult whole;
    const OperationRequest first{.category = "basic"};
    // The page holds objects 0 and 1 and names 2 as the next one, so the follow-up request starts
    // at 2 and keeps the category of the first.
    auto next = take_reply(op, first, DeviceObjects{{{0, "a"}, {1, "b"}}, 2}, whole, 1);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->object_id, 2);
    EXPECT_EQ(next->category, "basic");
    // A page without a next object ends the series. Its object is appended, so "c" lands behind
    // "a" and "b" at index 2.
    EXPECT_FALSE(take_reply(op, *next, DeviceObjects{{{2, "c"}}, std::nullopt}, whole, 2));
    // This refers into whole, so it is read before the calls below pass whole to take_reply again.
    const auto& objects = std::get<DeviceObjects>(whole).objects;
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[2].value, "c");
    // a page that does not move on, an empty page that asks for more, one page too many
    EXPECT_THROW(take_reply(op, *next, DeviceObjects{{{2, "c"}}, 2}, whole, 2), ProtocolViolation);
    // Each of these would keep the exchange going without an end or for too long. A next object
    // must lie beyond the one asked for, and a page that asks for more must bring something. The
    // last page is fine in itself, moving from 2 to 3, and fails only because the limit of
    // exchanges is used up.
    EXPECT_THROW(take_reply(op, *next, DeviceObjects{{}, 3}, whole, 2), ProtocolViolation);
    EXPECT_THROW(take_reply(op, *next, DeviceObjects{{{2, "c"}}, 3}, whole, MAX_DEVICE_ID_EXCHANGES),
                 ProtocolViolation);
    // a row of one exchange: the reply is the result
    OperationResult single;
    EXPECT_FALSE(take_reply(operation("write_coils"), {}, Written{4}, single, 1));
    EXPECT_EQ(std::get<Written>(single).value, 4);
}

// The rows of the less common functions: each request as it goes out, a reply that answers it
// and what it makes, and replies each judge must refuse (a wrong echo, a wrong count).
TEST(ModbusOperations, LessCommonFunctionsBuildTheirRequestsAndJudgeTheirReplies) {
    // No two of the mask fields share a value, so mixing up address, AND mask and OR mask would
    // show in the bytes sent and in the result.
    const OperationRequest mask{.address = 0x0104, .and_mask = 0x00F2, .or_mask = 0x0025};
    // Reads two registers from 3 and writes one at 0x10. The request is 23, then 0 3 and 0 2 for
    // the read, 0 10 (hex) and 0 1 for the write, a byte count of 2 and the value AB CD. The write
    // count comes from the size of values, while count belongs to the read alone.
    const OperationRequest read_write{.address = 3, .count = 2, .values = {0xABCD}, .write_address = 0x0010};
    // Hex text in mixed case and with a space; it must arrive as the two bytes 0A FF behind the
    // two zero bytes of the diagnostics request.
    const OperationRequest echo{.data = "0A ff"};
    const OperationRequest raw{.function = 65, .data = "01020304"};
    struct Case {
        const char* operation;
        OperationRequest request;
        Pdu sent;
        Pdu reply;
        OperationResult result;
        std::vector<std::pair<Pdu, std::string>> refused;  // reply, what the violation says
    };
    // In the server id reply the byte count covers what follows it: 4 is one id byte, one run
    // indicator and the two bytes 'a', 'b'. The indicator must be FF for running or 00 for
    // stopped, and with a byte count of 2 the extra data is simply empty. The raw row hands back
    // the bytes behind the function code unjudged, so even a reply of the function code alone is a
    // result there.
    const std::vector<Case> cases{
        {"mask_write",
         mask,
         {22, 1, 4, 0, 0xF2, 0, 0x25},
         {22, 1, 4, 0, 0xF2, 0, 0x25},
         MaskWritten{0x0104, 0xF2, 0x25},
         {{{22, 1, 4, 0, 0xF2, 0, 0x24},
           "mask write reply 16 01 04 00 F2 00 24 does not echo the request 16 01 04 00 F2 00 25"},
          {{22, 1, 4, 0, 0xF2}, "mask write reply 16 01 04 00 F2 does not echo the request 16 01 04 00 F2 00 25"},
          {{22, 1, 4, 0, 0xF2, 0, 0x25, 0},
           "mask write reply 16 01 04 00 F2 00 25 00 does not echo the request 16 01 04 00 F2 00 25"}}},
        {"read_write_multiple",
         read_write,
         {23, 0, 3, 0, 2, 0, 0x10, 0, 1, 2, 0xAB, 0xCD},
         {23, 4, 0, 1, 0xFF, 2},
         Registers{1, 0xFF02},
         {{{23, 2, 0, 1}, "reply with 1 registers to a request for 2"},
          {{23, 6, 0, 1, 0, 2, 0, 3}, "reply with 3 registers to a request for 2"},
          {{23, 4, 0, 1}, "reply with byte count 4 but 2 data bytes"}}},
        {"read_exception_status",
         {},
         {7},
         {7, 0x6D},
         ExceptionStatus{0x6D},
         {{{7}, "exception status reply of 1 bytes (expected 2)"},
          {{7, 1, 2}, "exception status reply of 3 bytes (expected 2)"}}},
        {"diagnostic_echo",
         echo,
         {8, 0, 0, 0x0A, 0xFF},
         {8, 0, 0, 0x0A, 0xFF},
         EchoedData{{0x0A, 0xFF}},
         {{{8, 0, 1, 0x0A, 0xFF}, "diagnostics reply 08 00 01 0A FF does not echo the request 08 00 00 0A FF"},
          {{8, 0, 0, 0x0A}, "diagnostics reply 08 00 00 0A does not echo the request 08 00 00 0A FF"},
          {{8, 0, 0, 0x0A, 0xFE}, "diagnostics reply 08 00 00 0A FE does not echo the request 08 00 00 0A FF"}}},
        {"diagnostic_echo",
         {},
         {8, 0, 0},
         {8, 0, 0},
         EchoedData{},
         {{{8, 0, 0, 0}, "diagnostics reply 08 00 00 00 does not echo the request 08 00 00"}}},
        {"report_server_id",
         {},
         {17},
         {17, 4, 0x2A, 0xFF, 'a', 'b'},
         ServerId{0x2A, true, {'a', 'b'}},
         {{{17, 3, 0x2A, 0xFF, 'a', 'b'}, "reply with byte count 3 but 4 data bytes"},
          {{17, 1, 0x2A}, "server id reply with 1 data bytes (at least 2)"},
          {{17, 2, 0x2A, 0x01}, "server id reply with run indicator 01 (00 or FF)"}}},
        {"report_server_id", {}, {17}, {17, 2, 7, 0x00}, ServerId{7, false, {}}, {}},
        {"raw",
         raw,
         {65, 1, 2, 3, 4},
         {65, 9, 8},
         RawReply{65, {9, 8}},
         {{{66, 9, 8}, "reply with function code 66 to a request of function 65"},
          {{0xC1, 1, 2}, "exception reply of 3 bytes (at most 2)"},
          {{}, "empty reply"}}},
        {"raw", {.function = 3}, {3}, {3}, RawReply{3, {}}, {}},
    };
    for (const auto& c : cases) {
        const auto& op = operation(c.operation);
        SCOPED_TRACE(std::string(c.operation) + " " + hex_bytes(c.sent));
        // One request passes through check, request_pdu and judge_reply, so a row also shows that
        // the three agree on it.
        EXPECT_NO_THROW(op.check(c.request));
        EXPECT_EQ(op.request_pdu(op, c.request), c.sent);
        // Results are variants, and two of them are equal only if they hold the same type as well
        // as the same content. A judge that returned Registers where ExceptionStatus is due would
        // fail here.
        EXPECT_EQ(op.judge_reply(op, c.request, c.reply), c.result);
        for (const auto& [reply, error] : c.refused) {
            // Added to the trace of the row, so a failure names both the request sent and the
            // reply that was judged.
            SCOPED_TRACE(hex_bytes(reply));
            try {
                op.judge_reply(op, c.request, reply);
                ADD_FAILURE() << "judged";
            } catch (const ProtocolViolation& e) {
                EXPECT_EQ(std::string(e.what()), error);
            }
        }
    }
}

// Rows at a limit stand next to rows just past it. Two hex digits make a byte, so 500 digits are
// the 250 bytes a diagnostic echo may carry, and 504 are the 252 of a raw frame. With the function
// code, and for the echo its two zero bytes, both come to a PDU of 253 bytes. Raw functions end at
// 127 because the top bit marks an exception reply.
TEST(ModbusOperations, LessCommonFunctionsRefuseWhatTheirRequestsCannotCarry) {
    // Valid values for the rows that test the read side, so the write side cannot be what refuses
    // them.
    const std::vector<std::uint16_t> one{1};
    struct Case {
        const char* operation;
        OperationRequest request;
        std::string message;  // empty: accepted
    };
    // The combined read and write has two ranges, and the message must tell which one failed:
    // read_address and read_count name the read, the prefix "write:" the other. Reading 2 from
    // 65535 ends at 65536, and so does writing two values there.
    const std::vector<Case> cases{
        {"mask_write", {.address = 65535, .and_mask = 65535, .or_mask = 0}, ""},
        {"mask_write", {.address = 0, .and_mask = 65536}, "and_mask must be 0..65535"},
        {"mask_write", {.address = 0, .or_mask = -1}, "or_mask must be 0..65535"},
        {"read_write_multiple", {.address = 0, .count = 125, .values = std::vector<std::uint16_t>(121, 7)}, ""},
        {"read_write_multiple", {.address = 0, .count = 126, .values = one}, "read_count must be 1..125"},
        {"read_write_multiple", {.address = 0, .count = 0, .values = one}, "read_count must be 1..125"},
        {"read_write_multiple",
         {.address = 65535, .count = 2, .values = one},
         "read_address + read_count - 1 must be at most 65535"},
        {"read_write_multiple",
         {.address = 0, .count = 1, .values = std::vector<std::uint16_t>(122, 7)},
         "write: values must hold 1..121 entries"},
        {"read_write_multiple",
         {.address = 0, .count = 1, .values = {1, 2}, .write_address = 65535},
         "write: address + number of values - 1 must be at most 65535"},
        {"diagnostic_echo", {.data = std::string(500, 'f')}, ""},
        {"diagnostic_echo", {.data = std::string(502, 'f')}, "data must hold at most 250 bytes"},
        {"diagnostic_echo", {.data = "abc"}, "data must be hex text, two digits a byte"},
        {"diagnostic_echo", {.data = "0g"}, "data must be hex text, two digits a byte"},
        {"raw", {.function = 127, .data = std::string(504, 'A')}, ""},
        {"raw", {.function = 128}, "function must be 1..127"},
        {"raw", {.function = 0}, "function must be 1..127"},
        {"raw", {.function = 1, .data = std::string(506, 'A')}, "data must hold at most 252 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.message);
        const auto& op = operation(c.operation);
        if (c.message.empty()) {
            EXPECT_NO_THROW(op.check(c.request));
            continue;
        }
        try {
            op.check(c.request);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The raw row has function 0 in the table, so its judge has to take the function from the request:
// 65 + 0x80 is 0xC1. The text gives the bare number, without the function name that the named rows
// add in brackets.
TEST(ModbusOperations, RawFramesTakeTheExceptionReplyOfTheFunctionSent) {
    const auto& op = operation("raw");
    const OperationRequest request{.function = 65};
    try {
        op.judge_reply(op, request, Pdu{0xC1, 1});
        ADD_FAILURE() << "judged";
    } catch (const ExceptionReply& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(std::string(e.what()), "exception reply to function 65: code 1, Illegal function");
    }
    // The same reply without its code byte is still an exception reply, now with an empty code.
    try {
        op.judge_reply(op, request, Pdu{0xC1});
        ADD_FAILURE() << "judged";
    } catch (const ExceptionReply& e) {
        EXPECT_EQ(e.code, std::nullopt);
    }
    // the rows that only need their reply are no writes: a broadcast cannot carry them
    EXPECT_TRUE(is_write(operation("mask_write")));
    // read_write_multiple is in this list although it changes registers: its result is the
    // registers read, which only a reply can supply.
    for (const char* name :
         {"read_write_multiple", "read_exception_status", "diagnostic_echo", "report_server_id", "raw"})
        EXPECT_FALSE(is_write(operation(name))) << name;
    EXPECT_TRUE(op.once);
    // There is no reply to judge after a broadcast, so the result is made from the request alone.
    EXPECT_EQ(broadcast_result(operation("mask_write"), {.address = 1, .and_mask = 2, .or_mask = 3}),
              (OperationResult{MaskWritten{1, 2, 3}}));
}

// Empty text is valid and gives no bytes, which differs from nullopt for text that is not hex.
TEST(ModbusOperations, HexTextBothWays) {
    EXPECT_EQ(bytes_from_hex(""), Pdu{});
    EXPECT_EQ(bytes_from_hex("00ffAb"), (Pdu{0, 0xFF, 0xAB}));
    // Spaces may stand before, between and after the pairs, in any number, but not inside one: "0
    // 1" is refused just as a lone digit is. Other separators and a 0x prefix are refused too.
    EXPECT_EQ(bytes_from_hex(" 01 0a  FF "), (Pdu{1, 0x0A, 0xFF}));
    for (const char* bad : {"0", "0 1", "x1", "0x01", "01-02", "012"})
        EXPECT_EQ(bytes_from_hex(bad), std::nullopt) << bad;
    // The output is lower case without spaces, a form that bytes_from_hex reads back.
    EXPECT_EQ(hex_text(Pdu{0, 0x0A, 0xFF, 0x10}), "000aff10");
}

// Objects without a name of their own are called by their number, so every id has a text to show.
TEST(ModbusOperations, DeviceObjectNamesAndTexts) {
    EXPECT_EQ(device_object_name(0), "VendorName");
    EXPECT_EQ(device_object_name(6), "UserApplicationName");
    EXPECT_EQ(device_object_name(7), "object 7");
    EXPECT_EQ(device_object_name(255), "object 255");
    struct Case {
        // std::string and not a character pointer, because one case holds a zero byte, which would
        // end a plain C string. That case gives its length, 2, for the same reason.
        std::string bytes;
        std::string text;
    };
    // Valid UTF-8 passes unchanged, including four-byte sequences and the zero byte, while each
    // byte that is not part of a valid sequence becomes \x and two hex digits. The literal with
    // \xFF is split before the b, since a hex escape takes in every hex digit that follows and
    // would swallow it.
    for (const Case& c : {
             Case{"plain", "plain"},
             Case{"Щит €", "Щит €"},
             Case{"a\xFF"
                  "b",
                  "a\\xff"
                  "b"},
             Case{"\xD0", "\\xd0"},                    // a sequence cut short at the end
             Case{"\xC0\xAF", "\\xc0\\xaf"},           // overlong
             Case{"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate
             Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
             Case{std::string("\0x", 2), std::string("\0x", 2)},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(printable_text(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace korvane::modbus
