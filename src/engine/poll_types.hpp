#pragma once
// What the poll engine, the live fan-out and the history share: how a job's values are shown,
// one poll's outcome, and the interfaces through which the engine tells the others.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace korvane::engine {

using PollId = std::int64_t;
using SystemClock = std::chrono::system_clock;

// How the value at one address is shown, as the web client's rows do it.
struct RowFormat {
    std::int64_t address{};
    std::string format = "u16";  // u16 i16 hex bits i32 u32 f32 i64 u64 f64 ascii
    std::string order = "ABCD";  // ABCD, BADC (bytes swapped), CDAB (words reversed), DCBA (both)
    std::int64_t length = 1;     // ascii: the registers it spans
    std::string name{};
    std::string unit{};
    double factor = 1.0;  // shown = raw * factor + offset
    double offset = 0.0;
    std::optional<int> decimals{};
};

// Where a job's polls go besides the history: an MQTT broker, one message per row or per poll.
struct PublishSettings {
    std::int64_t broker{};
    std::string topic = "korvane/{job}/{row}";
    std::int64_t qos = 1;
    bool retain = false;
    std::string message = "row";  // "row": a message per decoded row; "poll": one with every row
};

// What the history, the CSV export and the publishing need to know of a job.
struct PollInfo {
    PollId id{};
    std::string name{};
    bool bits = false;  // coils or discrete inputs: samples carry bits, not registers
    std::int64_t address{};
    std::int64_t count{};
    std::vector<RowFormat> rows{};
    std::optional<PublishSettings> publish{};
};

// The outcome of one poll.
struct PollSample {
    PollId poll{};
    std::uint64_t seq{};  // per job, from 1, never reused while the job exists
    SystemClock::time_point time{};
    bool record = false;  // the job keeps a history
    bool ok = false;
    std::vector<std::uint16_t> registers{};  // ok, register reads
    std::vector<bool> bits{};                // ok, bit reads
    std::string code{};                      // not ok: the error code of the API's error answer
    std::string detail{};                    // not ok: its detail
};

// Told by the engine, on the event loop, of every poll and every change of a job. Must not block.
class PollListener {
public:
    virtual ~PollListener() = default;
    virtual void on_sample(const PollSample& sample) = 0;
    // A job was created or changed (`job`: its record as GET /api/polls/{id} answers it), or
    // deleted (`job` null).
    virtual void on_job(PollId id, const boost::json::object* job) = 0;
};

// Where job definitions are kept between runs of Korvane.
class PollShelf {
public:
    virtual ~PollShelf() = default;
    // Every kept job: its id and its definition as PUT /api/polls/{id} takes it, with "running".
    virtual std::vector<std::pair<PollId, boost::json::object>> load() = 0;
    virtual void save(PollId id, const boost::json::object& definition) = 0;
    virtual void remove(PollId id) = 0;
};

}  // namespace korvane::engine
