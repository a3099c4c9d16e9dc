#pragma once
// The record of a poll job, as POST /api/polls and PUT /api/polls/{id} take it and as the
// shelf keeps it.

#include <memory>

#include <boost/json/object.hpp>

#include "engine/poll_definition.hpp"
#include "http/record.hpp"

namespace korvane::api {

std::shared_ptr<const http::Record<engine::PollDefinition>> poll_record();

// A kept definition read through the same record; std::invalid_argument naming what is wrong.
engine::PollDefinition read_poll_definition(const boost::json::object& kept);

}  // namespace korvane::api
