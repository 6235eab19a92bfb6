// The file lock's contract, against the real file system of the platform.

#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/test_support.h"

namespace brantel {
namespace {

TEST(FileLockContract, OneHolderAtATimeUntilItLetsGo) {
  testing::TempDir dir;
  const std::string path = dir.at("instance.lock");
  std::unique_ptr<FileLock> first, second;
  bool busy = true;
  ASSERT_TRUE(FileLock::acquire(path, &first, &busy).ok());
  EXPECT_FALSE(busy);
  EXPECT_TRUE(testing::exists(path));

  Status s = FileLock::acquire(path, &second, &busy);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(busy);
  EXPECT_EQ(s.message().rfind("lock " + path + ": ", 0), 0u) << s.message();
  EXPECT_EQ(second, nullptr);

  first.reset();
  ASSERT_TRUE(FileLock::acquire(path, &second, &busy).ok());
  EXPECT_FALSE(busy);
  // Letting go leaves the file for the next holder.
  second.reset();
  EXPECT_TRUE(testing::exists(path));
}

TEST(FileLockContract, AFileThatCannotBeOpenedIsNoBusyLock) {
  testing::TempDir dir;
  std::unique_ptr<FileLock> lock;
  bool busy = true;
  Status s = FileLock::acquire(dir.at("missing/instance.lock"), &lock, &busy);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(busy);
  EXPECT_EQ(lock, nullptr);
}

}  // namespace
}  // namespace brantel
