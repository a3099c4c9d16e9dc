/*
 * Checks JSON values against declared records and describes the same records as JSON schemas. A
 * query string is first turned into a JSON object by the declared field types, so query and body
 * go through the same validation. Validation walks the declared fields, recurses into arrays and
 * nested records, and gathers problems as text while building a normalised copy of the values.
 * Cross-field rules run after the fields, on that copy. The schema side reads the same
 * declarations, with nested records referred to by name.
 */
#include "http/record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "http/http_types.hpp"

namespace korvane::http {

std::string ValidationResult::detail() const {
    std::string out;
    for (const auto& problem : problems) {
        if (!out.empty()) out += "; ";
        out += problem;
    }
    return out;
}

namespace {

std::string bound_text(FieldType type, double bound) {
    // Bounds are stored as doubles; the cast makes an integer field's message say "125" with no
    // fraction or exponent.
    if (type == FieldType::integer) return fmt::format("{}", static_cast<std::int64_t>(bound));
    return to_json_text(boost::json::value(bound));
}

// An integral JSON number as int64; nullopt for anything else (true, "5", 5.5, 2^64).
std::optional<std::int64_t> as_integer(const boost::json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
        // Values above the int64 maximum must be refused before the cast, which would otherwise
        // turn them negative.
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v.get_uint64());
    }
    if (v.is_double()) {
        const double d = v.get_double();
        // The limits lie just inside the int64 range of about 9.223e18, so the cast is defined.
        // 5.0 becomes 5; 5.5 fails the trunc test, NaN fails it too, and infinity fails the range.
        if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Declared ahead because check_array and check_field call each other.
std::optional<boost::json::value> check_field(const FieldDecl& f, const boost::json::value& v,
                                              std::vector<std::string>& problems);

// An array member: its length, then every item as a member of the item type named
// "<name>[i]"; the first few bad items are named, not thousands.
std::optional<boost::json::value> check_array(const FieldDecl& f, const boost::json::value& v,
                                              std::vector<std::string>& problems) {
    // Returning nullopt lets a caller record the problem and leave in one statement.
    auto problem = [&](std::string what) {
        problems.push_back(fmt::format("{}: {}", f.name, what));
        return std::nullopt;
    };
    if (!v.is_array()) return problem("must be an array");
    const auto& items = v.get_array();
    if (f.min_items && items.size() < *f.min_items)
        return problem(fmt::format("must hold at least {} item{}", *f.min_items, *f.min_items == 1 ? "" : "s"));
    if (f.max_items && items.size() > *f.max_items)
        return problem(fmt::format("must hold at most {} items", *f.max_items));
    // The copy carries the bounds, pattern, allowed texts and nested record over to the items.
    // Only the type and the name change, so an item is checked like a plain field, with messages
    // such as "values[3]: must be an integer".
    FieldDecl item = f;
    item.type = f.item_type;
    constexpr std::size_t NAMED_ITEMS = 5;
    // Item problems are collected apart from the caller's list, so that they can be counted and
    // cut before they are reported.
    std::vector<std::string> item_problems;
    boost::json::array out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        item.name = fmt::format("{}[{}]", f.name, i);
        if (auto checked = check_field(item, items[i], item_problems)) out.push_back(std::move(*checked));
    }
    // The array is returned only when no item failed; a failed item is left out of it, which would
    // shift the positions of those after it.
    if (item_problems.empty()) return boost::json::value(std::move(out));
    // With eight messages the first five stay and one line saying "3 more bad items" follows,
    // which keeps the reply short for a long array.
    if (item_problems.size() > NAMED_ITEMS) {
        const std::size_t more = item_problems.size() - NAMED_ITEMS;
        item_problems.resize(NAMED_ITEMS);
        item_problems.push_back(fmt::format("{}: {} more bad items", f.name, more));
    }
    problems.insert(problems.end(), item_problems.begin(), item_problems.end());
    return std::nullopt;
}

// Checks one present member; returns the normalised value or adds a problem.
std::optional<boost::json::value> check_field(const FieldDecl& f, const boost::json::value& v,
                                              std::vector<std::string>& problems) {
    auto problem = [&](std::string what) {
        problems.push_back(fmt::format("{}: {}", f.name, what));
        return std::nullopt;
    };
    // The bounds are inclusive, and the lower one is tested first, so a value adds at most one
    // bound problem.
    auto check_bounds = [&](double x) -> bool {
        if (f.minimum && x < *f.minimum) {
            problem("must be at least " + bound_text(f.type, *f.minimum));
            return false;
        }
        if (f.maximum && x > *f.maximum) {
            problem("must be at most " + bound_text(f.type, *f.maximum));
            return false;
        }
        return true;
    };

    switch (f.type) {
    case FieldType::integer: {
        // A number such as 2^63 is integral but does not fit int64. Without this test it would be
        // reported as not being an integer.
        if (v.is_uint64() && !as_integer(v)) return problem("must be at most 9223372036854775807");
        auto n = as_integer(v);
        if (!n) return problem("must be an integer");
        if (!check_bounds(static_cast<double>(*n))) return std::nullopt;
        // Stored as int64 whatever form the input had, so 5.0 comes out as 5 and later readers
        // meet one integer kind.
        return boost::json::value(*n);
    }
    case FieldType::number: {
        if (!v.is_number()) return problem("must be a number");
        // Integers are widened here, so a number field's value is a double even when the JSON said
        // 5.
        const double x = v.to_number<double>();
        // Exponents past the double's range parse to infinity or NaN, which no bound refuses.
        if (!std::isfinite(x)) return problem("must be a finite number");
        if (!check_bounds(x)) return std::nullopt;
        return boost::json::value(x);
    }
    case FieldType::string: {
        if (!v.is_string()) return problem("must be a string");
        const std::string text(v.get_string());
        if (!f.allowed.empty() && std::find(f.allowed.begin(), f.allowed.end(), text) == f.allowed.end()) {
            std::string list;
            // Each text is written as a JSON string, so the message shows it in quotes.
            for (const auto& a : f.allowed) list += (list.empty() ? "" : ", ") + to_json_text(boost::json::string(a));
            return problem("must be one of " + list);
        }
        // The expression is compiled for each value checked, and std::regex throws if a declared
        // pattern is not valid ECMAScript.
        if (f.pattern && !std::regex_search(text, std::regex(*f.pattern, std::regex::ECMAScript)))
            return problem("must match " + *f.pattern);
        return v;
    }
    case FieldType::boolean:
        if (!v.is_bool()) return problem("must be true or false");
        return v;
    case FieldType::array: return check_array(f, v, problems);
    case FieldType::object: {
        if (!v.is_object() || !f.record) return problem("must be an object");
        // The nested record gets its own full validation, including its defaults and rules. Its
        // problems are prefixed with this field's name, so "port: field required" inside "device"
        // becomes "device.port: field required".
        auto nested = validate_record(*f.record, v);
        for (auto& p : nested.problems) problems.push_back(f.name + "." + p);
        if (!nested.ok()) return std::nullopt;
        return boost::json::value(std::move(nested.values));
    }
    }
    return std::nullopt;
}

// Null is accepted only where the declared default is null; a field with no default, or with a
// default of 5, refuses it.
bool nullable(const FieldDecl& f) { return f.default_value && f.default_value->is_null(); }

const char* type_name(FieldType type) {
    switch (type) {
    case FieldType::integer: return "integer";
    case FieldType::number: return "number";
    case FieldType::string: return "string";
    case FieldType::boolean: return "boolean";
    case FieldType::array: return "array";
    case FieldType::object: return "object";
    }
    return "string";
}

}  // namespace

// Problems do not stop the walk, so one call reports the faults of all fields. When there are
// problems, the values hold just the members that passed or took a default, so check ok() before
// binding them.
ValidationResult validate_record(const RecordDecl& decl, const boost::json::value& body) {
    ValidationResult result;
    if (!body.is_object()) {
        result.problems.push_back("body: must be a JSON object");
        return result;
    }
    const auto& object = body.get_object();
    for (const auto& field : decl.fields) {
        const auto* present = object.if_contains(field.name);
        if (!present) {
            // A default is copied as declared, without a check against the field's own bounds or
            // pattern.
            if (field.default_value)
                result.values[field.name] = *field.default_value;
            else
                result.problems.push_back(field.name + ": field required");
            continue;
        }
        // Null has to be caught before check_field, which has no case for it and would report a
        // wrong type.
        if (present->is_null() && nullable(field))
            result.values[field.name] = nullptr;
        else if (auto value = check_field(field, *present, result.problems))
            result.values[field.name] = std::move(*value);
    }
    for (const auto& rule : decl.rules) {
        // A member that failed has no entry in the values, so a rule that reads it is skipped
        // rather than run on missing data. A null member does have an entry, so a rule must be
        // ready to meet null in a nullable field.
        const bool readable = std::all_of(rule.reads.begin(), rule.reads.end(),
                                          [&](const std::string& name) { return result.values.contains(name); });
        if (!readable) continue;
        if (auto problem = rule.check(result.values)) result.problems.push_back(std::move(*problem));
    }
    return result;
}

boost::json::object query_values(const RecordDecl& decl, std::string_view target) {
    boost::json::object values;
    auto url = boost::urls::parse_origin_form(target);
    // A target that does not parse gives an empty object, so validation then reports the required
    // fields as missing.
    if (!url) return values;
    for (const auto& param : url->params()) {
        const auto field = std::find_if(decl.fields.begin(), decl.fields.end(),
                                        [&](const FieldDecl& f) { return f.name == param.key; });
        if (field == decl.fields.end()) continue;
        const std::string& text = param.value;
        // The value starts as text and is replaced only if it spells what the field's type wants.
        // For an integer field "5" becomes 5, while "abc" stays text and is refused later as "must
        // be an integer". A string field keeps "123" as text.
        boost::json::value value(text);
        if (field->type == FieldType::integer || field->type == FieldType::number) {
            boost::system::error_code ec;
            auto parsed = boost::json::parse(text, ec);
            // JSON such as true or [1] parses without error too, so the result must also be a
            // number to replace the text.
            if (!ec && parsed.is_number()) value = std::move(parsed);
        } else if (field->type == FieldType::boolean && (text == "true" || text == "false")) {
            value = text == "true";
        }
        values[field->name] = std::move(value);
    }
    return values;
}

namespace {

// The name must equal the key openapi_document stores the schema under, or the reference points
// nowhere.
std::string schema_ref(const RecordDecl& decl) { return "#/components/schemas/" + decl.name; }

}  // namespace

// Inner records come before the one that holds them: if A holds B and B holds C, the result for A
// is C, B, without A itself. Duplicates are found by address, not by name. The pointers belong to
// the declarations and stay valid only as long as those do. The recursion has no guard against a
// cycle, so a record must not contain itself.
std::vector<const RecordDecl*> nested_records(const RecordDecl& decl) {
    std::vector<const RecordDecl*> found;
    for (const auto& f : decl.fields) {
        if (!f.record) continue;
        for (const auto* inner : nested_records(*f.record))
            if (std::find(found.begin(), found.end(), inner) == found.end()) found.push_back(inner);
        if (std::find(found.begin(), found.end(), f.record.get()) == found.end()) found.push_back(f.record.get());
    }
    return found;
}

boost::json::object record_schema(const RecordDecl& decl) {
    boost::json::object properties;
    boost::json::array required;
    for (const auto& f : decl.fields) {
        boost::json::object p;
        // An object field only points to its record's schema, which openapi_document adds to the
        // components through nested_records.
        if (f.type == FieldType::object && f.record)
            p["$ref"] = schema_ref(*f.record);
        else if (nullable(f))
            p["type"] = boost::json::array{type_name(f.type), "null"};
        else
            p["type"] = type_name(f.type);
        p["title"] = f.name;
        if (!f.description.empty()) p["description"] = f.description;
        if (f.default_value) p["default"] = *f.default_value;
        // Bounds go to the items of an array.
        boost::json::object items;
        if (f.item_type == FieldType::object && f.record)
            items["$ref"] = schema_ref(*f.record);
        else
            items["type"] = type_name(f.item_type);
        // For an array of numbers with maximum 10, the limit applies to each item and is written
        // under "items"; for a plain number it is written on the property itself.
        boost::json::object& bounded = f.type == FieldType::array ? items : p;
        const FieldType bounded_type = f.type == FieldType::array ? f.item_type : f.type;
        if (f.minimum) {
            // Stored as an integer so that the document shows 1200 rather than a floating-point
            // form.
            if (bounded_type == FieldType::integer)
                bounded["minimum"] = static_cast<std::int64_t>(*f.minimum);
            else
                bounded["minimum"] = *f.minimum;
        }
        if (f.maximum) {
            if (bounded_type == FieldType::integer)
                bounded["maximum"] = static_cast<std::int64_t>(*f.maximum);
            else
                bounded["maximum"] = *f.maximum;
        }
        if (f.type == FieldType::array) {
            // The move must come after the bounds are written, since for an array "bounded" refers
            // to this same object.
            p["items"] = std::move(items);
            if (f.min_items) p["minItems"] = *f.min_items;
            if (f.max_items) p["maxItems"] = *f.max_items;
        }
        if (f.pattern) p["pattern"] = *f.pattern;
        if (!f.allowed.empty()) {
            boost::json::array values;
            for (const auto& a : f.allowed) values.emplace_back(a);
            p["enum"] = std::move(values);
        }
        properties[f.name] = std::move(p);
        // This is the same test validate_record applies to a missing member, so the schema and the
        // validation agree on what may be left out.
        if (!f.default_value) required.emplace_back(f.name);
    }
    boost::json::object schema;
    schema["title"] = decl.name;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

}  // namespace korvane::http
