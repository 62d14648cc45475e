#include "tsvault/source.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace tsvault {

namespace {

constexpr std::array<std::pair<SourceStatus, std::string_view>, 2> status_values{{
    {SourceStatus::ACTIVE, "ACTIVE"},
    {SourceStatus::INACTIVE, "INACTIVE"},
}};

constexpr std::array<std::pair<SourceProtocol, std::string_view>, 2> protocol_values{{
    {SourceProtocol::OPC_UA, "OPC_UA"},
    {SourceProtocol::MODBUS_TCP, "MODBUS_TCP"},
}};

template <typename Enum, std::size_t N>
std::string_view value_of(const std::array<std::pair<Enum, std::string_view>, N>& table,
                          Enum member) {
    for (const auto& [candidate, text] : table) {
        if (candidate == member) {
            return text;
        }
    }
    throw Error("no stored value for enumerator " + std::to_string(static_cast<int>(member)));
}

template <typename Enum, std::size_t N>
Enum member_of(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text,
               std::string_view what) {
    for (const auto& [member, candidate] : table) {
        if (candidate == text) {
            return member;
        }
    }
    throw Error("unknown source " + std::string(what) + " \"" + std::string(text) +
                "\" in the database");
}

template <typename Enum>
std::vector<std::string> values_of(const std::vector<Enum>& members) {
    std::vector<std::string> texts;
    for (Enum member : members) {
        texts.emplace_back(value(member));
    }
    return texts;
}

std::string description_json(const Description& description) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, text] : description) {
        object[key] = text;
    }
    return object.dump();
}

Description description_from(std::string_view json_text) {
    Description description;
    const auto object = nlohmann::ordered_json::parse(json_text);
    if (!object.is_object()) {
        return description;
    }
    for (const auto& [key, entry] : object.items()) {
        description.emplace_back(key, entry.is_string() ? entry.get<std::string>() : entry.dump());
    }
    return description;
}

SourceInfo source_from(const Result& rows, int row) {
    SourceInfo source{
        .source_name = std::string(rows.get(row, 1)),
        .endpoint = std::string(rows.get(row, 2)),
        .status = source_status_from(rows.get(row, 3)),
        .protocol = source_protocol_from(rows.get(row, 4)),
        .source_type = std::nullopt,
        .interval_msec = std::nullopt,
        .description = description_from(rows.get(row, 7)),
        .source_id = rows.get_int8(row, 0),
    };
    if (!rows.is_null(row, 5)) {
        source.source_type = std::string(rows.get(row, 5));
    }
    if (!rows.is_null(row, 6)) {
        source.interval_msec = static_cast<std::int32_t>(rows.get_int8(row, 6));
    }
    return source;
}

}  // namespace

std::string_view value(SourceStatus status) {
    return value_of(status_values, status);
}

std::string_view value(SourceProtocol protocol) {
    return value_of(protocol_values, protocol);
}

SourceStatus source_status_from(std::string_view text) {
    return member_of(status_values, text, "status");
}

SourceProtocol source_protocol_from(std::string_view text) {
    return member_of(protocol_values, text, "protocol");
}

std::vector<SourceInfo> get_sources(Connection& conn, const SourceFilter& flt) {
    const Result rows = conn.exec(
        "SELECT source_id, source_name, endpoint, status, protocol, source_type, interval_msec,"
        " description::text FROM ts_source"
        " WHERE (cardinality($1::text[]) = 0 OR source_name = ANY ($1::text[]))"
        " AND (cardinality($2::text[]) = 0 OR status = ANY ($2::text[]))"
        " AND (cardinality($3::text[]) = 0 OR protocol = ANY ($3::text[]))"
        " ORDER BY source_id",
        {Param::text_array(flt.names), Param::text_array(values_of(flt.status)),
         Param::text_array(values_of(flt.protocol))});
    std::vector<SourceInfo> sources;
    sources.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) {
        sources.push_back(source_from(rows, row));
    }
    return sources;
}

InsertResult insert_new_source(Connection& conn, SourceInfo& source) {
    try {
        const Result inserted = conn.exec(
            "INSERT INTO ts_source (source_name, endpoint, status, protocol, source_type,"
            " interval_msec, description) VALUES ($1, $2, $3, $4, $5, $6, $7::json)"
            " RETURNING source_id",
            {Param::text(source.source_name), Param::text(source.endpoint),
             Param::text(value(source.status)), Param::text(value(source.protocol)),
             source.source_type ? Param::text(*source.source_type) : Param::null(),
             source.interval_msec ? Param::int4(*source.interval_msec) : Param::null(),
             Param::text(description_json(source.description))});
        source.source_id = inserted.get_int8(0, 0);
        return {.ok = true, .message = {}};
    } catch (const StatementError& error) {
        return {.ok = false, .message = error.what()};
    }
}

}  // namespace tsvault
