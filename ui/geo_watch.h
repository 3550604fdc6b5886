#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <QElapsedTimer>
#include <QObject>
#include <QString>

// Says why rows have no country when the geolocation service does not answer. The capture thread
// only shows "??" for a lookup that failed, and must not spend time on more; so the first row
// without a country makes this ask the service once more about that row's source, on a thread of
// its own, at the address the capture uses. No answer at all (nothing listens on the socket, a
// refused or silent connection) is said once a run with unreachable(). An answer (the service
// knows no country for that address) is not, and the next row without a country asks again at
// most once every kRecheck.
class GeoWatch final : public QObject {
    Q_OBJECT

public:
    // Where the capture asks for countries: the base address, and the service's Unix socket
    // (empty: the base address itself), as in SnifferWorker::Options.
    GeoWatch(QString base_url, QString unix_socket, QObject* parent = nullptr);
    // A question under way is cancelled and its thread ended.
    ~GeoWatch() override;

    // A row got no country ("??") for its source `address`. Costs the caller nothing when no
    // question is due.
    void no_country(const QString& address)
    {
        if (!said_ && !asking_ && (!last_answer_.isValid() || last_answer_.elapsed() >= kRecheckMs))
            ask(address);
    }
    // Waits for a question under way (a request gives up after GeoClient::kTimeoutMs) and says
    // its outcome now: for a run that ends.
    void settle();

    bool asking() const { return asking_; }
    bool said() const { return said_; }
    // The service's place as the analyst can look for it: "el socket PATH", or the base address.
    QString where() const;

    static constexpr qint64 kRecheckMs = 60'000;

signals:
    // The service gave no answer; `message` says so and where it was asked. Once a run.
    void unreachable(const QString& message);

private:
    void ask(const QString& address);
    void answered();

    QString base_url_;
    QString unix_socket_;
    std::thread question_;
    std::atomic<bool> cancel_{false};
    // Set by the question's thread before it hands answered() to this object's thread.
    std::atomic<bool> reached_{false};
    std::atomic<bool> cancelled_{false};
    bool asking_ = false;
    bool said_ = false;
    QElapsedTimer last_answer_;  // when the service last answered a question of ours
};
