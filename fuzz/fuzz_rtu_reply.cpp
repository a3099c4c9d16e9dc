// A Modbus RTU device's reply, as hostile as it likes, taken by the serial binding's own frame
// reading (the frame delimited by its function code and byte count, the unit and the CRC
// checked, trailing bytes split off), then the PDU judged by the operation's row and checked
// against the request it answers.
//
// Input: operation (1 byte), address (2), count or value (2), unit (1), flags (1), then the
// bytes that came back on the line. Flag bit 0 puts the right CRC at the end of the frame,
// so that most inputs get past the CRC to the judges instead of stopping at it.
//
// Whatever the reply, the exchange ends in a result or in one of the RTU failures that answer
// as Modbus errors (never another kind of failure, which would answer 500); a result only
// comes from a frame of the unit asked, its CRC right, with the function asked; a read answers with exactly
// the registers or bits asked; a write reports the value asked.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/logger.h>

#include "api/operation_records.hpp"
#include "api/rtu_errors.hpp"
#include "errors/error_types.hpp"
#include "modbus/operations.hpp"
#include "modbus/rtu/modbus_rtu_client.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/rtu/rtu_log.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "modbus/rtu/serial_line.hpp"
#include "require.hpp"

namespace {

using korvane::fuzz::require;
namespace modbus = korvane::modbus;
namespace rtu = korvane::rtu;
namespace rtu_framing = korvane::framing::rtu;

std::uint16_t u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// A line that answers its one request with the fuzzer's bytes, taken as the serial binding
// takes them (rtu_framing::check_reply_frame, rtu::take_reply_frame): the bytes end where the line
// falls silent. With `right_crc`, the frame those bytes make gets the right CRC first.
class ScriptedLine final : public rtu::SerialModbusClient {
public:
    ScriptedLine(std::span<const std::uint8_t> received, bool right_crc, rtu::SerialReply& taken)
        : received_(received.begin(), received.end()), right_crc_(right_crc), taken_(taken) {}
    bool open() override { return true; }
    void close() override {}
    void set_response_timeout(double) override {}
    boost::asio::awaitable<rtu::LineOutcome> exchange(int unit, std::span<const std::uint8_t>) override {
        rtu::LineBytes bytes;
        bytes.received = received_;
        auto check = rtu_framing::check_reply_frame(bytes.received, unit, true);
        if (right_crc_ && check.frame >= 4) {
            const std::uint16_t sum =
                rtu_framing::crc16(std::span<const std::uint8_t>(bytes.received.data(), check.frame - 2));
            bytes.received[check.frame - 2] = static_cast<std::uint8_t>(sum & 0xFF);
            bytes.received[check.frame - 1] = static_cast<std::uint8_t>(sum >> 8);
            check = rtu_framing::check_reply_frame(bytes.received, unit, true);
        }
        auto outcome = rtu::take_reply_frame(check, std::move(bytes));
        if (const auto* reply = std::get_if<rtu::SerialReply>(&outcome)) taken_ = *reply;
        co_return outcome;
    }

private:
    std::vector<std::uint8_t> received_;
    bool right_crc_;
    rtu::SerialReply& taken_;
};

class ScriptedBinding final : public rtu::SerialBinding {
public:
    ScriptedBinding(std::span<const std::uint8_t> received, bool right_crc)
        : received_(received), right_crc_(right_crc) {}
    std::unique_ptr<rtu::SerialModbusClient> create(const rtu::LineSettings&) override {
        return std::make_unique<ScriptedLine>(received_, right_crc_, taken);
    }
    rtu::SerialReply taken;  // the reply the line handed over

private:
    std::span<const std::uint8_t> received_;
    bool right_crc_;
};

void check_result(const korvane::api::OperationRecord& record, const modbus::Operation& op,
                  const modbus::OperationRequest& request, int unit, const rtu::SerialReply& taken,
                  const modbus::OperationResult& result) {
    const std::string name(record.name);
    // The frame as it came on the line: the unit, the PDU taken, and the CRC of both.
    const auto& received = taken.bytes.received;
    const std::size_t frame = taken.pdu.size() + 3;
    require(received.size() >= frame && received[0] == unit, name + ": a result from a frame of another unit");
    require(std::equal(taken.pdu.begin(), taken.pdu.end(), received.begin() + 1),
            name + ": a result from other bytes than those received");
    require(rtu_framing::crc_ok(std::span<const std::uint8_t>(received.data(), frame)),
            name + ": a result from a frame with a wrong CRC");
    require(received[1] == op.function, name + ": a result from a reply to another function");
    const auto count = static_cast<std::size_t>(request.count);
    if (const auto* registers = std::get_if<modbus::Registers>(&result))
        require(registers->size() == count, name + ": another number of registers than asked for");
    if (const auto* bits = std::get_if<modbus::Bits>(&result))
        require(bits->size() == count, name + ": another number of bits than asked for");
    if (const auto* written = std::get_if<modbus::Written>(&result))
        require(written->value == request.value, name + ": another value than the one asked to write");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    korvane::rtu_log()->set_level(spdlog::level::off);  // every failed exchange would print a line
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t prefix = 7;
    if (size < prefix) return 0;
    const auto records = korvane::api::operation_records();
    const auto& record = records[data[0] % records.size()];
    const modbus::Operation& op = record.operation();
    const std::string name(record.name);
    modbus::OperationRequest request;
    request.address = u16(data + 1);
    request.count = u16(data + 3);
    request.value = u16(data + 3);
    const int unit = data[5];
    const bool right_crc = (data[6] & 1) != 0;
    try {
        op.check(request);
    } catch (const korvane::InvalidArgumentError&) {
        return 0;  // refused before anything is sent
    }
    if (op.form == modbus::RequestForm::address_count && request.address + request.count - 1 > modbus::MAX_ADDRESS)
        return 0;  // refused before anything is sent

    const std::span<const std::uint8_t> received(data + prefix, size - prefix);
    const auto line = std::make_shared<ScriptedBinding>(received, right_crc);
    korvane::ModbusRtuClient client(korvane::api::rtu_words(), line);
    require(client.connect("/dev/fuzz", 9600, "N", 1, 8, 1.0), "the scripted line did not open");
    boost::asio::io_context io;
    auto running = boost::asio::co_spawn(io, client.run(op, request, unit), boost::asio::use_future);
    io.run();
    const auto outcome = running.get();
    if (outcome.ok()) {
        check_result(record, op, request, unit, line->taken, outcome.value());
        return 0;
    }
    try {
        korvane::api::raise_rtu_error(outcome.failure(), &record, request, unit);
    } catch (const korvane::ModbusRtuExceptionError& failure) {
        require(*failure.what() != '\0', name + ": a Modbus failure without a message");
    } catch (const korvane::ModbusRtuTimeoutError& failure) {
        require(*failure.what() != '\0', name + ": an input/output failure without a message");
    } catch (const std::exception& failure) {
        require(false, name + ": a failure outside the Modbus RTU family: " + failure.what());
    }
    return 0;
}
