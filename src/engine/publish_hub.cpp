/*
 * Turns each poll sample into broker messages, using a job's info and row layout that are looked
 * up once, kept in a map and dropped whenever the job changes or is deleted.
 */
#include "engine/publish_hub.hpp"

#include "engine/publish_message.hpp"

namespace korvane::engine {

void PublishHub::on_sample(const PollSample& sample) {
    auto found = known_.find(sample.poll);
    if (found == known_.end()) {
        auto info = lookup_(sample.poll);
        if (!info) return;
        auto rows = job_rows(*info);
        found = known_.emplace(sample.poll, Known{std::move(*info), std::move(rows)}).first;
    }
    const auto& job = found->second;
    // Jobs that do not publish are kept too, so their later samples skip the lookup.
    if (!job.info.publish) return;
    for (auto& message : poll_messages(job.info, job.rows, sample))
        brokers_.publish(job.info.publish->broker, std::move(message));
}

void PublishHub::on_job(PollId id, const boost::json::object*) { known_.erase(id); }

}  // namespace korvane::engine
