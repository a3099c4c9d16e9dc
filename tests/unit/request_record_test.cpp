/*
 * Checks how one declaration of a request body serves for validation, for filling a C++ struct and
 * for the published schema. A record ties each JSON name, with its default and limits, to a struct
 * member. validate_record() tests a parsed body against that declaration and yields either values
 * or a joined list of problems, and bind() then copies the values into a struct, so the tests
 * assert ok() before they bind. The later tests repeat this with members of members and with
 * records nested as an object and as an array.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "http/http_types.hpp"
#include "http/record.hpp"

namespace korvane::http {
namespace {

// The initial values differ from the record's defaults, for example a timeout of 0 against 2.0, so
// a default that was not applied shows up in the bound struct.
struct Sample {
    std::int64_t count = 0;
    std::int64_t address = 0;
    double timeout = 0;
    std::string parity;
    std::string order;
    bool swap = false;
    std::string host;
};

const Record<Sample>& sample_record() {
    // Built on the first call and then shared as a constant by the tests, which is why they may
    // read it in any order but not add fields.
    static const auto record = [] {
        Record<Sample> r("SampleReq");
        // A field without a default is required; count and address are the two such fields here.
        r.field({.name = "count", .minimum = 1, .maximum = 125, .description = "how many"}, &Sample::count);
        // With no maximum declared, the range of the 64-bit member is the upper limit, and the
        // error text names that number.
        r.field({.name = "address", .minimum = 0}, &Sample::address);
        r.field({.name = "timeout", .default_value = 2.0, .minimum = 0.5, .maximum = 30.0}, &Sample::timeout);
        // The anchors make the pattern cover the whole value, so "NE" is refused although each of
        // its letters is allowed.
        r.field({.name = "parity", .default_value = "N", .pattern = "^[NEO]$"}, &Sample::parity);
        r.field({.name = "order", .default_value = "big", .allowed = {"big", "little"}}, &Sample::order);
        r.field({.name = "swap", .default_value = false}, &Sample::swap);
        r.field({.name = "host", .default_value = "127.0.0.1"}, &Sample::host);
        return r;
    }();
    return record;
}

ValidationResult check(const std::string& body) {
    // Malformed JSON makes parse() throw before validation starts, so the bodies in these tests
    // must be well formed even when their content is wrong.
    return validate_record(sample_record().decl(), boost::json::parse(body));
}

TEST(RequestRecord, DefaultsFillWhatTheBodyLeavesOut) {
    // A member the record does not declare is ignored and causes no problem.
    const auto result = check(R"({"count": 3, "address": 7, "unknown": "ignored"})");
    ASSERT_TRUE(result.ok()) << result.detail();
    const Sample s = sample_record().bind(result.values);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.address, 7);
    EXPECT_DOUBLE_EQ(s.timeout, 2.0);
    EXPECT_EQ(s.parity, "N");
    EXPECT_EQ(s.order, "big");
    EXPECT_FALSE(s.swap);
    EXPECT_EQ(s.host, "127.0.0.1");
}

TEST(RequestRecord, EachBrokenMemberIsNamedWithItsReason) {
    // Nothing is converted: "5", true and 1.5 are not integers, and a null is a wrong type, not a
    // missing field. The number 18446744073709551615 is 2^64 - 1; cast to a signed 64-bit integer
    // it would become -1 and be reported against the lower bound, so the expected text about the
    // maximum shows that no such cast happens. In the last case every problem is reported, in the
    // order of declaration and joined by semicolons.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"address": 0})", "count: field required"},
        {R"({"count": 0, "address": 0})", "count: must be at least 1"},
        {R"({"count": 126, "address": 0})", "count: must be at most 125"},
        {R"({"count": "5", "address": 0})", "count: must be an integer"},
        {R"({"count": true, "address": 0})", "count: must be an integer"},
        {R"({"count": 1.5, "address": 0})", "count: must be an integer"},
        {R"({"count": null, "address": 0})", "count: must be an integer"},
        {R"({"count": 1, "address": -1})", "address: must be at least 0"},
        {R"({"count": 1, "address": 18446744073709551615})", "address: must be at most 9223372036854775807"},
        {R"({"count": 1, "address": 0, "timeout": 0.4})", "timeout: must be at least 0.5"},
        {R"({"count": 1, "address": 0, "timeout": 30.5})", "timeout: must be at most 30.0"},
        {R"({"count": 1, "address": 0, "timeout": "3"})", "timeout: must be a number"},
        {R"({"count": 1, "address": 0, "timeout": 0e999})", "timeout: must be a finite number"},
        {R"({"count": 1, "address": 0, "timeout": 1e999})", "timeout: must be a finite number"},
        {R"({"count": 1, "address": 0, "parity": "n"})", "parity: must match ^[NEO]$"},
        {R"({"count": 1, "address": 0, "parity": "NE"})", "parity: must match ^[NEO]$"},
        {R"({"count": 1, "address": 0, "order": "Little"})", R"(order: must be one of "big", "little")"},
        {R"({"count": 1, "address": 0, "swap": 1})", "swap: must be true or false"},
        {R"({"count": 1, "address": 0, "host": 5})", "host: must be a string"},
        {R"([1, 2])", "body: must be a JSON object"},
        {R"({"count": 0, "swap": "yes"})",
         "count: must be at least 1; address: field required; swap: must be true or false"},
    };
    for (const auto& [body, detail] : cases) {
        SCOPED_TRACE(body);
        const auto result = check(body);
        EXPECT_FALSE(result.ok());
        // Compares the whole text, so an additional problem fails the case as surely as a missing
        // one.
        EXPECT_EQ(result.detail(), detail);
    }
}

TEST(RequestRecord, BoundsIncludeBothEnds) {
    // The third body also shows that 5.0 is taken as an integer because it has no fraction, and
    // the second that the whole number 30 is taken for a floating-point field.
    for (const auto* body :
         {R"({"count": 1, "address": 0, "timeout": 0.5})", R"({"count": 125, "address": 0, "timeout": 30})",
          R"({"count": 5.0, "address": 0, "parity": "O", "order": "little", "swap": true})"}) {
        SCOPED_TRACE(body);
        const auto result = check(body);
        EXPECT_TRUE(result.ok()) << result.detail();
    }
}

TEST(RequestRecord, SchemaCarriesTypesDefaultsBoundsAndTexts) {
    const auto schema = to_json_text(record_schema(sample_record().decl()));
    // The first 40 characters end just inside the key "properties", which fixes the order of the
    // leading keys without spelling out the rest.
    EXPECT_EQ(schema.substr(0, 40), R"({"title":"SampleReq","type":"object","pr)");
    // An attribute appears only where the declaration sets it: count has a description and no
    // default, timeout the reverse. The required list names the fields that have no default.
    for (const auto* part :
         {R"("count":{"type":"integer","title":"count","description":"how many","minimum":1,"maximum":125})",
          R"("timeout":{"type":"number","title":"timeout","default":2.0,"minimum":0.5,"maximum":30.0})",
          R"("parity":{"type":"string","title":"parity","default":"N","pattern":"^[NEO]$"})",
          R"("enum":["big","little"])", R"("required":["count","address"])"}) {
        EXPECT_NE(schema.find(part), std::string::npos) << part << "\nin " << schema;
    }
}

// A record bound to the members of members, the JSON type taken from each member's type.
struct Device {
    std::string host;
    // A plain int here, unlike the 64-bit members of Sample, shows that both widths are published
    // as the JSON type integer.
    int unit = 0;
};
struct Call {
    Device device;
    double limit = 0;
    bool swap = false;
};

TEST(RequestRecord, FieldsBindMembersOfMembers) {
    Record<Call> record("CallReq");
    // Two member pointers form a path, first to the inner struct and then to its member, while the
    // JSON body stays flat. Each call returns the record, which allows the chain.
    record.field({.name = "host", .default_value = "h"}, &Call::device, &Device::host)
        .field({.name = "unit", .default_value = 1, .maximum = 247}, &Call::device, &Device::unit)
        .field({.name = "limit", .default_value = 3.0}, &Call::limit)
        .field({.name = "swap", .default_value = false}, &Call::swap);
    std::vector<FieldType> types;
    for (const auto& f : record.decl().fields) types.push_back(f.type);
    // No field above states a type, so this list can only have come from the member pointers, in
    // the order of declaration.
    EXPECT_EQ(types,
              (std::vector<FieldType>{FieldType::string, FieldType::integer, FieldType::number, FieldType::boolean}));

    const auto result = validate_record(record.decl(), boost::json::parse(R"({"unit": 17, "swap": true})"));
    ASSERT_TRUE(result.ok()) << result.detail();
    const Call call = record.bind(result.values);
    // The body leaves host out, so its default must reach the inner struct just as the given unit
    // does.
    EXPECT_EQ(call.device.host, "h");
    EXPECT_EQ(call.device.unit, 17);
    EXPECT_DOUBLE_EQ(call.limit, 3.0);
    EXPECT_TRUE(call.swap);
}

}  // namespace
}  // namespace korvane::http

namespace korvane::http {
namespace {

// Records inside records: an optional object and an array of objects, and nullable members.
struct Point {
    std::int64_t x = 0;
    // An optional member together with a null default lets the body give null or leave the member
    // out, and both end as an empty optional.
    std::optional<std::int64_t> label;
};
struct Shape {
    std::optional<Point> anchor;
    std::vector<Point> points;
    std::optional<bool> closed;
};

const Record<Shape>& shape_record() {
    static const auto record = [] {
        // One point record is shared by both nested fields, so anchor and points follow the same
        // rules, and nested_records() is expected to report it once.
        auto point = std::make_shared<Record<Point>>("PointReq");
        point->field({.name = "x", .minimum = 0, .maximum = 9}, &Point::x)
            .field({.name = "label", .default_value = nullptr, .minimum = 1}, &Point::label);
        Record<Shape> r("ShapeReq");
        r.nested({.name = "anchor", .default_value = nullptr}, std::shared_ptr<const Record<Point>>(point),
                 &Shape::anchor)
            .nested({.name = "points", .default_value = boost::json::array(), .max_items = 3},
                    std::shared_ptr<const Record<Point>>(point), &Shape::points)
            .field({.name = "closed", .default_value = nullptr}, &Shape::closed);
        return r;
    }();
    return record;
}

TEST(RequestRecord, NestedRecordsAreCheckedAndBoundMemberByMember) {
    // The anchor gives label as null and the second point omits it; both must bind to an empty
    // optional, while the 4 in the first point is kept.
    const auto ok = validate_record(
        shape_record().decl(),
        boost::json::parse(R"({"anchor":{"x":1,"label":null},"points":[{"x":2,"label":4},{"x":3}],"closed":true})"));
    ASSERT_TRUE(ok.ok()) << ok.detail();
    const Shape shape = shape_record().bind(ok.values);
    ASSERT_TRUE(shape.anchor);
    EXPECT_EQ(shape.anchor->x, 1);
    EXPECT_FALSE(shape.anchor->label);
    ASSERT_EQ(shape.points.size(), 2u);
    EXPECT_EQ(shape.points[0].label, 4);
    EXPECT_FALSE(shape.points[1].label);
    EXPECT_EQ(shape.closed, true);

    // An empty body is valid because each field of the shape has a default: null for anchor and
    // closed, an empty array for points.
    const auto empty = validate_record(shape_record().decl(), boost::json::parse("{}"));
    ASSERT_TRUE(empty.ok()) << empty.detail();
    const Shape nothing = shape_record().bind(empty.values);
    EXPECT_FALSE(nothing.anchor);
    EXPECT_TRUE(nothing.points.empty());
    EXPECT_FALSE(nothing.closed);

    // A problem is named by its path, with dots for members and zero-based indexes for items, so
    // points[1] is the second point. An empty anchor object is not the same as a null one: once it
    // is present, its x is required.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"anchor":{}})", "anchor.x: field required"},
        {R"({"anchor":{"x":10}})", "anchor.x: must be at most 9"},
        {R"({"anchor":[1]})", "anchor: must be an object"},
        {R"({"points":[{"x":1},{"x":1,"label":0}]})", "points[1].label: must be at least 1"},
        {R"({"points":[{"x":1},5]})", "points[1]: must be an object"},
        {R"({"points":[{"x":1},{"x":1},{"x":1},{"x":1}]})", "points: must hold at most 3 items"},
        {R"({"closed":"yes"})", "closed: must be true or false"},
    };
    for (const auto& [body, problem] : cases) {
        SCOPED_TRACE(body);
        const auto result = validate_record(shape_record().decl(), boost::json::parse(body));
        EXPECT_EQ(result.detail(), problem);
    }
}

TEST(RequestRecord, NestedRecordsAreDescribedByReference) {
    const auto schema = record_schema(shape_record().decl());
    const auto& properties = schema.at("properties");
    EXPECT_EQ(properties.at("anchor").at("$ref"), "#/components/schemas/PointReq");
    EXPECT_EQ(properties.at("points").at("items").at("$ref"), "#/components/schemas/PointReq");
    // A nullable member is published with a list of two types, and this comparison also fixes
    // their order.
    EXPECT_EQ(properties.at("closed").at("type"), (boost::json::array{"boolean", "null"}));
    const auto nested = nested_records(shape_record().decl());
    // Two fields refer to the point record, yet it is listed once, so a schema collection built
    // from this list would define PointReq a single time.
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0]->name, "PointReq");
}

}  // namespace
}  // namespace korvane::http
