/*
 * Turns exceptions into JSON error answers along two separate paths. http_error_response and
 * legacy_error_response look at the exception's type alone and give a route code, with the
 * caller's default for the rest. The two exception handlers use stable codes instead, taken from
 * the type first and from known phrases in the message when the type says nothing.
 * register_exception_handlers attaches that second path to the application.
 */
#include "errors/error_response.hpp"

#include <cctype>
#include <charconv>
#include <system_error>

#include "http/application.hpp"

namespace korvane {

boost::json::object error_payload(std::string_view code, std::string_view detail) {
    return boost::json::object{{"ok", false}, {"error", {{"code", code}, {"detail", detail}}}};
}

// An HttpError is in neither Modbus family, so it ends at the last line with default_code and 500;
// its own status_code is not read here. A ModbusExceptionError is caught by the ModbusError test
// and gives 502.
std::pair<boost::json::object, unsigned> _legacy_error_payload_and_status(const std::exception& failure,
                                                                          std::string_view default_code) {
    const std::string_view detail = failure.what();
    // Connection and timeout errors are kinds of ModbusError too: test them first.
    if (dynamic_cast<const ModbusConnectionError*>(&failure) || dynamic_cast<const ModbusRtuConnectionError*>(&failure))
        return {error_payload("CONNECTION_ERROR", detail), 503};
    if (dynamic_cast<const ModbusTimeoutError*>(&failure) || dynamic_cast<const ModbusRtuTimeoutError*>(&failure))
        return {error_payload("TIMEOUT_ERROR", detail), 504};
    if (dynamic_cast<const ModbusError*>(&failure) || dynamic_cast<const ModbusRtuExceptionError*>(&failure))
        return {error_payload("MODBUS_ERROR", detail), 502};
    return {error_payload(default_code, detail), 500};
}

http::HttpResponse http_error_response(const std::exception& failure, std::string_view default_code) {
    auto [payload, status] = _legacy_error_payload_and_status(failure, default_code);
    return http::json_response(status, payload);
}

boost::json::object legacy_error_response(const std::exception& failure, std::string_view default_code) {
    return _legacy_error_payload_and_status(failure, default_code).first;
}

namespace {

// std::isspace is undefined for negative values, which bytes above 127 are where char is signed;
// the cast prevents that.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool lower_contains_timeout(std::string_view text) { return contains(http::to_lower(text), "timeout"); }

// An optional sign and decimal digits, nothing else.
std::optional<long long> parse_decimal(std::string_view word) {
    // The sign is taken off by hand because std::from_chars accepts no plus. "+02" gives 2, "-1"
    // gives -1, and "2x" or a lone "-" gives nothing.
    std::string_view digits = word;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Only 1, 2 and 3 matter; anything too long to hold is simply "another integer".
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 18) return negative ? -1 : 1000;
    long long value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return negative ? -value : value;
}

}  // namespace

std::string_view _code_from_marker(std::string_view detail) {
    const auto at = detail.find(EXCEPTION_CODE_MARKER);
    if (at == std::string_view::npos) return MODBUS_EXCEPTION;
    // Leading spaces are skipped and the word runs to the next space. "MODBUS_EXCEPTION: 02 at 7"
    // yields "02", so 2 and ILLEGAL_DATA_ADDRESS; "2," is no number and yields MODBUS_EXCEPTION.
    std::string_view rest = detail.substr(at + EXCEPTION_CODE_MARKER.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    const auto value = parse_decimal(rest.substr(0, end));
    if (!value) return MODBUS_EXCEPTION;
    switch (*value) {
    case 1: return ILLEGAL_FUNCTION;
    case 2: return ILLEGAL_DATA_ADDRESS;
    case 3: return ILLEGAL_DATA_VALUE;
    default: return MODBUS_EXCEPTION;
    }
}

std::pair<std::string, std::string> _from_http_exception(const HttpError& error) {
    const std::string& detail = error.detail;
    std::string_view code = UNKNOWN;
    // The marker is tested first because it is the most specific: a detail with both the marker
    // and "timeout" takes the marker's code. classify_exception tests these texts in another order
    // for other failures. The words "timed out" alone are not recognised here and leave UNKNOWN.
    if (contains(detail, EXCEPTION_CODE_MARKER)) code = _code_from_marker(detail);
    else if (contains(detail, "Unable to connect") || contains(detail, "Connection refused")) code = CONNECTION_REFUSED;
    else if (contains(detail, "No response") || lower_contains_timeout(detail)) code = MODBUS_TIMEOUT;
    return {std::string(code), detail};
}

std::pair<std::string, std::string> classify_exception(const std::exception& failure) {
    if (const auto* http_error = dynamic_cast<const HttpError*>(&failure)) return _from_http_exception(*http_error);

    const std::string detail = failure.what();
    auto result = [&](std::string_view code) { return std::pair{std::string(code), detail}; };

    // The kinds of ModbusError must be tested before ModbusError itself below, or each of them
    // would come out as MODBUS_EXCEPTION.
    if (dynamic_cast<const ModbusConnectionError*>(&failure)) return result(CONNECTION_REFUSED);
    if (dynamic_cast<const ModbusTimeoutError*>(&failure)) return result(MODBUS_TIMEOUT);
    if (const auto* e = dynamic_cast<const ModbusExceptionError*>(&failure)) {
        // An absent exception_code equals no number and falls through to MODBUS_EXCEPTION. So does
        // code 1, although the marker text with 1 gives ILLEGAL_FUNCTION.
        if (e->exception_code == 2) return result(ILLEGAL_DATA_ADDRESS);
        if (e->exception_code == 3) return result(ILLEGAL_DATA_VALUE);
        return result(MODBUS_EXCEPTION);
    }
    if (dynamic_cast<const ModbusError*>(&failure)) return result(MODBUS_EXCEPTION);
    if (dynamic_cast<const ModbusRtuConnectionError*>(&failure)) return result(CONNECTION_REFUSED);
    if (dynamic_cast<const ModbusRtuTimeoutError*>(&failure)) return result(MODBUS_TIMEOUT);
    if (dynamic_cast<const ModbusRtuExceptionError*>(&failure)) return result(MODBUS_EXCEPTION);
    // Comparing with std::errc goes through the error category, so a platform's own number for a
    // refused connection can match too.
    if (const auto* os = dynamic_cast<const std::system_error*>(&failure);
        os && os->code() == std::errc::connection_refused)
        return result(CONNECTION_REFUSED);
    // "timed out" needs its own test, since the lower-case search finds only the single word
    // "timeout".
    if (contains(detail, "No response") || contains(detail, "timed out") || lower_contains_timeout(detail))
        return result(MODBUS_TIMEOUT);
    if (contains(detail, EXCEPTION_CODE_MARKER)) return result(_code_from_marker(detail));
    if (contains(detail, "Unable to connect") || contains(detail, "Connection refused"))
        return result(CONNECTION_REFUSED);
    return result(UNKNOWN);
}

http::HttpResponse http_exc_handler(const http::HttpRequest&, const HttpError& error) {
    auto [code, detail] = _from_http_exception(error);
    // The status is the one the route chose; only the code is derived from the detail.
    return http::json_response(error.status_code, error_payload(code, detail));
}

http::HttpResponse generic_exc_handler(const http::HttpRequest&, const std::exception& failure) {
    auto [code, detail] = classify_exception(failure);
    // This handler never answers 503 or 504: a recognised failure is a bad gateway.
    const unsigned status = code == UNKNOWN ? 500 : 502;
    return http::json_response(status, error_payload(code, detail));
}

void register_exception_handlers(Application& app) {
    app.add_exception_handler<HttpError>(http_exc_handler);
    // An HttpError handled by this one would keep its code but lose its own status, getting 500 or
    // 502.
    app.add_exception_handler<std::exception>(generic_exc_handler);
}

}  // namespace korvane
