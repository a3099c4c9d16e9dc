/*
 * Builds the topics and JSON payloads for one poll and checks topic templates. Each message gets
 * its topic by filling the job's template in a single pass, and its payload from the decoded row
 * values plus the outcome of the poll. A job sends either one message holding every row or one
 * message per row. Failed polls are sent too, with null values and the error code and detail.
 */
#include "engine/publish_message.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "util/iso_time.hpp"

namespace korvane::engine {

namespace json = boost::json;

std::string topic_safe(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The test is on the unsigned byte because a plain char may be negative, and the bytes of
        // a UTF-8 letter would then count as control characters. "Pump 1/2" becomes "Pump 1_2".
        out.push_back(c == '+' || c == '#' || c == '/' || byte < 0x20 || byte == 0x7F ? '_' : c);
    }
    return out.empty() ? "_" : out;
}

std::optional<std::string> topic_template_problem(std::string_view topic) {
    if (topic.empty() || topic.size() > 512) return "must be 1 to 512 characters";
    if (topic.starts_with('$')) return "must not start with '$' (the broker's own topics)";
    for (const char c : topic) {
        if (c == '+' || c == '#') return "must not hold the wildcards '+' or '#'";
        if (static_cast<unsigned char>(c) < 0x20) return "must not hold control characters";
    }
    // Every '{' must begin a known placeholder, so "{job" and "{name}" are refused, while a lone
    // '}' passes as ordinary text.
    for (std::size_t open = topic.find('{'); open != std::string_view::npos; open = topic.find('{', open + 1)) {
        bool known = false;
        for (const auto placeholder : TOPIC_PLACEHOLDERS) known = known || topic.substr(open).starts_with(placeholder);
        if (!known) return "placeholders are {job}, {row}, {id} and {address}";
    }
    return std::nullopt;
}

namespace {

std::string fill_topic(std::string_view topic, const PollInfo& job, const std::string& row, std::int64_t address) {
    // The values stand in the order of TOPIC_PLACEHOLDERS, as the loop below pairs them by index.
    // The row text goes in as given, so callers make it safe first.
    const std::string values[] = {topic_safe(job.name), row, std::to_string(job.id), std::to_string(address)};
    std::string out;
    out.reserve(topic.size() + 32);
    while (!topic.empty()) {
        bool replaced = false;
        for (std::size_t i = 0; i < std::size(TOPIC_PLACEHOLDERS) && !replaced; ++i) {
            if (topic.starts_with(TOPIC_PLACEHOLDERS[i])) {
                // Filled-in text goes straight to the output and is not scanned again: a job named
                // "{id}" keeps that text in its topic.
                out += values[i];
                topic.remove_prefix(TOPIC_PLACEHOLDERS[i].size());
                replaced = true;
            }
        }
        if (!replaced) {
            out.push_back(topic.front());
            topic.remove_prefix(1);
        }
    }
    return out;
}

std::string row_label(const JobRow& row) {
    return row.format.name.empty() ? std::to_string(row.address) : topic_safe(row.format.name);
}

// The number when the value is one, else its text as the table shows it; null when the sample
// lacks the row.
json::value value_of(const JobRow& row, const PollSample& sample) {
    const auto value = row_value(row, sample);
    if (!value) return nullptr;
    // NaN and infinities carry no number, so they go out as text such as "NaN", which JSON can
    // hold only as a string.
    if (value->num) return *value->num;
    return json::value(value->text);
}

void add_outcome(json::object& out, const PollSample& sample) {
    out.emplace("ok", sample.ok);
    if (!sample.ok) {
        out.emplace("code", sample.code);
        out.emplace("detail", sample.detail);
    }
}

}  // namespace

std::vector<OutgoingMessage> poll_messages(const PollInfo& job, const std::vector<JobRow>& rows,
                                           const PollSample& sample) {
    std::vector<OutgoingMessage> out;
    if (!job.publish) return out;
    const auto& settings = *job.publish;
    const auto time = util::iso_utc(sample.time);
    const auto make = [&](std::string topic, const json::object& payload) {
        out.push_back({std::move(topic), json::serialize(payload), static_cast<int>(settings.qos), settings.retain});
    };
    if (settings.message == "poll") {
        json::object payload{{"time", time}};
        json::array values;
        values.reserve(rows.size());
        // The rows are listed even when the poll failed, each with a null value, so the payload
        // keeps its shape.
        for (const auto& row : rows)
            values.emplace_back(json::object{{"address", row.address},
                                             {"name", row.format.name},
                                             {"value", sample.ok ? value_of(row, sample) : json::value(nullptr)},
                                             {"unit", row.format.unit}});
        payload.emplace("rows", std::move(values));
        add_outcome(payload, sample);
        make(fill_topic(settings.topic, job, "all", job.address), payload);
        return out;
    }
    out.reserve(rows.size());
    // A failed poll also yields a message for every row, so a subscriber to a single row's topic
    // learns of the failure. A job without rows sends nothing here.
    for (const auto& row : rows) {
        json::object payload{{"time", time},
                             {"value", sample.ok ? value_of(row, sample) : json::value(nullptr)},
                             {"unit", row.format.unit}};
        add_outcome(payload, sample);
        make(fill_topic(settings.topic, job, row_label(row), row.address), payload);
    }
    return out;
}

}  // namespace korvane::engine
