// The traffic of the Modbus links through GET /api/traffic: the exact bytes of TCP requests
// and replies from the fake device, the events of exchanges that carried none, the bytes of
// RTU exchanges on a scripted line, and the query's bounds.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <iconv.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "in_process_server.hpp"
#include "support/fake_serial_binding.hpp"
#include "support/fake_tcp_device.hpp"

namespace korvane {
namespace {

namespace json = boost::json;
using test::FakeTcpDevice;

// Holds one entry of the traffic answer, without its time, so that tests can compare frames by
// member. The TrafficApi fixture starts a server of its own on a fake serial line; a test takes
// newest() as its baseline, runs an exchange over TCP or the scripted line, and gets the new
// entries from frames_after() as these structs. The unit stays a JSON value because it can be a
// number or null, as when a connection was refused.
struct Frame {
    std::uint64_t seq = 0;
    std::string link;
    json::value unit;
    std::string dir;
    std::string hex;
    std::string note;
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (const auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
    return out;
}

// Inverse of hex(): steps by three characters, two digits and a space, so "01 0A" is read at 0 and
// 3. The condition i + 1 < size skips a lone last digit, and an empty text gives no bytes.
std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

class TrafficApi : public ::testing::Test {
protected:
    // Declared before the server, which takes it at construction. The test keeps its own shared
    // pointer so that it can script requests while the server runs.
    std::shared_ptr<test::FakeSerialBinding> line = std::make_shared<test::FakeSerialBinding>();
    test::RtuLogCapture log;  // keeps the channel quiet
    test::InProcessServer server{nullptr, {}, line};

    // `query` brings its own "?" or is empty, which leaves the server's defaults in force.
    test::HttpResult traffic(const std::string& query) { return test::get(server.port(), "/api/traffic" + query); }

    // The seq of the newest frame: a seq from the future answers the present.
    std::uint64_t newest() {
        // 2^53 - 1 is the largest value `after` accepts; one more is refused, as the test of the
        // query's bounds shows.
        const auto r = traffic("?after=9007199254740991");
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json().at("next").to_number<std::uint64_t>();
    }

    std::vector<Frame> frames_after(std::uint64_t after) {
        const auto r = traffic(fmt::format("?after={}", after));
        EXPECT_EQ(r.status, 200u) << r.body;
        std::vector<Frame> out;
        const auto answer = r.json();
        for (const auto& f : answer.at("frames").as_array()) {
            const auto& o = f.as_object();
            // Filled by position, so this order must follow the order of the members of Frame.
            out.push_back({o.at("seq").to_number<std::uint64_t>(), std::string(o.at("link").as_string()), o.at("unit"),
                           std::string(o.at("dir").as_string()), std::string(o.at("hex").as_string()),
                           std::string(o.at("note").as_string())});
        }
        return out;
    }

    // Sets no connect_timeout itself; tests that expect a failure pass one in `members`, which
    // must not be empty.
    test::HttpResult tcp(const std::string& endpoint, unsigned short device_port, const std::string& members) {
        return test::post_json(server.port(), "/api/" + endpoint,
                               fmt::format(R"({{"port": {}, {}}})", device_port, members));
    }
};

TEST_F(TrafficApi, TcpReadShowsTheRequestAndReplyAdusAsSent) {
    FakeTcpDevice device;
    const auto from = newest();
    ASSERT_EQ(tcp("read_holding", device.port(), R"("unit": 5, "address": 2, "count": 3)").status, 200u);

    const auto frames = frames_after(from);
    ASSERT_EQ(frames.size(), 2u);
    const std::string link = fmt::format("tcp 127.0.0.1:{}", device.port());
    EXPECT_EQ(frames[0].link, link);
    EXPECT_EQ(frames[0].dir, "tx");
    EXPECT_EQ(frames[0].unit, 5);
    EXPECT_EQ(frames[0].seq, from + 1);
    const auto sent = unhex(frames[0].hex);
    // 7 bytes of header and 5 of PDU. Asserted before the first two bytes are used below.
    ASSERT_EQ(sent.size(), 12u);
    // The server picks the transaction id, so it is taken from the recorded request: bytes 01 2C
    // would give 300.
    const std::uint16_t transaction = static_cast<std::uint16_t>(sent[0] << 8 | sent[1]);
    // After the transaction id come protocol id 0, length 6 (the unit and 5 PDU bytes), unit 5,
    // and the read of 3 registers from address 2.
    EXPECT_EQ(frames[0].hex, hex({sent[0], sent[1], 0, 0, 0, 6, 5, 3, 0, 2, 0, 3}));

    // Rebuilds the request as the device saw it, so that the expected reply comes from the
    // device's own functions and carries the same transaction id.
    test::DeviceRequest request{0, transaction, 5, {3, 0, 2, 0, 3}};
    EXPECT_EQ(frames[1].dir, "rx");
    EXPECT_EQ(frames[1].link, link);
    EXPECT_EQ(frames[1].hex, hex(test::frame(request, test::normal_pdu(request))));
    EXPECT_EQ(frames[1].note, "");
    EXPECT_EQ(frames[1].seq, from + 2);
}

TEST_F(TrafficApi, TcpExchangesWithoutAWholeReplyShowWhatCame) {
    FakeTcpDevice quiet(test::silent());
    FakeTcpDevice cut(test::close_mid_reply());
    const auto refused_port = FakeTcpDevice::closed_port();
    struct Case {
        std::string name;
        unsigned short port;
        std::vector<std::string> attempt;  // "dir note" of the frames of each of the two attempts
    };
    // What is recorded depends on how far the attempt got. With a refused connection nothing was
    // sent, so there is no "tx" entry; a reply cut off midway shows its bytes first and then the
    // closing as an event.
    const std::vector<Case> cases{
        {"silent", quiet.port(), {"tx ", "event no reply: time-out"}},
        {"cut", cut.port(), {"tx ", "rx incomplete reply", "event connection closed by the device"}},
        {"refused", refused_port, {"event connect refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto from = newest();
        const auto r = tcp("read_holding", c.port, R"("connect_timeout": 0.5)");
        EXPECT_NE(r.status, 200u);
        std::vector<std::string> expected = c.attempt;
        // A failed attempt is made twice, so the expected list is doubled: the "cut" case gives
        // six entries.
        expected.insert(expected.end(), c.attempt.begin(), c.attempt.end());  // the retry
        std::vector<std::string> seen;
        for (const auto& f : frames_after(from)) {
            seen.push_back(f.dir + " " + f.note);
            EXPECT_EQ(f.link, fmt::format("tcp 127.0.0.1:{}", c.port));
            if (f.dir == "event") {
                EXPECT_EQ(f.hex, "");
            }
            // No request went out on a refused connection, so its event belongs to no unit.
            if (c.name == "refused") {
                EXPECT_TRUE(f.unit.is_null());
            }
            if (f.dir == "rx") {
                EXPECT_FALSE(f.hex.empty());
            }
        }
        EXPECT_EQ(seen, expected);
    }
}

// The C library's own decoder, independent of the JSON parser: true when every byte of
// `text` belongs to a well-formed UTF-8 character.
bool decodes_as_utf8(const std::string& text) {
    // iconv_open() takes the target encoding first and the source second.
    const iconv_t decoder = ::iconv_open("UTF-32LE", "UTF-8");
    // Reporting false when no decoder is available makes the check of the answer fail instead of
    // passing untested.
    if (decoder == reinterpret_cast<iconv_t>(-1)) return false;
    // iconv() wants a pointer to non-const input, hence the copy.
    std::string in = text;
    // One input byte yields at most one character, and a UTF-32 character takes four bytes, so the
    // output cannot run out of room and be mistaken for bad input.
    std::string out(text.size() * 4 + 4, '\0');
    char* in_at = in.data();
    char* out_at = out.data();
    std::size_t in_left = in.size();
    std::size_t out_left = out.size();
    // iconv() returns (size_t)-1 for an invalid sequence and also for a character cut off at the
    // end of the input, the case this test is about.
    const bool whole = ::iconv(decoder, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1);
    ::iconv_close(decoder);
    return whole && in_left == 0;
}

// A link text longer than the ring keeps is cut between characters: the answer stays
// valid UTF-8 JSON however the host name is spelled.
TEST_F(TrafficApi, ALongHostNameCutLeavesTheAnswerValidUtf8) {
    ASSERT_FALSE(decodes_as_utf8("a\xC3")) << "the check must see a cut character";
    // The link text starts with the 5 bytes "tcp a", followed by two-byte characters. A plain cut
    // at any even byte count inside the name would therefore split one of them.
    std::string host = "a";
    for (int i = 0; i < 100; ++i) host += "\xC3\xA9";  // é
    const auto from = newest();
    const auto r =
        test::post_json(server.port(), "/api/read_holding",
                        json::serialize(json::object{{"host", host}, {"port", 502}, {"connect_timeout", 0.5}}));
    EXPECT_NE(r.status, 200u);  // the name resolves nowhere; its link is recorded all the same

    const auto answer = traffic(fmt::format("?after={}", from));
    ASSERT_EQ(answer.status, 200u);
    EXPECT_TRUE(decodes_as_utf8(answer.body));
    boost::system::error_code ec;
    const auto parsed = json::parse(answer.body, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto& frames = parsed.at("frames").as_array();
    ASSERT_FALSE(frames.empty());
    const std::string link(frames[0].at("link").as_string());
    EXPECT_TRUE(link.starts_with("tcp a\xC3\xA9")) << link;
    // The recorded link must be a prefix of the full text, so a cut may shorten it but not put a
    // replacement character in place of what was lost.
    EXPECT_TRUE(("tcp " + host).starts_with(link)) << link;
}

TEST_F(TrafficApi, TcpReplyThatBreaksItsHeaderIsShownRefused) {
    // Bytes 2 and 3 hold the protocol id, high byte first, so setting byte 3 makes it 1.
    FakeTcpDevice device(test::edit_reply([](test::Bytes& b) { b[3] = 1; }));  // protocol id 1
    const auto from = newest();
    EXPECT_EQ(tcp("read_holding", device.port(), R"("count": 1)").status, 502u);
    const auto frames = frames_after(from);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].dir, "rx");
    EXPECT_EQ(unhex(frames[1].hex).size(), 7u);  // the header: the rest was never read
    EXPECT_EQ(frames[1].note, "refused: reply with protocol id 1 (expected 0)");
}

TEST_F(TrafficApi, RtuExchangesShowTheLineBytesMarked) {
    ASSERT_EQ(test::post_json(server.port(), "/api/rtu/connect", R"({"port": "/dev/ttyFAKE0"})").status, 200u);
    const std::string link = "rtu /dev/ttyFAKE0";
    // Has the shape of a complete reply to a one-register read with the value 7, so it could be
    // taken for the answer if it were not set apart as stale.
    const std::vector<std::uint8_t> late{0x01, 0x03, 0x02, 0x00, 0x07, 0xF9, 0x86};
    // The first scripted request succeeds with 0x1234, with old bytes on the line before it and a
    // stray FF after it.
    line->push_request({.registers = {0x1234}, .stale = late, .received = {0xFF}});
    // The second fails: `received` is what came over the line and `text` becomes the note of that
    // entry.
    line->push_request({.kind = test::FakeRequest::Kind::io_failure,
                        .text = "Invalid CRC",
                        .received = {0x01, 0x03, 0x02, 0x12, 0x34, 0x00, 0x00}});
    const auto from = newest();
    const std::string read = R"({"address": 0, "count": 1, "unit": 1})";
    // The two calls use up the scripted requests in the order they were pushed, so the first must
    // succeed and the second fail.
    ASSERT_EQ(test::post_json(server.port(), "/api/rtu/read_holding", read).status, 200u);
    ASSERT_EQ(test::post_json(server.port(), "/api/rtu/read_holding", read).status, 504u);
    const auto frames = frames_after(from);

    std::vector<std::string> seen;
    for (const auto& f : frames) {
        EXPECT_EQ(f.link, link);
        EXPECT_EQ(f.unit, 1);
        seen.push_back(f.dir + " " + f.hex + " | " + f.note);
    }
    const std::string request = "01 03 00 00 00 01 84 0A";
    // The first exchange gives four entries and the second three. Stale bytes come before the
    // request because they were on the line already. The closing event has two spaces before the
    // bar since its hex text is empty.
    const std::vector<std::string> expected{
        "rx " + hex(late) + " | stale: on the line before the request",
        "tx " + request + " | ",
        "rx 01 03 02 12 34 B5 33 | ",
        "rx FF | trailing bytes after the reply",
        "tx " + request + " | ",
        "rx 01 03 02 12 34 00 00 | Invalid CRC",
        "event  | line closed",
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(TrafficApi, RtuSilenceIsAnEvent) {
    ASSERT_EQ(test::post_json(server.port(), "/api/rtu/connect", R"({"port": "/dev/ttyFAKE0"})").status, 200u);
    // With no `received` bytes there is nothing to show as "rx", so the failure text becomes the
    // note of an event, followed by the closing of the line.
    line->push_request({.kind = test::FakeRequest::Kind::io_failure, .text = "Connection timed out"});
    const auto from = newest();
    EXPECT_EQ(test::post_json(server.port(), "/api/rtu/read_coils", R"({"address": 0, "count": 1, "unit": 3})").status,
              504u);
    std::vector<std::string> seen;
    for (const auto& f : frames_after(from)) seen.push_back(f.dir + " " + f.note);
    EXPECT_EQ(seen, (std::vector<std::string>{"tx ", "event Connection timed out", "event line closed"}));
}

TEST_F(TrafficApi, ClearEmptiesTheRingAndSeqGoesOn) {
    FakeTcpDevice device;
    ASSERT_EQ(tcp("read_coils", device.port(), R"("count": 1)").status, 200u);
    const auto before = newest();
    // The read leaves at least its request and reply, so the ring is known to hold something
    // before it is cleared.
    ASSERT_GE(before, 2u);
    const auto cleared = test::post_json(server.port(), "/api/traffic/clear", "{}");
    ASSERT_EQ(cleared.status, 200u);
    EXPECT_EQ(cleared.json(), json::parse(R"({"ok": true})"));

    auto r = traffic("");
    ASSERT_EQ(r.status, 200u);
    // `after` defaults to 0, so the cleared frames count as dropped while `next` keeps its value:
    // with two frames recorded before, both numbers are 2.
    EXPECT_EQ(r.json(),
              json::parse(fmt::format(R"({{"ok": true, "next": {0}, "dropped": {0}, "frames": []}})", before)));

    ASSERT_EQ(tcp("read_coils", device.port(), R"("count": 1)").status, 200u);
    const auto frames = frames_after(before);
    ASSERT_EQ(frames.size(), 2u);
    // Numbering continues after the clear, so a client that remembers its last number misses
    // nothing and sees no number twice.
    EXPECT_EQ(frames[0].seq, before + 1);
}

TEST_F(TrafficApi, AnswerMembersInOrderAndLimitPages) {
    FakeTcpDevice device;
    const auto from = newest();
    ASSERT_EQ(tcp("read_input", device.port(), R"("count": 1)").status, 200u);
    // The read records two frames and the limit lets one through, so `next` must be from + 1, the
    // last frame delivered, and not the newest. A client that passes it back as `after` gets the
    // second frame.
    const auto r = traffic(fmt::format("?after={}&limit=1", from));
    ASSERT_EQ(r.status, 200u);
    const auto doc = r.json();
    const auto& answer = doc.as_object();
    std::vector<std::string> keys;
    // boost::json::object iterates in insertion order, which for a parsed document is the order in
    // the text, so this checks the order sent.
    for (const auto& m : answer) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "next", "dropped", "frames"}));
    EXPECT_EQ(answer.at("next"), from + 1);
    EXPECT_EQ(answer.at("dropped"), 0);
    ASSERT_EQ(answer.at("frames").as_array().size(), 1u);
    std::vector<std::string> frame_keys;
    for (const auto& m : answer.at("frames").as_array()[0].as_object()) frame_keys.emplace_back(m.key());
    EXPECT_EQ(frame_keys, (std::vector<std::string>{"seq", "time", "link", "unit", "dir", "hex", "note"}));
    const std::string time(answer.at("frames").as_array()[0].at("time").as_string());
    // 27 characters fit a date and time with six decimals and the closing Z, as in
    // 2000-01-01T00:00:00.000000Z.
    EXPECT_EQ(time.size(), 27u) << time;
    EXPECT_EQ(time.back(), 'Z');
}

TEST_F(TrafficApi, QueryOutsideItsBoundsIsRefusedByName) {
    // Values one step outside each tested bound, and text or a fraction where an integer is due;
    // the latter get a message of their own instead of a range.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"?after=-1", "after: must be at least 0"},
        {"?after=9007199254740992", "after: must be at most 9007199254740991"},
        {"?after=x", "after: must be an integer"},
        {"?limit=0", "limit: must be at least 1"},
        {"?limit=5001", "limit: must be at most 5000"},
        {"?limit=1.5", "limit: must be an integer"},
    };
    for (const auto& [query, detail] : cases) {
        SCOPED_TRACE(query);
        const auto r = traffic(query);
        EXPECT_EQ(r.status, 422u);
        EXPECT_EQ(r.json().at("error").at("code"), "VALIDATION_ERROR");
        EXPECT_EQ(std::string(r.json().at("error").at("detail").as_string()), detail);
    }
    // The upper limit itself is accepted, and an unknown parameter is ignored, not refused.
    EXPECT_EQ(traffic("?limit=5000&other=1").status, 200u);
}

TEST_F(TrafficApi, OpenApiDescribesTheQueryMembers) {
    const auto doc = test::get(server.port(), "/openapi.json").json();
    const auto& op = doc.at("paths").at("/api/traffic").at("get");
    const auto& parameters = op.at("parameters").as_array();
    // Parameters are checked by position, `after` before `limit`, so the count is asserted before
    // indexing.
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters[0].at("name"), "after");
    EXPECT_EQ(parameters[0].at("in"), "query");
    EXPECT_EQ(parameters[0].at("schema").at("default"), 0);
    EXPECT_EQ(parameters[1].at("name"), "limit");
    EXPECT_EQ(parameters[1].at("schema").at("default"), 500);
    // The same maximum that the query test finds enforced: 5000 passes and 5001 is refused.
    EXPECT_EQ(parameters[1].at("schema").at("maximum"), 5000);
    EXPECT_TRUE(op.at("responses").as_object().contains("422"));
    EXPECT_TRUE(doc.at("paths").at("/api/traffic/clear").as_object().contains("post"));
}

}  // namespace
}  // namespace korvane
