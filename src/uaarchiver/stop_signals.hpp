#pragma once
// SIGINT and SIGTERM as a Qt signal on the main thread. The two are blocked in the calling thread
// (and so in every thread started after it) and read from a signalfd watched by the event loop:
// no handler runs in signal context, and no global state is needed.
#include <QObject>
#include <QSocketNotifier>

namespace uaarchiver {

class StopSignals : public QObject {
    Q_OBJECT

  public:
    // Create after the application object and before any other thread starts, so that none of
    // them takes the signals instead.
    StopSignals();
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  signals:
    // The name of the signal that arrived ("SIGTERM"), once per arrival.
    void raised(const QString& name);

  private:
    void _on_readable();

    int _fd = -1;
    QSocketNotifier* _notifier = nullptr;
};

}  // namespace uaarchiver
