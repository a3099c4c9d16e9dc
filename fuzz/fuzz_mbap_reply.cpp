// A Modbus TCP device's reply, as hostile as it likes, judged the way the TCP client judges it:
// the MBAP header checked against the request, then the PDU judged by the operation's row.
//
// Input: operation (1 byte), address (2), count or value (2), transaction id (2), then the
// reply bytes: MBAP header and PDU as they would come off the socket.
//
// Whatever the reply, the judgement ends in a result or in a failure that the routes answer as
// one of the Modbus TCP errors (never another kind, which would answer 500); a header
// accepted announces a PDU Modbus can carry; a read answers with no more values than Modbus
// carries and a bit read with no more bits than asked; a write reports the value asked.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "api/operation_records.hpp"
#include "api/tcp_errors.hpp"
#include "errors/error_types.hpp"
#include "modbus/operations.hpp"
#include "modbus/framing/mbap.hpp"
#include "modbus/tcp/modbus_client.hpp"
#include "require.hpp"

namespace {

using korvane::fuzz::require;
namespace modbus = korvane::modbus;
namespace tcp = korvane::modbus_tcp;
namespace mbap = korvane::framing::mbap;

std::uint16_t u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

void check_result(const korvane::api::OperationRecord& record, const modbus::Operation& op,
                  const modbus::OperationRequest& request, const modbus::OperationResult& result) {
    const std::string name(record.name);
    if (const auto* registers = std::get_if<modbus::Registers>(&result))
        require(registers->size() <= modbus::MAX_PDU_SIZE / 2, name + ": more registers than a PDU carries");
    if (const auto* bits = std::get_if<modbus::Bits>(&result))
        require(bits->size() <= static_cast<std::size_t>(request.count), name + ": more bits than asked for");
    const bool of_many =
        op.form == modbus::RequestForm::address_coils || op.form == modbus::RequestForm::address_registers;
    if (const auto* written = std::get_if<modbus::Written>(&result))
        require(written->value == (of_many ? static_cast<std::int64_t>(request.values.size()) : request.value),
                name + ": another value than the one asked to write");
    if (const auto* found = std::get_if<modbus::DeviceObjects>(&result))
        require(found->objects.size() <= modbus::MAX_PDU_SIZE / 2, name + ": more objects than a PDU carries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t prefix = 7;
    if (size < prefix + mbap::MBAP_HEADER_SIZE) return 0;
    const auto records = korvane::api::operation_records();
    const auto& record = records[data[0] % records.size()];
    const modbus::Operation& op = record.operation();
    modbus::OperationRequest request;
    request.address = u16(data + 1);
    request.count = u16(data + 3);
    request.value = op.form == modbus::RequestForm::address_coil ? (data[3] & 1) : u16(data + 3);
    // writes of many: 1..123 values, coils as 0/1
    request.values.assign(1 + data[4] % modbus::MAX_WRITE_REGISTERS,
                          op.form == modbus::RequestForm::address_coils ? (data[3] & 1) : u16(data + 3));
    static constexpr const char* CATEGORIES[] = {"basic", "regular", "extended"};
    request.category = CATEGORIES[data[4] % 3];
    const std::uint16_t transaction_id = u16(data + 5);
    try {
        op.check(request);
    } catch (const korvane::InvalidArgumentError&) {
        return 0;  // refused before anything is sent
    }

    const std::span<const std::uint8_t> received(data + prefix, size - prefix);
    const auto header = mbap::decode_header(received.first<mbap::MBAP_HEADER_SIZE>());
    std::size_t pdu_size = 0;
    try {
        pdu_size = mbap::check_header(header, transaction_id);
    } catch (const modbus::ProtocolViolation&) {
        return 0;  // answered as a protocol error, after the retry
    }
    require(pdu_size >= 1 && pdu_size <= modbus::MAX_PDU_SIZE && pdu_size + 1 == header.length,
            "a header accepted with a PDU size Modbus cannot carry");
    const auto body = received.subspan(mbap::MBAP_HEADER_SIZE);
    if (body.size() < pdu_size) return 0;  // the rest never came: no reply, a timeout

    tcp::ExchangeOutcome outcome;
    outcome.reply = tcp::Reply{header.unit, modbus::Pdu(body.begin(), body.begin() + pdu_size)};
    const std::string name(record.name);
    const auto judged = tcp::judge_exchange(op, request, outcome);
    if (judged.ok()) {
        check_result(record, op, request, judged.value());
    } else {
        try {
            korvane::api::raise_tcp_error(judged.failure(), &record);
        } catch (const korvane::ModbusError& failure) {
            require(*failure.what() != '\0', name + ": a Modbus failure without a message");
        } catch (const std::exception& failure) {
            require(false, name + ": a failure outside the Modbus TCP family: " + failure.what());
        }
    }
    mbap::reply_text(header.unit, op.function, outcome.reply->pdu);
    return 0;
}
