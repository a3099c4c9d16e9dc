#pragma once
// Poll jobs that run on the event loop whether or not a page is open.
//
// Scheduling: jobs run in lanes, and a lane makes one exchange at a time, always for the job
// whose poll is due first. A TCP job has a lane of its own (jobs to one device meet on its held
// connection, first come first served); the jobs of one serial line share the line's lane.
// So a job never has two polls in flight, the jobs of a line take turns by due time (a job
// that is always late goes behind the others, none starves), and a line's worker never holds
// more than one job exchange: an API request on the line waits for that one at most.
// After a poll the job is due again one interval after its previous due time, or at once
// when that has passed already: a slow device delays the job, it never brings a burst.
//
// Everything runs on the loop the engine is started on; the calls below are made there too.
// The lanes' coroutines use the engine only while they run: after the loop has stopped,
// stop() drops the jobs, and destroying the loop destroys the coroutines left in it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/poll_definition.hpp"
#include "engine/poll_types.hpp"
#include "modbus/failure.hpp"

namespace korvane {
class ModbusTcpService;
class ModbusRtuService;
}  // namespace korvane

namespace korvane::engine {

class PollNotFound : public std::runtime_error {
public:
    explicit PollNotFound(PollId id) : std::runtime_error("no such poll job"), id(id) {}
    PollId id;
};

class TooManyPolls : public std::runtime_error {
public:
    TooManyPolls() : std::runtime_error("too many poll jobs") {}
};

class PollEngine {
public:
    // How a failed poll is told: the error code and detail its read route would answer (the
    // texts live with the routes, above the engine).
    using FailureText =
        std::function<std::pair<std::string, std::string>(const modbus::Failure&, const PollDefinition&)>;

    PollEngine(ModbusTcpService& tcp, ModbusRtuService& rtu, PollShelf& shelf, FailureText failure_text);
    ~PollEngine();
    PollEngine(const PollEngine&) = delete;
    PollEngine& operator=(const PollEngine&) = delete;

    // May be called from any thread; a listener must outlive its registration.
    void add_listener(PollListener& listener);
    void remove_listener(PollListener& listener);

    // Reads a definition as the shelf keeps it; throws for one it cannot take.
    using DefinitionReader = std::function<PollDefinition(const boost::json::object&)>;

    // Loads the kept jobs (a definition `read` refuses is skipped) and, with `resume`, starts
    // those kept as running; the others stay stopped. Returns the names of the jobs started.
    std::vector<std::string> start(boost::asio::any_io_executor executor, const DefinitionReader& read, bool resume);

    // Each returns the job's record as GET /api/polls/{id} answers it.
    boost::json::object create(PollDefinition definition);  // TooManyPolls beyond MAX_POLLS
    boost::json::object change(PollId id, PollDefinition definition);
    boost::json::object set_running(PollId id, bool running);
    void remove(PollId id);
    boost::json::object find(PollId id) const;
    boost::json::array list() const;  // every job, by id
    std::optional<PollInfo> info(PollId id) const;

    // After the loop has stopped: no job runs again, and every job is let go.
    void stop();

    struct Job;
    struct Lane;

private:
    std::shared_ptr<Job> job(PollId id) const;
    boost::json::object record_of(const Job& job) const;
    void place(const std::shared_ptr<Job>& job);  // into the lane of its definition
    void wake(const std::string& lane_key);
    void announce(const Job& job);  // save and tell the listeners
    boost::asio::awaitable<void> run_lane(std::shared_ptr<Lane> lane);
    boost::asio::awaitable<void> poll_once(std::shared_ptr<Job> job, std::string lane_key);
    void publish(const PollSample& sample);

    ModbusTcpService& tcp_;
    ModbusRtuService& rtu_;
    PollShelf& shelf_;
    FailureText failure_text_;
    std::optional<boost::asio::any_io_executor> executor_;
    bool stopped_ = false;
    PollId next_id_ = 1;
    std::map<PollId, std::shared_ptr<Job>> jobs_;
    std::map<std::string, std::shared_ptr<Lane>> lanes_;
    std::mutex listeners_lock_;
    std::vector<PollListener*> listeners_;
};

}  // namespace korvane::engine
