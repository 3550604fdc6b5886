/*
 * Runs one geolocation query at a time on its own thread and turns the outcome into either a fresh
 * answer time or a single warning. The thread stores its result in two atomics, then queues
 * answered() onto this object's thread, so the plain flags are not touched from the query's
 * thread. settle() gets there early by joining and calling answered() itself.
 */
#include "geo_watch.h"

#include <QMetaObject>

#include "geo_client.h"
#include "native_text.h"

GeoWatch::GeoWatch(QString base_url, QString unix_socket, QObject* parent)
    : QObject(parent), base_url_(std::move(base_url)), unix_socket_(std::move(unix_socket))
{
}

GeoWatch::~GeoWatch()
{
    // Set before the join: the client is given this flag as its cancel check, and without it the
    // join would wait for the request to run its course.
    cancel_.store(true);
    if (question_.joinable())
        question_.join();
}

QString GeoWatch::where() const
{
    return unix_socket_.isEmpty() ? base_url_ : QStringLiteral("el socket %1").arg(unix_socket_);
}

void GeoWatch::ask(const QString& address)
{
    // The last question's thread has handed its outcome over already.
    if (question_.joinable())
        question_.join();
    asking_ = true;
    reached_.store(false);
    cancelled_.store(false);
    question_ = std::thread([this, base = base_url_.toStdString(), socket = native_bytes(unix_socket_),
                             asked = address.toStdString()] {
        vantrel::GeoClient client(base, socket);
        client.set_cancel_check([](void* self) { return static_cast<GeoWatch*>(self)->cancel_.load(); }, this);
        client.fetch(asked);
        using Outcome = vantrel::GeoClient::Outcome;
        // Any answer, whatever its status, is a service that answers.
        reached_.store(client.last_outcome() == Outcome::answered || client.last_outcome() == Outcome::held_back);
        cancelled_.store(client.last_outcome() == Outcome::cancelled);
        QMetaObject::invokeMethod(this, &GeoWatch::answered, Qt::QueuedConnection);
    });
}

void GeoWatch::settle()
{
    if (!asking_)
        return;
    question_.join();
    answered();
}

void GeoWatch::answered()
{
    // settle() may have taken the outcome already.
    if (!asking_)
        return;
    if (question_.joinable())
        question_.join();
    asking_ = false;
    // A cancelled question tells nothing about the service, so it neither starts the answer clock
    // nor warns.
    if (cancelled_.load())
        return;
    if (reached_.load()) {
        last_answer_.start();
        return;
    }
    // From here no_country() asks nothing more, which keeps the warning to one.
    said_ = true;
    emit unreachable(QStringLiteral("Sin países («??»): el servicio de geolocalización no responde en %1; "
                                    "--geo-socket PATH pregunta a otro")
                         .arg(where()));
}
