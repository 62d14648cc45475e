#include "export.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCommandLineParser>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

#include "tsvault/conn.hpp"
#include "tsvault/csv.hpp"
#include "tsvault/tsdata.hpp"
#include "uagateway/workbench_settings.hpp"

namespace uaarchiver {
namespace {

using tsvault::Timestamp;

// A refusal: its message is the one line the program prints.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

Timestamp time_option(const QCommandLineParser& parser, const QString& name) {
    if (!parser.isSet(name)) {
        throw Refused("--" + name.toStdString() + " is missing");
    }
    const std::string text = parser.value(name).toStdString();
    const std::optional<Timestamp> time = parse_iso_time(text);
    if (!time) {
        throw Refused("--" + name.toStdString() + ": not an ISO 8601 time with a zone: \"" + text +
                      "\" (e.g. 2026-12-13T10:00:00Z or 2026-12-13T11:00:00.250+01:00)");
    }
    return *time;
}

tsvault::ConnSettings conn_settings(const QCommandLineParser& parser) {
    try {
        return uagateway::conn_settings(uagateway::tsdb_cfg_from(parser));
    } catch (const std::invalid_argument& error) {
        throw Refused(error.what());
    }
}

std::string export_csv(const QCommandLineParser& parser) {
    if (!parser.isSet("tag")) {
        throw Refused("--tag is missing (e.g. --tag 2:T1.CV1)");
    }
    const std::string tag = parser.value("tag").toStdString();
    const Timestamp from = time_option(parser, "from");
    const Timestamp to = time_option(parser, "to");
    if (from > to) {
        throw Refused("--from " + parser.value("from").toStdString() + " is after --to " +
                      parser.value("to").toStdString());
    }
    const tsvault::ConnSettings settings = conn_settings(parser);
    // Reading must not create an archive where there is none.
    std::optional<tsvault::Connection> conn = tsvault::get_existing_conn(settings);
    if (!conn) {
        throw Refused("database \"" + settings.dbname + "\" at " + settings.host + ":" +
                      std::to_string(settings.port) + " holds no archive");
    }
    const std::vector<tsvault::TsPoint> points = tsvault::read_tsdata(*conn, tag, from, to);
    std::string csv = tsvault::csv_header();
    for (const tsvault::TsPoint& point : points) {
        csv += tsvault::csv_line(tag, point);
    }
    return csv;
}

void write_file(const QString& name, const std::string& csv) {
    // QSaveFile writes to a temporary file in the same folder and renames it over name on
    // commit; on failure the temporary file is removed and name is left as it was.
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly)) {
        throw Refused("--csv: cannot write " + name.toStdString() + ": " +
                      file.errorString().toStdString());
    }
    file.write(csv.data(), static_cast<qint64>(csv.size()));
    if (!file.commit()) {
        throw Refused("--csv: cannot write " + name.toStdString() + ": " +
                      file.errorString().toStdString());
    }
}

}  // namespace

std::optional<Timestamp> parse_iso_time(std::string_view text) {
    // YYYY-MM-DDThh:mm:ss[.f{1,6}](Z|+hh:mm|-hh:mm)
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t micros = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (++count > 6) {
                return std::nullopt;
            }
            micros = micros * 10 + (text[at] - '0');
            ++at;
        }
        if (count == 0) {
            return std::nullopt;
        }
        for (; count < 6; ++count) {
            micros *= 10;
        }
    }
    std::chrono::minutes offset{0};
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int offset_hours = 0, offset_minutes = 0;
        if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() ||
            text[at + 3] != ':' || !digits(text, at + 4, 2, offset_minutes) || offset_hours > 23 ||
            offset_minutes > 59) {
            return std::nullopt;
        }
        offset = std::chrono::hours(offset_hours) + std::chrono::minutes(offset_minutes);
        if (text[at] == '-') {
            offset = -offset;
        }
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) + std::chrono::microseconds(micros) - offset;
}

int run_export(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes one tag's archived values between two times (both included) as CSV:\n"
        "time,tag,value,status; time in UTC with milliseconds, status as the OPC UA status code in "
        "hex (0x80310000)."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("tag"), QStringLiteral("the tag, e.g. 2:T1.CV1"), QStringLiteral("tag")},
        {QStringLiteral("from"), QStringLiteral("first time, ISO 8601 with Z or an offset"),
         QStringLiteral("time")},
        {QStringLiteral("to"), QStringLiteral("last time, ISO 8601 with Z or an offset"),
         QStringLiteral("time")},
        {QStringLiteral("csv"), QStringLiteral("write to this file (default standard output)"),
         QStringLiteral("file")},
    });
    uagateway::add_tsdb_options(parser);
    try {
        if (!parser.parse(arguments)) {
            throw Refused(parser.errorText().toStdString());
        }
        if (parser.isSet(QStringLiteral("help"))) {
            // Qt names the program only; the usage line names the command too.
            QString help = parser.helpText();
            help.replace(QRegularExpression(QStringLiteral("^Usage: \\S+")),
                         QStringLiteral("Usage: uaarchiver export"));
            std::cout << help.toStdString();
            return EXIT_SUCCESS;
        }
        if (!parser.positionalArguments().isEmpty()) {
            throw Refused("unexpected argument: " + parser.positionalArguments()[0].toStdString());
        }
        const std::string csv = export_csv(parser);
        if (parser.isSet(QStringLiteral("csv"))) {
            write_file(parser.value(QStringLiteral("csv")), csv);
        } else {
            std::cout << csv << std::flush;
            if (!std::cout) {
                throw Refused("cannot write to standard output");
            }
        }
        return EXIT_SUCCESS;
    } catch (const std::exception& error) {
        std::string line = error.what();
        for (char& c : line) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        std::cerr << "uaarchiver export: " << line << std::endl;
        return EXIT_FAILURE;
    }
}

}  // namespace uaarchiver
