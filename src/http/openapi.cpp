/*
 * Builds an OpenAPI 3.1 document as a JSON object from a list of routes. One pass over the routes
 * fills four containers together: tags, paths, schemas and, per route, an operation with its
 * parameters and responses. A route's record goes one of two ways: its fields become query
 * parameters, or its schema is stored under the components and the request body points to it by
 * "$ref". The error payload's schema is added once after the pass, and the finished containers are
 * moved into the result.
 */
#include "http/openapi.hpp"

#include <boost/json/array.hpp>

#include "http/path_params.hpp"

namespace korvane::http {

namespace {

// Mirrors the shape {"ok": false, "error": {"code": "...", "detail": "..."}}. The "const" pins
// "ok" to false, so a reader of the schema can tell an error from a success by that member alone.
boost::json::object error_payload_schema() {
    return boost::json::object{{"title", "ErrorPayload"},
                               {"type", "object"},
                               {"properties",
                                {{"ok", {{"type", "boolean"}, {"const", false}}},
                                 {"error",
                                  {{"type", "object"},
                                   {"properties", {{"code", {{"type", "string"}}}, {"detail", {{"type", "string"}}}}},
                                   {"required", boost::json::array{"code", "detail"}}}}}},
                               {"required", boost::json::array{"ok", "error"}}};
}

// Takes the schema by value, so a caller can pass the same error reference for several responses
// and keep its own copy.
boost::json::object json_content(boost::json::object schema) {
    return {{"application/json", {{"schema", std::move(schema)}}}};
}

// The members of a query record as OpenAPI parameters, each with its schema.
boost::json::array query_parameters(const RecordDecl& decl) {
    // Reusing the record's schema keeps a bound or enum the same whether the record is described
    // as a query or as a body.
    const auto schema = record_schema(decl);
    const auto& properties = schema.at("properties").as_object();
    boost::json::array parameters;
    for (const auto& f : decl.fields) {
        // A field is required exactly when it has no default; a default of null also makes it
        // optional.
        boost::json::object parameter{{"name", f.name}, {"in", "query"}, {"required", !f.default_value.has_value()}};
        if (!f.description.empty()) parameter["description"] = f.description;
        // The lookup by name cannot miss, since record_schema writes a property for each declared
        // field.
        parameter["schema"] = properties.at(f.name);
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

}  // namespace

boost::json::object openapi_document(std::string_view title, const std::vector<Route>& routes) {
    const boost::json::object error_ref{{"$ref", "#/components/schemas/ErrorPayload"}};
    boost::json::object paths;
    boost::json::object schemas;
    boost::json::array tags;
    for (const auto& route : routes) {
        bool known = false;
        // Tags are kept in the order the routes first use them. The linear search stops a second
        // route with the same tag from adding a duplicate entry.
        for (const auto& t : tags) known = known || t.at("name").as_string() == route.tag;
        if (!known) tags.push_back(boost::json::object{{"name", route.tag}});

        boost::json::object operation{
            {"tags", boost::json::array{route.tag}}, {"summary", route.summary}, {"operationId", route.name}};
        boost::json::object responses{
            {"200", {{"description", "Successful Response"}, {"content", json_content({{"type", "object"}})}}}};
        boost::json::array parameters;  // the path's own first, then the query members
        for (const auto& name : path_param_names(route.path))
            parameters.push_back(boost::json::object{
                {"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
        if (route.record && route.record_in_query) {
            for (auto& p : query_parameters(*route.record)) parameters.push_back(std::move(p));
            responses["422"] = {{"description", "A query member breaks its bounds (code VALIDATION_ERROR)"},
                                {"content", json_content(error_ref)}};
        } else if (route.record) {
            // Records are keyed by name, so a record shared by several routes is written again
            // over its own entry. Two different records must therefore not share a name, or the
            // later one replaces the earlier.
            schemas[route.record->name] = record_schema(*route.record);
            // A "$ref" inside the record's schema needs a target in the same document, at whatever
            // depth the nested record sits.
            for (const auto* nested : nested_records(*route.record)) schemas[nested->name] = record_schema(*nested);
            operation["requestBody"] = {
                {"required", true},
                {"content", json_content({{"$ref", "#/components/schemas/" + route.record->name}})}};
            responses["422"] = {{"description", "The body breaks its record (code VALIDATION_ERROR)"},
                                {"content", json_content(error_ref)}};
        }
        if (route.method == "POST" || route.method == "PUT")
            responses["415"] = {{"description", "A body that is not application/json"},
                                {"content", json_content(error_ref)}};
        if (!parameters.empty()) operation["parameters"] = std::move(parameters);
        operation["responses"] = std::move(responses);
        // The first route on a path creates a null entry here, which is turned into an object
        // before use. A later route on the same path adds its method beside the first, so GET and
        // POST on one path end up as "get" and "post" in one item.
        auto& path_item = paths[route.path];
        if (!path_item.is_object()) path_item = boost::json::object();
        path_item.get_object()[to_lower(route.method)] = std::move(operation);
    }
    // Written last, so this entry holds the name even if a record is also called ErrorPayload.
    schemas["ErrorPayload"] = error_payload_schema();
    return boost::json::object{{"openapi", "3.1.0"},
                               {"info", {{"title", title}, {"version", KORVANE_VERSION}}},
                               {"tags", std::move(tags)},
                               {"paths", std::move(paths)},
                               {"components", {{"schemas", std::move(schemas)}}}};
}

}  // namespace korvane::http
