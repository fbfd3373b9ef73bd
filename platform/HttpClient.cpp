#include "HttpClient.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace Platform {

namespace {

using TClock = std::chrono::steady_clock;

void GlobalInitOnce() {
  static std::once_flag Once;
  static CURLcode Result = CURLE_OK;
  std::call_once(Once, [] { Result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (Result != CURLE_OK)
    throw ENetHTTPClientException(std::string("Cannot initialise libcurl: ") + curl_easy_strerror(Result));
}

// What the callbacks of one GET share. The stall clock runs only while a
// connection stands: a connection being made is the connect time-out's
// business, so opening a socket stops the clock and a ready connection
// (before the request goes out) starts it again; every received header line
// and body piece resets it.
struct TTransfer {
  int Fd = -1;
  long long Written = 0;
  int WriteErrno = 0;
  std::string ContentEncoding;
  std::chrono::seconds Stall{0};
  bool ClockRunning = false;
  TClock::time_point LastByte;
  bool Stalled = false;

  void Touch() {
    ClockRunning = true;
    LastByte = TClock::now();
  }
};

std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool StartsNoCase(const char* p, size_t n, std::string_view prefix) {
  if (n < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

size_t OnBody(char* Data, size_t Size, size_t Count, void* User) {
  auto* t = static_cast<TTransfer*>(User);
  const size_t total = Size * Count;
  t->Touch();
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(t->Fd, Data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t->WriteErrno = errno;
      return 0;  // anything short of the whole piece aborts the transfer
    }
    if (n == 0) {  // a regular file never does this; treat it as a full disk
      t->WriteErrno = ENOSPC;
      return 0;
    }
    done += static_cast<size_t>(n);
    t->Written += n;
  }
  return total;
}

size_t OnHeader(char* Data, size_t Size, size_t Count, void* User) {
  auto* t = static_cast<TTransfer*>(User);
  const size_t n = Size * Count;
  t->Touch();
  // A status line opens a new response (a redirect's or an interim one): only
  // the final response's encoding counts.
  if (StartsNoCase(Data, n, "http/")) {
    t->ContentEncoding.clear();
  } else if (StartsNoCase(Data, n, "content-encoding:")) {
    t->ContentEncoding = AsciiLower(Trim(std::string_view(Data, n).substr(17)));
  }
  return n;
}

curl_socket_t OnOpenSocket(void* User, curlsocktype, curl_sockaddr* Address) {
  auto* t = static_cast<TTransfer*>(User);
  t->ClockRunning = false;
  // Close-on-exec: the installer starts command lines while a download runs,
  // and they must not inherit the connection.
  return ::socket(Address->family, Address->socktype | SOCK_CLOEXEC, Address->protocol);
}

int OnConnectionReady(void* User, char*, char*, int, int) {
  static_cast<TTransfer*>(User)->Touch();
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(User);
  if (t->Stall.count() > 0 && t->ClockRunning && TClock::now() - t->LastByte >= t->Stall) {
    t->Stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

template <typename T>
void SetOpt(CURL* c, CURLoption Option, T Value) {
  CURLcode rc = curl_easy_setopt(c, Option, Value);
  if (rc != CURLE_OK)
    throw ENetHTTPClientException(std::string("Cannot set up the HTTP request: ") + curl_easy_strerror(rc));
}

// Inflates In with the given window bits. Answers false when not a single
// byte could be decoded; a stream that breaks off keeps what came before.
bool Inflate(const std::string& In, int WindowBits, std::string& Out) {
  z_stream z{};
  if (inflateInit2(&z, WindowBits) != Z_OK) return false;
  size_t fed = 0;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && fed < In.size()) {
      const size_t piece = std::min<size_t>(In.size() - fed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data() + fed));
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) Out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR) break;  // the input ends before the stream does
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END || !Out.empty();
}

}  // namespace

std::string THTTPResponse::ContentAsString() const {
  std::string raw;
  if (FBodyLength > 0) {
    if (FBodyStart < 0) throw EInOutError("The response body cannot be read back from its file");
    raw.resize(static_cast<size_t>(FBodyLength));
    size_t got = 0;
    while (got < raw.size()) {
      ssize_t n = ::pread(FBodyFd, raw.data() + got, raw.size() - got, static_cast<off_t>(FBodyStart + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw EInOutError(std::string("Cannot read the response body back: ") + std::strerror(errno));
      }
      if (n == 0) break;  // someone shortened the file meanwhile
      got += static_cast<size_t>(n);
    }
    raw.resize(got);
  }

  if (!raw.empty() && (FContentEncoding == "gzip" || FContentEncoding == "x-gzip" || FContentEncoding == "deflate")) {
    // 15+32 reads both gzip and zlib headers; servers that say "deflate"
    // often send the bare stream, which needs negative window bits.
    std::string plain;
    if (Inflate(raw, 15 + 32, plain) || (plain.clear(), Inflate(raw, -15, plain))) raw = std::move(plain);
  }

  return ValidUTF8(raw);
}

THTTPClient::THTTPClient() {
  GlobalInitOnce();
  FCurl = curl_easy_init();
  if (!FCurl) throw ENetHTTPClientException("Cannot create the HTTP client");
}

THTTPClient::~THTTPClient() { curl_easy_cleanup(static_cast<CURL*>(FCurl)); }

THTTPResponse THTTPClient::Get(const std::string& Url, int BodyFd) {
  CURL* c = static_cast<CURL*>(FCurl);
  curl_easy_reset(c);
  // The handle must not keep pointers to this call's locals (the callbacks'
  // state, the error buffer) once it returns; the connection cache stays.
  struct TResetOnExit {
    CURL* Handle;
    ~TResetOnExit() { curl_easy_reset(Handle); }
  } resetOnExit{c};

  TTransfer t;
  t.Fd = BodyFd;
  t.Stall = std::chrono::seconds(StallTimeoutSeconds);
  char error[CURL_ERROR_SIZE] = "";

  SetOpt(c, CURLOPT_URL, Url.c_str());
  SetOpt(c, CURLOPT_HTTPGET, 1L);
  SetOpt(c, CURLOPT_NOSIGNAL, 1L);
  SetOpt(c, CURLOPT_ERRORBUFFER, error);
  SetOpt(c, CURLOPT_FOLLOWLOCATION, 1L);
  SetOpt(c, CURLOPT_MAXREDIRS, static_cast<long>(MaxRedirects));
  // What was asked for over HTTPS must not arrive over plain HTTP: a
  // redirect may keep or raise the protection, never drop it.
  SetOpt(c, CURLOPT_REDIR_PROTOCOLS_STR, SameText(Url.substr(0, 6), "https:") ? "https" : "http,https");
  SetOpt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ConnectionTimeoutSeconds));
  // Fewer, larger writes into the file; still a fixed amount of memory.
  SetOpt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  SetOpt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  SetOpt(c, CURLOPT_WRITEDATA, &t);
  SetOpt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  SetOpt(c, CURLOPT_HEADERDATA, &t);
  SetOpt(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  SetOpt(c, CURLOPT_OPENSOCKETDATA, &t);
  SetOpt(c, CURLOPT_PREREQFUNCTION, &OnConnectionReady);
  SetOpt(c, CURLOPT_PREREQDATA, &t);
  SetOpt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  SetOpt(c, CURLOPT_XFERINFODATA, &t);
  SetOpt(c, CURLOPT_NOPROGRESS, 0L);

  THTTPResponse r;
  r.FBodyFd = BodyFd;
  r.FBodyStart = ::lseek(BodyFd, 0, SEEK_CUR);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string message;
    if (t.Stalled)
      message = "Transfer stalled: no data received for " + std::to_string(StallTimeoutSeconds) + " s";
    else if (t.WriteErrno != 0)
      message = std::string("Cannot write the received data: ") + std::strerror(t.WriteErrno);
    else
      message = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    throw ENetHTTPClientException(message);
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.FStatusCode = static_cast<int>(status);
  r.FContentEncoding = std::move(t.ContentEncoding);
  r.FBodyLength = t.Written;
  return r;
}

}  // namespace Platform
