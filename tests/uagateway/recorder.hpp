#pragma once
// What the window would see of a worker: its signals, delivered queued to the main thread in
// emission order, with the time each arrived.
#include <chrono>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include "uagateway/opc_zeb_worker.hpp"

namespace uagateway::test {

struct Emission {
    QString node_id;
    QString text;
    std::chrono::steady_clock::time_point at;
};

class Recorder : public QObject {
  public:
    explicit Recorder(OPCZEBWorker& worker) {
        connect(
            &worker, &OPCZEBWorker::node_discovered, this,
            [this](const QString& id, const QString& name) {
                discovered.push_back({id, name, std::chrono::steady_clock::now()});
            },
            Qt::QueuedConnection);
        connect(
            &worker, &OPCZEBWorker::data_changed, this,
            [this](const QString& id, const QString& text) {
                changed.push_back({id, text, std::chrono::steady_clock::now()});
            },
            Qt::QueuedConnection);
        connect(
            &worker, &OPCZEBWorker::samples_arrived, this,
            [this](const QVector<TagSample>& arrived) {
                samples.insert(samples.end(), arrived.begin(), arrived.end());
            },
            Qt::QueuedConnection);
    }

    // Processes events until done() holds or the timeout passes; returns done().
    static bool wait_for(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    // The latest text data_changed reported for node_id (empty when none).
    QString latest(const QString& node_id) const {
        for (auto it = changed.rbegin(); it != changed.rend(); ++it)
            if (it->node_id == node_id)
                return it->text;
        return {};
    }
    std::size_t count(const QString& node_id) const {
        std::size_t n = 0;
        for (const auto& e : changed)
            n += e.node_id == node_id ? 1 : 0;
        return n;
    }

    std::vector<Emission> discovered;
    std::vector<Emission> changed;
    std::vector<TagSample> samples;  // every value published, as samples_arrived handed them over
};

}  // namespace uagateway::test
