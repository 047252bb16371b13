#include "net/http_engine.h"

#include "net/connect_stage.h"
#include "net/socket_readiness.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTimer>

#include <curl/curl.h>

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

#ifdef SOCK_CLOEXEC
    constexpr int closeOnExec = SOCK_CLOEXEC;
#else
    constexpr int closeOnExec = 0; // macOS: no such flag, and nothing here execs
#endif

    // Bytes curl reads at a time per transfer: miners' pages are small, and thousands of
    // probes are in flight at once.
    constexpr int readBuffer = 4096;

    bool isShortage(int error)
    {
        return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EAGAIN
            || error == EADDRNOTAVAIL;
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
        int connectedFd = -1; // connected by ConnectStage, not yet handed to curl
        int handedFd = -1; // the connected socket once curl has it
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
        const curl_socket_t fd = ::socket(address->family, address->socktype | closeOnExec, address->protocol);
        if (fd == CURL_SOCKET_BAD)
            transfer->socketError = errno;
        return fd;
    }

    int onSocketOptions(void *user, curl_socket_t fd, curlsocktype)
    {
        const auto *transfer = static_cast<Transfer *>(user);
        return fd == transfer->handedFd ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
    }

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
            const QByteArray address = url.toEncoded();
            curl_easy_setopt(easy, CURLOPT_URL, address.constData());
            curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(easy, CURLOPT_SHARE, shareFor(url));
            curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L); // numeric hosts: nothing to keep
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(readBuffer));
            const std::chrono::milliseconds limit
                = transfer->curlLimit.count() > 0 ? transfer->curlLimit : transfer->limits.whole;
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(limit.count()));
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(transfer->limits.maxBody));
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer);
            curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &onSocketOptions);
            curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, transfer);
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
            curl_multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
            curl_multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
            curl_multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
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

        static int onSocket(CURL *, curl_socket_t fd, int what, void *user, void *)
        {
            auto *engine = static_cast<Engine *>(user);
            int interest = SocketReadiness::None;
            if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
                interest |= SocketReadiness::Read;
            if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
                interest |= SocketReadiness::Write;
            engine->_readiness->watch(int(fd), interest);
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
            case CURLE_OUT_OF_MEMORY:
                // curl also says so for a header line longer than it takes: the peer's fault.
                if (transfer->headerBytes > 0 || curlText.contains(QStringLiteral("header"), Qt::CaseInsensitive))
                    failed(QStringLiteral("Header line too long"));
                else
                    failed(systemErrorText(ENOMEM), true);
                return;
            case CURLE_COULDNT_CONNECT:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
                if (transfer->socketError != 0) {
                    failed(systemErrorText(transfer->socketError), isShortage(transfer->socketError));
                    return;
                }
                if (osError != 0) {
                    // A connection the peer refused, reset or could not be reached is the host's
                    // matter; running out of buffers, ports or descriptors is this machine's.
                    failed(systemErrorText(int(osError)), isShortage(int(osError)));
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
    auto transfer = std::make_unique<Transfer>();
    transfer->limits = limits;
    transfer->response.finalUrl = url;
    Engine *engine = Engine::instance();
    if (!engine) {
        transfer->response.errorText = QStringLiteral("No event loop");
        co_return transfer->response;
    }
    const QHostAddress address(url.host());
    if (limits.connectFirst && !address.isNull()) {
        const auto deadline = std::chrono::steady_clock::now() + limits.whole;
        const ConnectStage::Result connection
            = co_await ConnectStage::connect(address, quint16(url.port(url.scheme() == u"https" ? 443 : 80)), deadline);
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
