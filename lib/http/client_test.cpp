#include "http/client.h"

#include <gtest/gtest.h>

#include "support/http_peer.h"
#include "support/paced_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace http {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience(10000);
constexpr milliseconds kShortStall(300);

// The whole body, or the first read error's text prefixed with "error: ".
std::string ReadAll(Response& response) {
  std::string body;
  char chunk[32768];
  for (;;) {
    auto n = response.Read(chunk, sizeof chunk);
    if (!n) return "error: " + n.error().text;
    if (*n == 0) return body;
    body.append(chunk, *n);
  }
}

// The whole body as CopyTo hands it over, or its error's text prefixed with "error: ".
std::string CopyAll(Response& response) {
  std::string body;
  auto copied = response.CopyTo([&body](std::string_view piece) -> std::expected<void, base::Error> {
    body.append(piece);
    return {};
  });
  return copied ? body : "error: " + copied.error().text;
}

// The body of a GET that must succeed.
std::string Fetch(Client& client, const std::string& url) {
  auto response = client.Get(url, kPatience);
  if (!response) return "error: " + response.error().text;
  return ReadAll(*response);
}

// The error text of a GET that must fail before a response.
std::string Failure(Client& client, const std::string& url, milliseconds stall = kPatience) {
  auto response = client.Get(url, stall);
  return response ? "no error" : response.error().text;
}

ClientConfig ConfigWithClock(TransferClock& clock) {
  ClientConfig config;
  config.clock = &clock;
  return config;
}

std::string PeerPattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7) % 251);
  return out;
}

// The client's stall bound runs on the peer's pace: time passes only while the peer holds or
// the test says so.
class ClientTest : public ::testing::Test {
 protected:
  HttpPeer peer_;
  PacedClock clock_{peer_};
  Client client_{ConfigWithClock(clock_)};
};

TEST_F(ClientTest, SendsOnlyOurHeaders) {
  const std::string headers = Fetch(client_, peer_.Url("/headers"));
  EXPECT_NE(headers.find("Accept-Encoding: gzip\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("User-Agent: tessald\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Accept:"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Referer:"), std::string::npos) << headers;
}

TEST_F(ClientTest, DecodesGzipOnlyWhenWholeAndLabelled) {
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "tessald gzip test line\n";
  struct Case {
    const char* path;
    std::string body;  // "" when only the first bytes are checked
    const char* starts_with;
  };
  const Case cases[] = {
      {"/gzip", plain, ""},
      // Expands far beyond the read buffer: decoding pauses and resumes many times.
      {"/gzipbytes/3000000", PeerPattern(3000000), ""},
      // A gzip stream cut short must never pass for a whole body, with or without a length.
      {"/gzipcut", "", "error: unexpected EOF"},
      {"/gzipshort", "", "error: unexpected EOF"},
      // Without "Content-Encoding: gzip" the bytes are the content, compressed or not.
      {"/gzipfile", "", "\x1f\x8b"},
      {"/deflate", "", "\x78"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = Fetch(client_, peer_.Url(c.path));
    if (c.body.empty()) {
      EXPECT_TRUE(got.starts_with(c.starts_with)) << got.substr(0, 100);
      if (!got.starts_with("error: ")) {
        EXPECT_LT(got.size(), plain.size());
      }
    } else {
      EXPECT_TRUE(got == c.body) << "got " << got.size() << " bytes: " << got.substr(0, 100);
    }
  }
}

TEST_F(ClientTest, LargeBodyArrivesWhole) {
  // Far more than the read buffer: the transfer pauses and resumes many times.
  EXPECT_EQ(Fetch(client_, peer_.Url("/bytes/3000000")), PeerPattern(3000000));
}

TEST_F(ClientTest, RequestsMustNotOverlap) {
  // While a response is open, a second request fails at once, password hidden, and leaves the
  // open one intact; once the response is gone the client takes the next request.
  const std::string url = peer_.Url("/bytes/100000");
  const std::string overlapping = "http://user:secret@" + url.substr(std::string("http://").size());
  {
    auto open = client_.Get(url, kPatience);
    ASSERT_TRUE(open.has_value()) << open.error().text;
    EXPECT_EQ(Failure(client_, overlapping),
              "Get \"http://user:***@" + url.substr(std::string("http://").size()) +
                  "\": another request of this client is still open");
    EXPECT_EQ(ReadAll(*open), PeerPattern(100000));
  }
  EXPECT_EQ(Fetch(client_, url), PeerPattern(100000));
}

TEST_F(ClientTest, RedirectChainsStopAtTenRequests) {
  EXPECT_EQ(Fetch(client_, peer_.Url("/redirect/9")), "done\n");
  EXPECT_EQ(Failure(client_, peer_.Url("/redirect/10")),
            "Get \"" + peer_.Url("/redirect/0") + "\": stopped after 10 redirects");
  // The refused Location stands in the URL's place, its inherited password hidden.
  const std::string base = "127.0.0.1:" + std::to_string(peer_.port());
  EXPECT_EQ(Failure(client_, "http://u:pw@" + base + "/redirect/10"),
            "Get \"http://u:***@" + base + "/redirect/0\": stopped after 10 redirects");
  // The client is still usable after a refused chain.
  EXPECT_EQ(Fetch(client_, peer_.Url("/redirect/1")), "done\n");
}

TEST_F(ClientTest, FollowsTheRedirectStatusesWithGet) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    const std::string seen = Fetch(client_, peer_.Url("/to?code=" + std::to_string(code) + "&loc=/headers"));
    EXPECT_TRUE(seen.starts_with("GET /headers HTTP/1.1\n")) << seen;
  }
  // Other 3xx answers are final responses, Location or not.
  for (int code : {300, 305}) {
    SCOPED_TRACE(code);
    auto response = client_.Get(peer_.Url("/to?code=" + std::to_string(code) + "&loc=/headers"), kPatience);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status().code, code);
    EXPECT_EQ(ReadAll(*response), "moved\n");
  }
}

TEST_F(ClientTest, RedirectWithoutLocationIsTheResponse) {
  auto response = client_.Get(peer_.Url("/noloc"), kPatience);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status().code, 302);
  EXPECT_EQ(ReadAll(*response), "no location\n");
}

TEST_F(ClientTest, RefererAndCredentials) {
  const std::string base = "127.0.0.1:" + std::to_string(peer_.port());
  const std::string other_host = "localhost:" + std::to_string(peer_.port());
  const std::string authorization = "Authorization: Basic dXNlcjpzZWNyZXQ=\n";  // user:secret
  // The first request carries the URL's credentials.
  const std::string direct = Fetch(client_, "http://user:secret@" + base + "/headers");
  EXPECT_NE(direct.find(authorization), std::string::npos) << direct;

  // A redirect within the host keeps them and names where it came from, without them.
  const std::string same_host = Fetch(client_, "http://user:secret@" + base + "/to?loc=/headers#part");
  EXPECT_NE(same_host.find("Referer: http://" + base + "/to?loc=/headers\n"), std::string::npos) << same_host;
  EXPECT_NE(same_host.find(authorization), std::string::npos) << same_host;

  // Another host never sees them.
  const std::string elsewhere =
      Fetch(client_, "http://user:secret@" + base + "/to?loc=http://" + other_host + "/headers");
  EXPECT_TRUE(elsewhere.starts_with("GET /headers HTTP/1.1\n")) << elsewhere;
  EXPECT_EQ(elsewhere.find("Authorization:"), std::string::npos) << elsewhere;
  EXPECT_NE(elsewhere.find("Referer: http://" + base + "/to?loc=http://" + other_host + "/headers\n"),
            std::string::npos)
      << elsewhere;
}

TEST_F(ClientTest, SchemesOtherThanHttpFail) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://user:secret@example.invalid/f", "Get \"ftp://user:***@example.invalid/f\": unsupported protocol scheme \"ftp\""},
      {"example.invalid/image", "Get \"example.invalid/image\": unsupported protocol scheme \"\""},
      {"", "Get \"\": unsupported protocol scheme \"\""},
      {peer_.Url("/to?loc=gopher://u:pw@example.invalid/x"),
       "Get \"gopher://u:***@example.invalid/x\": unsupported protocol scheme \"gopher\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Failure(client_, c.url), c.error);
  }
}

TEST_F(ClientTest, StallIsBounded) {
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(peer_.port()) + "/stall";
  EXPECT_EQ(Failure(client_, url, kShortStall),
            "Get \"http://user:***@127.0.0.1:" + std::to_string(peer_.port()) + "/stall\": no data received for 300ms");

  auto response = client_.Get(peer_.Url("/stallbody"), kShortStall);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(ReadAll(*response), "error: no data received for 300ms");
}

TEST_F(ClientTest, SlowButSteadyServerIsNotCutOff) {
  // About 512 bytes every 50 ms for about 1.5 s in all: every 500 ms window holds several KiB.
  auto response = client_.Get(peer_.Url("/slow/50"), milliseconds(500));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(ReadAll(*response), std::string(20 * 512, 's'));
}

TEST_F(ClientTest, TricklingServerIsCutOff) {
  // A piece every third of the window: never silent for a whole window, yet far too slow.
  constexpr milliseconds kWindow(900);
  const std::string slow = "download slower than 1024 bytes in 900ms";
  const std::string headers_url = peer_.Url("/trickleheaders/300");
  EXPECT_EQ(Failure(client_, headers_url, kWindow), "Get \"" + headers_url + "\": " + slow);

  auto response = client_.Get(peer_.Url("/trickle/300"), kWindow);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(ReadAll(*response), "error: " + slow);
}

TEST_F(ClientTest, SlowReaderIsNotHeldAgainstTheServer) {
  // The reader stays away longer than the window, again and again, while a steady server (512
  // bytes every 50 ms) goes on sending and the body waits for it.
  constexpr milliseconds kWindow(300);
  auto response = client_.Get(peer_.Url("/slow/50"), kWindow);
  ASSERT_TRUE(response) << response.error().text;
  clock_.Advance(kWindow * 2);
  std::string body;
  char chunk[32768];
  for (int away = 0;; ++away) {
    auto n = response->Read(chunk, sizeof chunk);
    ASSERT_TRUE(n) << n.error().text << " after " << body.size() << " bytes";
    if (*n == 0) break;
    body.append(chunk, *n);
    if (away < 3) clock_.Advance(kWindow * 2);
  }
  EXPECT_EQ(body, std::string(20 * 512, 's'));
}

TEST_F(ClientTest, TruncatedBodyIsUnexpectedEof) {
  for (const char* path : {"/truncated", "/chunkedcut"}) {
    SCOPED_TRACE(path);
    auto response = client_.Get(peer_.Url(path), kPatience);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(ReadAll(*response), "error: unexpected EOF");
  }
}

TEST_F(ClientTest, CopyToHandsOverWhatReadWould) {
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "tessald gzip test line\n";
  const std::string slow = "error: download slower than 1024 bytes in 900ms";
  struct Case {
    const char* path;
    size_t read_first;  // bytes taken with Read before the rest is copied: left in the buffer or paused
    milliseconds stall;
    std::string expected;
  };
  const Case cases[] = {
      {"/bytes/3000000", 0, kPatience, PeerPattern(3000000)},
      {"/bytes/3000000", 1000, kPatience, PeerPattern(3000000)},
      {"/gzipbytes/3000000", 0, kPatience, PeerPattern(3000000)},
      {"/gzipbytes/3000000", 1000, kPatience, PeerPattern(3000000)},
      {"/gzip", 0, kPatience, plain},
      {"/gzip", 10, kPatience, plain},
      {"/empty", 0, kPatience, ""},
      {"/truncated", 0, kPatience, "error: unexpected EOF"},
      {"/chunkedcut", 0, kPatience, "error: unexpected EOF"},
      {"/gzipcut", 0, kPatience, "error: unexpected EOF"},
      {"/gzipshort", 0, kPatience, "error: unexpected EOF"},
      {"/stallbody", 0, kShortStall, "error: no data received for 300ms"},
      {"/trickle/300", 0, milliseconds(900), slow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " after " + std::to_string(c.read_first));
    auto response = client_.Get(peer_.Url(c.path), c.stall);
    ASSERT_TRUE(response) << response.error().text;
    std::string got(c.read_first, '\0');
    for (size_t taken = 0; taken < c.read_first;) {
      auto n = response->Read(got.data() + taken, c.read_first - taken);
      ASSERT_TRUE(n && *n > 0) << (n ? "end of body" : n.error().text);
      taken += *n;
    }
    const std::string rest = CopyAll(*response);
    if (rest.starts_with("error: ")) {
      EXPECT_EQ(rest, c.expected);
    } else {
      got += rest;
      EXPECT_TRUE(got == c.expected) << "got " << got.size() << " bytes: " << got.substr(0, 100);
    }
  }
}

TEST_F(ClientTest, SinkFailureStopsTheTransferWithItsOwnError) {
  for (const char* path : {"/bytes/3000000", "/gzipbytes/3000000"}) {
    SCOPED_TRACE(path);
    {
      auto response = client_.Get(peer_.Url(path), kPatience);
      ASSERT_TRUE(response) << response.error().text;
      int calls = 0;
      size_t taken = 0;
      auto copied = response->CopyTo([&](std::string_view piece) -> std::expected<void, base::Error> {
        ++calls;
        taken += piece.size();
        if (calls == 2) return base::Fail(base::StatusCode::kDataLoss, "disk gone");
        return {};
      });
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().text, "disk gone");
      EXPECT_EQ(copied.error().code, base::StatusCode::kDataLoss);
      EXPECT_EQ(calls, 2);
      EXPECT_LT(taken, 3000000u);
    }
    // The abandoned transfer leaves the client whole.
    EXPECT_EQ(Fetch(client_, peer_.Url("/bytes/1000")), PeerPattern(1000));
  }
}

TEST_F(ClientTest, SlowSinkIsNotHeldAgainstTheServer) {
  // The sink stays away longer than the window, again and again: while a server that sends only
  // once the client has read what came before sends nothing, and while a slow but steady server
  // (512 bytes every 100 ms) goes on sending.
  struct Case {
    const char* path;
    milliseconds window;
    std::string expected;
  };
  const Case cases[] = {
      {"/pieces/3000000", milliseconds(300), PeerPattern(3000000)},
      {"/slow/100", milliseconds(500), std::string(20 * 512, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = client_.Get(peer_.Url(c.path), c.window);
    ASSERT_TRUE(response) << response.error().text;
    std::string body;
    auto copied = response->CopyTo([&, away = 0](std::string_view piece) mutable -> std::expected<void, base::Error> {
      body.append(piece);
      if (away++ < 3) clock_.Advance(c.window * 2);
      return {};
    });
    ASSERT_TRUE(copied) << copied.error().text << " after " << body.size() << " bytes";
    EXPECT_TRUE(body == c.expected) << body.size() << " bytes";
  }
}

TEST_F(ClientTest, OversizedHeadersSayWhichLimitStoppedThem) {
  // libcurl's caps are met long before ours (10 MiB): a line with its line end may not reach
  // 100 KiB, the block (status line and closing blank line included) may not pass 300 KiB. A
  // block whose blank line passes it fails before its body is read too.
  const std::string line = "server response header line reached 102400 bytes";
  const std::string total = "server response headers exceeded 307200 bytes";
  struct Case {
    const char* path;
    std::string cause;
  };
  const Case cases[] = {
      {"/bigline/102400", line}, {"/bigline/153600", line},        {"/bigline/9437184", line},
      {"/headerblock/307201", total}, {"/headerblock/307203", total}, {"/bigheaders/409600", total},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Failure(client_, peer_.Url(c.path)), "Get \"" + peer_.Url(c.path) + "\": " + c.cause);
  }
  for (const char* path : {"/bigheaders/1000", "/bigline/102399", "/headerblock/307200"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Fetch(client_, peer_.Url(path)), "big\n");
  }
}

TEST_F(ClientTest, ProxyFromConfig) {
  ClientConfig config;
  config.proxy.http_proxy = "127.0.0.1:" + std::to_string(peer_.port());
  Client proxied(config);
  // The peer answers proxy requests itself; the request line shows the absolute URL went to it.
  const std::string seen = Fetch(proxied, "http://example.invalid/headers");
  EXPECT_TRUE(seen.starts_with("GET http://example.invalid/headers HTTP/1.1\n")) << seen;
  // Loopback targets never go through the proxy.
  EXPECT_TRUE(Fetch(proxied, peer_.Url("/headers")).starts_with("GET /headers HTTP/1.1\n"));

  config.proxy.cgi = true;
  Client cgi(config);
  EXPECT_EQ(Failure(cgi, "http://example.invalid/headers"),
            "Get \"http://example.invalid/headers\": refusing to use HTTP_PROXY value in CGI environment");
}

class TlsClientTest : public ::testing::Test {
 protected:
  TempDir dir_;
  HttpPeer tls_peer_{dir_.path().string()};
  HttpPeer plain_peer_;
};

TEST_F(TlsClientTest, VerifiesAgainstTheTrustStore) {
  Client system_trust{ClientConfig{}};
  EXPECT_EQ(Failure(system_trust, tls_peer_.Url("/empty")),
            "Get \"" + tls_peer_.Url("/empty") + "\": x509: certificate signed by unknown authority");

  Client test_trust{ClientConfig{dir_ / "ca.crt", "", {}}};
  EXPECT_EQ(Fetch(test_trust, tls_peer_.Url("/redirect/1")), "done\n");
  // From https to http no Referer is sent; https to https keeps it.
  const std::string to_plain = Fetch(test_trust, tls_peer_.Url("/to?loc=" + plain_peer_.Url("/headers")));
  EXPECT_TRUE(to_plain.starts_with("GET /headers HTTP/1.1\n")) << to_plain;
  EXPECT_EQ(to_plain.find("Referer:"), std::string::npos) << to_plain;
  const std::string to_tls = Fetch(test_trust, tls_peer_.Url("/to?loc=/headers"));
  EXPECT_NE(to_tls.find("Referer: " + tls_peer_.Url("/to?loc=/headers")), std::string::npos) << to_tls;
}

TEST(ClientConfig, TrustStoreFromTheEnvironment) {
  {
    ScopedEnv env({{"SSL_CERT_FILE", "/tmp/ca.pem"}, {"SSL_CERT_DIR", "/tmp/a:/tmp/b"}});
    const ClientConfig config = ClientConfig::FromEnvironment();
    EXPECT_EQ(config.ca_file, "/tmp/ca.pem");
    EXPECT_EQ(config.ca_dir, "/tmp/a");
  }
  ScopedEnv empty({{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", nullptr}});
  const ClientConfig config = ClientConfig::FromEnvironment();
  EXPECT_EQ(config.ca_file, "");
  EXPECT_EQ(config.ca_dir, "");
}

}  // namespace
}  // namespace http
