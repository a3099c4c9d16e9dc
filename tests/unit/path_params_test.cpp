/*
 * Checks how URL paths are matched against route patterns with {name} segments. match_path gives
 * the parameters in pattern order or nothing when the path does not fit, and path_param_names
 * lists the names from the pattern alone.
 */
#include <gtest/gtest.h>

#include "http/path_params.hpp"

namespace korvane::http {
namespace {

TEST(PathParams, ParameterSegmentsTakeOneNonEmptySegmentEach) {
    struct Case {
        const char* pattern;
        const char* path;
        // Without a value the path must not match. That differs from an empty list, which is a
        // match of a pattern that has no parameters.
        std::optional<std::vector<std::pair<std::string, std::string>>> params;
    };
    using P = std::vector<std::pair<std::string, std::string>>;
    const Case cases[] = {
        {"/api/polls", "/api/polls", P{}},
        {"/api/polls", "/api/polls/", std::nullopt},
        {"/api/polls/{id}", "/api/polls/12", P{{"id", "12"}}},
        {"/api/polls/{id}", "/api/polls/", std::nullopt},
        {"/api/polls/{id}", "/api/polls", std::nullopt},
        {"/api/polls/{id}", "/api/polls/12/start", std::nullopt},
        {"/api/polls/{id}/start", "/api/polls/12/start", P{{"id", "12"}}},
        {"/api/polls/{id}/start", "/api/polls/12/stop", std::nullopt},
        {"/api/polls/{id}/start", "/api/polls//start", std::nullopt},
        {"/api/{group}/{id}", "/api/lines/COM1", P{{"group", "lines"}, {"id", "COM1"}}},
        {"/api/polls/{id}", "/api/other/12", std::nullopt},
        {"/api/polls/{id}", "api/polls/12", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
        const auto matched = match_path(c.pattern, c.path);
        // Stops the test on a mismatch, so params is never dereferenced below while it is empty.
        ASSERT_EQ(matched.has_value(), c.params.has_value());
        if (matched) {
            // Pairs are compared in order: "/api/lines/COM1" must give group before id.
            EXPECT_EQ(matched->values(), *c.params);
        }
    }
    // A fixed segment between two parameters must not shift them: b is the last segment, "2".
    EXPECT_EQ(match_path("/api/{a}/x/{b}", "/api/1/x/2")->at("b"), "2");
    EXPECT_EQ(path_param_names("/api/{a}/x/{b}"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(path_param_names("/api/polls").empty());
}

}  // namespace
}  // namespace korvane::http
