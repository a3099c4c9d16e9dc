#pragma once
// The record of an MQTT broker, as POST /api/brokers takes it and as the brokers file keeps it,
// and the broker's answer (never its password).

#include <memory>

#include <boost/json/object.hpp>

#include "http/record.hpp"
#include "services/mqtt_brokers.hpp"

namespace korvane::api {

std::shared_ptr<const http::Record<BrokerSettings>> broker_record();

// A kept broker read through the same record; std::invalid_argument naming what is wrong.
BrokerSettings read_broker_settings(const boost::json::object& kept);

// The broker as GET /api/brokers/{id} answers it: settings without the password, then its state.
boost::json::object broker_json(const BrokerView& broker);

}  // namespace korvane::api
