#pragma once
// Request records, declared once as data. The same declaration validates a JSON body
// (collecting every problem) and describes the record in the OpenAPI document.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace korvane::http {

enum class FieldType { integer, number, string, boolean };

struct FieldDecl {
    std::string name;
    FieldType type = FieldType::integer;
    std::optional<boost::json::value> default_value;  // absent: the member is required
    std::optional<double> minimum;                     // inclusive
    std::optional<double> maximum;                     // inclusive
    std::optional<std::string> pattern;                // ECMAScript regular expression, whole text
    std::vector<std::string> allowed;                  // fixed set of texts, when not empty
    std::string description;
};

struct RecordDecl {
    std::string name;
    std::vector<FieldDecl> fields;
};

struct ValidationResult {
    boost::json::object values;         // every declared member, defaults filled in
    std::vector<std::string> problems;  // "count: must be at most 125", ...
    bool ok() const { return problems.empty(); }
    std::string detail() const;         // the problems joined by "; "
};

// Validates a request body (already parsed JSON) against a record. Members the record
// does not declare are ignored. Types are strict: integers only for integer fields
// (a whole number written as 5.0 is accepted), any number for number fields.
ValidationResult validate_record(const RecordDecl& decl, const boost::json::value& body);

// JSON schema of a record, for the OpenAPI document.
boost::json::object record_schema(const RecordDecl& decl);

// A record bound to a plain struct: each declared field fills one member.
template <class T>
class Record {
public:
    explicit Record(std::string name) { decl_.name = std::move(name); }

    Record& integer(FieldDecl field, std::int64_t T::*member) {
        return add(std::move(field), FieldType::integer,
                   [member](T& out, const boost::json::value& v) { out.*member = v.to_number<std::int64_t>(); });
    }
    Record& integer(FieldDecl field, int T::*member) {
        return add(std::move(field), FieldType::integer,
                   [member](T& out, const boost::json::value& v) { out.*member = v.to_number<int>(); });
    }
    Record& number(FieldDecl field, double T::*member) {
        return add(std::move(field), FieldType::number,
                   [member](T& out, const boost::json::value& v) { out.*member = v.to_number<double>(); });
    }
    Record& string(FieldDecl field, std::string T::*member) {
        return add(std::move(field), FieldType::string, [member](T& out, const boost::json::value& v) {
            out.*member = std::string(v.get_string());
        });
    }
    Record& boolean(FieldDecl field, bool T::*member) {
        return add(std::move(field), FieldType::boolean,
                   [member](T& out, const boost::json::value& v) { out.*member = v.get_bool(); });
    }

    const RecordDecl& decl() const { return decl_; }

    // Fills a T from values that passed validate_record.
    T bind(const boost::json::object& values) const {
        T out{};
        for (std::size_t i = 0; i < decl_.fields.size(); ++i) setters_[i](out, values.at(decl_.fields[i].name));
        return out;
    }

private:
    Record& add(FieldDecl field, FieldType type, std::function<void(T&, const boost::json::value&)> setter) {
        field.type = type;
        decl_.fields.push_back(std::move(field));
        setters_.push_back(std::move(setter));
        return *this;
    }

    RecordDecl decl_;
    std::vector<std::function<void(T&, const boost::json::value&)>> setters_;
};

}  // namespace korvane::http
