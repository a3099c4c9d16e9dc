#pragma once
// The machine-readable API description (OpenAPI 3.1) of a set of routes: every route under
// its tag, every request record as a schema, and the error payload.

#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "http/route.hpp"

namespace korvane::http {

boost::json::object openapi_document(std::string_view title, const std::vector<Route>& routes);

}  // namespace korvane::http
