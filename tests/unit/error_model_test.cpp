/*
 * Fixes how a thrown failure turns into an error answer: its HTTP status, its code and the exact
 * JSON text. Route answers sort a failure into a kind, which sets the code and status. A second
 * set of codes, the stable ones, is found from the failure's type and then from its text, and the
 * last-resort handlers answer with those. Most tables hold small functions that throw, so each
 * failure reaches the code under test as a caught std::exception that still has its own type.
 */
#include <system_error>

#include <gtest/gtest.h>

#include "errors/failure_kinds.hpp"
#include "errors/stable_codes.hpp"
#include "http/error_answers.hpp"
#include "http/http_types.hpp"

namespace korvane {
namespace {

// One failure and the answer a route gives for it. The failure is thrown by a function rather than
// stored, since a stored std::exception would lose the concrete type the answer depends on.
struct RouteCase {
    const char* name;
    std::function<void()> raise;
    unsigned status;
    const char* code;
};

// Compares serialised text, so the order of the members counts as well as their values. The detail
// must be the failure's own message, unchanged.
void expect_route_answer(const std::exception& failure, unsigned status, const std::string& code) {
    const auto [payload, got_status] = route_error_payload_and_status(failure);
    EXPECT_EQ(got_status, status);
    EXPECT_EQ(http::to_json_text(payload),
              http::to_json_text(
                  boost::json::object{{"ok", false}, {"error", {{"code", code}, {"detail", failure.what()}}}}));
}

TEST(RouteErrorResponse, StatusAndCodeFollowTheFailureType) {
    // TCP and RTU failures of one sort share a code and status: no connection gives 503, no answer
    // in time 504, other Modbus failures 502. What is no Modbus failure gives 500, even an
    // HttpError that carries 404 itself.
    const std::vector<RouteCase> cases = {
        {"tcp connection", [] { throw ModbusConnectionError("Устройство недоступно: h:1"); }, 503, "CONNECTION_ERROR"},
        {"rtu connection", [] { throw ModbusRtuConnectionError("Нет подключения к Modbus RTU устройству"); }, 503,
         "CONNECTION_ERROR"},
        {"tcp timeout", [] { throw ModbusTimeoutError("Нет ответа от устройства"); }, 504, "TIMEOUT_ERROR"},
        {"rtu timeout", [] { throw ModbusRtuTimeoutError("Ошибка ввода-вывода Modbus RTU: x"); }, 504, "TIMEOUT_ERROR"},
        {"tcp exception", [] { throw ModbusExceptionError("Ошибка чтения регистра: неверный адрес", 2); }, 502,
         "MODBUS_ERROR"},
        {"tcp exception code 1", [] { throw ModbusExceptionError("e", 1); }, 502, "MODBUS_ERROR"},
        {"plain ModbusError", [] { throw ModbusError("Неожиданный ответ: x"); }, 502, "MODBUS_ERROR"},
        {"rtu exception", [] { throw ModbusRtuExceptionError("Ошибка протокола Modbus RTU: x"); }, 502, "MODBUS_ERROR"},
        {"invalid argument", [] { throw InvalidArgumentError("count must be >= 1"); }, 500, "UNKNOWN_ERROR"},
        {"HttpError is no Modbus failure", [] { throw HttpError(404, "Not Found"); }, 500, "UNKNOWN_ERROR"},
        {"os error", [] { throw std::system_error(std::make_error_code(std::errc::connection_refused)); }, 500,
         "UNKNOWN_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            // Ends the whole test at once, so the rows after one that throws nothing are not run.
            FAIL() << "no failure raised";
        } catch (const std::exception& e) {
            expect_route_answer(e, c.status, c.code);
        }
    }
}

// The kind decides the code and status on its own. The second argument is a fallback code, used
// just for the two kinds that have none of their own, invalid_argument and other.
TEST(FailureKinds, OneRouteCodeAndStatusPerKind) {
    const std::vector<std::tuple<FailureKind, std::string_view, unsigned>> table = {
        {FailureKind::connection, "CONNECTION_ERROR", 503},   {FailureKind::timeout, "TIMEOUT_ERROR", 504},
        {FailureKind::device_exception, "MODBUS_ERROR", 502}, {FailureKind::protocol, "MODBUS_ERROR", 502},
        {FailureKind::invalid_argument, "MY_CODE", 500},      {FailureKind::other, "MY_CODE", 500},
    };
    for (const auto& [kind, code, status] : table) {
        SCOPED_TRACE(code);
        const auto error = route_error(kind, "MY_CODE");
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.status, status);
    }
    // An exception answer from a device and a plain ModbusError are different kinds, although both
    // end as MODBUS_ERROR with 502 in the table above.
    EXPECT_EQ(failure_kind(ModbusExceptionError("x", 2)), FailureKind::device_exception);
    EXPECT_EQ(failure_kind(ModbusError("x")), FailureKind::protocol);
    EXPECT_EQ(failure_kind(InvalidArgumentError("x")), FailureKind::invalid_argument);
    EXPECT_EQ(failure_kind(HttpError(404, "x")), FailureKind::other);
}

TEST(RouteErrorResponse, HttpAnswerCarriesStatusAndExactPayload) {
    const auto response = http_error_response(ModbusTimeoutError("Нет ответа от устройства"));
    EXPECT_EQ(response.status, 504u);
    // The body is spelled out in full, so it also fixes that there is no white space and that
    // Cyrillic text goes out as it is, without escapes.
    EXPECT_EQ(response.body, R"({"ok":false,"error":{"code":"TIMEOUT_ERROR","detail":"Нет ответа от устройства"}})");
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
}

TEST(RouteErrorResponse, DefaultCodeAndEmptyMessage) {
    // A runtime_error has no code of its own, so the one passed in is used; the ModbusError below
    // keeps MODBUS_ERROR.
    EXPECT_EQ(http::to_json_text(route_error_payload(std::runtime_error("boom"), "MY_CODE")),
              R"({"ok":false,"error":{"code":"MY_CODE","detail":"boom"}})");
    // A failure built without a message has the empty detail, never its type name.
    EXPECT_EQ(http::to_json_text(route_error_payload(ModbusError())),
              R"({"ok":false,"error":{"code":"MODBUS_ERROR","detail":""}})");
}

TEST(MarkerRule, ReadsTheFirstWordAfterTheFirstMarker) {
    // White space after the marker is skipped and the next word must be a number as a whole: "02"
    // and "+2" count as 2, but "2," does not. A number other than 1, 2 or 3, one too large, or no
    // number at all gives the general code. Only the first marker is read, so "x MODBUS_EXCEPTION:
    // 2" behind it changes nothing.
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"MODBUS_EXCEPTION: 2", ILLEGAL_DATA_ADDRESS},
        {"MODBUS_EXCEPTION:3", ILLEGAL_DATA_VALUE},
        {"x MODBUS_EXCEPTION: 1 tail", ILLEGAL_FUNCTION},
        {"MODBUS_EXCEPTION: 02", ILLEGAL_DATA_ADDRESS},
        {"MODBUS_EXCEPTION: +2", ILLEGAL_DATA_ADDRESS},
        {"MODBUS_EXCEPTION:  \t 3\nmore", ILLEGAL_DATA_VALUE},
        {"MODBUS_EXCEPTION: 4", MODBUS_EXCEPTION},
        {"MODBUS_EXCEPTION: -2", MODBUS_EXCEPTION},
        {"MODBUS_EXCEPTION: 2,", MODBUS_EXCEPTION},
        {"MODBUS_EXCEPTION: 99999999999999999999999", MODBUS_EXCEPTION},
        {"MODBUS_EXCEPTION:", MODBUS_EXCEPTION},
        {"MODBUS_EXCEPTION:   ", MODBUS_EXCEPTION},
        {"MODBUS_EXCEPTION: two", MODBUS_EXCEPTION},
        {"MODBUS_EXCEPTION: x MODBUS_EXCEPTION: 2", MODBUS_EXCEPTION},
    };
    for (const auto& [detail, code] : cases) {
        SCOPED_TRACE(detail);
        EXPECT_EQ(stable_code_from_marker(detail), code);
        // The same text inside an HttpError must come to the same code, as the marker is the first
        // thing looked for there.
        EXPECT_EQ(stable_code_of_http_error(HttpError(400, detail)).code, code);
    }
}

// The marker comes first, then the connection texts, then the time-out texts: "Connection refused,
// timeout" is a refused connection. The connection texts must match in case, while "timeout" is
// found in any case. The status 404 has no part in the code.
TEST(StableCodeOfHttpError, TextTestsInTheirOrder) {
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"Not Found", UNKNOWN},
        {"Frontend is not built. Run npm run build in frontend/", UNKNOWN},
        {"Unable to connect to x", CONNECTION_REFUSED},
        {"Connection refused", CONNECTION_REFUSED},
        {"connection refused", UNKNOWN},
        {"No response from slave", MODBUS_TIMEOUT},
        {"TIMEOUT while reading", MODBUS_TIMEOUT},
        {"Timed out", UNKNOWN},  // "timed out" counts only in stable_code_of
        {"timed out", UNKNOWN},
        {"Таймаут подключения", UNKNOWN},
        {"MODBUS_EXCEPTION: 2 and timeout", ILLEGAL_DATA_ADDRESS},
        {"Connection refused, timeout", CONNECTION_REFUSED},
    };
    for (const auto& [detail, code] : cases) {
        SCOPED_TRACE(detail);
        const auto [got_code, got_detail] = stable_code_of_http_error(HttpError(404, detail));
        EXPECT_EQ(got_code, code);
        // The detail comes back whole, marker included.
        EXPECT_EQ(got_detail, detail);
    }
}

// A known type settles the code before any text is read, so ModbusExceptionError("timeout", 2) is
// an illegal address and no time-out. For other failures the time-out texts come before the
// marker, the reverse of HttpError: "MODBUS_EXCEPTION: 2 timeout" gives ILLEGAL_DATA_ADDRESS as an
// HttpError and MODBUS_TIMEOUT as a runtime_error.
TEST(StableCodeOf, TypesThenTextsInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string_view code;
    };
    // A system_error adds the system's message to its own text, which is how "connect" with
    // timed_out comes to contain a time-out text. A refused connection is known by its error
    // value, so its text does not matter.
    const std::vector<Case> cases = {
        {"HttpError goes through its own classifier", [] { throw HttpError(404, "MODBUS_EXCEPTION: 2 timeout"); },
         ILLEGAL_DATA_ADDRESS},
        {"tcp connection", [] { throw ModbusConnectionError("whatever"); }, CONNECTION_REFUSED},
        {"tcp timeout", [] { throw ModbusTimeoutError("x"); }, MODBUS_TIMEOUT},
        {"exception code 2", [] { throw ModbusExceptionError("x", 2); }, ILLEGAL_DATA_ADDRESS},
        {"exception code 3", [] { throw ModbusExceptionError("x", 3); }, ILLEGAL_DATA_VALUE},
        {"exception code 1", [] { throw ModbusExceptionError("x", 1); }, MODBUS_EXCEPTION},
        {"exception code 4", [] { throw ModbusExceptionError("x", 4); }, MODBUS_EXCEPTION},
        {"exception without code", [] { throw ModbusExceptionError("x"); }, MODBUS_EXCEPTION},
        {"typed beats text", [] { throw ModbusExceptionError("timeout", 2); }, ILLEGAL_DATA_ADDRESS},
        {"plain ModbusError", [] { throw ModbusError("Connection refused"); }, MODBUS_EXCEPTION},
        {"rtu connection", [] { throw ModbusRtuConnectionError("timeout"); }, CONNECTION_REFUSED},
        {"rtu timeout", [] { throw ModbusRtuTimeoutError("x"); }, MODBUS_TIMEOUT},
        {"rtu exception", [] { throw ModbusRtuExceptionError("MODBUS_EXCEPTION: 2"); }, MODBUS_EXCEPTION},
        {"refused os error whatever its text",
         [] { throw std::system_error(std::make_error_code(std::errc::connection_refused), "nothing"); },
         CONNECTION_REFUSED},
        {"other os error by its text",
         [] { throw std::system_error(std::make_error_code(std::errc::timed_out), "connect"); }, MODBUS_TIMEOUT},
        {"other os error no text match",
         [] { throw std::system_error(std::make_error_code(std::errc::host_unreachable), "connect"); }, UNKNOWN},
        {"No response", [] { throw std::runtime_error("No response received"); }, MODBUS_TIMEOUT},
        {"timed out", [] { throw std::runtime_error("the wait timed out"); }, MODBUS_TIMEOUT},
        {"Timed out only capitalised", [] { throw std::runtime_error("Timed out"); }, UNKNOWN},
        {"TIMEOUT in capitals", [] { throw std::runtime_error("TIMEOUT"); }, MODBUS_TIMEOUT},
        {"timeout beats marker", [] { throw std::runtime_error("MODBUS_EXCEPTION: 2 timeout"); }, MODBUS_TIMEOUT},
        {"marker", [] { throw std::runtime_error("MODBUS_EXCEPTION: 3"); }, ILLEGAL_DATA_VALUE},
        {"marker beats connection text", [] { throw std::runtime_error("Unable to connect MODBUS_EXCEPTION: 1"); },
         ILLEGAL_FUNCTION},
        {"Unable to connect", [] { throw std::runtime_error("Unable to connect"); }, CONNECTION_REFUSED},
        {"lower-case connection refused", [] { throw std::runtime_error("connection refused"); }, UNKNOWN},
        {"Russian timeout text", [] { throw std::runtime_error("Таймаут подключения"); }, UNKNOWN},
        {"invalid argument", [] { throw InvalidArgumentError("count must be >= 1"); }, UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            // Leaves the test here, as no failure means there is nothing to classify.
            FAIL() << "no failure raised";
        } catch (const std::exception& e) {
            const auto [code, detail] = stable_code_of(e);
            EXPECT_EQ(code, c.code);
            // The detail of an HttpError is compared in the test before this one; for the other
            // types it must equal what().
            if (!dynamic_cast<const HttpError*>(&e)) {
                EXPECT_EQ(detail, e.what());
            }
        }
    }
}

// An HttpError keeps its own status. Any Modbus failure becomes 502 here, time-outs and lost
// connections included, where a route answers 504 or 503; anything else becomes 500. The codes are
// the stable ones.
TEST(ApplicationHandlers, StatusesOfTheLastResort) {
    const http::HttpRequest request;
    const auto not_found = http_exc_handler(request, HttpError(404, "Not Found"));
    EXPECT_EQ(not_found.status, 404u);
    EXPECT_EQ(not_found.body, R"({"ok":false,"error":{"code":"UNKNOWN","detail":"Not Found"}})");

    const std::vector<std::tuple<std::function<void()>, unsigned, std::string>> cases = {
        {[] { throw ModbusConnectionError("x"); }, 502, "CONNECTION_REFUSED"},
        {[] { throw ModbusRtuTimeoutError("x"); }, 502, "MODBUS_TIMEOUT"},
        {[] { throw ModbusExceptionError("x", 3); }, 502, "ILLEGAL_DATA_VALUE"},
        {[] { throw InvalidArgumentError("count must be >= 1"); }, 500, "UNKNOWN"},
    };
    for (const auto& [raise, status, code] : cases) {
        SCOPED_TRACE(code);
        try {
            raise();
        } catch (const std::exception& e) {
            const auto response = generic_exc_handler(request, e);
            EXPECT_EQ(response.status, status);
            // Serialised in the same member order as the handler's answer, since plain text is
            // compared.
            EXPECT_EQ(response.body, http::to_json_text(boost::json::object{
                                         {"ok", false}, {"error", {{"code", code}, {"detail", e.what()}}}}));
        }
    }
}

}  // namespace
}  // namespace korvane
