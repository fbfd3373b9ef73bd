// HTTP client on libcurl: a GET whose body streams straight into a file.
#pragma once

#include "SysUtils.h"

#include <cstddef>
#include <string>

namespace Platform {

class ENetHTTPClientException : public Exception {
public:
  using Exception::Exception;
};

// The body of a 200 OK answer was larger than THTTPClient::MaxBodyBytes.
class ENetHTTPBodyTooLarge : public ENetHTTPClientException {
public:
  using ENetHTTPClientException::ENetHTTPClientException;
};

class THTTPResponse {
public:
  // What ContentAsString keeps of a body by default: enough for any error
  // page a person reads, little enough for a log line.
  static constexpr std::size_t cMaxContentText = 64 * 1024;

  int GetStatusCode() const { return FStatusCode; }
  // The body read back from the file it was written to, from the position
  // where this GET started writing; a gzip or deflate encoded body is
  // decoded, and bytes that are not UTF-8 are replaced, so the text is always
  // valid UTF-8. A text longer than MaxBytes bytes is cut at the last
  // character boundary within MaxBytes and marked: " [… cut after N bytes]",
  // N the bytes kept. Only as much of the body as that needs is read and
  // decoded, so memory stays bounded whatever the server sent. The file must
  // still be open. Raises EInOutError when it cannot be read back.
  std::string ContentAsString(std::size_t MaxBytes = cMaxContentText) const;

private:
  friend class THTTPClient;
  int FStatusCode = 0;
  std::string FContentEncoding;  // of the final response, trimmed, as sent
  int FBodyFd = -1;              // the caller's file, not owned
  long long FBodyStart = 0;      // -1 when the file has no position
  long long FBodyLength = 0;     // bytes written into the file
};

class THTTPClient {
public:
  THTTPClient();
  ~THTTPClient();
  THTTPClient(const THTTPClient&) = delete;
  THTTPClient& operator=(const THTTPClient&) = delete;

  int ConnectionTimeoutSeconds = 60;  // to establish the connection
  int StallTimeoutSeconds = 60;       // without any received byte
  int MaxRedirects = 5;
  // An answer other than 200 OK is read for its text alone: its body is kept
  // up to this many bytes and the transfer ends there, so that an error page
  // that never ends cannot fill the disk. Negative: no limit.
  long long MaxFailureBodyBytes = 1024 * 1024;
  // The most bytes the body of a 200 OK answer may have, so that a server
  // whose download never ends cannot fill the disk either. Negative: no
  // limit. Redirects on the way there do not count.
  long long MaxBodyBytes = -1;

  // GETs Url and writes the body into the open file descriptor as it
  // arrives, at the descriptor's position. Raises ENetHTTPClientException
  // (curl's message) when the connection or the transfer fails, a time-out
  // runs out, the file cannot be written or more than MaxRedirects redirects
  // follow in a row. Any status code counts as an answer: its body is in the
  // file, that of a status other than 200 only up to MaxFailureBodyBytes.
  // A 200 body larger than MaxBodyBytes raises ENetHTTPBodyTooLarge instead:
  // announced as larger by its Content-Length, the transfer ends with the
  // headers and nothing of it is written; otherwise the file gets the first
  // MaxBodyBytes bytes and the transfer ends at the next one. There is no
  // limit on how long the whole transfer takes.
  THTTPResponse Get(const std::string& Url, int BodyFd);

private:
  void* FCurl = nullptr;
};

}  // namespace Platform
