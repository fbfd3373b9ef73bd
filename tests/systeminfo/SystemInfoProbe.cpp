// Test-only: runs the program's real start-up and prints what it found as
// one JSON object, so that tests can put their own files over the fixed
// system paths and check what was read.
//   systeminfo_probe              the system report and the one-line texts
//   systeminfo_probe users ID...  also the user list (all, all again,
//                                 interactive) and the lookup of each ID;
//                                 each list starts with a walk of the
//                                 database left half-way, which must not
//                                 shorten it
#include "Ombrix.SystemInfo.h"

#include <pwd.h>

#include <clocale>
#include <cstdlib>
#include <iostream>
#include <string>

using Info = TOmbrixSystemInfo;

namespace {

Info::TJSONObject UserListJSON(bool OnlyInteractiveUsers) {
  ::setpwent();
  ::getpwent();
  Info::TJSONObject list = Info::TJSONObject::array();
  for (const Info::TUser& u : Info::GetUserList(OnlyInteractiveUsers)) list.push_back(u.ToJSON());
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  try {
    Info::Initialize();
    Info::TJSONObject out = Info::TJSONObject::object();
    out["RunWithRootRights"] = Info::FRunWithRootRights;
    out["KernelPrettyName"] = Info::FKernel.PrettyName();
    out["CPUPrettyName"] = Info::FCPU.PrettyName();
    out["Report"] = Info::ToJSON();
    if (argc > 1 && std::string(argv[1]) == "users") {
      out["AllUsers"] = UserListJSON(false);
      out["AllUsersAgain"] = UserListJSON(false);
      out["InteractiveUsers"] = UserListJSON(true);
      Info::TJSONObject lookups = Info::TJSONObject::object();
      for (int i = 2; i < argc; ++i) {
        Info::TUser user;
        user.UserName = "left over";  // GetUser must overwrite every field
        bool found = Info::GetUser(static_cast<std::uint32_t>(std::stoul(argv[i])), user);
        lookups[argv[i]] = {{"Found", found}, {"User", user.ToJSON()}};
      }
      out["Lookups"] = lookups;
    }
    std::cout << out.dump(2) << '\n';
    Info::Finalize();
  } catch (const std::exception& e) {
    std::cerr << "start-up failed: " << e.what() << '\n';
    Info::Finalize();
    return 2;
  }
  return 0;
}
