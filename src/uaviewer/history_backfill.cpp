#include "uaviewer/history_backfill.hpp"

#include <exception>
#include <utility>

#include <QtConcurrent/QtConcurrentRun>

namespace uaviewer {
namespace {

Backfill read_all(const HistoryFactory& history, Backfill job) {
    job.points.resize(static_cast<std::size_t>(job.node_ids.size()));
    try {
        const std::unique_ptr<HistorySource> source = history();
        for (int i = 0; i < job.node_ids.size(); ++i) {
            try {
                job.points[static_cast<std::size_t>(i)] =
                    source->read(job.node_ids[i].toStdString(), job.from, job.to);
            } catch (const HistoryUnavailable&) {
                throw;
            } catch (const std::exception& error) {
                if (job.error.isEmpty()) {
                    job.error =
                        job.node_ids[i] + QStringLiteral(": ") + QString::fromUtf8(error.what());
                }
            }
        }
    } catch (const std::exception& error) {
        job.error = QString::fromUtf8(error.what());
    }
    return job;
}

}  // namespace

QFuture<Backfill> start_backfill(HistoryFactory history, QStringList node_ids,
                                 tsvault::Timestamp from, tsvault::Timestamp to) {
    Backfill job{
        .from = from, .to = to, .node_ids = std::move(node_ids), .points = {}, .error = {}};
    if (!history) {
        job.error = QStringLiteral("no history configured");
        return QtConcurrent::run([job = std::move(job)] { return job; });
    }
    return QtConcurrent::run(
        [history = std::move(history), job = std::move(job)] { return read_all(history, job); });
}

}  // namespace uaviewer
