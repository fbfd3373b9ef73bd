// HTTP client on libcurl: a GET whose body streams straight into a file.
#pragma once

#include "SysUtils.h"

#include <string>

namespace Platform {

class ENetHTTPClientException : public Exception {
public:
  using Exception::Exception;
};

class THTTPResponse {
public:
  int GetStatusCode() const { return FStatusCode; }
  // The body read back from the file it was written to; a gzip or deflate
  // encoded body is decoded.
  std::string ContentAsString() const;

private:
  friend class THTTPClient;
  int FStatusCode = 0;
  std::string FContentEncoding;
  int FBodyFd = -1;  // the caller's file, not owned
  long long FBodyStart = 0;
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

  // GETs Url and writes the body into the open file descriptor as it
  // arrives. Raises ENetHTTPClientException (curl's message) when the
  // connection or the transfer fails, a time-out runs out or more than
  // MaxRedirects redirects follow in a row.
  THTTPResponse Get(const std::string& Url, int BodyFd);

private:
  void* FCurl = nullptr;
};

}  // namespace Platform
