// The RTU routes served in this process on a scripted serial line (the fake serial binding):
// connect, the four reads and the write, the failure table, the states, request validation
// and the API description. What only a real line shows (the line's failure texts, port locks,
// a line that goes away) is tested end to end on a pty pair (tests/e2e/rtu_line_test.cpp).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_serial_binding.hpp"
#include "support/http_test_client.hpp"
#include "support/in_process_server.hpp"

namespace korvane {
namespace {

// Drives the basic RTU routes over HTTP against a server in this process whose serial line is a
// script, and compares whole answer bodies as well as the PDUs that reached the line. A test
// connects, queues what the next request or open is to get, posts, and then reads the status to
// see whether the connection survived. Exceptions and protocol failures leave the line open, while
// I/O failures close it, so the later steps of a test depend on which kind came before. The last
// test stands apart: it needs no line and reads the bounds of the request records from the API
// description.
const std::string PORT = "/dev/ttyFAKE0";

// The one place that scripts the line: each helper sets what the next request gets.
class RtuRoutesTest : public ::testing::Test {
protected:
    // Has to come before the server, which receives it at construction; in destruction the order
    // is reversed and the server goes first.
    std::shared_ptr<test::FakeSerialBinding> line = std::make_shared<test::FakeSerialBinding>();
    test::RtuLogCapture log;  // keeps the channel quiet
    test::InProcessServer server{nullptr, {}, line};

    // Runs after every test, connected or not: a disconnect without a connection succeeds too, as
    // the first test checks.
    void TearDown() override { post("disconnect", "{}"); }

    // Queues one reply for one request. A request with nothing queued gets a fitting reply from
    // the fake, which is why many reads and the writes below succeed without a script.
    void reply_registers(std::vector<std::uint16_t> registers) {
        line->push_request({.kind = test::FakeRequest::Kind::reply, .registers = std::move(registers)});
    }
    void reply_bits(std::vector<bool> bits) {
        line->push_request({.kind = test::FakeRequest::Kind::reply, .bits = std::move(bits)});
    }
    void reply_exception(int code) { line->push_request({.exception = code}); }
    void fail_io(std::string text) {
        line->push_request({.kind = test::FakeRequest::Kind::io_failure, .text = std::move(text)});
    }
    void fail_protocol(std::string text) {
        line->push_request({.kind = test::FakeRequest::Kind::protocol_failure, .text = std::move(text)});
    }
    // Opens have a queue of their own, so this affects the next connect and not the next read.
    void fail_open(std::string text) {
        line->push_open({.kind = test::FakeOpen::Kind::fails, .text = std::move(text)});
    }

    // The requests that went out on the line, as "unit <unit>: <request PDU in hex>".
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        // Filters by what to leave out, not by the "unit " prefix: a call of some unforeseen kind
        // stays in the list and breaks the comparison.
        for (const auto& name : line->call_names())
            if (!name.starts_with("create") && name != "open" && name != "close") out.push_back(name);
        return out;
    }

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(server.port(), "/api/rtu/" + route, body);
    }
    test::HttpResult status() { return test::get(server.port(), "/api/rtu/status"); }

    // The extra text goes in right after the port and has to bring its own leading comma:
    // ,"timeout":0.5 gives {"port":"/dev/ttyFAKE0","timeout":0.5}.
    void connect(const std::string& extra = "") {
        const auto r = post("connect", fmt::format(R"({{"port":"{}"{}}})", PORT, extra));
        // A fatal failure inside a helper returns from the helper alone; the calling test goes on.
        ASSERT_EQ(r.status, 200u) << r.body;
    }

    // The settings as the status prints them, with the defaults of a connect that names the port
    // alone. The timeout is passed as text because the bodies are compared literally: 3.0 must
    // keep its ".0".
    static std::string params(const std::string& timeout = "3.0") {
        return fmt::format(R"({{"port":"{}","baudrate":9600,"parity":"N","stopbits":1,"bytesize":8,"timeout":{}}})",
                           PORT, timeout);
    }
};

TEST_F(RtuRoutesTest, WithoutAConnectionReadsAnswer503AndDisconnectSucceeds) {
    EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":false,"params":{}}})");
    for (const char* route : {"read_holding", "read_input", "read_coils", "read_discrete"}) {
        SCOPED_TRACE(route);
        const auto r = post(route, R"({"address":0,"count":1})");
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(
            r.body,
            R"({"ok":false,"error":{"code":"CONNECTION_ERROR","detail":"Нет подключения к Modbus RTU устройству"}})");
    }
    EXPECT_EQ(post("write_holding_single", R"({"address":0,"value":1})").status, 503u);
    const auto d = post("disconnect", "{}");
    EXPECT_EQ(d.status, 200u);
    EXPECT_EQ(d.body, R"({"ok":true,"message":"Отключение успешно"})");
    // Looks at all calls, not just the requests: without a connection the line is not even
    // created, let alone opened or closed.
    EXPECT_TRUE(line->calls().empty());
}

TEST_F(RtuRoutesTest, ConnectWithDefaultsThenReadAndWrite) {
    // Posts directly instead of using connect(), since the text of the answer is compared too.
    const auto c = post("connect", fmt::format(R"({{"port":"{}"}})", PORT));
    EXPECT_EQ(c.status, 200u);
    EXPECT_EQ(c.body, fmt::format(R"({{"ok":true,"message":"Подключение к {} успешно"}})", PORT));
    EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":true,"params":)" + params() + "}}");

    reply_registers({4098, 4099});
    EXPECT_EQ(post("read_holding", R"({"address":2,"count":2})").body,
              R"({"ok":true,"values":[4098,4099],"registers":[4098,4099]})");
    reply_registers({8194, 8195});
    EXPECT_EQ(post("read_input", R"({"address":2,"count":2,"unit":1})").body,
              R"({"ok":true,"values":[8194,8195],"registers":[8194,8195]})");
    // byte order and word swap change register reads only
    reply_registers({4098, 4099});
    // Little byte order turns 4098 = 0x1002 into 0x0210 = 528 and 4099 = 0x1003 into 0x0310 = 784;
    // the word swap then exchanges the two, giving 784, 528. The request itself is the same as for
    // the plain read, as the list at the end shows.
    EXPECT_EQ(post("read_holding", R"({"address":2,"count":2,"byte_order":"little","word_swap":true})").body,
              R"({"ok":true,"values":[784,528],"registers":[784,528]})");
    reply_registers({8194});
    // A single register has no partner to swap with: 8194 = 0x2002 becomes 0x0220 = 544.
    EXPECT_EQ(post("read_input", R"({"address":2,"count":1,"byte_order":"little"})").body,
              R"({"ok":true,"values":[544],"registers":[544]})");
    const std::vector<bool> pattern{true, false, false, true, false, false, true, false, false, true};
    // The bits appear twice in the answer, under "values" and under a name that depends on the
    // route: "coils" here, "inputs" for the discrete read.
    const std::string coils = R"({"ok":true,"values":[true,false,false,true,false,false,true,false,false,true],)"
                              R"("coils":[true,false,false,true,false,false,true,false,false,true]})";
    reply_bits(pattern);
    EXPECT_EQ(post("read_coils", R"({"address":0,"count":10})").body, coils);
    reply_bits(pattern);
    // Accepts the register options and must give the very same answer as the read before it.
    EXPECT_EQ(post("read_coils", R"({"address":0,"count":10,"byte_order":"little","word_swap":true})").body, coils);
    reply_bits({true, false, true});
    EXPECT_EQ(post("read_discrete", R"({"address":1,"count":3,"byte_order":"little"})").body,
              R"({"ok":true,"values":[true,false,true],"inputs":[true,false,true]})");

    const auto w = post("write_holding_single", R"({"address":5,"value":65535})");
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.body, R"({"ok":true,"written":true})");

    // The widest request is served on all four read routes, coils included.
    for (const char* route : {"read_holding", "read_input", "read_coils", "read_discrete"}) {
        SCOPED_TRACE(route);
        // Address 100 and count 125 go out as 00 64 and 00 7D.
        const auto r = post(route, R"({"address":100,"count":125})");
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json().at("values").as_array().size(), 125u);
    }
    // Each request went out once, with the caller's address, count or value, and unit.
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"unit 1: 03 00 02 00 02", "unit 1: 04 00 02 00 02", "unit 1: 03 00 02 00 02",
                                        "unit 1: 04 00 02 00 01", "unit 1: 01 00 00 00 0A", "unit 1: 01 00 00 00 0A",
                                        "unit 1: 02 00 01 00 03", "unit 1: 06 00 05 FF FF", "unit 1: 03 00 64 00 7D",
                                        "unit 1: 04 00 64 00 7D", "unit 1: 01 00 64 00 7D", "unit 1: 02 00 64 00 7D"}));
}

TEST_F(RtuRoutesTest, ExceptionReplyAnswers502AndTheLineStaysOpen) {
    connect();
    struct Case {
        const char* route;
        int code;
        std::string detail;
    };
    // Each element spells out Case so that the list has a type the loop can deduce. The read texts
    // name the operation alone, while the write text also names the register, 9003. The function
    // number and name come from the request sent, the code and its meaning from the reply.
    for (const Case& c : {
             Case{"read_holding", 2,
                  "Неожиданная ошибка при чтении holding регистров: Ошибка чтения holding регистров: exception reply "
                  "to function 3 (Read Holding Registers): code 2, Illegal data address"},
             Case{"read_input", 1,
                  "Неожиданная ошибка при чтении input регистров: Ошибка чтения input регистров: exception reply to "
                  "function 4 (Read Input Registers): code 1, Illegal function"},
             Case{"read_coils", 4,
                  "Неожиданная ошибка при чтении coils: Ошибка чтения coils: exception reply to function 1 (Read "
                  "Coils): code 4, Slave device or server failure"},
             Case{"read_discrete", 6,
                  "Неожиданная ошибка при чтении discrete inputs: Ошибка чтения discrete inputs: exception reply to "
                  "function 2 (Read Discrete Inputs): code 6, Slave device or server is busy"},
             Case{"write_holding_single", 3,
                  "Неожиданная ошибка при записи регистра: Ошибка записи регистра 9003: exception reply to "
                  "function 6 (Write Single Register): code 3, Illegal data value"},
         }) {
        SCOPED_TRACE(c.route);
        reply_exception(c.code);
        // The write record requires a value where the read records require a count; the wrong
        // member would end in 422 before the queued exception was used.
        const std::string body = std::string(c.route) == "write_holding_single" ? R"({"address":9003,"value":1})"
                                                                                : R"({"address":9003,"count":1})";
        const auto r = post(c.route, body);
        EXPECT_EQ(r.status, 502u);
        EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"MODBUS_ERROR","detail":")" + c.detail + R"("}})");
        EXPECT_EQ(status().json().at("status").at("connected"), true);
        // The exception was used up by the request before, so this read gets an ordinary reply,
        // which shows that the line still serves and did not merely keep its status.
        EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 200u);
    }
}

TEST_F(RtuRoutesTest, ReplyFromAnotherUnitIsAProtocolFailureThatKeepsTheLine) {
    connect();
    fail_protocol("Invalid data");
    const auto r = post("read_input", R"({"address":9998,"count":2})");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.json().at("error").at("code"), "MODBUS_ERROR");
    // Compares the beginning alone, so the wording after the operation's prefix is left open here.
    EXPECT_TRUE(
        r.json().at("error").at("detail").as_string().starts_with("Ошибка протокола при чтении input регистров: "))
        << r.body;
    EXPECT_EQ(status().json().at("status").at("connected"), true);
    EXPECT_EQ(post("read_input", R"({"address":0,"count":1})").status, 200u);
}

TEST_F(RtuRoutesTest, SilenceOrAnUnreadableReplyAnswers504AndLosesTheLine) {
    struct Case {
        const char* route;
        const char* failure;
        std::string detail;
    };
    // The two "Invalid CRC" cases show that the prefix follows the route and not the failure: the
    // coils read names its operation, the holding read uses a general text.
    for (const Case& c :
         {Case{"read_holding", "Connection timed out", "Ошибка ввода-вывода Modbus RTU: Connection timed out"},
          Case{"read_coils", "Invalid CRC", "Ошибка ввода-вывода при чтении coils: Invalid CRC"},
          Case{"read_holding", "Invalid CRC", "Ошибка ввода-вывода Modbus RTU: Invalid CRC"}}) {
        SCOPED_TRACE(c.detail);
        // Needed in each round, because the failure of the round before has closed the line.
        connect(R"(,"timeout":0.5)");
        fail_io(c.failure);
        const auto r = post(c.route, R"({"address":0,"count":2})");
        EXPECT_EQ(r.status, 504u);
        EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"TIMEOUT_ERROR","detail":")" + c.detail + R"("}})");
        // A line lost to a failure still shows its settings with connected false; a disconnect
        // empties them. The 0.5 also shows that these are the settings of this connect and not the
        // defaults.
        EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":false,"params":)" + params("0.5") + "}}");
        // The connect did not ask for reopening, so the next request is refused instead of opening
        // the line again.
        const auto next = post("read_holding", R"({"address":0,"count":1})");
        EXPECT_EQ(next.status, 503u);
        EXPECT_EQ(next.json().at("error").at("detail"), "Нет подключения к Modbus RTU устройству");
    }
}

TEST_F(RtuRoutesTest, DisconnectClosesTheLine) {
    connect();
    EXPECT_EQ(post("disconnect", "{}").body, R"({"ok":true,"message":"Отключение успешно"})");
    EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":false,"params":{}}})");
    EXPECT_EQ(post("read_coils", R"({"address":0,"count":1})").status, 503u);
    // Shows two things: the line was really closed, and the refused read after it caused no
    // further call.
    EXPECT_EQ(line->call_names().back(), "close");
}

TEST_F(RtuRoutesTest, FailedConnectLeavesTheOpenConnectionCurrent) {
    connect();
    // Only the open fails. The answer wraps this text twice, first with the port and then with the
    // route's own prefix, so the port appears two times in it.
    fail_open("could not open port /dev/korvane-no-such-port: No such file or directory");
    const auto r = post("connect", R"({"port":"/dev/korvane-no-such-port","baudrate":19200})");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body,
              R"({"ok":false,"error":{"code":"CONNECTION_ERROR","detail":"Ошибка подключения к Modbus RTU: Ошибка при )"
              R"(подключении к /dev/korvane-no-such-port: could not open port /dev/korvane-no-such-port: No such file )"
              R"(or directory"}})");
    // The settings are still those of the first connect, 9600 baud and not the 19200 of the failed
    // one. A connect that dropped the old line before the new one had opened would fail here.
    EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":true,"params":)" + params() + "}}");
    EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 200u);
}

TEST_F(RtuRoutesTest, RequestBodiesOutsideTheirBoundsAreRejectedBeforeTheLine) {
    // Numbers just outside the bounds, such as 1199 and 115201 baud or 0.4 and 30.1 seconds. The
    // parity cases show that case matters and that the whole text has to match, not one letter of
    // it.
    for (const std::string extra :
         {R"("parity":"n")", R"("parity":"EE")", R"("baudrate":1199)", R"("baudrate":115201)", R"("stopbits":0)",
          R"("stopbits":3)", R"("bytesize":6)", R"("bytesize":9)", R"("timeout":0.4)", R"("timeout":30.1)"}) {
        SCOPED_TRACE(extra);
        EXPECT_EQ(post("connect", fmt::format(R"({{"port":"{}",{}}})", PORT, extra)).status, 422u);
    }
    EXPECT_EQ(post("connect", "{}").status, 422u);
    // Has to be checked before the accepted connects below, which do leave calls on the line.
    EXPECT_TRUE(line->calls().empty());
    // The bounds themselves are accepted: 1200 and 115200 baud, 0.5 and 30.0 seconds, 2 stop bits.
    for (const std::string extra :
         {R"("baudrate":1200)", R"("baudrate":115200,"timeout":30.0)", R"("timeout":0.5)", R"("stopbits":2)"}) {
        SCOPED_TRACE(extra);
        const auto r = post("connect", fmt::format(R"({{"port":"{}",{}}})", PORT, extra));
        EXPECT_EQ(r.status, 200u) << r.body;
        post("disconnect", "{}");
    }
    // Opening and closing a line sends no Modbus request.
    EXPECT_TRUE(requests().empty());

    // With the line open, a body that slipped past validation would go out and show up in
    // requests(), instead of ending in 503.
    connect(R"(,"timeout":0.5)");
    for (const char* body :
         {R"({"address":0})", R"({"address":0,"count":0})", R"({"address":0,"count":126})", R"({"count":1})",
          R"({"address":-1,"count":1})", R"({"address":0,"count":1,"unit":0})", R"({"address":0,"count":1,"unit":248})",
          R"({"address":0,"count":1,"byte_order":"Little"})", R"({"address":0,"count":1,"timeout":0.4})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post("read_holding", body).status, 422u);
    }
    for (const char* body : {R"({"address":0,"value":65536})", R"({"address":0,"value":-1})", R"({"address":0})",
                             R"({"address":0,"value":1,"unit":0})", R"({"address":0,"value":1,"unit":248})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post("write_holding_single", body).status, 422u);
    }
    EXPECT_TRUE(requests().empty());
    for (const char* body : {R"({"address":0,"count":1,"unit":1})", R"({"address":0,"count":1,"unit":247})"}) {
        SCOPED_TRACE(body);
        // Units 1 and 247 are the ends of the accepted range, next to the refused 0 and 248; the
        // list below confirms that the unit reaches the line unchanged.
        EXPECT_NE(post("read_holding", body).status, 422u);
    }
    EXPECT_EQ(requests(), (std::vector<std::string>{"unit 1: 03 00 00 00 01", "unit 247: 03 00 00 00 01"}));
}

TEST(RtuApiDescriptionTest, RequestRecordsShowTheirBoundsAndDescribeEveryMember) {
    test::InProcessServer server;
    // Kept in a variable because the references below point into it.
    const auto doc = test::get(server.port(), "/openapi.json").json();
    const auto& schemas = doc.at("components").at("schemas");
    const auto& connect = schemas.at("ModbusRtuConnectReq").at("properties");
    // The same rule that makes connect refuse "n" and "EE".
    EXPECT_EQ(connect.at("parity").at("pattern"), "^[NEO]$");
    // to_number takes the bound whether the document holds it as an integer or as a fraction; a
    // plain comparison depends on how the number is stored.
    EXPECT_EQ(connect.at("timeout").at("minimum").to_number<double>(), 0.5);
    EXPECT_EQ(connect.at("timeout").at("maximum").to_number<double>(), 30);
    const auto& read = schemas.at("ModbusRtuReadReq").at("properties");
    EXPECT_EQ(read.at("count").at("maximum").to_number<double>(), 125);
    EXPECT_EQ(read.at("unit").at("minimum").to_number<double>(), 1);
    EXPECT_EQ(read.at("byte_order").at("enum"), (boost::json::array{"big", "little"}));
    const auto& write = schemas.at("ModbusRtuWriteReq").at("properties");
    EXPECT_EQ(write.at("value").at("maximum").to_number<double>(), 65535);
    // Arrays are compared element by element, so the order counts. The unit is absent from the
    // list, in line with the reads above that leave it out and go to unit 1.
    EXPECT_EQ(schemas.at("ModbusRtuReadReq").at("required"), (boost::json::array{"address", "count"}));
    EXPECT_EQ(schemas.at("ModbusRtuWriteReq").at("required"), (boost::json::array{"address", "value"}));
    // Every member tells the user what it is for.
    for (const char* record : {"ModbusRtuConnectReq", "ModbusRtuReadReq", "ModbusRtuWriteReq"}) {
        for (const auto& [name, member] : schemas.at(record).at("properties").as_object()) {
            SCOPED_TRACE(std::string(record) + "." + std::string(name));
            const auto* description = member.as_object().if_contains("description");
            // Fatal, because the pointer is null when the member has no description and the next
            // line reads through it.
            ASSERT_NE(description, nullptr);
            EXPECT_FALSE(description->as_string().empty());
        }
    }
}

}  // namespace
}  // namespace korvane
