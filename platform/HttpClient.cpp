#include "HttpClient.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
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
  CURL* Handle = nullptr;
  int Fd = -1;
  long long Written = 0;
  int WriteErrno = 0;
  long long FailureBodyCap = -1;  // see THTTPClient::MaxFailureBodyBytes
  bool CutShort = false;          // the cap ended the transfer
  long long BodyCap = -1;         // see THTTPClient::MaxBodyBytes
  bool TooLarge = false;          // a 200 body went past BodyCap
  std::string ContentEncoding;
  // Of the response whose headers are coming in.
  long long AnnouncedLength = -1;
  bool TransferEncoded = false;
  std::chrono::seconds Stall{0};
  bool ClockRunning = false;
  TClock::time_point LastByte;
  bool Stalled = false;

  void Touch() {
    ClockRunning = true;
    LastByte = TClock::now();
  }
};

size_t OnBody(char* Data, size_t Size, size_t Count, void* User) {
  auto* t = static_cast<TTransfer*>(User);
  const size_t total = Size * Count;
  t->Touch();
  // The body of a followed redirect never comes here, so the code is the
  // one of the answer whose body this is, and Written counts its bytes alone.
  size_t keep = total;
  long code = 0;
  if ((t->FailureBodyCap >= 0 || t->BodyCap >= 0) &&
      curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) {
    const long long cap = code == 200 ? t->BodyCap : t->FailureBodyCap;
    const long long room = std::max(0LL, cap - t->Written);
    if (cap >= 0 && static_cast<long long>(total) > room) {
      keep = static_cast<size_t>(room);
      (code == 200 ? t->TooLarge : t->CutShort) = true;
    }
  }
  size_t done = 0;
  while (done < keep) {
    ssize_t n = ::write(t->Fd, Data + done, keep - done);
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
  return t->CutShort || t->TooLarge ? 0 : total;  // 0 ends the transfer
}

// The length a Content-Length value announces: -1 when it is no length at
// all (the body then shows its size as it comes), the largest length when it
// is too long a number to hold.
long long LengthOf(std::string_view Value) {
  const std::string v = Trim(Value);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
  long long n = 0;
  return std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc() ? n : LLONG_MAX;
}

size_t OnHeader(char* Data, size_t Size, size_t Count, void* User) {
  auto* t = static_cast<TTransfer*>(User);
  const size_t n = Size * Count;
  t->Touch();
  // A status line opens a new response (a redirect's or an interim one): only
  // the final response's encoding counts.
  const std::string_view line(Data, n);
  const auto named = [&](std::string_view Name) { return SameText(line.substr(0, Name.size()), Name); };
  const std::string_view encoding = "Content-Encoding:", length = "Content-Length:";
  if (named("HTTP/")) {
    t->ContentEncoding.clear();
    t->AnnouncedLength = -1;
    t->TransferEncoded = false;
  } else if (named(encoding)) {
    t->ContentEncoding = Trim(line.substr(encoding.size()));
  } else if (named(length)) {
    t->AnnouncedLength = LengthOf(line.substr(length.size()));
  } else if (named("Transfer-Encoding:")) {
    // The encoding delimits the body and curl ignores a Content-Length
    // beside it; should it not, OnBody still holds the body to the cap.
    t->TransferEncoded = true;
  } else if (Trim(line).empty() && t->BodyCap >= 0 && t->AnnouncedLength > t->BodyCap && !t->TransferEncoded) {
    // The headers are in. A 200 that already says it is too large ends here,
    // before a byte of it reaches the file; a redirect's length is no matter,
    // its body is never kept.
    long code = 0;
    if (curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200) {
      t->TooLarge = true;
      return 0;  // ends the transfer
    }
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

// The body read back from its file one piece at a time, so that reading it
// takes a fixed amount of memory however long it is.
class TBodyReader {
public:
  TBodyReader(int Fd, long long Start, long long Length) : FFd(Fd), FStart(Start), FLength(Length) {}

  // Up to Size further bytes into Buffer; 0 at the end of the body (or of
  // the file, should someone have shortened it meanwhile).
  size_t Read(char* Buffer, size_t Size) {
    const size_t want = static_cast<size_t>(std::min<long long>(FLength - FDone, static_cast<long long>(Size)));
    if (want == 0) return 0;
    for (;;) {
      const ssize_t n = ::pread(FFd, Buffer, want, static_cast<off_t>(FStart + FDone));
      if (n >= 0) {
        FDone += n;
        return static_cast<size_t>(n);
      }
      if (errno != EINTR)
        throw EInOutError(std::string("Cannot read the response body back: ") + std::strerror(errno));
    }
  }

  void Rewind() { FDone = 0; }

private:
  int FFd;
  long long FStart;
  long long FLength;
  long long FDone = 0;
};

constexpr size_t cReadPiece = 64 * 1024;

// The body's first bytes as they are, up to Want of them.
std::string ReadRaw(TBodyReader& Body, size_t Want) {
  std::string out;
  while (out.size() < Want) {
    const size_t before = out.size();
    out.resize(before + std::min(Want - before, cReadPiece));
    const size_t n = Body.Read(out.data() + before, out.size() - before);
    out.resize(before + n);
    if (n == 0) break;
  }
  return out;
}

// Inflates the body as it is read, with the given window bits, into Out; stops
// as soon as Out holds Want bytes, so a small body that decodes to gigabytes
// costs no more than a short one. Answers false when not a single byte could
// be decoded; a stream that breaks off keeps what came before.
bool InflateBody(TBodyReader& Body, int WindowBits, size_t Want, std::string& Out) {
  Out.clear();
  z_stream z{};
  if (inflateInit2(&z, WindowBits) != Z_OK) return false;
  std::unique_ptr<char[]> in(new char[cReadPiece]);
  int rc = Z_OK;
  // Once the input is all in, inflate may still hold output back; it says
  // Z_BUF_ERROR when there is none left, also when the stream breaks off.
  while (rc == Z_OK && Out.size() < Want) {
    if (z.avail_in == 0) {
      z.next_in = reinterpret_cast<Bytef*>(in.get());
      z.avail_in = static_cast<uInt>(Body.Read(in.get(), cReadPiece));
    }
    const size_t before = Out.size();
    const size_t room = std::min(Want - before, cReadPiece);
    Out.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(Out.data() + before);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    Out.resize(before + room - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END || !Out.empty();
}

}  // namespace

std::string THTTPResponse::ContentAsString(std::size_t MaxBytes) const {
  if (FBodyLength > 0 && FBodyStart < 0) throw EInOutError("The response body cannot be read back from its file");
  // Every byte of the body becomes at least one byte of text (an invalid one
  // three), and a character takes at most four bytes: the first MaxBytes + 4
  // bytes of the body settle the text's first MaxBytes + 1 bytes, which is
  // all it takes to know whether and where the text is cut.
  const size_t want = MaxBytes > SIZE_MAX - 4 ? SIZE_MAX : MaxBytes + 4;
  TBodyReader body(FBodyFd, FBodyStart, FBodyLength);
  std::string bytes;
  bool decoded = false;
  if (FBodyLength > 0 &&
      (SameText(FContentEncoding, "gzip") || SameText(FContentEncoding, "x-gzip") || SameText(FContentEncoding, "deflate"))) {
    // 15+32 reads both gzip and zlib headers; servers that say "deflate"
    // often send the bare stream, which needs negative window bits.
    decoded = InflateBody(body, 15 + 32, want, bytes) || (body.Rewind(), InflateBody(body, -15, want, bytes));
    body.Rewind();
  }
  if (!decoded) bytes = ReadRaw(body, want);

  std::string text = ValidUTF8(bytes);
  if (text.size() <= MaxBytes) return text;
  size_t cut = MaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // inside a character
  text.resize(cut);
  return text + " [\u2026 cut after " + std::to_string(cut) + " bytes]";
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
  t.Handle = c;
  t.Fd = BodyFd;
  t.FailureBodyCap = MaxFailureBodyBytes;
  t.BodyCap = MaxBodyBytes;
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
  // An error page cut at its cap is an answer like any other.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.CutShort && t.WriteErrno == 0)) {
    if (t.TooLarge && t.WriteErrno == 0)
      throw ENetHTTPBodyTooLarge("Response body larger than the limit of " + std::to_string(MaxBodyBytes) + " bytes");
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
