#include "net/http_engine.h"

#include "net/connect_stage.h"
#include "net/engine_socket.h"
#include "net/socket_readiness.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTimer>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace HttpEngine
{

namespace
{

    using Response = MinerHttp::Response;

    // Bytes curl reads at a time per transfer: miners' pages are small, and thousands of
    // probes are in flight at once.
    constexpr int readBuffer = 4096;

    bool isShortageError(int error)
    {
        return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EAGAIN
            || error == EADDRNOTAVAIL || error == ENOSPC;
    }

    QString systemErrorText(int error)
    {
        return QString::fromLocal8Bit(std::strerror(error));
    }

    struct Transfer {
        CURL *easy = nullptr;
        Limits limits;
        Response response;
        qint64 headerBytes = 0;
        bool bodyTooLarge = false;
        bool headersTooLarge = false;
        int socketError = 0; // errno of a failed socket() of ours
        int readinessError = 0; // errno of a socket the readiness watch refused
        int connectedFd = -1; // connected by ConnectStage, not yet handed to curl
        // The connected socket between curl's asking for it and its options being set: only
        // that first connection of the transfer is already connected. Forgotten at once, as
        // a later connection (after a redirect) often gets the same descriptor number.
        int handedFd = -1;
        std::chrono::milliseconds curlLimit { 0 }; // what is left of the whole limit for curl
        std::coroutine_handle<> waiter;
        char errorBuffer[CURL_ERROR_SIZE] = {};
    };

    size_t onHeader(char *data, size_t size, size_t count, void *user)
    {
        auto *transfer = static_cast<Transfer *>(user);
        const size_t length = size * count;
        transfer->headerBytes += qint64(length);
        if (transfer->headerBytes > transfer->limits.maxHeaderBytes) {
            transfer->headersTooLarge = true;
            return 0; // stops the transfer
        }
        const QByteArray line = QByteArray(data, qsizetype(length)).trimmed();
        if (line.startsWith("HTTP/")) { // a new answer: interim, redirect or the last one
            transfer->response.headers.clear();
            transfer->response.body.clear();
            return length;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            transfer->response.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
        return length;
    }

    size_t onBody(char *data, size_t size, size_t count, void *user)
    {
        auto *transfer = static_cast<Transfer *>(user);
        const size_t length = size * count;
        if (transfer->response.body.size() + qint64(length) > transfer->limits.maxBody) {
            transfer->bodyTooLarge = true;
            return 0;
        }
        transfer->response.body.append(data, qsizetype(length));
        return length;
    }

    curl_socket_t onOpenSocket(void *user, curlsocktype, curl_sockaddr *address)
    {
        auto *transfer = static_cast<Transfer *>(user);
        if (transfer->connectedFd >= 0) { // the first connection was made already
            transfer->handedFd = std::exchange(transfer->connectedFd, -1);
            return transfer->handedFd;
        }
        transfer->handedFd = -1;
        const int fd = EngineSocket::open(address->family, address->socktype, address->protocol);
        if (fd < 0) {
            transfer->socketError = errno;
            return CURL_SOCKET_BAD;
        }
        return curl_socket_t(fd);
    }

    int onSocketOptions(void *user, curl_socket_t fd, curlsocktype)
    {
        auto *transfer = static_cast<Transfer *>(user);
        if (transfer->handedFd < 0 || fd != curl_socket_t(transfer->handedFd))
            return CURL_SOCKOPT_OK;
        transfer->handedFd = -1;
        return CURL_SOCKOPT_ALREADY_CONNECTED;
    }

    // Sets the options of one transfer and remembers the first that libcurl refused: an option
    // that bounds a transfer (protocols, redirects, sizes, time) must never be dropped silently.
    class Options final
    {
    public:
        explicit Options(CURL *easy)
            : _easy(easy)
        {
        }

        template <typename Value> void set(CURLoption option, const char *name, Value value)
        {
            const CURLcode result = curl_easy_setopt(_easy, option, value);
            if (result != CURLE_OK && _failure == CURLE_OK) {
                _failure = result;
                _name = name;
            }
        }

        bool ok() const { return _failure == CURLE_OK; }
        QString failureText() const
        {
            return QStringLiteral("libcurl %1 refused %2: %3")
                .arg(QString::fromLatin1(curl_version_info(CURLVERSION_NOW)->version), QString::fromLatin1(_name),
                    QString::fromUtf8(curl_easy_strerror(_failure)));
        }

    private:
        CURL *_easy;
        CURLcode _failure = CURLE_OK;
        const char *_name = "";
    };

    class Engine final : public QObject
    {
    public:
        static Engine *instance()
        {
            static QPointer<Engine> engine;
            if (!engine && QCoreApplication::instance())
                engine = new Engine(QCoreApplication::instance());
            return engine;
        }

        int inFlight() const { return int(_transfers.size()); }
        int peak() const { return _peak; }

        // Hands `transfer` to curl; false when it ended at once (its response says why).
        bool start(Transfer *transfer, const QUrl &url)
        {
            CURL *easy = takeHandle();
            if (!easy) {
                transfer->response.outcome = Response::Outcome::Failed;
                transfer->response.errorText = systemErrorText(ENOMEM);
                transfer->response.localShortage = true;
                return false;
            }
            transfer->easy = easy;
            if (!_multiReady) {
                transfer->response.outcome = Response::Outcome::Failed;
                transfer->response.errorText = _multiFailure;
                transfer->response.localShortage = true;
                giveBack(easy);
                transfer->easy = nullptr;
                return false;
            }
            // libcurl before 8.8 leaves the last transfer's text in the buffer across a reset.
            transfer->errorBuffer[0] = '\0';
            const QByteArray address = url.toEncoded();
            const std::chrono::milliseconds limit
                = transfer->curlLimit.count() > 0 ? transfer->curlLimit : transfer->limits.whole;
            Options options(easy);
            options.set(CURLOPT_URL, "CURLOPT_URL", address.constData());
            options.set(CURLOPT_PRIVATE, "CURLOPT_PRIVATE", transfer);
            options.set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", transfer->errorBuffer);
            options.set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
            options.set(CURLOPT_PROXY, "CURLOPT_PROXY", "");
            options.set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
            options.set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "http,https");
            options.set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
            options.set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", 5L);
            options.set(CURLOPT_FORBID_REUSE, "CURLOPT_FORBID_REUSE", 1L);
            options.set(CURLOPT_SHARE, "CURLOPT_SHARE", shareFor(url));
            options.set(CURLOPT_DNS_CACHE_TIMEOUT, "CURLOPT_DNS_CACHE_TIMEOUT", 0L); // numeric hosts
            options.set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", long(readBuffer));
            options.set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", long(limit.count()));
            options.set(CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE", curl_off_t(transfer->limits.maxBody));
            options.set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &onHeader);
            options.set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", transfer);
            options.set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &onBody);
            options.set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", transfer);
            options.set(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", &onOpenSocket);
            options.set(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", transfer);
            options.set(CURLOPT_SOCKOPTFUNCTION, "CURLOPT_SOCKOPTFUNCTION", &onSocketOptions);
            options.set(CURLOPT_SOCKOPTDATA, "CURLOPT_SOCKOPTDATA", transfer);
            if (!options.ok()) {
                // An old or cut-down libcurl: this machine's fault, reported as a scan error
                // rather than a transfer that runs without its bounds.
                transfer->response.outcome = Response::Outcome::Failed;
                transfer->response.errorText = options.failureText();
                transfer->response.localShortage = true;
                giveBack(easy);
                transfer->easy = nullptr;
                return false;
            }
            const CURLMcode added = curl_multi_add_handle(_multi, easy);
            if (added != CURLM_OK) {
                transfer->response.outcome = Response::Outcome::Failed;
                transfer->response.errorText = QString::fromUtf8(curl_multi_strerror(added));
                transfer->response.localShortage = added == CURLM_OUT_OF_MEMORY;
                giveBack(easy);
                transfer->easy = nullptr;
                return false;
            }
            _transfers.insert(transfer);
            _peak = std::max(_peak, int(_transfers.size()));
            return true;
        }

    private:
        explicit Engine(QObject *parent)
            : QObject(parent)
        {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            _multi = curl_multi_init();
            const auto set = [this](CURLMoption option, const char *name, auto value) {
                const CURLMcode result = _multi ? curl_multi_setopt(_multi, option, value) : CURLM_OUT_OF_MEMORY;
                if (result != CURLM_OK && _multiReady) {
                    _multiReady = false;
                    _multiFailure = QStringLiteral("libcurl %1 refused %2: %3")
                                        .arg(QString::fromLatin1(curl_version_info(CURLVERSION_NOW)->version),
                                            QString::fromLatin1(name), QString::fromUtf8(curl_multi_strerror(result)));
                }
            };
            set(CURLMOPT_SOCKETFUNCTION, "CURLMOPT_SOCKETFUNCTION", &Engine::onSocket);
            set(CURLMOPT_SOCKETDATA, "CURLMOPT_SOCKETDATA", this);
            set(CURLMOPT_TIMERFUNCTION, "CURLMOPT_TIMERFUNCTION", &Engine::onTimer);
            set(CURLMOPT_TIMERDATA, "CURLMOPT_TIMERDATA", this);
            _readiness = new SocketReadiness([this](int fd, int events) { onReady(fd, events); },
                qEnvironmentVariableIsSet("BEXA_HTTP_PORTABLE_READINESS"), this);
            _readiness->setAfterBatch([this] { finishDone(); });
            _timer.setSingleShot(true);
            _timer.setTimerType(Qt::PreciseTimer);
            connect(&_timer, &QTimer::timeout, this, [this] {
                int running = 0;
                curl_multi_socket_action(_multi, CURL_SOCKET_TIMEOUT, 0, &running);
                finishDone();
            });
        }

        ~Engine() override
        {
            for (Transfer *transfer : _transfers) {
                curl_multi_remove_handle(_multi, transfer->easy);
                curl_easy_cleanup(transfer->easy);
                transfer->easy = nullptr;
            }
            for (CURL *easy : _idle)
                curl_easy_cleanup(easy);
            curl_multi_cleanup(_multi);
            for (CURLSH *share : _shares)
                curl_share_cleanup(share);
        }

        static int onSocket(CURL *easy, curl_socket_t fd, int what, void *user, void *)
        {
            auto *engine = static_cast<Engine *>(user);
            int interest = SocketReadiness::None;
            if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
                interest |= SocketReadiness::Read;
            if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
                interest |= SocketReadiness::Write;
            if (!engine->_readiness->watch(int(fd), interest)) {
                // Nobody would ever say this socket is ready: the transfer is ended as this
                // machine's shortage once curl has returned (a handle cannot leave from here).
                Transfer *transfer = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
                if (transfer && transfer->readinessError == 0) {
                    transfer->readinessError = errno ? errno : ENOMEM;
                    engine->_unwatched.push_back(transfer);
                    QTimer::singleShot(0, engine, [engine] { engine->finishDone(); });
                }
            }
            return 0;
        }

        static int onTimer(CURLM *, long wait, void *user)
        {
            auto *engine = static_cast<Engine *>(user);
            if (wait < 0)
                engine->_timer.stop();
            else
                engine->_timer.start(std::chrono::milliseconds(wait));
            return 0;
        }

        void onReady(int fd, int events)
        {
            int flags = 0;
            if (events & SocketReadiness::Readable)
                flags |= CURL_CSELECT_IN;
            if (events & SocketReadiness::Writable)
                flags |= CURL_CSELECT_OUT;
            if (events & SocketReadiness::Failed)
                flags |= CURL_CSELECT_ERR;
            int running = 0;
            curl_multi_socket_action(_multi, curl_socket_t(fd), flags, &running);
        }

        // Collects the transfers curl has finished, then wakes their waiters: a woken waiter may
        // start another transfer, which must find the engine's books in order.
        void finishDone()
        {
            // Every message is read before any handle is removed: removing a handle walks
            // the messages still queued.
            std::vector<std::pair<Transfer *, CURLcode>> done;
            int left = 0;
            while (CURLMsg *message = curl_multi_info_read(_multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer *transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                done.emplace_back(transfer, message->data.result);
            }
            for (Transfer *transfer : std::exchange(_unwatched, {})) {
                const bool ended = std::any_of(
                    done.begin(), done.end(), [transfer](const auto &entry) { return entry.first == transfer; });
                if (!ended && _transfers.count(transfer))
                    done.emplace_back(transfer, CURLE_OK);
            }
            std::vector<std::coroutine_handle<>> woken;
            woken.reserve(done.size());
            for (const auto &[transfer, result] : done) {
                conclude(transfer, result);
                curl_multi_remove_handle(_multi, transfer->easy);
                giveBack(transfer->easy);
                transfer->easy = nullptr;
                _transfers.erase(transfer);
                woken.push_back(transfer->waiter);
            }
            for (const std::coroutine_handle<> handle : woken) {
                if (handle)
                    handle.resume();
            }
        }

        static void conclude(Transfer *transfer, CURLcode result)
        {
            Response &response = transfer->response;
            CURL *easy = transfer->easy;
            long osError = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
            const auto failed = [&](const QString &why, bool shortage = false) {
                response.outcome = Response::Outcome::Failed;
                response.errorText = why;
                response.localShortage = shortage;
                response.status = 0;
                response.headers.clear();
                response.body.clear();
            };
            if (transfer->readinessError != 0) {
                failed(systemErrorText(transfer->readinessError), true);
                return;
            }
            const QString curlText = transfer->errorBuffer[0] ? QString::fromUtf8(transfer->errorBuffer)
                                                              : QString::fromUtf8(curl_easy_strerror(result));
            switch (result) {
            case CURLE_OK: {
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                response.outcome = Response::Outcome::Answered;
                response.status = int(status);
                char *effective = nullptr;
                if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
                    response.finalUrl = QUrl::fromEncoded(QByteArray(effective));
                return;
            }
            case CURLE_OPERATION_TIMEDOUT:
                failed(QStringLiteral("No answer within %1 ms").arg(transfer->limits.whole.count()));
                response.outcome = Response::Outcome::TimedOut;
                return;
            case CURLE_FILESIZE_EXCEEDED:
                failed(QStringLiteral("Answer larger than %1 bytes").arg(transfer->limits.maxBody));
                response.outcome = Response::Outcome::TooLarge;
                return;
            case CURLE_WRITE_ERROR:
                if (transfer->bodyTooLarge) {
                    failed(QStringLiteral("Answer larger than %1 bytes").arg(transfer->limits.maxBody));
                    response.outcome = Response::Outcome::TooLarge;
                    return;
                }
                if (transfer->headersTooLarge) {
                    failed(QStringLiteral("Header section larger than %1 bytes").arg(transfer->limits.maxHeaderBytes));
                    return;
                }
                failed(curlText);
                return;
            case CURLE_OUT_OF_MEMORY: {
                // curl also says so for a status or header line longer than it takes (100 KiB),
                // with or without a text: once the request went out, it is the peer's fault.
                long requestBytes = 0;
                curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes);
                if (requestBytes > 0 || transfer->headerBytes > 0
                    || curlText.contains(QStringLiteral("header"), Qt::CaseInsensitive))
                    failed(QStringLiteral("Header line too long"));
                else
                    failed(systemErrorText(ENOMEM), true);
                return;
            }
            case CURLE_COULDNT_CONNECT:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
                if (transfer->socketError != 0) {
                    failed(systemErrorText(transfer->socketError), isShortageError(transfer->socketError));
                    return;
                }
                // libcurl keeps the system's error of an earlier transfer on a reused handle: it
                // belongs to this one when it made the connection fail, or when curl's own text
                // for this transfer names it (a framing error leaves it stale).
                if (osError != 0
                    && (result == CURLE_COULDNT_CONNECT || curlText.contains(systemErrorText(int(osError))))) {
                    // A connection the peer refused, reset or could not be reached is the host's
                    // matter; running out of buffers, ports or descriptors is this machine's.
                    failed(systemErrorText(int(osError)), isShortageError(int(osError)));
                    return;
                }
                failed(curlText);
                return;
            default:
                failed(curlText);
                return;
            }
        }

        // curl keeps names and connections in tables that it walks whole when a host's last
        // connection closes: one table for thousands of hosts in flight makes every probe
        // pay for all the others. Hosts are spread over many small tables instead.
        CURLSH *shareFor(const QUrl &url)
        {
            CURLSH *&share = _shares[qHash(url.host()) % _shares.size()];
            if (!share) {
                share = curl_share_init();
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            }
            return share;
        }

        // Handles of ended transfers, kept for the next ones: setting one up again costs far
        // less than making a new one, thousands of times a second during a scan.
        CURL *takeHandle()
        {
            if (_idle.empty())
                return curl_easy_init();
            CURL *easy = _idle.back();
            _idle.pop_back();
            return easy;
        }

        void giveBack(CURL *easy)
        {
            if (_idle.size() >= idleHandles) {
                curl_easy_cleanup(easy);
                return;
            }
            curl_easy_reset(easy);
            _idle.push_back(easy);
        }

        static constexpr size_t idleHandles = 512;
        std::vector<CURL *> _idle;
        CURLM *_multi = nullptr;
        bool _multiReady = true;
        QString _multiFailure;
        std::vector<Transfer *> _unwatched; // their sockets could not be watched
        std::array<CURLSH *, 128> _shares {};
        SocketReadiness *_readiness = nullptr;
        QTimer _timer;
        std::unordered_set<Transfer *> _transfers;
        int _peak = 0;
    };

    struct TransferWait {
        Transfer *transfer;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> handle) { transfer->waiter = handle; }
        void await_resume() const { }
    };

} // namespace

QCoro::Task<MinerHttp::Response> get(QUrl url, Limits limits)
{
    const QHostAddress address(url.host());
    if (limits.connectFirst && !address.isNull()) {
        const auto deadline = std::chrono::steady_clock::now() + limits.whole;
        const quint16 port = quint16(url.port(url.scheme() == u"https" ? 443 : 80));
        const ConnectStage::Result connection = co_await ConnectStage::Connect(address, port, deadline);
        co_return co_await getOn(std::move(url), limits, connection, deadline);
    }
    co_return co_await getOn(std::move(url), limits, {}, {});
}

QCoro::Task<MinerHttp::Response> getOn(
    QUrl url, Limits limits, ConnectStage::Result connection, ConnectStage::Clock::time_point deadline)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->limits = limits;
    transfer->response.finalUrl = url;
    Engine *engine = Engine::instance();
    if (!engine) {
        if (connection.connected())
            ::close(connection.fd);
        transfer->response.errorText = QStringLiteral("No event loop");
        co_return transfer->response;
    }
    if (deadline != ConnectStage::Clock::time_point {}) {
        Response &response = transfer->response;
        if (connection.timedOut) {
            response.outcome = Response::Outcome::TimedOut;
            response.errorText = QStringLiteral("No answer within %1 ms").arg(limits.whole.count());
            co_return std::move(response);
        }
        if (!connection.connected()) {
            response.outcome = Response::Outcome::Failed;
            response.errorText = systemErrorText(connection.error);
            response.localShortage = isShortage(connection.error);
            co_return std::move(response);
        }
        transfer->connectedFd = connection.fd;
        transfer->curlLimit = std::max(std::chrono::milliseconds(1),
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    if (engine->start(transfer.get(), url))
        co_await TransferWait { transfer.get() };
    if (transfer->connectedFd >= 0) // curl never asked for it
        ::close(transfer->connectedFd);
    co_return std::move(transfer->response);
}

bool isShortage(int error)
{
    return isShortageError(error);
}

int inFlight()
{
    const Engine *engine = Engine::instance();
    return engine ? engine->inFlight() : 0;
}

int peakInFlight()
{
    const Engine *engine = Engine::instance();
    return engine ? engine->peak() : 0;
}

} // namespace HttpEngine
