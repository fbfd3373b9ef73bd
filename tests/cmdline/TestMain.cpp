// The test process's main thread is the UI thread, as in the installer.
#include "Application.h"
#include "Ombrix.SystemInfo.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  Platform::Application.Initialize();
  TOmbrixSystemInfo::FEncodingStr = "UTF-8";
  TOmbrixSystemInfo::FRunWithRootRights = false;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
