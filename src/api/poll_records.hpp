#pragma once
// The record of a poll job, as POST /api/polls and PUT /api/polls/{id} take it and as the
// shelf keeps it.

#include <memory>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "engine/poll_definition.hpp"
#include "http/record.hpp"
#include "modbus/failure.hpp"

namespace korvane::api {

std::shared_ptr<const http::Record<engine::PollDefinition>> poll_record();

// A kept definition read through the same record; std::invalid_argument naming what is wrong.
engine::PollDefinition read_poll_definition(const boost::json::object& kept);

// The error code and detail the job's read route would answer for `failure`.
std::pair<std::string, std::string> poll_failure_text(const modbus::Failure& failure,
                                                      const engine::PollDefinition& definition);

}  // namespace korvane::api
