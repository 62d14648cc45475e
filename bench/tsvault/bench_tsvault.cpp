// Storing one poll pass: write_tsdata (one statement with two arrays), write_tsdata of rows with
// their own time and status (four arrays), one INSERT per value and COPY of the same rows, on
// one throwaway cluster with fsync on.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tsvault/conn.hpp"
#include "tsvault/test_cluster.hpp"
#include "tsvault/tsdata.hpp"

namespace {

constexpr int max_values = 10000;

struct Bench {
    std::unique_ptr<tsvault::test::TestCluster> cluster;
    std::unique_ptr<tsvault::Connection> conn;
    std::vector<std::int64_t> tag_ids;
    std::vector<double> values;
    // Every pass of every benchmark gets a later time stamp, so no row ever conflicts and all
    // three ways store the same number of rows.
    tsvault::Timestamp next_time;
};

Bench& bench() {
    static Bench state;
    return state;
}

tsvault::Timestamp next_pass_time() {
    bench().next_time += std::chrono::milliseconds(1);
    return bench().next_time;
}

void set_up() {
    Bench& b = bench();
    b.cluster = std::make_unique<tsvault::test::TestCluster>(
        tsvault::test::TestCluster::Options{.log_statements = false, .fsync = true});
    const std::string name = b.cluster->create_database("tsvault_bench");
    b.conn = std::make_unique<tsvault::Connection>(tsvault::get_conn(b.cluster->settings(name)));
    const tsvault::Result tags = b.conn->exec(
        "INSERT INTO ts_tag (tag_name, source_tagname)"
        " SELECT '2:T' || g, '2:T' || g FROM generate_series(1, $1) AS g RETURNING tag_id",
        {tsvault::Param::int4(max_values)});
    for (int row = 0; row < tags.rows(); ++row) {
        b.tag_ids.push_back(tags.get_int8(row, 0));
        b.values.push_back(20.0 + 0.001 * row);
    }
    b.next_time = tsvault::current_time();
}

// Keeps the table the same size for every benchmark, so none pays for another's index growth.
void empty_table() {
    bench().conn->exec("TRUNCATE ts_value");
}

void finish(benchmark::State& state, std::int64_t count) {
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["values_per_call"] = static_cast<double>(count);
}

void BM_write_tsdata(benchmark::State& state) {
    empty_table();
    Bench& b = bench();
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::span<const std::int64_t> ids(b.tag_ids.data(), count);
    const std::span<const double> values(b.values.data(), count);
    for (auto _ : state) {
        tsvault::write_tsdata(*b.conn, ids, values, next_pass_time());
    }
    finish(state, state.range(0));
}

// Published values: each row has its own source time stamp (a microsecond apart within a pass,
// as values of one poll are) and a status, a quarter of them Uncertain.
void BM_write_tsdata_rows(benchmark::State& state) {
    empty_table();
    Bench& b = bench();
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<tsvault::TsValue> rows(count);
    for (auto _ : state) {
        const tsvault::Timestamp pass = next_pass_time();
        for (std::size_t i = 0; i < count; ++i) {
            rows[i] = {.tag_id = b.tag_ids[i],
                       .time = pass + std::chrono::microseconds(i % 997),
                       .value = b.values[i],
                       .status = i % 4 == 0 ? 0x40900000u : 0u};
        }
        tsvault::write_tsdata(*b.conn, rows);
    }
    finish(state, state.range(0));
}

// The way without arrays: one parameterised INSERT per value. In autocommit mode (as a client
// that does not batch would write) every value is its own transaction and waits for its own
// commit; in_transaction puts the pass in one transaction, so only round trips remain.
void insert_per_row(benchmark::State& state, bool in_transaction) {
    empty_table();
    Bench& b = bench();
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        const tsvault::Param time = tsvault::Param::timestamptz(next_pass_time());
        if (in_transaction) {
            b.conn->exec("BEGIN");
        }
        for (std::size_t i = 0; i < count; ++i) {
            b.conn->exec(
                "INSERT INTO ts_value (tag_id, time, value) VALUES ($1, $2, $3)",
                {tsvault::Param::int8(b.tag_ids[i]), time, tsvault::Param::float8(b.values[i])});
        }
        if (in_transaction) {
            b.conn->exec("COMMIT");
        }
    }
    finish(state, state.range(0));
}

void BM_insert_per_row(benchmark::State& state) {
    insert_per_row(state, false);
}

void BM_insert_per_row_in_transaction(benchmark::State& state) {
    insert_per_row(state, true);
}

// "2026-12-12 16:00:00.123456+00": COPY reads time stamps as text.
std::string timestamp_text(tsvault::Timestamp time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long long>(clock.hours().count()),
                  static_cast<long long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

void BM_copy(benchmark::State& state) {
    empty_table();
    Bench& b = bench();
    const auto count = static_cast<std::size_t>(state.range(0));
    std::string rows;
    for (auto _ : state) {
        rows.clear();
        const std::string time = timestamp_text(next_pass_time());
        char number[32];
        for (std::size_t i = 0; i < count; ++i) {
            char* end = std::to_chars(number, number + sizeof number, b.tag_ids[i]).ptr;
            rows.append(number, end).append("\t").append(time).append("\t");
            end = std::to_chars(number, number + sizeof number, b.values[i]).ptr;
            rows.append(number, end).append("\n");
        }
        b.conn->copy_in("COPY ts_value (tag_id, time, value) FROM STDIN", rows);
    }
    finish(state, state.range(0));
}

// Wall-clock time: the server's work and the commit are the point, not the client's CPU.
void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(100)->Arg(max_values)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_write_tsdata)->Apply(sizes)->MinTime(0.5);
BENCHMARK(BM_write_tsdata_rows)->Apply(sizes)->MinTime(0.5);
BENCHMARK(BM_copy)->Apply(sizes)->MinTime(0.5);
BENCHMARK(BM_insert_per_row_in_transaction)->Apply(sizes)->MinTime(0.5);
// 10,000 commits take tens of seconds: the small sizes are timed repeatedly, the large one once.
BENCHMARK(BM_insert_per_row)
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
BENCHMARK(BM_insert_per_row)
    ->Arg(max_values)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    set_up();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench().conn.reset();
    bench().cluster.reset();
    return 0;
}
