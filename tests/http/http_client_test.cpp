// The download client against a loopback server of the test's own: what the
// installer relies on (the body exactly in the file, the status, the error
// body as text) and every way a download can go wrong.
#include "HttpClient.h"
#include "http_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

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
