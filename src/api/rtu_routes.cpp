// The RTU route group: connect, disconnect, one POST route per operation of the table (each
// taking the record of its request form), the status and the list of open lines. Every route
// but connect, status and lines takes an optional port naming the open line it works on.

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "api/routers.hpp"
#include "api/answers.hpp"
#include "api/record_rules.hpp"
#include "api/rtu_errors.hpp"
#include "errors/failure_kinds.hpp"
#include "modbus/framing/codecs.hpp"
#include "services/modbus_rtu_service.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The connect body: the line settings it opens the port with, then how the line joins the others.
std::shared_ptr<const http::Record<RtuConnectCall>> connect_record() {
    // The lambda runs once, on the first call, and later calls share its result. C++ guarantees a
    // single initialization of a function-local static even when first calls race, so no lock is
    // needed here.
    static const auto record = [] {
        using rtu::LineSettings;
        using Call = RtuConnectCall;
        // The record stays mutable only inside this lambda, where the fields are added. The
        // function returns it as a pointer to const, so no caller can add a field to the shared
        // record.
        auto r = std::make_shared<http::Record<Call>>("ModbusRtuConnectReq");
        // The two member pointers after each declaration name where the value lands: first the
        // part of RtuConnectCall, then the member in it. The line's own settings go to
        // Call::settings, and the two switches at the end, keep_others and reopen, go to
        // Call::options, which rtu_connect_api passes on as a separate argument. The port is the
        // one member declared without a default.
        r->field({.name = "port", .description = "COM-порт (например, COM1, /dev/ttyUSB0)"}, &Call::settings,
                 &LineSettings::port)
            .field({.name = "baudrate",
                    .default_value = 9600,
                    .minimum = 1200,
                    .maximum = 115200,
                    .description = "Скорость передачи"},
                   &Call::settings, &LineSettings::baudrate)
            .field({.name = "parity",
                    .default_value = "N",
                    .pattern = "^[NEO]$",
                    .description = "Четность: N-None, E-Even, O-Odd"},
                   &Call::settings, &LineSettings::parity)
            .field({.name = "stopbits", .default_value = 1, .minimum = 1, .maximum = 2, .description = "Стоп-биты"},
                   &Call::settings, &LineSettings::stopbits)
            .field({.name = "bytesize", .default_value = 8, .minimum = 7, .maximum = 8, .description = "Размер байта"},
                   &Call::settings, &LineSettings::bytesize)
            .field({.name = "timeout",
                    .default_value = 3.0,
                    .minimum = 0.5,
                    .maximum = 30.0,
                    .description = "Таймаут подключения"},
                   &Call::settings, &LineSettings::timeout)
            .field({.name = "framing",
                    .default_value = "rtu",
                    .allowed = framing::codec_names(true),
                    .description = "Кадрирование: rtu или ascii"},
                   &Call::settings, &LineSettings::framing)
            .field({.name = "rs485",
                    .default_value = false,
                    .description = "RS-485: направлением передачи управляет драйвер (RTS на время передачи)"},
                   &Call::settings, &LineSettings::rs485)
            .field({.name = "keep_others",
                    .default_value = false,
                    .description = "Оставить открытыми другие линии; новая линия становится текущей"},
                   &Call::options, &RtuConnectOptions::keep_others)
            .field({.name = "reopen",
                    .default_value = false,
                    .description = "Открывать линию снова следующим запросом, если ошибка ее закрыла"},
                   &Call::options, &RtuConnectOptions::reopen);
        return r;
    }();
    return record;
}

// The disconnect body once bound. It holds a port name alone, since closing a line needs none of
// its settings.
struct RtuLineCall {
    std::string port;
};

std::shared_ptr<const http::Record<RtuLineCall>> disconnect_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<RtuLineCall>>("ModbusRtuDisconnectReq");
        // The empty default lets a request leave the port out. The description is the text shared
        // with the operation and scan records, so the port member reads the same wherever it names
        // an open line.
        r->field({.name = "port", .default_value = "", .description = api::LINE_PORT_DESCRIPTION}, &RtuLineCall::port);
        return r;
    }();
    return record;
}

using RtuRecord = http::Record<RtuCall>;
using modbus::OperationRequest;

// A record: the members `particular` adds (address and what the request form adds), unit,
// then the operation time limit and the byte settings.
template <class Particular>
std::shared_ptr<const RtuRecord> rtu_record(std::string name, Particular particular) {
    // Built on each call, unlike the two records above. The statics in record_for are what keep
    // one copy for each request form.
    auto r = std::make_shared<RtuRecord>(std::move(name));
    // The form's own members are added before the shared ones, so they come first in the record.
    // The callable is run once and is not kept, which lets callers capture their own parameters by
    // reference.
    particular(*r);
    // This timeout limits one operation and is bound to RtuCall::timeout. It is separate from the
    // timeout of the connect body, which belongs to the line's settings and has another default,
    // 3.0 against 2.0 seconds here.
    r->field({.name = "unit", .default_value = 1, .minimum = 1, .maximum = 247, .description = "Unit ID устройства"},
             &RtuCall::unit)
        .field({.name = "timeout",
                .default_value = 2.0,
                .minimum = 0.5,
                .maximum = 30.0,
                .description = "Таймаут операции"},
               &RtuCall::timeout)
        .field(
            {.name = "byte_order", .default_value = "big", .allowed = {"big", "little"}, .description = "Порядок байт"},
            &RtuCall::byte_settings, &ByteSettings::byte_order)
        .field({.name = "word_swap", .default_value = false, .description = "Перестановка байт в слове"},
               &RtuCall::byte_settings, &ByteSettings::word_swap)
        .field({.name = "port", .default_value = "", .description = api::LINE_PORT_DESCRIPTION}, &RtuCall::port);
    return r;
}

// The reads and the register write: a required address, bounded above by the operation's own check.
std::shared_ptr<const RtuRecord> address_record(std::string name, std::string address_description,
                                                http::FieldDecl particular, std::int64_t OperationRequest::*member) {
    // The lambda takes everything by reference and moves the description and the field out of the
    // enclosing parameters. That holds because rtu_record calls it once, before this function
    // returns; a second call would find moved-from values.
    return rtu_record(std::move(name), [&](RtuRecord& r) {
        r.field({.name = "address", .minimum = 0, .description = std::move(address_description)}, &RtuCall::request,
                &OperationRequest::address)
            .field(std::move(particular), &RtuCall::request, member);
    });
}

// The coil writes and the register list write: address 0..65535, default 0, then the values.
void add_write_address(RtuRecord& r, std::string description) {
    // Used by the forms whose request carries a single write address. The read_write form declares
    // its two addresses itself, because they have other names and go to different members.
    r.field(
        {.name = "address", .default_value = 0, .minimum = 0, .maximum = 65535, .description = std::move(description)},
        &RtuCall::request, &OperationRequest::address);
}

// Shared by the coil list and the register list, which differ only in the values field they pass
// in. Both kinds of value land in the same member, OperationRequest::values.
std::shared_ptr<const RtuRecord> write_values_record(std::string name, http::FieldDecl values) {
    return rtu_record(std::move(name), [&](RtuRecord& r) {
        add_write_address(r, "Адрес первого coil/регистра");
        // The rule looks at the address and the list together, which the bounds of each field
        // cannot do: address 65535 and a list of two values are both within their own limits, yet
        // the second value would fall past the last address.
        r.field(std::move(values), &RtuCall::request, &OperationRequest::values).rule(api::values_fit_addresses());
    });
}

// The record of each request form.
std::shared_ptr<const RtuRecord> record_for(modbus::RequestForm form) {
    // Every static below is initialized as control first passes it, before the switch, so the
    // first call builds the records of all forms whichever one it asks for. Later calls only
    // choose. Operations with the same form share one record object, so a change to a record here
    // changes the body of each of those routes.
    static const auto address_count =
        address_record("ModbusRtuReadReq", "Адрес первого регистра/coil",
                       {.name = "count", .minimum = 1, .maximum = 125, .description = "Количество регистров/coils"},
                       &OperationRequest::count);
    // The same address field as the reads, but the second member is a register value, where 0 is
    // allowed and 65535 is the largest number 16 bits hold.
    static const auto address_value =
        address_record("ModbusRtuWriteReq", "Адрес регистра",
                       {.name = "value", .minimum = 0, .maximum = 65535, .description = "Значение для записи"},
                       &OperationRequest::value);
    // The coil state is declared as a boolean but bound to OperationRequest::value, the same
    // integer member the register write uses. The operation therefore finds its single value in
    // one place for both forms.
    static const auto address_coil = rtu_record("ModbusRtuWriteCoilReq", [](RtuRecord& r) {
        add_write_address(r, "Адрес coil");
        r.field({.name = "value", .as_boolean = true, .description = "Состояние coil для записи"}, &RtuCall::request,
                &OperationRequest::value);
    });
    // The length limit comes from modbus::MAX_WRITE_COILS, and an empty list is refused by
    // min_items. The register list below has its own, separate constant.
    static const auto address_coils =
        write_values_record("ModbusRtuWriteCoilsReq", {.name = "values",
                                                       .as_boolean = true,
                                                       .min_items = 1,
                                                       .max_items = modbus::MAX_WRITE_COILS,
                                                       .description = "Состояния coils для записи"});
    static const auto address_registers =
        write_values_record("ModbusRtuWriteRegistersReq", {.name = "values",
                                                           .minimum = 0,
                                                           .maximum = 65535,
                                                           .min_items = 1,
                                                           .max_items = modbus::MAX_WRITE_REGISTERS,
                                                           .description = "Значения регистров для записи"});
    // The category travels as one of three words, not as a number, and a request without it asks
    // for "basic".
    static const auto device_category = rtu_record("ModbusRtuDeviceIdReq", [](RtuRecord& r) {
        r.field({.name = "category",
                 .default_value = "basic",
                 .allowed = {"basic", "regular", "extended"},
                 .description = "Категория объектов идентификации"},
                &RtuCall::request, &OperationRequest::category);
    });
    // The two masks act together in a Modbus mask write: bits set in and_mask keep their current
    // value, the others are taken from or_mask. With a register at 0x00FF, and_mask 0xFF0F and
    // or_mask 0x0050, the kept part is 0x000F and the result is 0x005F. Neither mask has a
    // default, so a body has to state both.
    static const auto address_masks = rtu_record("ModbusRtuMaskWriteReq", [](RtuRecord& r) {
        add_write_address(r, "Адрес регистра");
        r.field({.name = "and_mask", .minimum = 0, .maximum = 65535, .description = "Маска AND: сохраняемые биты"},
                &RtuCall::request, &OperationRequest::and_mask)
            .field({.name = "or_mask",
                    .minimum = 0,
                    .maximum = 65535,
                    .description = "Маска OR: устанавливаемые биты среди несохраняемых"},
                   &RtuCall::request, &OperationRequest::or_mask);
    });
    // This form works on two ranges. The read range is named read_address and read_count in the
    // body but lands in the ordinary address and count members, while the write range has its own
    // write_address beside values. Each range gets its own rule, and the rules are told the body's
    // names, not the C++ member names.
    static const auto read_write = rtu_record("ModbusRtuReadWriteReq", [](RtuRecord& r) {
        r.field({.name = "read_address",
                 .default_value = 0,
                 .minimum = 0,
                 .maximum = 65535,
                 .description = "Адрес первого читаемого регистра"},
                &RtuCall::request, &OperationRequest::address)
            .field({.name = "read_count",
                    .minimum = 1,
                    .maximum = static_cast<double>(modbus::MAX_READ_WRITE_READ),
                    .description = "Количество читаемых регистров (после записи)"},
                   &RtuCall::request, &OperationRequest::count)
            .field({.name = "write_address",
                    .default_value = 0,
                    .minimum = 0,
                    .maximum = 65535,
                    .description = "Адрес первого записываемого регистра"},
                   &RtuCall::request, &OperationRequest::write_address)
            .field({.name = "values",
                    .minimum = 0,
                    .maximum = 65535,
                    .min_items = 1,
                    .max_items = modbus::MAX_READ_WRITE_WRITE,
                    .description = "Значения регистров для записи"},
                   &RtuCall::request, &OperationRequest::values)
            .rule(api::count_fits_addresses("read_address", "read_count"))
            .rule(api::values_fit_addresses("write_address"));
    });
    // The empty callable adds nothing, so the body holds just the members rtu_record gives every
    // form: unit, timeout, the byte settings and port.
    static const auto no_arguments = rtu_record("ModbusRtuDeviceOnlyReq", [](RtuRecord&) {});
    // The data is hex text, so its limit counts bytes and not characters: "0A1B" is two bytes, and
    // 250 bytes take 500 digits. The limit is checked from modbus::MAX_ECHO_DATA, but the
    // description spells it as a number, so the two have to be changed together.
    static const auto echo_data = rtu_record("ModbusRtuDiagnosticEchoReq", [](RtuRecord& r) {
        r.field({.name = "data",
                 .default_value = "",
                 .description = "Данные для эха в hex, две цифры на байт, не более 250 байт"},
                &RtuCall::request, &OperationRequest::data)
            .rule(api::hex_bytes("data", modbus::MAX_ECHO_DATA));
    });
    // Function codes stop at 127 because Modbus sets the high bit of the code to mark an exception
    // reply. As with the echo data, the byte limit stands both in the description and in a
    // constant, here modbus::MAX_RAW_DATA.
    static const auto raw_frame = rtu_record("ModbusRtuRawReq", [](RtuRecord& r) {
        r.field({.name = "function", .minimum = 1, .maximum = 127, .description = "Код функции запроса"},
                &RtuCall::request, &OperationRequest::function)
            .field({.name = "data",
                    .default_value = "",
                    .description = "Данные после кода функции в hex, две цифры на байт, не более 252 байт"},
                   &RtuCall::request, &OperationRequest::data)
            .rule(api::hex_bytes("data", modbus::MAX_RAW_DATA));
    });
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a request form is added.
    switch (form) {
    case modbus::RequestForm::address_masks: return address_masks;
    case modbus::RequestForm::read_write: return read_write;
    case modbus::RequestForm::no_arguments: return no_arguments;
    case modbus::RequestForm::echo_data: return echo_data;
    case modbus::RequestForm::raw_frame: return raw_frame;
    case modbus::RequestForm::address_count: return address_count;
    case modbus::RequestForm::address_value: return address_value;
    case modbus::RequestForm::address_coil: return address_coil;
    case modbus::RequestForm::address_coils: return address_coils;
    case modbus::RequestForm::address_registers: return address_registers;
    case modbus::RequestForm::device_category: return device_category;
    }
    // Reached by a form without a case. rtu_router calls this function while it registers the
    // routes, so such a gap stops the router from being built and does not wait for a request.
    throw std::logic_error("no RTU request record for this request form");
}

// The success body of connect and disconnect: status 200, "ok" true and a text for the user.
http::HttpResponse message_answer(std::string message) {
    return http::json_response(200, json::object{{"ok", true}, {"message", std::move(message)}});
}

// Switching or closing the line runs to its end even when the caller leaves: a line left
// half switched would be worse than an answer nobody reads.
asio::awaitable<void> finish_even_if_the_caller_leaves() {
    // The cancellation state belongs to the whole chain of coroutines that await one another, not
    // to this one frame. The change therefore still holds after this helper returns to the handler
    // that awaited it.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
}

// Opens a line and answers with its port. Failures are turned into answers here and not through
// api::answer, because the line limit needs a status and an error code of its own.
asio::awaitable<http::HttpResponse> rtu_connect_api(ModbusRtuService& rtu_service, RtuConnectCall req) {
    // Has to come before the service is awaited; a cancellation that arrived during the switch
    // would otherwise still take effect.
    co_await finish_even_if_the_caller_leaves();
    // Copied now because the settings are moved into connect below, and the success message still
    // needs the name afterwards.
    const std::string port = req.settings.port;
    try {
        co_await rtu_service.connect(std::move(req.settings), req.options);
    } catch (const RtuLineLimitError& e) {
        // Handlers are tried in order, so this one has to stay ahead of the general std::exception
        // handler to give the line limit its 409 answer.
        co_return http::json_response(409, error_payload("TOO_MANY_LINES", e.what()));
    } catch (const std::exception& e) {
        // A coroutine may co_return from inside a handler but may not co_await there, so any
        // cleanup that waits would have to be placed after the try block.
        co_return http_error_response(e);
    }
    co_return message_answer("Подключение к " + port + " успешно");
}

asio::awaitable<http::HttpResponse> rtu_disconnect_api(ModbusRtuService& rtu_service, RtuLineCall req) {
    co_await finish_even_if_the_caller_leaves();
    // The lambda can be written inside the co_await expression because it captures nothing;
    // run_operation_api has to name its own first.
    co_return co_await api::answer(rtu_service.disconnect(std::move(req.port)),
                                   [] { return message_answer("Отключение успешно"); });
}

// Serves every operation route of the table. The service gives back an outcome holding a value or
// a failure; shape makes the answer from the value, or throws the RTU error that fits the failure,
// and api::answer is handed both the pending operation and shape. The record is held by reference
// across the await, so it must outlive the request.
asio::awaitable<http::HttpResponse> run_operation_api(ModbusRtuService& rtu_service, const api::OperationRecord& record,
                                                      RtuCall call) {
    // Named before awaiting: g++ 12 destroys a capturing lambda inside a co_await expression twice.
    const auto shape = [&record, request = call.request, unit = call.unit](const auto& outcome) {
        // raise_rtu_error does not return, so value() below is reached only for an outcome that is
        // ok. The request and the unit are copies taken when shape was made, because the call
        // itself is moved into run and the error records still need them.
        if (!outcome.ok()) api::raise_rtu_error(outcome.failure(), &record, request, unit);
        return api::operation_answer(outcome.value(), record.rtu_answer);
    };
    co_return co_await api::answer(rtu_service.run(record.operation(), std::move(call)), shape);
}

asio::awaitable<http::HttpResponse> rtu_status_api(ModbusRtuService& rtu_service) {
    try {
        co_return http::json_response(200, json::object{{"ok", true}, {"status", rtu_service.get_connection_info()}});
    } catch (const std::exception& e) {
        co_return http_error_response(e);
    }
}

// Never waits for a line: the list is read from the lines' own state.
asio::awaitable<http::HttpResponse> rtu_lines_api(ModbusRtuService& rtu_service) {
    try {
        co_return http::json_response(200, json::object{{"ok", true}, {"lines", rtu_service.manager().lines()}});
    } catch (const std::exception& e) {
        co_return http_error_response(e);
    }
}

}  // namespace

// Builds the whole /api/rtu group. The handlers keep references to the service and to the table's
// records, so both must outlive the group that is returned.
http::RouteGroup rtu_router(ModbusRtuService& rtu_service) {
    http::RouteGroup group("/api/rtu", "modbus-rtu");
    group.post<RtuConnectCall>("/connect", "rtu_connect_api", "Подключение к Modbus RTU устройству", connect_record(),
                               api::with_service(rtu_service, rtu_connect_api));
    group.post<RtuLineCall>("/disconnect", "rtu_disconnect_api", "Отключение от Modbus RTU устройства",
                            disconnect_record(), api::with_service(rtu_service, rtu_disconnect_api));
    // One route comes from each record of the table: a record named "abc" would be served at
    // /api/rtu/abc under the handler name rtu_abc_api. A new operation gets its route here without
    // further code, provided record_for knows its request form.
    for (const auto& record : api::operation_records()) {
        group.post<RtuCall>(
            "/" + std::string(record.name), "rtu_" + std::string(record.name) + "_api", std::string(record.rtu.summary),
            record_for(record.operation().form),
            [&rtu_service, &record](RtuCall call) { return run_operation_api(rtu_service, record, std::move(call)); });
    }
    // The scan route has its own record and handler elsewhere but joins this group, which gives it
    // the same path prefix.
    add_rtu_scan_route(group, rtu_service);
    group.add("GET", "/status", "rtu_status_api", "Состояние подключения Modbus RTU",
              api::with_service(rtu_service, rtu_status_api));
    group.add("GET", "/lines", "rtu_lines_api", "Открытые линии Modbus RTU со счетчиками",
              api::with_service(rtu_service, rtu_lines_api));
    return group;
}

}  // namespace korvane
