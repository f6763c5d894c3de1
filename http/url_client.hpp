// The URL layer: what every scheme's client, request and response have in common, and the
// process-wide registry that maps a scheme to the client class that serves it.
#pragma once

#include "http/net_types.hpp"
#include "http/uri.hpp"
#include "rtl/encoding.hpp"
#include "rtl/streams.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velora {

// A proxy text as the proxy variables may hold it ("http://user:pass@host:port"): the text
// without its user information, and the percent-decoded user name and password.
struct TProxyAddress {
    UnicodeString Proxy;
    UnicodeString UserName;
    UnicodeString Password;
};
TProxyAddress SplitProxyCredentials(std::u16string_view proxy);

class IURLResponse {
public:
    virtual ~IURLResponse() = default;
    virtual TNetHeaders GetHeaders() = 0;
    virtual UnicodeString GetMimeType() = 0;
    virtual TStream& GetContentStream() = 0;
    virtual UnicodeString ContentAsString(const TEncoding* encoding = nullptr) = 0;
};

class TURLClient;

// Asked for credentials when a challenge cannot be answered from what is stored. Fills user
// name and password, or sets abort; persistence Client keeps the answer in the client's store.
using TCredentialsStorageCallback =
    std::function<void(TURLClient& sender, TAuthTargetType target, const UnicodeString& realm,
                       const UnicodeString& url, UnicodeString& userName, UnicodeString& password,
                       bool& abort, TAuthPersistenceType& persistence)>;

class TURLClient {
public:
    virtual ~TURLClient() = default;
    TURLClient(const TURLClient&) = delete;
    TURLClient& operator=(const TURLClient&) = delete;

    // Copied into every request, in order, merged by comma with a same-named header.
    TNetHeaders& CustomHeaders() { return FCustomHeaders; }
    UnicodeString GetUserAgent() const;
    void SetUserAgent(const UnicodeString& value);

    std::int32_t ConnectionTimeout() const { return FConnectionTimeout; }
    void SetConnectionTimeout(std::int32_t ms) { FConnectionTimeout = ms; }
    std::int32_t SendTimeout() const { return FSendTimeout; }
    void SetSendTimeout(std::int32_t ms) { FSendTimeout = ms; }
    std::int32_t ResponseTimeout() const { return FResponseTimeout; }
    void SetResponseTimeout(std::int32_t ms) { FResponseTimeout = ms; }
    // The whole exchange (connection, redirects, headers and body) fails as timed out after
    // this many milliseconds, however busy the peer keeps it; 0 or less: no such limit.
    std::int32_t ExchangeTimeout() const { return FExchangeTimeout; }
    void SetExchangeTimeout(std::int32_t ms) { FExchangeTimeout = ms; }
    // A trickle that stays under this rate counts as silence, once the request is out.
    const TMinimumRate& MinimumRate() const { return FMinimumRate; }
    void SetMinimumRate(TMinimumRate rate) { FMinimumRate = rate; }
    // A body kept in the response's own memory stream may grow to this many bytes; a longer
    // one fails the request as that stream's write does. 0 or less: the stream's own limit.
    std::int64_t MaxContentSize() const { return FMaxContentSize; }
    void SetMaxContentSize(std::int64_t bytes) { FMaxContentSize = bytes; }

    TCredentialsStorage& CredentialsStorage() { return *FCredentialsStorage; }
    // Another store in place of the client's own (nullptr: the own one again).
    void SetCredentialsStorage(TCredentialsStorage* storage) {
        FCredentialsStorage = storage != nullptr ? storage : &FInternalCredentialsStorage;
    }
    TProxySettings& ProxySettings() { return FProxySettings; }
    void SetAuthCallback(TCredentialsStorageCallback callback) {
        FAuthCallback = std::move(callback);
    }
    void SetAuthEvent(TCredentialsStorageCallback event) { FAuthEvent = std::move(event); }

protected:
    TURLClient() = default;

    TNetHeaders FCustomHeaders{{u"User-Agent", u"Corvalith URI Client/1.0"}};
    std::int32_t FConnectionTimeout = 60000;
    std::int32_t FSendTimeout = 60000;
    std::int32_t FResponseTimeout = 60000;
    std::int32_t FExchangeTimeout = 0;
    TMinimumRate FMinimumRate;
    std::int64_t FMaxContentSize = 0;
    TCredentialsStorage FInternalCredentialsStorage;
    TCredentialsStorage* FCredentialsStorage = &FInternalCredentialsStorage;
    TProxySettings FProxySettings;
    TCredentialsStorageCallback FAuthCallback;
    TCredentialsStorageCallback FAuthEvent;
};

class TURLRequest {
public:
    virtual ~TURLRequest() = default;
    TURLRequest(const TURLRequest&) = delete;
    TURLRequest& operator=(const TURLRequest&) = delete;

    const TURI& GetURL() const { return FURL; }
    const UnicodeString& GetMethodString() const { return FMethodString; }
    std::int32_t ConnectionTimeout() const { return FConnectionTimeout; }
    std::int32_t ResponseTimeout() const { return FResponseTimeout; }
    // The send timeout in force: the request's own when one was set on it, else the response
    // timeout.
    std::int32_t EffectiveSendTimeout() const {
        return FSendTimeoutChanged ? FSendTimeout : FResponseTimeout;
    }
    void SetSendTimeout(std::int32_t ms) {
        FSendTimeout = ms;
        FSendTimeoutChanged = true;
    }
    void SetConnectionTimeout(std::int32_t ms) { FConnectionTimeout = ms; }
    void SetResponseTimeout(std::int32_t ms) { FResponseTimeout = ms; }
    const TMinimumRate& MinimumRate() const { return FMinimumRate; }
    std::int64_t MaxContentSize() const { return FMaxContentSize; }
    // When the exchange must be over; none without an exchange timeout. Read by a watchdog
    // thread too.
    std::optional<std::chrono::steady_clock::time_point> Deadline() const {
        const std::int64_t ticks = FDeadline.load();
        if (ticks == kNoDeadline)
            return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    }
    // Starts the exchange's clock (the request copied the client's exchange timeout).
    void StartExchangeClock() {
        FExchangeStart = std::chrono::steady_clock::now();
        FDeadline = kNoDeadline;
        LimitExchange(FExchangeTimeout);
    }
    // The exchange timeout in force, in milliseconds from the exchange's start; 0: none.
    std::int32_t ExchangeTimeout() const { return FExchangeTimeout > 0 ? FExchangeTimeout : 0; }
    // Ends the exchange this many milliseconds after its start, unless it must end sooner
    // already; 0 or less changes nothing.
    void LimitExchange(std::int32_t ms) {
        if (ms <= 0 || (Deadline() && ms > FExchangeTimeout))
            return;
        FExchangeTimeout = ms;
        FDeadline = (FExchangeStart + std::chrono::milliseconds(ms)).time_since_epoch().count();
    }
    // The exchange is over, one way or another; its limits no longer apply.
    void EndExchange() {
        FDeadline = kNoDeadline;
        DoEndExchange();
    }

    // The exchange stops at its next check; a transfer in progress is aborted.
    void Cancel();
    bool IsCancelled() const { return FCancelled.load(); }

protected:
    TURLRequest(TURLClient& client, UnicodeString method, TURI url);
    virtual void DoCancel() {}
    virtual void DoEndExchange() {}

    TURI FURL;
    UnicodeString FMethodString;
    TStream* FSourceStream = nullptr;
    std::int32_t FConnectionTimeout;
    std::int32_t FSendTimeout;
    std::int32_t FResponseTimeout;
    std::int32_t FExchangeTimeout;
    TMinimumRate FMinimumRate;
    std::int64_t FMaxContentSize;
    static constexpr std::int64_t kNoDeadline = INT64_MIN;
    std::chrono::steady_clock::time_point FExchangeStart;
    std::atomic<std::int64_t> FDeadline{kNoDeadline};
    bool FSendTimeoutChanged = false;
    // The user name and password written in the URL.
    TCredentialsStorage::TCredential FURLCredential;
    TURLClient* FClient;
    std::atomic<bool> FCancelled{false};
    // Held while a send sets its options and while a cancellation runs.
    std::mutex FLock;
};

class TURLResponse : public virtual IURLResponse {
public:
    TStream& GetContentStream() override { return *FStream; }
    // The response's own memory stream, when the body goes there.
    TMemoryStream* OwnMemoryStream() {
        return FInternalStream && FStream == FInternalStream.get() ? FInternalStream.get()
                                                                   : nullptr;
    }

protected:
    // With no content stream the response keeps the body in a memory stream of its own.
    TURLResponse(std::shared_ptr<TURLRequest> request, TStream* content);

    std::shared_ptr<TURLRequest> FRequest;
    std::unique_ptr<TMemoryStream> FInternalStream;
    TStream* FStream;
};

// Process-wide map from an upper-cased scheme name to the client class that serves it.
class TURLSchemes {
public:
    using TFactory = std::function<std::unique_ptr<TURLClient>()>;

    // ENetException "Scheme \"%s\" already registered for %s" for a second registration.
    static void RegisterURLClientScheme(const UnicodeString& scheme, const UnicodeString& className,
                                        TFactory factory);
    static void UnRegisterURLClientScheme(const UnicodeString& scheme);
    // A new client of the class registered for the scheme; none when there is none.
    static std::unique_ptr<TURLClient> GetURLClientInstance(const UnicodeString& scheme);
};

} // namespace velora
