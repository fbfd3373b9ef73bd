// The download client against a loopback server of the test's own: what the
// installer relies on (the body exactly in the file, the status, the error
// body as text) and every way a download can go wrong.
#include "HttpClient.h"
#include "http_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

using Platform::ENetHTTPBodyTooLarge;
using Platform::ENetHTTPClientException;
using Platform::THTTPClient;
using Platform::THTTPResponse;

namespace {

class HttpClientTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    Root = std::make_unique<kvtest::TScratchDir>();
    Server = std::make_unique<kvtest::TTestServer>(Root->Path());
  }
  static void TearDownTestSuite() {
    Server.reset();
    Root.reset();
  }

  void SetUp() override { File = kvtest::CreateFreshFile(Work / "download"); }
  void TearDown() override { close(File); }

  // GETs Path with a short stall time-out; the body goes into File.
  THTTPResponse Get(const std::string& Path) {
    THTTPClient client;
    client.StallTimeoutSeconds = 2;
    return client.Get(Server->Url(Path), File);
  }

  // The message of the exception a GET of Url raises.
  std::string FailureOf(const std::string& Url) {
    THTTPClient client;
    client.StallTimeoutSeconds = 2;
    try {
      client.Get(Url, File);
    } catch (const ENetHTTPClientException& e) {
      return e.Message();
    }
    ADD_FAILURE() << "no exception for " << Url;
    return "";
  }

  std::string Body() { return kvtest::ReadWholeFile(Work / "download"); }

  static inline std::unique_ptr<kvtest::TScratchDir> Root;
  static inline std::unique_ptr<kvtest::TTestServer> Server;
  kvtest::TScratchDir Work;
  int File = -1;
};

TEST_F(HttpClientTest, BinaryBodyLandsExactlyInTheFreshFile) {
  const std::string data = kvtest::RandomBytes(3 * 1024 * 1024);
  kvtest::WriteWholeFile(*Root / "archive.bin", data);

  THTTPResponse r = Get("/file/archive.bin");

  EXPECT_EQ(r.GetStatusCode(), 200);
  const std::string got = Body();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the file differs from what the server sent";
}

TEST_F(HttpClientTest, ErrorBodiesReadBackAsText) {
  const std::string text = "No release here: Größe ½\n";
  struct Case {
    const char* path;
    int status;
    std::string expected;
  } cases[] = {
      {"/error/404/plain", 404, text},
      {"/error/404/gzip", 404, text},
      {"/error/404/zlib", 404, text},
      {"/error/404/rawdeflate", 404, text},
      {"/error/404/GZIP", 404, text},  // header names and encodings are read without regard to case
      // ISO-8859-1 bytes are no UTF-8: each is replaced, nothing invalid
      // reaches the window.
      {"/error/500/latin1", 500, "No release here: Gr\uFFFD\uFFFDe \uFFFD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(ftruncate(File, 0), 0);
    ASSERT_EQ(lseek(File, 0, SEEK_SET), 0);
    THTTPResponse r = Get(c.path);
    EXPECT_EQ(r.GetStatusCode(), c.status);
    EXPECT_EQ(r.ContentAsString(), c.expected);
  }
}

// ---- how much of an error body becomes text ----

constexpr size_t cLimit = THTTPResponse::cMaxContentText;

std::string Repeat(const std::string& Unit, size_t Count) {
  std::string r;
  for (size_t i = 0; i < Count; ++i) r += Unit;
  return r;
}

std::string CutMark(size_t Kept) { return " [\u2026 cut after " + std::to_string(Kept) + " bytes]"; }

TEST_F(HttpClientTest, ErrorTextIsCutAtTheLimitOnACharacterBoundary) {
  const std::string a(cLimit, 'a');
  const std::string euro = "\u20AC", clef = "\U0001D11E";  // three and four bytes
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
    size_t limit = cLimit;
  } cases[] = {
      {"short", "No release here", "No release here"},
      {"exactly the limit", a, a},
      {"one byte over", a + "b", a + CutMark(cLimit)},
      {"far over", a + std::string(cLimit, 'b'), a + CutMark(cLimit)},
      {"character ends at the limit", a.substr(2) + "\u00E9z", a.substr(2) + "\u00E9" + CutMark(cLimit)},
      {"two-byte character across the limit", a.substr(1) + "\u00E9z", a.substr(1) + CutMark(cLimit - 1)},
      {"three-byte character, one byte in", a.substr(1) + euro + "z", a.substr(1) + CutMark(cLimit - 1)},
      {"three-byte character, two bytes in", a.substr(2) + euro + "z", a.substr(2) + CutMark(cLimit - 2)},
      {"four-byte character, three bytes in", a.substr(3) + clef + "z", a.substr(3) + CutMark(cLimit - 3)},
      {"four-byte character at the very end", a.substr(4) + clef, a.substr(4) + clef},
      // An invalid byte becomes three bytes of text: the limit counts text.
      {"replacement across the limit", a.substr(2) + "\xFFz", a.substr(2) + CutMark(cLimit - 2)},
      {"replacements only", std::string(cLimit / 3, '\xFF') + "\xFF",
       Repeat("\uFFFD", cLimit / 3) + CutMark(cLimit / 3 * 3)},
      {"smaller limit", "No release here", "No release" + CutMark(10), 10},
  };
  for (const char* enc : {"plain", "gzip", "zlib", "rawdeflate"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(enc) + ", " + c.what);
      kvtest::WriteWholeFile(*Root / "body", c.body);
      ASSERT_EQ(ftruncate(File, 0), 0);
      ASSERT_EQ(lseek(File, 0, SEEK_SET), 0);
      THTTPResponse r = Get(std::string("/text/404/") + enc + "/body");
      ASSERT_EQ(r.GetStatusCode(), 404);
      const std::string text = c.limit == cLimit ? r.ContentAsString() : r.ContentAsString(c.limit);
      EXPECT_EQ(text.size(), c.expected.size());
      EXPECT_TRUE(text == c.expected) << "text differs; its end: " << text.substr(text.size() - std::min<size_t>(text.size(), 60));
    }
  }
}

// Whatever the server sends as an error page, the program stays small: a
// gzip bomb (1 MiB that inflates to 1 GiB), a plain body of 200 MiB and one
// that never ends give the limit's worth of text, reading it back takes no
// more memory than a short one, and the file keeps no more than the client's
// cap for failure bodies (a 200 body is kept whole: see the first test). The
// peak covers the download and the reading back.
TEST_F(HttpClientTest, HugeErrorBodiesStayWithinTheLimitMemoryAndDisk) {
  // 65536 is not a multiple of three, and BULK_TEXT's bytes 65535 and 65536
  // are its "½": both cuts fall inside a character.
  std::string bulk;
  while (bulk.size() < cLimit) bulk += "Not found: Gr\u00F6\u00DFe \u00BD ";
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/bomb/404", Repeat("\u20AC", cLimit / 3) + CutMark(cLimit - 1)},
      {"/bulk/404/200", bulk.substr(0, cLimit - 1) + CutMark(cLimit - 1)},
      {"/endless/404", bulk.substr(0, cLimit - 1) + CutMark(cLimit - 1)},
  };
  const long long cap = THTTPClient().MaxFailureBodyBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(ftruncate(File, 0), 0);
    ASSERT_EQ(lseek(File, 0, SEEK_SET), 0);
    kvtest::ResetPeakMemory();
    const long before = kvtest::PeakMemoryKiB();
    THTTPResponse r = Get(c.path);
    const std::string text = r.ContentAsString();
    const long growth = kvtest::PeakMemoryKiB() - before;
    const long long kept = lseek(File, 0, SEEK_END);
    std::cout << "[ memory   ] " << c.path << ": peak grew by " << growth << " KiB, " << kept << " bytes on disk\n";
    EXPECT_EQ(r.GetStatusCode(), 404);
    EXPECT_LE(kept, cap);
    EXPECT_TRUE(text == c.expected) << "text of " << text.size() << " bytes differs; its end: "
                                    << text.substr(text.size() - std::min<size_t>(text.size(), 60));
    EXPECT_LT(growth, 100 * 1024) << "KiB";
  }
}

// A download has a limit of its own. However its size shows (announced, not
// announced, announced wrongly), a 200 body beyond the limit raises, and the
// file never holds more than the limit: nothing at all when the length said
// so in advance. Neither a redirect on the way nor an error page is held to
// it: those keep their own rule.
TEST_F(HttpClientTest, OkBodyBeyondItsLimitRaisesAndNeverFillsTheFile) {
  constexpr long long cMax = 4096, cFailureMax = 16 * 1024;
  std::string bulk;  // what the server's bulk bodies begin with
  while (bulk.size() < 4 * cFailureMax) bulk += "Not found: Gr\u00F6\u00DFe \u00BD ";
  const std::string atLimit = bulk.substr(0, cMax);
  kvtest::WriteWholeFile(*Root / "at-limit", atLimit);
  kvtest::WriteWholeFile(*Root / "over-limit", bulk.substr(0, cMax + 1));
  kvtest::WriteWholeFile(*Root / "error-page", bulk.substr(0, 2 * cMax));
  struct Case {
    const char* what;
    const char* path;
    int status;        // 0: raises ENetHTTPBodyTooLarge
    std::string file;  // what the file holds afterwards
    long long limit = cMax;
  } cases[] = {
      {"announced one byte over", "/file/over-limit", 0, ""},
      {"announced a MiB", "/bulk/200/1", 0, ""},
      // Ends with the headers: waiting for the body would run into the stall.
      {"announced over, body never comes", "/stall/body", 0, "", 50},
      {"close-delimited, never ends", "/endless/200", 0, atLimit},
      {"chunked, one byte over", "/chunked/200/4097", 0, atLimit},
      {"chunked, announced as far less", "/chunked/200/65536/10", 0, atLimit},
      {"announced, exactly the limit", "/file/at-limit", 200, atLimit},
      {"chunked, exactly the limit, announced as far more", "/chunked/200/4096/1048576", 200, atLimit},
      {"redirected to one announced over", "/goto//file/over-limit", 0, ""},
      {"redirects with bodies over the limit", "/redirect/2/65536", 200, "arrived"},
      {"error page over the limit, within its own", "/text/404/plain/error-page", 404, bulk.substr(0, 2 * cMax)},
      {"error page that never ends", "/endless/404", 404, bulk.substr(0, cFailureMax)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.path);
    ASSERT_EQ(ftruncate(File, 0), 0);
    ASSERT_EQ(lseek(File, 0, SEEK_SET), 0);
    THTTPClient client;
    client.StallTimeoutSeconds = 2;
    client.MaxBodyBytes = c.limit;
    client.MaxFailureBodyBytes = cFailureMax;
    try {
      THTTPResponse r = client.Get(Server->Url(c.path), File);
      EXPECT_EQ(r.GetStatusCode(), c.status) << (c.status == 0 ? "no exception" : "");
    } catch (const ENetHTTPBodyTooLarge& e) {
      EXPECT_EQ(c.status, 0) << e.Message();
      EXPECT_EQ(e.Message(), "Response body larger than the limit of " + std::to_string(c.limit) + " bytes");
    } catch (const ENetHTTPClientException& e) {
      ADD_FAILURE() << "raised " << e.Message();
    }
    const std::string got = Body();
    EXPECT_EQ(got.size(), c.file.size());
    EXPECT_TRUE(got == c.file) << "the file differs; it begins: " << got.substr(0, 60);
  }
}

TEST_F(HttpClientTest, FollowsFiveRedirectsButNotSix) {
  THTTPResponse r = Get("/redirect/5");
  EXPECT_EQ(r.GetStatusCode(), 200);
  EXPECT_EQ(Body(), "arrived") << "a redirect's own body must not reach the file";

  EXPECT_NE(FailureOf(Server->Url("/redirect/6")).find("redirects"), std::string::npos);
}

TEST_F(HttpClientTest, RefusedConnectionRaisesCurlsMessage) {
  const std::string url = "http://127.0.0.1:" + std::to_string(kvtest::UnusedPort()) + "/x";
  EXPECT_NE(FailureOf(url).find("onnect"), std::string::npos);
}

TEST_F(HttpClientTest, SilentServerEndsTheTransfer) {
  // Silent before the answer and silent in the middle of the body.
  for (const char* path : {"/stall/headers", "/stall/body"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FailureOf(Server->Url(path)), "Transfer stalled: no data received for 2 s");
  }
}

TEST_F(HttpClientTest, SlowButSteadyTransferIsNotCutOff) {
  // 4 s in all, twice the stall time-out, yet never 2 s without a byte.
  THTTPResponse r = Get("/trickle");
  EXPECT_EQ(r.GetStatusCode(), 200);
  EXPECT_EQ(Body(), "01234567");
}

TEST_F(HttpClientTest, TransferCutShortFails) {
  EXPECT_NE(FailureOf(Server->Url("/short")).find("900 bytes remaining"), std::string::npos);
}

TEST_F(HttpClientTest, FileThatCannotBeWrittenAbortsTheTransfer) {
  close(File);
  File = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(File, 0);
  kvtest::WriteWholeFile(*Root / "small.bin", "some bytes");
  EXPECT_EQ(FailureOf(Server->Url("/file/small.bin")), "Cannot write the received data: No space left on device");
}

class HttpsTest : public testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("KV_TRUSTED_URL")) return;  // the run inside the namespace uses the outer server
    kvtest::MakeSelfSignedCert(Dir / "cert.pem", Dir / "key.pem");
    kvtest::WriteWholeFile(Dir / "payload", "over tls");
    Server = std::make_unique<kvtest::TTestServer>(Dir.Path(), Dir / "cert.pem", Dir / "key.pem");
  }
  kvtest::TScratchDir Dir;
  std::unique_ptr<kvtest::TTestServer> Server;
};

TEST_F(HttpsTest, UntrustedCertificateIsRefused) {
  int fd = kvtest::CreateFreshFile(Dir / "download");
  THTTPClient client;
  try {
    client.Get(Server->Url("/file/payload"), fd);
    ADD_FAILURE() << "a self-signed certificate was accepted";
  } catch (const ENetHTTPClientException& e) {
    EXPECT_NE(e.Message().find("certificate"), std::string::npos) << e.Message();
  }
  close(fd);
  EXPECT_EQ(kvtest::ReadWholeFile(Dir / "download"), "");
}

// The same server is accepted once its certificate is in the system's trust
// store: verification is on, not broken. The store is replaced only inside a
// private mount namespace, where this test runs itself again.
TEST_F(HttpsTest, CertificateInTheSystemStoreIsAccepted) {
  if (const char* url = std::getenv("KV_TRUSTED_URL")) {
    int fd = kvtest::CreateFreshFile(Dir / "download");
    THTTPClient client;
    THTTPResponse r = client.Get(url, fd);
    EXPECT_EQ(r.GetStatusCode(), 200);
    EXPECT_EQ(r.ContentAsString(), "over tls");
    close(fd);
    // The same trusted server may not hand the download on to plain HTTP.
    if (const char* plain = std::getenv("KV_PLAIN_URL")) {
      int fd2 = kvtest::CreateFreshFile(Dir / "downgraded");
      try {
        client.Get(std::string(url).replace(std::string(url).find("/file/"), std::string::npos, "/goto/") + plain, fd2);
        ADD_FAILURE() << "a redirect from HTTPS to HTTP was followed";
      } catch (const ENetHTTPClientException& e) {
        EXPECT_NE(e.Message().find("rotocol"), std::string::npos) << e.Message();
      }
      close(fd2);
      EXPECT_EQ(kvtest::ReadWholeFile(Dir / "downgraded"), "");
    }
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  kvtest::TTestServer plain(Dir.Path());
  int rc = kvtest::RunProgram({KV_HARNESS_DIR "/nsrun", "--bind", (Dir / "cert.pem") + "=/etc/ssl/certs/ca-certificates.crt",
                               "--setenv", "KV_TRUSTED_URL=" + Server->Url("/file/payload"),
                               "--setenv", "KV_PLAIN_URL=" + plain.Url("/file/payload"), "--", self,
                               "--gtest_filter=HttpsTest.CertificateInTheSystemStoreIsAccepted"});
  EXPECT_EQ(rc, 0);
}

}  // namespace
