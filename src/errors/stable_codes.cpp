/*
 * Gives a failure one of the stable codes, together with its unchanged message. stable_code_of
 * hands an HttpError to stable_code_of_http_error, which reads only the detail; other failures go
 * through failure_kind first. Texts in the message are searched only when the kind settles
 * nothing. Both routes share the marker parser and the connection phrases.
 */
#include "errors/stable_codes.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "errors/failure_kinds.hpp"

namespace korvane {

namespace {

// The range from tab to carriage return also covers line feed, vertical tab and form feed; the
// locale plays no part.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool lower_contains_timeout(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return contains(lower, "timeout");
}

bool has_connection_text(std::string_view detail) {
    return contains(detail, "Unable to connect") || contains(detail, "Connection refused");
}

// An optional sign and decimal digits, nothing else.
std::optional<long long> parse_decimal(std::string_view word) {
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
    // Leading zeros are gone by now, so "0002" is one digit long and "000" has become "0". Up to
    // 18 digits fit a long long, which is why the from_chars result goes unchecked.
    if (digits.size() > 18) return negative ? -1 : 1000;
    long long value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return negative ? -value : value;
}

std::string_view exception_code_name(std::optional<long long> code) {
    // An empty optional equals none of these numbers, so a word that could not be parsed ends as
    // MODBUS_EXCEPTION.
    if (code == 1) return ILLEGAL_FUNCTION;
    if (code == 2) return ILLEGAL_DATA_ADDRESS;
    if (code == 3) return ILLEGAL_DATA_VALUE;
    return MODBUS_EXCEPTION;
}

}  // namespace

std::string_view stable_code_from_marker(std::string_view detail) {
    const auto at = detail.find(EXCEPTION_CODE_MARKER);
    if (at == std::string_view::npos) return MODBUS_EXCEPTION;
    // For "failed MODBUS_EXCEPTION: 3 (read)" the rest is " 3 (read)", the word is "3" and the
    // result ILLEGAL_DATA_VALUE. A marker at the very end leaves an empty word and gives
    // MODBUS_EXCEPTION.
    std::string_view rest = detail.substr(at + EXCEPTION_CODE_MARKER.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    return exception_code_name(parse_decimal(rest.substr(0, end)));
}

StableCode stable_code_of_http_error(const HttpError& error) {
    const std::string& detail = error.detail;
    std::string_view code = UNKNOWN;
    if (contains(detail, EXCEPTION_CODE_MARKER))
        code = stable_code_from_marker(detail);
    else if (has_connection_text(detail))
        code = CONNECTION_REFUSED;
    else if (contains(detail, "No response") || lower_contains_timeout(detail))
        code = MODBUS_TIMEOUT;
    return {std::string(code), detail};
}

StableCode stable_code_of(const std::exception& failure) {
    if (const auto* http_error = dynamic_cast<const HttpError*>(&failure))
        return stable_code_of_http_error(*http_error);

    const std::string detail = failure.what();
    const auto result = [&detail](std::string_view code) { return StableCode{std::string(code), detail}; };
    switch (failure_kind(failure)) {
    case FailureKind::connection: return result(CONNECTION_REFUSED);
    case FailureKind::timeout: return result(MODBUS_TIMEOUT);
    case FailureKind::device_exception: {
        // A typed exception reply names codes 2 and 3 only; code 1 stays MODBUS_EXCEPTION.
        const auto* typed = dynamic_cast<const ModbusExceptionError*>(&failure);
        // An RTU exception failure has no code field, so the cast gives null and the code stays
        // empty.
        const auto code = typed ? typed->exception_code : std::nullopt;
        return result(code == 2 || code == 3 ? exception_code_name(code) : MODBUS_EXCEPTION);
    }
    case FailureKind::protocol: return result(MODBUS_EXCEPTION);
    // These two kinds alone leave the switch and reach the text tests. An InvalidArgumentError
    // whose message contains "timeout" is thus reported as MODBUS_TIMEOUT.
    case FailureKind::invalid_argument:
    case FailureKind::other: break;
    }
    if (const auto* os = dynamic_cast<const std::system_error*>(&failure);
        os && os->code() == std::errc::connection_refused)
        return result(CONNECTION_REFUSED);
    // Timeout texts come before the marker here, the reverse of stable_code_of_http_error:
    // "timeout, MODBUS_EXCEPTION: 2" gives MODBUS_TIMEOUT here and ILLEGAL_DATA_ADDRESS there.
    if (contains(detail, "No response") || contains(detail, "timed out") || lower_contains_timeout(detail))
        return result(MODBUS_TIMEOUT);
    if (contains(detail, EXCEPTION_CODE_MARKER)) return result(stable_code_from_marker(detail));
    if (has_connection_text(detail)) return result(CONNECTION_REFUSED);
    return result(UNKNOWN);
}

}  // namespace korvane
