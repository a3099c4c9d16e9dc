// Devious Modbus TCP devices, MBAP and RTU framing, through the HTTP routes: each case is a
// way a device can make a master take another request's answer or write twice. Every answer
// with status 200 must carry the values of the request that asked (each read asks its own
// address, whose value the fake device derives from it), and after each case eight ordinary
// reads on the same device must each get their own values again.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "modbus/framing/rtu.hpp"
#include "shared_server_suite.hpp"
#include "support/fake_tcp_device.hpp"

namespace korvane {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::Bytes;
using test::DeviceReply;
using test::DeviceRequest;
using test::FakeTcpDevice;

// A device whose reply function can be switched to well-behaved once the hostile part is over,
// and which counts the requests of each function code it was sent.
class SwitchableDevice {
public:
    SwitchableDevice(test::ReplyFunction hostile, bool rtu)
        : device_(
              [this, hostile = std::move(hostile), rtu](const DeviceRequest& r) {
                  {
                      std::lock_guard lock(lock_);
                      ++by_function_[r.function() & 0x7F];
                  }
                  if (!hostile_.load()) return rtu ? test::rtu_reply()(r) : test::answer_values()(r);
                  return hostile(r);
              },
              {.rtu = rtu}) {}

    unsigned short port() const { return device_.port(); }
    void behave() { hostile_ = false; }
    // Waits (bounded) until the device has sent `n` replies of its own accord.
    void wait_for_later_sent(int n) const {
        for (int i = 0; i < 400 && device_.later_sent() < n; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_GE(device_.later_sent(), n);
    }
    int requests_of(int function) const {
        std::lock_guard lock(lock_);
        return by_function_[function];
    }

private:
    std::atomic<bool> hostile_{true};
    mutable std::mutex lock_;
    int by_function_[128]{};
    FakeTcpDevice device_;
};

class TcpHostileDevice : public test::SharedServerSuite {
protected:
    static test::HttpResult call(const std::string& endpoint, unsigned short port, const std::string& framing,
                                 const std::string& members, double limit = 0.5) {
        return test::post_json(server_->port(), "/api/" + endpoint,
                               fmt::format(R"({{"port": {}, "framing": "{}", "keep_alive": true, )"
                                           R"("connect_timeout": {}, {}}})",
                                           port, framing, limit, members));
    }

    // A read of `count` holding registers from `address`: its own values or a failure, never
    // another request's. Returns the status.
    static unsigned read_and_check(unsigned short port, const std::string& framing, int address, int count = 2) {
        const auto r = call("read_holding", port, framing,
                            fmt::format(R"("unit": 1, "address": {}, "count": {})", address, count));
        if (r.status != 200) {
            EXPECT_TRUE(r.status == 502 || r.status == 504) << r.status << " " << r.body;
            return r.status;
        }
        json::array expected;
        for (int i = 0; i < count; ++i) expected.push_back(FakeTcpDevice::holding_value(address + i));
        EXPECT_EQ(r.json().at("values"), json::value(expected)) << framing << " address " << address << ": " << r.body;
        return r.status;
    }

    // Eight ordinary reads after the hostile part: each its own values, none failing.
    static void eight_ordinary_reads(SwitchableDevice& device, const std::string& framing) {
        device.behave();
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(fmt::format("ordinary read {}", i));
            EXPECT_EQ(read_and_check(device.port(), framing, 300 + 7 * i), 200u);
        }
    }
};

Bytes mbap_reply(const DeviceRequest& r) { return test::frame(r, test::normal_pdu(r)); }
Bytes rtu_reply_of(const DeviceRequest& r) { return framing::rtu::frame(r.unit, test::normal_pdu(r)); }

// Every reply sent twice, the second copy 50 ms later, while twelve callers share the held
// connection: the copies land in the middle of later exchanges.
TEST_F(TcpHostileDevice, RepliesSentTwiceNeverAnswerAnotherRequest) {
    for (const std::string framing : {"rtu", "mbap"}) {
        SCOPED_TRACE(framing);
        SwitchableDevice device(
            [framing](const DeviceRequest& r) {
                const Bytes reply = framing == "rtu" ? rtu_reply_of(r) : mbap_reply(r);
                return DeviceReply{.bytes = reply, .later = reply, .later_after = 50ms};
            },
            framing == "rtu");
        std::atomic<int> ok{0};
        std::vector<std::thread> callers;
        for (int caller = 0; caller < 12; ++caller)
            callers.emplace_back([&, caller] {
                for (int i = 0; i < 8; ++i)
                    if (read_and_check(device.port(), framing, caller * 100 + i) == 200) ++ok;
            });
        for (auto& t : callers) t.join();
        EXPECT_GT(ok.load(), 0);  // not every answer may fail: the device does answer
        eight_ordinary_reads(device, framing);
    }
}

// A read answered twice (or followed by stray bytes), then a write: what came after the read's
// reply must not make the write fail and be sent again. It comes right behind the reply, while
// the write waits for its own, or before the write goes out.
TEST_F(TcpHostileDevice, AReplyRepeatedBeforeAWriteNeverMakesItGoOutTwice) {
    struct Write {
        std::string endpoint;
        int function;
        std::string members;
    };
    const std::vector<Write> writes{{"write_holding_single", 6, R"("address": 9, "value": 77)"},
                                    {"write_coils", 15, R"("address": 9, "values": [true, false, true])"},
                                    {"write_holding_multiple", 16, R"("address": 9, "values": [1, 2, 3])"}};
    struct After {
        std::string name;
        std::chrono::milliseconds after;
        bool garbage;       // a few bytes that are no frame instead of the repeated reply
        bool wait_arrival;  // the write goes out only once they are on the connection
    };
    const std::vector<After> afters{{"repeated at once", 0ms, false, false},
                                    {"repeated while the write waits", 40ms, false, false},
                                    {"repeated before the write", 0ms, false, true},
                                    {"stray bytes before the write", 0ms, true, true}};
    for (const auto& a : afters) {
        for (const auto& w : writes) {
            SCOPED_TRACE(w.endpoint + ", " + a.name);
            SwitchableDevice device(
                [&a](const DeviceRequest& r) {
                    const Bytes reply = mbap_reply(r);
                    if (r.function() != 3) return DeviceReply{.bytes = reply};
                    return DeviceReply{
                        .bytes = reply, .later = a.garbage ? Bytes{0xDE, 0xAD, 0xBE} : reply, .later_after = a.after};
                },
                false);
            EXPECT_EQ(read_and_check(device.port(), "mbap", 5), 200u);
            if (a.wait_arrival) device.wait_for_later_sent(1);
            const auto r = call(w.endpoint, device.port(), "mbap", R"("unit": 1, )" + w.members, 1.0);
            EXPECT_EQ(r.status, 200u) << r.body;
            EXPECT_EQ(device.requests_of(w.function), 1);
            eight_ordinary_reads(device, "mbap");
        }
    }
}

// What a held connection set aside or read off as stale is in the traffic monitor, in order.
TEST_F(TcpHostileDevice, TheTrafficOfAHeldConnectionShowsWhatAnsweredNothing) {
    const auto frames_of = [](unsigned short port, std::int64_t after) {
        const auto traffic = test::get(server_->port(), fmt::format("/api/traffic?after={}", after)).json();
        std::vector<std::string> seen;
        for (const auto& f : traffic.at("frames").as_array())
            if (f.at("link").as_string() == fmt::format("tcp 127.0.0.1:{}", port))
                seen.push_back(
                    fmt::format("{} {}", std::string(f.at("dir").as_string()), std::string(f.at("note").as_string())));
        return seen;
    };
    const auto newest = [] {
        return test::get(server_->port(), "/api/traffic?after=9007199254740991").json().at("next").as_int64();
    };
    {
        SCOPED_TRACE("a repeated reply on the connection before the next request");
        SwitchableDevice device(
            [](const DeviceRequest& r) {
                if (r.number > 0) return test::answer_values()(r);
                return DeviceReply{.bytes = mbap_reply(r), .later = mbap_reply(r), .later_after = 20ms};
            },
            false);
        const auto from = newest();
        EXPECT_EQ(read_and_check(device.port(), "mbap", 1), 200u);
        device.wait_for_later_sent(1);
        EXPECT_EQ(read_and_check(device.port(), "mbap", 2), 200u);
        EXPECT_EQ(
            frames_of(device.port(), from),
            (std::vector<std::string>{"tx ", "rx ", "rx stale: on the connection before the request", "tx ", "rx "}));
    }
    {
        SCOPED_TRACE("a repeated reply while the next request waits for its own");
        SwitchableDevice device(
            [](const DeviceRequest& r) {
                if (r.number == 0)
                    return DeviceReply{.bytes = mbap_reply(r), .later = mbap_reply(r), .later_after = 20ms};
                return DeviceReply{.bytes = mbap_reply(r), .delay = r.number == 1 ? 100ms : 0ms};
            },
            false);
        const auto from = newest();
        EXPECT_EQ(read_and_check(device.port(), "mbap", 1), 200u);
        EXPECT_EQ(read_and_check(device.port(), "mbap", 2), 200u);
        const auto frames = frames_of(device.port(), from);
        ASSERT_EQ(frames.size(), 5u);
        EXPECT_EQ(frames[2], "tx ");
        EXPECT_TRUE(frames[3].starts_with("rx not an answer: transaction id ")) << frames[3];
        EXPECT_EQ(frames[4], "rx ");
    }
}

// The reply repeated under the next transaction id, at once or a little later: an id that was
// not asked for on the connection is never an answer.
TEST_F(TcpHostileDevice, AReplyRepeatedUnderTheNextTransactionIdIsNeverTaken) {
    for (const auto copy_after : {0ms, 30ms}) {
        SCOPED_TRACE(fmt::format("copy after {} ms", copy_after.count()));
        SwitchableDevice device(
            [copy_after](const DeviceRequest& r) {
                DeviceRequest next = r;
                ++next.transaction_id;
                return DeviceReply{.bytes = mbap_reply(r), .later = mbap_reply(next), .later_after = copy_after};
            },
            false);
        for (int i = 0; i < 8; ++i) read_and_check(device.port(), "mbap", 10 * i);
        eight_ordinary_reads(device, "mbap");
    }
}

// Over RTU framing the echo of a write is the only proof that it was this write that was done.
TEST_F(TcpHostileDevice, AWriteEchoNamingAnotherRegisterOrValueIsRefused) {
    struct Case {
        std::string name;
        std::function<void(Bytes&)> edit;  // of the echo PDU: function, address, value
    };
    const std::vector<Case> cases{{"another register", [](Bytes& pdu) { pdu[2] ^= 1; }},
                                  {"another value", [](Bytes& pdu) { pdu[4] ^= 1; }}};
    for (const std::string framing : {"rtu", "mbap"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(framing + ", " + c.name);
            SwitchableDevice device(
                [&c, framing](const DeviceRequest& r) {
                    Bytes pdu = test::normal_pdu(r);
                    if (r.function() == 6) c.edit(pdu);
                    return DeviceReply{.bytes =
                                           framing == "rtu" ? framing::rtu::frame(r.unit, pdu) : test::frame(r, pdu)};
                },
                framing == "rtu");
            const auto r =
                call("write_holding_single", device.port(), framing, R"("unit": 1, "address": 4, "value": 6)");
            EXPECT_EQ(r.status, 502u) << r.body;
            eight_ordinary_reads(device, framing);
        }
    }
}

// Unit 0 over RTU framing is a broadcast to the bus behind the converter: a write goes out once
// and is answered at once, nothing waited for; a read could never be answered.
TEST_F(TcpHostileDevice, BroadcastOverRtuFramingIsSentOnceAndNotWaitedFor) {
    struct Write {
        std::string endpoint;
        int function;
        std::string members;
        std::string answer;
    };
    const std::vector<Write> writes{
        {"write_holding_single", 6, R"("address": 9, "value": 77)", R"({"ok":true,"written":77})"},
        {"write_coils", 15, R"("address": 9, "values": [true, false])", R"({"ok":true,"written":2})"},
        {"write_holding_multiple", 16, R"("address": 9, "values": [1, 2, 3])", R"({"ok":true,"written":3})"}};
    for (const bool keep_alive : {true, false}) {
        for (const auto& w : writes) {
            SCOPED_TRACE(fmt::format("{}, keep_alive {}", w.endpoint, keep_alive));
            SwitchableDevice device(test::silent(), true);  // nothing answers a broadcast
            const auto r = test::post_json(
                server_->port(), "/api/" + w.endpoint,
                fmt::format(
                    R"({{"port": {}, "framing": "rtu", "keep_alive": {}, "connect_timeout": 2, "unit": 0, {}}})",
                    device.port(), keep_alive, w.members));
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(r.body, w.answer);
            for (int i = 0; i < 200 && device.requests_of(w.function) == 0; ++i) std::this_thread::sleep_for(5ms);
            EXPECT_EQ(device.requests_of(w.function), 1);
            eight_ordinary_reads(device, "rtu");
        }
    }
    SwitchableDevice device(test::rtu_reply(), true);
    for (const char* read : {"read_holding", "read_input", "read_coils", "read_discrete", "read_device_id"}) {
        SCOPED_TRACE(read);
        const auto r = call(read, device.port(), "rtu", R"("unit": 0)");
        EXPECT_EQ(r.status, 422u) << r.body;
        EXPECT_NE(r.body.find("unit: 0 is a broadcast"), std::string::npos) << r.body;
    }
    EXPECT_EQ(device.requests_of(3) + device.requests_of(4) + device.requests_of(1) + device.requests_of(2) +
                  device.requests_of(43),
              0);
}

// A reply under another unit than the one asked answers another device; unit 0 (and 255, past
// the records' bound) is answered
// by many devices under their own id.
TEST_F(TcpHostileDevice, AReplyFromAnotherUnitIsRefusedButFor0And255) {
    const auto other_unit = [](const DeviceRequest& r) {
        DeviceRequest other = r;
        other.unit = 9;
        return DeviceReply{.bytes = test::frame(other, test::normal_pdu(r))};
    };
    struct Case {
        int unit;
        unsigned status;
    };
    for (const auto& c : {Case{1, 502}, Case{17, 502}, Case{0, 200}}) {
        SCOPED_TRACE(c.unit);
        SwitchableDevice device(other_unit, false);
        const auto r = test::post_json(
            server_->port(), "/api/read_holding",
            fmt::format(R"({{"port": {}, "unit": {}, "address": 3, "keep_alive": true}})", device.port(), c.unit));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.json().at("values").at(0).as_int64(), FakeTcpDevice::holding_value(3));
        }
        eight_ordinary_reads(device, "mbap");
    }
}

// A device that pages its identification for ever, slowly: the whole identification ends
// within twice the request's time limit.
TEST_F(TcpHostileDevice, ADeviceIdentificationPagingForEverIsBoundedInTime) {
    for (const std::string framing : {"mbap", "rtu"}) {
        SCOPED_TRACE(framing);
        SwitchableDevice device(
            [framing](const DeviceRequest& r) {
                if (r.function() != 43) return framing == "rtu" ? test::rtu_reply()(r) : test::answer_values()(r);
                const auto object = static_cast<std::uint8_t>(r.pdu[3] + 1);
                const Bytes pdu{0x2B, 0x0E, r.pdu[2], 0x81, 0xFF, object, 1, static_cast<std::uint8_t>(object - 1),
                                1,    'x'};
                return DeviceReply{.bytes = framing == "rtu" ? framing::rtu::frame(r.unit, pdu) : test::frame(r, pdu),
                                   .delay = 150ms};
            },
            framing == "rtu");
        const auto started = std::chrono::steady_clock::now();
        const auto r = call("read_device_id", device.port(), framing, R"("unit": 1, "category": "regular")", 0.5);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.status, 504u) << r.body;
        EXPECT_LT(took, 1500ms);  // 2 x 0.5 s, and the answer's own way back
        EXPECT_LE(device.requests_of(43), 8);
        eight_ordinary_reads(device, framing);
    }
}

// Twelve callers on one held connection to a device that repeats, delays and drops replies at
// random: every answer with status 200 carries the values its request asked for.
TEST_F(TcpHostileDevice, TwelveCallersAgainstADeviceThatMisbehavesAtRandom) {
    for (const auto& [framing, seconds] : {std::pair<std::string, int>{"mbap", 20}, {"rtu", 10}}) {
        SCOPED_TRACE(framing);
        std::mutex dice_lock;
        unsigned dice = 12345;
        const auto roll = [&] {
            std::lock_guard lock(dice_lock);
            dice = dice * 1103515245u + 12345u;
            return (dice >> 16) % 100;
        };
        SwitchableDevice device(
            [&, framing](const DeviceRequest& r) {
                const Bytes reply = framing == "rtu" ? rtu_reply_of(r) : mbap_reply(r);
                const auto n = roll();
                if (n < 10) return DeviceReply{};                                // dropped
                if (n < 20) return DeviceReply{.bytes = reply, .delay = 600ms};  // late
                if (n < 35)
                    return DeviceReply{
                        .bytes = reply, .later = reply, .later_after = std::chrono::milliseconds(roll())};
                if (n < 40) return DeviceReply{.later = reply, .later_after = 700ms};  // late, unsent before it
                return DeviceReply{.bytes = reply};
            },
            framing == "rtu");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::atomic<int> ok{0}, failed{0};
        std::vector<std::thread> callers;
        for (int caller = 0; caller < 12; ++caller)
            callers.emplace_back([&, caller] {
                for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < until; ++i)
                    (read_and_check(device.port(), framing, (caller * 1000 + i * 3) % 60000, 1 + i % 3) == 200
                         ? ok
                         : failed)++;
            });
        for (auto& t : callers) t.join();
        EXPECT_GT(ok.load(), 0);
        RecordProperty(framing + "_ok", ok.load());
        RecordProperty(framing + "_failed", failed.load());
        eight_ordinary_reads(device, framing);
    }
}

}  // namespace
}  // namespace korvane
