#pragma once
// Hears every poll and hands the messages of jobs that publish to their broker's queue. Runs on
// the event loop and never waits for a broker (MqttLink queues and drops).

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "engine/poll_types.hpp"
#include "engine/row_decoding.hpp"
#include "services/mqtt_brokers.hpp"

namespace korvane::engine {

class PublishHub final : public PollListener {
public:
    using JobLookup = std::function<std::optional<PollInfo>(PollId)>;

    PublishHub(MqttBrokers& brokers, JobLookup lookup) : brokers_(brokers), lookup_(std::move(lookup)) {}

    void on_sample(const PollSample& sample) override;
    void on_job(PollId id, const boost::json::object* job) override;

private:
    struct Known {
        PollInfo info;
        std::vector<JobRow> rows;
    };
    MqttBrokers& brokers_;
    JobLookup lookup_;
    std::map<PollId, Known> known_;  // filled on a job's first poll, forgotten when it changes
};

}  // namespace korvane::engine
