#pragma once
// The MQTT messages of one poll: their topics, filled in from the job's template, and their
// JSON payloads.
//
// Topic placeholders: {job} the job's name, {row} the row's name (a row without a name: its
// address; one message per poll: "all"), {id} the job's id, {address} the row's address (per
// poll: the job's first address). A name is made safe for a topic level: '+', '#', '/' and
// control characters (NUL included) become '_', and an empty result becomes "_".

#include <string>
#include <string_view>
#include <vector>

#include "engine/poll_types.hpp"
#include "engine/row_decoding.hpp"
#include "services/mqtt_link.hpp"

namespace korvane::engine {

inline constexpr std::string_view TOPIC_PLACEHOLDERS[] = {"{job}", "{row}", "{id}", "{address}"};

std::string topic_safe(std::string_view name);

// What is wrong with a topic template, or nothing.
std::optional<std::string> topic_template_problem(std::string_view topic);

// The messages one poll of `job` publishes (its `publish` set), rows as job_rows(job) gives them.
std::vector<OutgoingMessage> poll_messages(const PollInfo& job, const std::vector<JobRow>& rows,
                                           const PollSample& sample);

}  // namespace korvane::engine
