/*
 * Turns the outcome of a Modbus RTU operation into log texts and exceptions, using the text forms
 * kept in each operation's record. RecordWords offers this through the rtu::OperationWords
 * interface: it finds the record belonging to an operation and passes it to the shared functions
 * below. rtu_text fills the forms, rtu_failure_records picks the form for a fault, and
 * raise_rtu_error throws with the last of those texts, so the log and the exception agree. A
 * failure outside any operation has no record and takes a fixed text or the bare detail.
 */
#include "api/rtu_errors.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "errors/error_types.hpp"

namespace korvane::api {

namespace {

using modbus::Fault;

constexpr const char* NOT_CONNECTED = "Нет подключения к Modbus RTU устройству";

// For this fault the detail is used as the name of the line, not as an error text.
std::string line_replaced_text(const modbus::Failure& failure) {
    return fmt::format("Линия {} закрыта или заменена во время сканирования", failure.detail);
}

// {n} of the success record: values read, coils or registers written, objects found, data
// bytes echoed or received.
std::size_t value_count(const modbus::OperationResult& result) {
    if (const auto* registers = std::get_if<modbus::Registers>(&result)) return registers->size();
    if (const auto* bits = std::get_if<modbus::Bits>(&result)) return bits->size();
    if (const auto* objects = std::get_if<modbus::DeviceObjects>(&result)) return objects->objects.size();
    // Here the count is the stored value itself, not the size of a container as in the other
    // branches.
    if (const auto* written = std::get_if<modbus::Written>(&result)) return static_cast<std::size_t>(written->value);
    if (const auto* echoed = std::get_if<modbus::EchoedData>(&result)) return echoed->data.size();
    if (const auto* raw = std::get_if<modbus::RawReply>(&result)) return raw->data.size();
    return 1;  // one register written by mask, one status byte, one server id
}

// A text of the record with the call's parts: {address}, {count}, {value}, {unit}, {n},
// {response}, {error}. A coil's value as the records write a truth value.
std::string rtu_text(std::string_view form, const OperationRecord& record, const modbus::OperationRequest& request,
                     int unit, std::size_t n = 0, std::string_view response = {}, std::string_view error = {}) {
    // Only the single coil form is told as a truth value: a request value of 1 reads "True" there
    // and "1" in every other form, and any value but 0 counts as true.
    const bool coil = record.operation().form == modbus::RequestForm::address_coil;
    const std::string value = coil ? (request.value != 0 ? "True" : "False") : std::to_string(request.value);
    // The form is known only at run time, so fmt checks it here: a placeholder outside this list
    // throws format_error. Arguments a form does not use are ignored, which lets every text take
    // just the parts it needs.
    return fmt::format(fmt::runtime(form), fmt::arg("address", request.address), fmt::arg("count", request.count),
                       fmt::arg("value", value), fmt::arg("unit", unit), fmt::arg("n", n),
                       fmt::arg("response", response), fmt::arg("error", error));
}

class RecordWords final : public rtu::OperationWords {
public:
    std::string opening_record(const modbus::Operation& operation, const modbus::OperationRequest& request,
                               int unit) const override {
        const OperationRecord& record = record_of(operation);
        // An empty form means the operation has no opening record, and the empty result passes
        // that on to the caller.
        if (record.rtu.opening_record.empty()) return {};
        return rtu_text(record.rtu.opening_record, record, request, unit);
    }
    std::string success_record(const modbus::Operation& operation, const modbus::OperationRequest& request, int unit,
                               const modbus::OperationResult& result) const override {
        const OperationRecord& record = record_of(operation);
        return rtu_text(record.rtu.success_record, record, request, unit, value_count(result));
    }
    std::vector<std::string> failure_records(const modbus::Operation& operation, const modbus::Failure& failure,
                                             const modbus::OperationRequest& request, int unit) const override {
        return rtu_failure_records(failure, record_of(operation), request, unit);
    }
    [[noreturn]] void raise(const modbus::Operation& operation, const modbus::Failure& failure,
                            const modbus::OperationRequest& request, int unit) const override {
        raise_rtu_error(failure, &record_of(operation), request, unit);
    }

private:
    // Matches by address, not by function number, so the operation must be the very object its
    // record refers to; a copy with equal fields ends in out_of_range.
    static const OperationRecord& record_of(const modbus::Operation& operation) {
        for (const auto& record : operation_records())
            if (&record.operation() == &operation) return record;
        throw std::out_of_range(fmt::format("no record of the operation of function {}", operation.function));
    }
};

}  // namespace

// The result is never empty and its last text is the one that names the end of the operation.
// raise_rtu_error relies on both when it takes back().
std::vector<std::string> rtu_failure_records(const modbus::Failure& failure, const OperationRecord& record,
                                             const modbus::OperationRequest& request, int unit) {
    const RtuTexts& texts = record.rtu;
    const auto text = [&](std::string_view form, std::string_view response, std::string_view error) {
        // The count is fixed at 0, since a failed operation has no values to tell; a failure form
        // that used {n} would show 0.
        return rtu_text(form, record, request, unit, 0, response, error);
    };
    switch (failure.fault) {
    case Fault::not_connected: return {NOT_CONNECTED};
    case Fault::line_replaced: return {line_replaced_text(failure)};
    case Fault::serial_io: return {text(texts.io_failure, {}, failure.detail)};
    case Fault::protocol_broken:
    case Fault::reply_without_data:
    case Fault::serial_protocol: return {text(texts.protocol_failure, {}, failure.detail)};
    case Fault::exception_reply: {
        // The device's answer is told first, then as what ended the operation.
        std::string answered = text(texts.error_reply, failure.detail, {});
        // The filled first text becomes the {error} of the second. With the forms "got {response}"
        // and "failed: {error}", a detail of "X" gives "got X" and then "failed: got X".
        std::string ended = text(texts.other_failure, {}, answered);
        return {std::move(answered), std::move(ended)};
    }
    // These faults have no form of their own and share the general one after the switch, as would
    // a fault that no case names.
    case Fault::argument_refused:
    case Fault::connect_timed_out:
    case Fault::unreachable:
    case Fault::no_reply:
    case Fault::other: break;
    }
    return {text(texts.other_failure, {}, failure.detail)};
}

// A null record means that no operation was running. The text and the exception type are chosen
// separately, so a new fault may need a place in both steps.
void raise_rtu_error(const modbus::Failure& failure, const OperationRecord* record,
                     const modbus::OperationRequest& request, int unit) {
    // A request refused before any operation ran (a scan's range) is no failure of the line.
    if (!record && failure.fault == Fault::argument_refused) throw InvalidArgumentError(failure.detail);
    std::string message;
    // With a record, a refused argument does not become InvalidArgumentError: it takes the
    // operation's general failure text and leaves as ModbusRtuExceptionError.
    if (record)
        message = rtu_failure_records(failure, *record, request, unit).back();
    else if (failure.fault == Fault::not_connected)
        message = NOT_CONNECTED;
    else if (failure.fault == Fault::line_replaced)
        message = line_replaced_text(failure);
    else
        message = failure.detail;
    // Every branch throws. Only serial_io becomes the timeout error; connect_timed_out and
    // no_reply go to the default despite their names.
    switch (failure.fault) {
    case Fault::not_connected:
    case Fault::line_replaced: throw ModbusRtuConnectionError(message);
    case Fault::serial_io: throw ModbusRtuTimeoutError(message);
    default: throw ModbusRtuExceptionError(message);
    }
}

std::shared_ptr<const rtu::OperationWords> rtu_words() {
    // RecordWords has no state, so one const object, made on the first call, serves all callers;
    // each gets a shared_ptr to it.
    static const auto words = std::make_shared<const RecordWords>();
    return words;
}

}  // namespace korvane::api
