// The installer downloads on a worker thread: clients on threads of their
// own, started together in a fresh process so that the first use of libcurl
// happens on two threads at once.
#include "HttpClient.h"
#include "http_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

using Platform::THTTPClient;

TEST(HttpClientThreads, GetsOnWorkerThreadsAtOnce) {
  kvtest::TScratchDir dir;
  const std::string data = kvtest::RandomBytes(512 * 1024);
  kvtest::WriteWholeFile(dir / "archive.bin", data);
  kvtest::TTestServer server(dir.Path());

  struct Result {
    int status = 0;
    std::string text;
    std::string error;
  } archive, missing;
  auto fetch = [&](const std::string& path, const std::string& file, Result& out) {
    int fd = kvtest::CreateFreshFile(dir / file);
    try {
      THTTPClient client;
      auto r = client.Get(server.Url(path), fd);
      out.status = r.GetStatusCode();
      if (out.status != 200) out.text = r.ContentAsString();
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    close(fd);
  };
  std::thread a(fetch, "/file/archive.bin", "a", std::ref(archive));
  std::thread b(fetch, "/error/404/gzip", "b", std::ref(missing));
  a.join();
  b.join();

  EXPECT_EQ(archive.error, "");
  EXPECT_EQ(archive.status, 200);
  EXPECT_TRUE(kvtest::ReadWholeFile(dir / "a") == data);
  EXPECT_EQ(missing.error, "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.text, "No release here: Größe ½\n");
}
