// The machine's IP addresses as "/bin/ip addr" reports them.
#pragma once

#include "Classes.h"

#include <functional>
#include <memory>
#include <string>

class TOmbrixNetInfo {
public:
  // Accepted and held for the call; nothing calls it.
  using TOnLog = std::function<void(const std::string& Msg)>;

  static std::unique_ptr<Platform::TStringList> GetIPv4Addr(const TOnLog& Log);
  static std::unique_ptr<Platform::TStringList> GetIPv6Addr(const TOnLog& Log);

private:
  static std::unique_ptr<Platform::TStringList> GetIPAddr(const std::string& cInet);
};
