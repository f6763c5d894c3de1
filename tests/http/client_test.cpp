// The client against the local HTTPS server: what goes on the wire and what comes back.
#include "http/gzip_body.hpp"
#include "http/http_client.hpp"
#include "rtl/exceptions.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#ifdef _WIN32
#include "http/winhttp_proxy.hpp"

#include <windows.h>
#endif

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace velora {
namespace {

using test::LoggedRequest;
using test::TestServer;
using test::TestServerOptions;
using test::UnderWine;

// What each platform's HTTP service says for the same failures.
struct TransportTexts {
    const wchar_t* Refused;
    const wchar_t* CutOff;
    const wchar_t* ResetBeforeBody;
    const wchar_t* HeadersLate;
    const wchar_t* BodyStalled;
    const wchar_t* HandshakeLate;
    const wchar_t* UntrustedUnderWine;
    const char16_t* ClientClass;
    // The transport reports the TLS close alert, which alone ends a secure body without length.
    bool SeesCloseAlert;
};
#ifdef _WIN32
// Wine has no message texts for WinHTTP's codes.
constexpr TransportTexts kTexts{L"Error sending data: \\(12029\\) .*",
                                L"Error reading data: \\(12030\\) .*",
                                L"Error receiving data: \\(12030\\) .*",
                                L"Error receiving data: \\(12002\\) .*",
                                L"Error reading data: \\(12002\\) .*",
                                L"Error sending data: \\(12002\\) .*",
                                L"Error sending data: \\(12157\\) .*",
                                u"TWinHTTPClient",
                                false};
#else
constexpr TransportTexts kTexts{L"Error sending data: \\(7\\) Couldn't connect to server",
                                L"Error reading data: \\((18|56)\\) .+",
                                L"Error receiving data: \\(56\\) .+",
                                L"Error receiving data: \\(28\\) Timeout was reached",
                                L"Error reading data: \\(28\\) Timeout was reached",
                                L"Error sending data: \\(28\\) Timeout was reached",
                                L"",
                                u"TCurlHTTPClient",
                                true};
#endif

bool Matches(const UnicodeString& text, const wchar_t* pattern) {
    return std::regex_match(std::wstring(text.begin(), text.end()), std::wregex(pattern));
}

constexpr const char* kRoutes = R"({
  "/plain": {"body": "hello", "headers": [["Content-Type", "text/plain"]]},
  "/headers": {"body": "", "headers": [["X-Dup", "a"], ["x-dup", "b"], ["Set-Cookie", "s=1; Path=/"],
               ["Empty", ""], ["Content-Language", "en"]]},
  "/nolength": {"body": "until close", "no_content_length": true},
  "/chunked": {"body": "chunky", "chunked": true},
  "/empty": {"body": ""},
  "/cs/quoted": {"headers": [["Content-Type", "text/plain; charset=\"UTF-8\""]], "body_hex": "68c3a96c6c6f"},
  "/cs/none": {"headers": [["Content-Type", "text/plain"]], "body_hex": "68c3a96c6c6f"},
  "/cs/latin1": {"headers": [["Content-Type", "text/plain; charset=ISO-8859-1"]], "body_hex": "68e96c6c6f"},
  "/cs/cp1251": {"headers": [["Content-Type", "text/plain; charset='cp1251'"]], "body_hex": "c0"},
  "/cs/unknown": {"headers": [["Content-Type", "text/plain; charset=x-no-such-set"]], "body": "x"},
  "/cs/twoequals": {"headers": [["Content-Type", "text/plain; charset=ISO-8859-1=x"]], "body_hex": "68c3a96c6c6f"},
  "/cs/malformed": {"headers": [["Content-Type", "text/plain; charset=utf-8"]], "body_hex": "61ff62"},
  "/bom": {"body_hex": "efbbbf41"},
  "/gzip": {"body": "zipped text", "gzip": true},
  "/gzip-upper": {"headers": [["Content-Encoding", "GZIP"]],
                  "body_hex": "1f8b0800000000000203abca2c28484d512849ad280100b5bfee970b000000"},
  "/gzip-broken": {"headers": [["Content-Encoding", "gzip"]], "body": "not gzip at all"},
  "/gzip-truncated": {"headers": [["Content-Encoding", "gzip"]], "body_hex": "1f8b0800000000000203abca"},
  "/gzip-two": {"headers": [["Content-Encoding", "gzip"]], "body_hex": "1f8b0800000000000203abca2c28484d01005768c2e2060000001f8b0800000000000203532849ad280100c2a02c1d05000000"},
  "/gzip-trailing": {"headers": [["Content-Encoding", "gzip"]], "body_hex": "1f8b0800000000000203abca2c28484d512849ad280100b5bfee970b0000006a756e6b"},
  "/trailer": {"body": "chunky", "chunked": true, "headers": [["X-Before", "1"]],
               "trailers": ["HTTP/1.1 404 Gone: x", "X-After: 1"]},
  "/bomb/ratio": {"zeros": 8388608, "gzip": true},
  "/bomb/cap": {"body_size": 100000, "seed": 3, "zeros": 67108865, "gzip": true},
  "/big/exact": {"body_size": 65536, "seed": 5},
  "/big/length": {"body_size": 65537, "seed": 5},
  "/big/chunked": {"body_size": 70000, "seed": 5, "chunked": true},
  "/big/endless": {"body_size": 65536, "seed": 5, "chunked": true, "endless": true},
  "/status/500": {"status": 500, "body": "server broke"},
  "/status/204": {"status": 204},
  "/status/304": {"status": 304, "headers": [["Location", "/plain"]]},
  "/status/401": {"status": 401, "headers": [["WWW-Authenticate", "Basic realm=\"x\""]], "body": "who are you"},
  "/reason": {"reason": "Fine Thanks", "body": "x"},
  "/redirect/0": {"status": 302, "headers": [["Location", "/redirect/1"]]},
  "/redirect/1": {"status": 301, "headers": [["Location", "/redirect/2"]]},
  "/redirect/2": {"status": 302, "headers": [["Location", "/redirect/3"]]},
  "/redirect/3": {"status": 303, "headers": [["Location", "/redirect/4"]]},
  "/redirect/4": {"status": 307, "headers": [["Location", "/redirect/5"]]},
  "/redirect/5": {"status": 308, "headers": [["Location", "/redirect/6"]], "body": "dropped"},
  "/redirect/6": {"body": "arrived"},
  "/redirect/empty": {"status": 302, "headers": [["Location", "   "]], "body": "stay here"},
  "/redirect/invalid": {"status": 301, "headers": [["Location", "https://h:port/x"]]},
  "/redirect/deep/a": {"status": 301, "headers": [["Location", "../target"]], "body": "dropped"},
  "/redirect/target": {"body": "relative ok"},
  "/redirect/cross": {"status": 307, "headers": [["Location", "https://127.0.0.1:{port}/landing"]]},
  "/landing": {"body": "cross ok"},
  "/cookie/set": {"headers": [["Set-Cookie", "sid=abc; Path=/"], ["Set-Cookie", "deep=1; Path=/cookie"]],
                  "body": "set"},
  "/cookie/check": {"body": "checked"},
  "/cookie/mixed": {"headers": [["Set-Cookie", "old=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT"],
                                ["Set-Cookie", "gone=1; Max-Age=0"], ["Set-Cookie", "kept=1"],
                                ["Set-Cookie", "wide=1; Domain=127.0.0.1"]]},
  "/cookie/seen": {"body": "seen"},
  "/cookie/redirect": {"status": 302, "headers": [["Set-Cookie", "r=1; Path=/"], ["Location", "/cookie/check"]]},
  "/cookie/cross": {"status": 302, "headers": [["Set-Cookie", "mine=1; Path=/"],
                    ["Set-Cookie", "theirs=1; Domain=127.0.0.1; Path=/"],
                    ["Location", "https://127.0.0.1:{port}/cookie/there"]]},
  "/cookie/there": {"body": "there"},
  "/drop": {"body_size": 200000, "drop_after": 1000},
  "/drop/claimed": {"body_size": 1000, "headers": [["Content-Length", "2000000000"]],
                    "stall_after": 1000, "stall_ms": 1500, "close": true},
  "/drop/nolength": {"body_size": 200000, "no_content_length": true, "drop_after": 100000},
  "/drop/nolength-reset": {"body_size": 200000, "no_content_length": true, "drop_after": 100000,
                           "drop_with": "reset"},
  "/slow-headers": {"delay_ms": 5000, "body": "late"},
  "/slow-second": {"delay_ms": 1000, "body": "late"},
  "/stall": {"body_size": 100000, "stall_after": 1000, "stall_ms": 5000},
  "/trickle/body": {"body_size": 600, "trickle": {"bytes": 1, "every_ms": 50}},
  "/trickle/head": {"headers": [["X-Pad", "@PAD@"]], "body": "x",
                    "trickle": {"bytes": 1, "every_ms": 50, "head": true}},
  "/slow-hop/0": {"delay_ms": 400, "status": 302, "headers": [["Location", "/slow-hop/1"]]},
  "/slow-hop/1": {"delay_ms": 400, "status": 302, "headers": [["Location", "/slow-hop/2"]]},
  "/slow-hop/2": {"delay_ms": 400, "status": 302, "headers": [["Location", "/slow-hop/3"]]},
  "/slow-hop/3": {"delay_ms": 400, "status": 302, "headers": [["Location", "/plain"]]},
  "/rate/slow": {"body_size": 6000, "trickle": {"bytes": 100, "every_ms": 200}},
  "/rate/fast": {"body_size": 4000, "trickle": {"bytes": 400, "every_ms": 200}},
  "/big": {"body_file": "@BIGFILE@"}
})";

constexpr std::int64_t kBigSize = 3 * 1024 * 1024 + 123;

template <class E, class F> UnicodeString MessageOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return u"<other exception> " + U16(e.what());
    }
    return u"<no exception>";
}

Bytes BodyOf(IHTTPResponse& response) {
    TStream& stream = response.GetContentStream();
    Bytes bytes(static_cast<std::size_t>(stream.Size()));
    stream.SetPosition(0);
    if (!bytes.empty())
        stream.ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    stream.SetPosition(0);
    return bytes;
}

Bytes BigBody() {
    Bytes bytes(static_cast<std::size_t>(kBigSize));
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

class HttpClient : public testing::Test {
protected:
    static void SetUpTestSuite() {
        bigFile = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                  "/velora-http-big-" + std::to_string(getpid());
        const Bytes big = BigBody();
        std::ofstream(bigFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(big.data()),
                   static_cast<std::streamsize>(big.size()));
        std::string routes = kRoutes;
        routes.replace(routes.find("@BIGFILE@"), 9, bigFile);
        routes.replace(routes.find("@PAD@"), 5, std::string(300, 'p'));
        server = std::make_unique<TestServer>(TestServerOptions{routes});
    }
    static void TearDownTestSuite() {
        server.reset();
        std::remove(bigFile.c_str());
    }

    static UnicodeString Url(std::string_view path) { return U16(server->Url(path)); }
    static std::vector<LoggedRequest> RequestsFor(std::string_view path) {
        std::vector<LoggedRequest> found;
        for (auto& r : server->Requests())
            if (r.path == path)
                found.push_back(r);
        return found;
    }

    static inline std::unique_ptr<TestServer> server;
    static inline std::string bigFile;
    std::unique_ptr<THTTPClient> client = THTTPClient::Create();
};

TEST_F(HttpClient, SendsOnlyUserAgentHostAndConnectionHeaders) {
    ASSERT_NE(client, nullptr);
    const UnicodeString url =
        u"https://user:secret@localhost:" + IntToStr(server->Port()) + u"/plain?x=1#fragment";
    auto response = client->Get(url);
    EXPECT_EQ(response->GetStatusCode(), 200);
    EXPECT_EQ(response->ContentAsString(), u"hello");

    const auto requests = RequestsFor("/plain?x=1");
    ASSERT_EQ(requests.size(), 1u);
    const LoggedRequest& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("User-Agent"), "Corvalith URI Client/1.0");
    EXPECT_EQ(r.Header("Host"), "localhost:" + std::to_string(server->Port()));
    for (const auto& [name, value] : r.headers)
        EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Connection")
            << name << ": " << value;
}

TEST_F(HttpClient, CallerHeadersReplaceSameNamedOnes) {
    const TNetHeaders extra{{u"Accept", u"text/plain"}, {u"user-agent", u"Other/2"}};
    client->Get(Url("/plain?caller"), nullptr, &extra);
    const auto requests = RequestsFor("/plain?caller");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].CountHeader("Accept"), 1);
    EXPECT_EQ(requests[0].Header("Accept"), "text/plain");
    EXPECT_EQ(requests[0].CountHeader("User-Agent"), 1);
    EXPECT_EQ(requests[0].Header("User-Agent"), "Other/2");
}

TEST_F(HttpClient, HeaderListJoinsRepeatsAndKeepsCookiesOut) {
    auto response = client->Get(Url("/headers"));
    const TNetHeaders headers = response->GetHeaders();
    EXPECT_EQ(response->GetHeaderValue(u"X-DUP"), u"a, b");
    EXPECT_EQ(response->GetContentLanguage(), u"en");
    EXPECT_EQ(response->GetHeaderValue(u"Set-Cookie"), u"");
    for (const auto& h : headers)
        EXPECT_FALSE(SameText(h.Name, u"Set-Cookie"));
    ASSERT_EQ(response->GetCookies().size(), 1u);
    EXPECT_EQ(response->GetCookies()[0].Name, u"s");
    EXPECT_FALSE(response->ContainsHeader(u"Empty"));
    EXPECT_TRUE(response->ContainsHeader(u"x-dup"));
    EXPECT_EQ(response->GetStatusText(), u"OK");
    EXPECT_EQ(response->GetVersion(), THTTPProtocolVersion::HTTP_1_1);
    EXPECT_EQ(client->Get(Url("/reason"))->GetStatusText(), u"Fine Thanks");
}

TEST_F(HttpClient, ContentLengthAndBodyEndings) {
    struct Case {
        const char* Path;
        std::int64_t Length;
        const char16_t* Text;
    };
    for (const Case& c : {Case{"/plain", 5, u"hello"}, Case{"/nolength", -1, u"until close"},
                          Case{"/chunked", -1, u"chunky"}, Case{"/empty", 0, u""}}) {
        SCOPED_TRACE(c.Path);
        if (c.Length < 0 && std::string_view(c.Path) != "/chunked" && !kTexts.SeesCloseAlert) {
            const UnicodeString unproven =
                MessageOf<ENetHTTPResponseException>([&] { client->Get(Url(c.Path)); });
            EXPECT_TRUE(Matches(unproven, kTexts.CutOff)) << ToUtf8(unproven);
            continue;
        }
        auto response = client->Get(Url(c.Path));
        EXPECT_EQ(response->GetContentLength(), c.Length);
        EXPECT_EQ(response->GetContentStream().Position(), 0);
        EXPECT_EQ(response->ContentAsString(), c.Text);
    }
}

TEST_F(HttpClient, CharsetChoosesTheDecoder) {
    struct Case {
        const char* Path;
        const char16_t* Text;
    };
    for (const Case& c : {Case{"/cs/quoted", u"h\u00e9llo"}, Case{"/cs/none", u"h\u00e9llo"},
                          Case{"/cs/latin1", u"h\u00e9llo"}, Case{"/cs/cp1251", u"\u0410"},
                          Case{"/cs/twoequals", u"h\u00e9llo"}, Case{"/cs/malformed", u"a\ufffdb"},
                          Case{"/bom", u"\ufeffA"}}) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(client->Get(Url(c.Path))->ContentAsString(), c.Text);
    }
    auto unknown = client->Get(Url("/cs/unknown"));
    EXPECT_EQ(MessageOf<EEncodingError>([&] { unknown->ContentAsString(); }),
              u"Invalid encoding name");
    // A given encoding wins over the charset.
    EXPECT_EQ(
        client->Get(Url("/cs/quoted"))->ContentAsString(&TEncoding::GetEncoding(u"ISO-8859-1")),
        u"h\u00c3\u00a9llo");
}

TEST_F(HttpClient, BodyThatDecodesToNothingIsAnError) {
    class NothingEncoding : public TEncoding {
    public:
        Bytes GetBytes(std::u16string_view) const override { return {}; }
        UnicodeString GetString(const std::uint8_t*, std::size_t) const override { return {}; }
        UnicodeString Name() const override { return u"nothing"; }
    } nothing;
    auto response = client->Get(Url("/plain"));
    EXPECT_EQ(MessageOf<EEncodingError>([&] { response->ContentAsString(&nothing); }),
              SNoMappingForUnicode);
    EXPECT_EQ(client->Get(Url("/empty"))->ContentAsString(&nothing), u"");
}

TEST_F(HttpClient, GzipIsInflatedOnlyForTheExactName) {
    auto zipped = client->Get(Url("/gzip"));
    EXPECT_EQ(zipped->ContentAsString(), u"zipped text");
    const Bytes raw = BodyOf(*zipped);
    EXPECT_EQ(zipped->GetContentLength(), static_cast<std::int64_t>(raw.size()));
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(raw[0], 0x1f);
    EXPECT_EQ(raw[1], 0x8b);

    const UnicodeString upper = client->Get(Url("/gzip-upper"))->ContentAsString();
    EXPECT_EQ(upper.substr(0, 2), u"\u001f\ufffd");

    auto broken = client->Get(Url("/gzip-broken"));
    EXPECT_EQ(MessageOf<EZDecompressionError>([&] { broken->ContentAsString(); }), u"data error");
    auto truncated = client->Get(Url("/gzip-truncated"));
    EXPECT_EQ(MessageOf<EZDecompressionError>([&] { truncated->ContentAsString(); }),
              u"buffer error");
    // One member and nothing after it.
    for (const char* path : {"/gzip-two", "/gzip-trailing"}) {
        auto more = client->Get(Url(path));
        EXPECT_EQ(MessageOf<EZDecompressionError>([&] { more->ContentAsString(); }), u"data error")
            << path;
    }
}

TEST_F(HttpClient, TrailersOfAChunkedBodyLeaveTheHeadersAlone) {
    auto response = client->Get(Url("/trailer"));
    EXPECT_EQ(response->GetStatusCode(), 200);
    EXPECT_EQ(response->GetHeaderValue(u"X-Before"), u"1");
    EXPECT_EQ(response->ContentAsString(), u"chunky");
}

TEST_F(HttpClient, GzipBombsStopAtTheirBound) {
    // 8 MiB of zeros in about 8 KB passes 1,000 times its size; 64 MiB and more of anything
    // passes the fixed bound.
    for (const char* path : {"/bomb/ratio", "/bomb/cap"}) {
        auto bomb = client->Get(Url(path));
        EXPECT_EQ(MessageOf<EZDecompressionError>([&] { bomb->ContentAsString(); }),
                  u"buffer error")
            << path;
    }
}

TEST_F(HttpClient, BodiesStopAtTheContentSizeLimit) {
    client->SetMaxContentSize(65536);
    EXPECT_EQ(client->Get(Url("/big/exact"))->GetContentStream().Size(), 65536);
    for (const char* path : {"/big/length", "/big/chunked", "/big/endless"}) {
        EXPECT_EQ(MessageOf<EWriteError>([&] { client->Get(Url(path)); }), u"Stream write error")
            << path;
    }
}

TEST(GzipBody, InflatesUpToItsLimitAndNoFurther) {
    const std::string plain(10000, 'a');
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes packed(1000);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);

    EXPECT_EQ(InflateGzip(packed.data(), packed.size(), plain.size()).size(), plain.size());
    EXPECT_EQ(MessageOf<EZDecompressionError>(
                  [&] { InflateGzip(packed.data(), packed.size(), plain.size() - 1); }),
              u"buffer error");
    // The bound: 1,000 times the compressed size, at most 64 MiB.
    EXPECT_EQ(GzipInflateLimit(1), 1000u);
    EXPECT_EQ(GzipInflateLimit(67108), 67108000u);
    EXPECT_EQ(GzipInflateLimit(67109), 64u * 1024 * 1024);
}

TEST_F(HttpClient, DecompressionByTheTransportIsNotUndoneTwice) {
    if (UnderWine())
        GTEST_SKIP() << "Wine's WinHTTP ignores the decompression option";
    using C = THTTPCompressionMethod;
    for (const THTTPCompressionMethods methods :
         {THTTPCompressionMethods{C::GZip}, THTTPCompressionMethods{C::Deflate},
          THTTPCompressionMethods{C::Any}, THTTPCompressionMethods{C::Brotli}}) {
        client->SetAutomaticDecompression(methods);
        EXPECT_EQ(client->Get(Url("/gzip?transport"))->ContentAsString(), u"zipped text");
    }
    const auto asked = RequestsFor("/gzip?transport");
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(asked[1].Header("Accept-Encoding"), "deflate");
    EXPECT_EQ(asked[2].Header("Accept-Encoding"), "gzip, deflate");
    EXPECT_EQ(asked[3].CountHeader("Accept-Encoding"), 0);

    // What the transport inflates keeps to the bound ContentAsString keeps to.
    client->SetAutomaticDecompression({C::GZip});
    for (const char* path : {"/bomb/ratio", "/bomb/cap"})
        EXPECT_EQ(MessageOf<EZDecompressionError>([&] { client->Get(Url(path)); }), u"buffer error")
            << path;
}

TEST_F(HttpClient, CopyAfterContentAsStringStartsAtTheEnd) {
    auto response = client->Get(Url("/plain"));
    response->ContentAsString();
    TStream& body = response->GetContentStream();
    EXPECT_EQ(body.Position(), body.Size());
    TMemoryStream target;
    EXPECT_EQ(MessageOf<EReadError>(
                  [&] { target.CopyFrom(body, response->GetContentLength(), 1048576); }),
              u"Stream read error");
    EXPECT_EQ(target.Size(), 0);
    EXPECT_EQ(target.CopyFrom(body, 0, 1048576), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.Memory()), 5), "hello");
}

TEST_F(HttpClient, StatusesAreReturnedWithTheirBodies) {
    struct Case {
        const char* Path;
        std::int32_t Status;
        const char16_t* Text;
    };
    for (const Case& c :
         {Case{"/no/such/path", 404, u"not found"}, Case{"/status/500", 500, u"server broke"},
          Case{"/status/204", 204, u""}, Case{"/status/304", 304, u""},
          Case{"/status/401", 401, u"who are you"}, Case{"/redirect/empty", 302, u"stay here"}}) {
        SCOPED_TRACE(c.Path);
        auto response = client->Get(Url(c.Path));
        EXPECT_EQ(response->GetStatusCode(), c.Status);
        EXPECT_EQ(response->ContentAsString(), c.Text);
    }
    // The 401 went back as it came: asked once, no credentials tried.
    EXPECT_EQ(RequestsFor("/status/401").size(), 1u);
}

TEST_F(HttpClient, FollowsRedirectsUpToTheLimit) {
    EXPECT_EQ(client->Get(Url("/redirect/1"))->ContentAsString(), u"arrived");
    EXPECT_EQ(MessageOf<ENetHTTPRequestException>([&] { client->Get(Url("/redirect/0")); }),
              u"Maximum number of redirections (5) exceeded");
    EXPECT_EQ(client->Get(Url("/redirect/deep/a"))->ContentAsString(), u"relative ok");
    EXPECT_EQ(MessageOf<ENetURIException>([&] { client->Get(Url("/redirect/invalid")); }),
              u"Invalid URL: \"https://h:port/x\"");

    client->SetMaxRedirects(0);
    EXPECT_EQ(client->Get(Url("/redirect/6"))->GetStatusCode(), 200);
    client->SetHandleRedirects(false);
    EXPECT_EQ(client->Get(Url("/redirect/5"))->GetStatusCode(), 308);
}

TEST_F(HttpClient, RedirectToAnotherHostCarriesTheHeaders) {
    const TNetHeaders extra{{u"X-Trace", u"7"}};
    auto response = client->Get(Url("/redirect/cross"), nullptr, &extra);
    EXPECT_EQ(response->ContentAsString(), u"cross ok");
    const auto landing = RequestsFor("/landing");
    ASSERT_EQ(landing.size(), 1u);
    EXPECT_EQ(landing[0].Header("Host"), "127.0.0.1:" + std::to_string(server->Port()));
    EXPECT_EQ(landing[0].Header("User-Agent"), "Corvalith URI Client/1.0");
    EXPECT_EQ(landing[0].Header("X-Trace"), "7");
}

TEST_F(HttpClient, CallerStreamKeepsWhatItHeldAndItsPosition) {
    TMemoryStream stream;
    stream.WriteBuffer("XYZ", 3);
    auto response = client->Get(Url("/redirect/deep/a"), &stream);
    EXPECT_EQ(&response->GetContentStream(), &stream);
    EXPECT_EQ(stream.Position(), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()),
                          static_cast<std::size_t>(stream.Size())),
              "XYZrelative ok");
}

TEST_F(HttpClient, CookiesOfOneResponseGoWithTheNextRequest) {
    client->Get(Url("/cookie/set"));
    client->Get(Url("/cookie/check"));
    auto checks = RequestsFor("/cookie/check");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].Header("Cookie"), "deep=1; sid=abc");

    // A cookie set by a redirect response already goes with the redirected request.
    auto fresh = THTTPClient::Create();
    fresh->Get(Url("/cookie/redirect"));
    checks = RequestsFor("/cookie/check");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[1].Header("Cookie"), "r=1");

    auto noCookies = THTTPClient::Create();
    noCookies->SetAllowCookies(false);
    noCookies->Get(Url("/cookie/set"));
    noCookies->Get(Url("/cookie/check"));
    checks = RequestsFor("/cookie/check");
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[2].CountHeader("Cookie"), 0);
}

TEST_F(HttpClient, CookiesOfARedirectAreJudgedByTheHostThatSetThem) {
    EXPECT_EQ(client->Get(Url("/cookie/cross"))->ContentAsString(), u"there");
    // The redirecting host could not set a cookie for the next one, and kept its own.
    const auto there = RequestsFor("/cookie/there");
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].CountHeader("Cookie"), 0);
    client->Get(Url("/cookie/check?cross"));
    const auto back = RequestsFor("/cookie/check?cross");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Header("Cookie"), "mine=1");
}

TEST_F(HttpClient, ExpiredCookiesAndOtherHostsGetNone) {
    client->Get(Url("/cookie/mixed"));
    client->Get(Url("/cookie/seen"));
    // The same server under its address is another host.
    client->Get(u"https://127.0.0.1:" + IntToStr(server->Port()) + u"/cookie/seen");
    const auto seen = RequestsFor("/cookie/seen");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Header("Host"), "localhost:" + std::to_string(server->Port()));
    EXPECT_EQ(seen[0].Header("Cookie"), "kept=1");
    EXPECT_EQ(seen[1].CountHeader("Cookie"), 0);
    // A Domain that the answering host does not lie under was refused.
    for (const auto& cookie : client->CookieManager()->Cookies())
        EXPECT_NE(cookie.Name, u"wide");
}

TEST(HttpCookies, SecureCookiesStayOffPlainHttpAlsoAfterARedirect) {
    // Plain http may neither overwrite a secure cookie nor set one.
    TestServer plain(TestServerOptions{R"({"/landing": {"body": "plain", "headers": [
        ["Set-Cookie", "s=2; Path=/"], ["Set-Cookie", "n=1; Secure; Path=/"]]}})",
                                       0, true});
    TestServer secure(TestServerOptions{R"({
        "/set": {"headers": [["Set-Cookie", "s=1; Secure; Path=/"]]},
        "/to-plain": {"status": 302, "headers": [["Location", "http://localhost:)" +
                                        std::to_string(plain.Port()) + R"(/landing"]]}})"});
    auto client = THTTPClient::Create();
    client->SetAllowInsecureRedirects(true);
    client->Get(U16(secure.Url("/set")));
    EXPECT_EQ(client->Get(U16(secure.Url("/to-plain")))->ContentAsString(), u"plain");
    client->Get(U16(secure.Url("/set")));
    const auto asked = secure.Requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1].Header("Cookie"), "s=1");
    EXPECT_EQ(asked[2].Header("Cookie"), "s=1");
    const auto landing = plain.Requests();
    ASSERT_EQ(landing.size(), 1u);
    EXPECT_EQ(landing[0].CountHeader("Cookie"), 0);
}

TEST(HttpCookies, DomainThatIsAPublicSuffixIsRefused) {
    if (UnderWine())
        GTEST_SKIP() << "Wine resolves no names under localhost";
    TestServer plain(TestServerOptions{R"({"/set": {"headers": [
        ["Set-Cookie", "wide=1; Domain=localhost; Path=/"], ["Set-Cookie", "own=1; Path=/"]]},
        "/check": {"body": "checked"}})",
                                       0, true});
    auto client = THTTPClient::Create();
    const UnicodeString port = IntToStr(plain.Port());
    client->Get(u"http://a.localhost:" + port + u"/set");
    client->Get(u"http://b.localhost:" + port + u"/check");
    client->Get(u"http://a.localhost:" + port + u"/check");
    const auto asked = plain.Requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1].CountHeader("Cookie"), 0);
    EXPECT_EQ(asked[2].Header("Cookie"), "own=1");
}

// The memory the process holds now, in bytes: what a reservation claims counts whether or not
// it is touched.
std::int64_t ClaimedMemory() {
#ifdef _WIN32
    std::int64_t committed = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (auto* at = static_cast<char*>(nullptr);
         ::VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<char*>(region.BaseAddress) + region.RegionSize)
        if (region.State == MEM_COMMIT)
            committed += static_cast<std::int64_t>(region.RegionSize);
    return committed;
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:"))
            return std::stoll(line.substr(7)) * 1024;
    return -1;
#endif
}

TEST_F(HttpClient, LargeBodyOfKnownLengthIsReservedOnce) {
    auto response = client->Get(Url("/big"));
    ASSERT_EQ(response->GetContentLength(), kBigSize);
    auto* memory = dynamic_cast<TMemoryStream*>(&response->GetContentStream());
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->Capacity(), (kBigSize + 8191) / 8192 * 8192);
    TMemoryStream copy;
    copy.CopyFrom(*memory, response->GetContentLength(), 1048576);
    const Bytes expected = BigBody();
    ASSERT_EQ(copy.Size(), kBigSize);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), copy.Memory()));

    // A length the server only claims reserves little: memory follows what arrives.
    const std::int64_t before = ClaimedMemory();
    ASSERT_GT(before, 0);
    std::atomic<bool> done{false};
    std::int64_t most = before;
    std::thread watch([&] {
        while (!done) {
            most = std::max(most, ClaimedMemory());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const UnicodeString cut =
        MessageOf<ENetHTTPResponseException>([&] { client->Get(Url("/drop/claimed")); });
    done = true;
    watch.join();
    EXPECT_TRUE(Matches(cut, kTexts.CutOff)) << ToUtf8(cut);
    EXPECT_LT(most - before, 256 * 1024 * 1024);
}

TEST_F(HttpClient, TransportFailuresCarryThePlatformCodeAndText) {
    const UnicodeString refused = u"https://localhost:" + IntToStr(test::UnusedPort()) + u"/";
    const UnicodeString notThere =
        MessageOf<ENetHTTPClientException>([&] { client->Get(refused); });
    EXPECT_TRUE(Matches(notThere, kTexts.Refused)) << ToUtf8(notThere);

    // A body cut off before its length, or, without a length, ended by the transport going
    // away instead of the TLS close alert.
    for (const char* path : {"/drop", "/drop/nolength"}) {
        const UnicodeString dropped =
            MessageOf<ENetHTTPResponseException>([&] { client->Get(Url(path)); });
        EXPECT_TRUE(Matches(dropped, kTexts.CutOff)) << path << ": " << ToUtf8(dropped);
    }
    // A reset throws away what the client had not read yet, the header block too at times: it
    // fails the response or its body, whichever it hits.
    const UnicodeString reset =
        MessageOf<ENetException>([&] { client->Get(Url("/drop/nolength-reset")); });
    EXPECT_TRUE(Matches(reset, kTexts.CutOff) || Matches(reset, kTexts.ResetBeforeBody))
        << ToUtf8(reset);

    EXPECT_EQ(MessageOf<ENetURIException>([&] { client->Get(u"no-scheme"); }),
              u"Invalid URL: \"no-scheme\"");
}

TEST_F(HttpClient, SilenceEndsTheRequest) {
    client->SetResponseTimeout(1000);
    // Wine's WinHTTP waits for the headers without the response timeout.
    if (!UnderWine()) {
        const UnicodeString late =
            MessageOf<ENetHTTPClientException>([&] { client->Get(Url("/slow-headers")); });
        EXPECT_TRUE(Matches(late, kTexts.HeadersLate)) << ToUtf8(late);
    }
    const UnicodeString stalled =
        MessageOf<ENetHTTPResponseException>([&] { client->Get(Url("/stall")); });
    EXPECT_TRUE(Matches(stalled, kTexts.BodyStalled)) << ToUtf8(stalled);
}

TEST_F(HttpClient, ExchangeTimeoutEndsAPeerThatNeverFallsSilent) {
    client->SetExchangeTimeout(1500);
    struct Case {
        const char* Path;
        const wchar_t* Message;
    };
    // A body or a header block a byte at a time, and redirects that each take a while.
    for (const Case& c :
         {Case{"/trickle/body", kTexts.BodyStalled}, Case{"/trickle/head", kTexts.HeadersLate},
          Case{"/slow-hop/0", kTexts.HeadersLate}}) {
        const auto start = std::chrono::steady_clock::now();
        const UnicodeString late = MessageOf<ENetException>([&] { client->Get(Url(c.Path)); });
        EXPECT_TRUE(Matches(late, c.Message)) << c.Path << ": " << ToUtf8(late);
        // Wine's WinHTTP goes on waiting for the header block when the handle is closed under
        // it; the failure comes once the block is in.
        if (!(UnderWine() && std::string_view(c.Path) == "/trickle/head")) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << c.Path;
        }
    }
    // The limit is per exchange.
    EXPECT_EQ(client->Get(Url("/plain"))->ContentAsString(), u"hello");
}

// The headers are seen before the body: their callback may refuse the answer before any of the
// body is written, or shorten the exchange to what they announce.
TEST_F(HttpClient, HeadersCallbackComesBeforeTheBody) {
    std::vector<std::int32_t> statuses;
    client->SetReceiveHeadersCallback([&](IHTTPResponse& response, std::int32_t& timeout) {
        statuses.push_back(response.GetStatusCode());
        if (response.GetHeaderValue(u"Content-Length") == u"5") {
            throw EReadError(u"refused");
        }
        timeout = 1500;
    });
    TMemoryStream stream;
    EXPECT_EQ(MessageOf<EReadError>([&] { client->Get(Url("/plain"), &stream); }), u"refused");
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(statuses, std::vector<std::int32_t>{200});

    statuses.clear();
    client->SetExchangeTimeout(60000);
    const auto start = std::chrono::steady_clock::now();
    const UnicodeString late =
        MessageOf<ENetHTTPResponseException>([&] { client->Get(Url("/trickle/body")); });
    EXPECT_TRUE(Matches(late, kTexts.BodyStalled)) << ToUtf8(late);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));

    statuses.clear();
    client->Get(Url("/redirect/deep/a"));
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_TRUE(IsRedirectStatus(statuses.front()));
    EXPECT_EQ(statuses.back(), 200);
}

#ifdef _WIN32
TEST_F(HttpClient, ExchangeTimeoutBoundsTheProxyScriptLookup) {
    // The user's settings name a script that takes longer than the exchange may.
    winhttp::SetAutoConfigUrlForTests(Url("/slow-headers"));
    client->SetExchangeTimeout(1000);
    const auto start = std::chrono::steady_clock::now();
    const UnicodeString late = MessageOf<ENetException>([&] { client->Get(Url("/plain")); });
    EXPECT_TRUE(Matches(late, kTexts.HandshakeLate)) << ToUtf8(late);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    winhttp::SetAutoConfigUrlForTests(u"");
}
#endif

TEST_F(HttpClient, TrickleUnderTheMinimumRateCountsAsSilence) {
    client->SetMinimumRate({1024, 1000});
    const UnicodeString slow =
        MessageOf<ENetHTTPResponseException>([&] { client->Get(Url("/rate/slow")); });
    EXPECT_TRUE(Matches(slow, kTexts.BodyStalled)) << ToUtf8(slow);
    EXPECT_EQ(client->Get(Url("/rate/fast"))->GetContentStream().Size(), 4000);
}

TEST_F(HttpClient, SendTimeoutSetOnTheClientLeavesTheWaitToTheResponseTimeout) {
    client->SetSendTimeout(200);
    client->SetResponseTimeout(5000);
    EXPECT_EQ(client->Get(Url("/slow-second"))->ContentAsString(), u"late");
}

TEST(HttpTimeouts, HandshakeThatNeverAnswersIsAConnectionTimeout) {
    if (UnderWine())
        GTEST_SKIP() << "Wine's TLS handshake waits without a timeout";
    // TCP stands, TLS never starts.
    const test::SilentListener listener;
    auto client = THTTPClient::Create();
    client->SetConnectionTimeout(500);
    const auto start = std::chrono::steady_clock::now();
    const UnicodeString late = MessageOf<ENetHTTPClientException>(
        [&] { client->Get(u"https://127.0.0.1:" + IntToStr(listener.Port()) + u"/"); });
    EXPECT_TRUE(Matches(late, kTexts.HandshakeLate)) << ToUtf8(late);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HttpClient, SchemesAreRegisteredOnce) {
    EXPECT_EQ(MessageOf<ENetException>([] {
                  TURLSchemes::RegisterURLClientScheme(u"https", u"Other", [] { return nullptr; });
              }),
              u"Scheme \"HTTPS\" already registered for " + UnicodeString(kTexts.ClientClass));
}

class UntrustedServer : public testing::TestWithParam<const char*> {};

TEST_P(UntrustedServer, IsRejectedAsACertificateFailure) {
    TestServerOptions options;
    options.certificate = GetParam();
    TestServer server(options);
    auto client = THTTPClient::Create();
    if (UnderWine()) {
        // Wine reports every TLS failure alike, without reasons: refused all the same.
        const UnicodeString refused =
            MessageOf<ENetHTTPClientException>([&] { client->Get(U16(server.Url("/"))); });
        EXPECT_TRUE(Matches(refused, kTexts.UntrustedUnderWine)) << ToUtf8(refused);
    } else {
        EXPECT_EQ(
            MessageOf<ENetHTTPCertificateException>([&] { client->Get(U16(server.Url("/"))); }),
            u"Server Certificate Invalid or not present");
        EXPECT_FALSE(client->SecureFailureReasons().Empty());
    }
    EXPECT_TRUE(server.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, UntrustedServer,
                         testing::Values("selfsigned", "expired", "wronghost"));

} // namespace
} // namespace velora
