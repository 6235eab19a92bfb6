#include "core/engine/transfer.h"
#include "core/job_folders.h"
#include "core/vocabulary.h"

#include <gtest/gtest.h>
#include <future>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/engine/hashing.h"
#include "core/times.h"
#include "platform/path.h"
#include "platform/scope_guard.h"
#include "platform/utf8.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FaultEnv;
using testing::Op;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

bool onWindows() { return nativePathStyle() == PathStyle::kWindows; }

// Several copy-buffer loads, so that faults can hit a later write.
std::string bigContent() {
  std::string s(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

bool isTemp(const fs::path& p) { return p.filename().string().rfind(".transfer-", 0) == 0; }

// Temporary files anywhere below dir.
std::vector<std::string> temps(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (isTemp(it->path())) found.push_back(it->path().string());
  }
  return found;
}

// Forwards to another Env and lets a test act on every write (seeing, and
// possibly changing, the bytes) and on every close of a written file. Bytes
// that onWrite or onRead must see never take the system's copy; otherwise
// the system's copy is used where the real Env offers it, unless native is
// off.
class HookEnv : public EnvWrapper {
 public:
  explicit HookEnv(Env* base = Env::Default()) : EnvWrapper(base) {}

  bool native = true;
  // Sources say they lie on a local disk where the real Env says so; off,
  // they are on a share, read once and hashed from the copy's buffer.
  bool local = false;
  int writes = 0;        // calls of write
  int nativeCopies = 0;  // calls of the system's copy that copied something
  // Before each write and each call of the system's copy.
  std::function<void(const std::string& path)> onChunk;
  std::function<void(const std::string& path, std::string& data)> onWrite;
  std::function<void(const std::string& path)> onClose;
  // Before each rename in a folder; a failure it returns is the rename's.
  std::function<Status(const std::string& to)> onRename;
  // Given the bytes one read got, returns how many of them the reader sees.
  std::function<size_t(const std::string& path, size_t got)> onRead;
  // The same for a positioned read at offset, which may also change the
  // bytes in buf.
  std::function<size_t(int64_t offset, char* buf, size_t size, size_t got)> onReadAt;

  Status newReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) override {
    std::unique_ptr<ReadableFile> base;
    Status s = EnvWrapper::newReadableFile(path, &base);
    if (s.ok()) *out = std::make_unique<Reader>(this, path, std::move(base));
    return s;
  }

  Status newWritableFile(const std::string& path, WriteMode mode, int perm,
                         std::unique_ptr<WritableFile>* out) override {
    std::unique_ptr<WritableFile> base;
    Status s = EnvWrapper::newWritableFile(path, mode, perm, &base);
    if (s.ok()) *out = std::make_unique<File>(this, path, std::move(base));
    return s;
  }

  Status openFolder(const std::string& root, const std::string& rel, bool create, int perm,
                    std::unique_ptr<Folder>* out, FileId* rootId = nullptr) override {
    std::unique_ptr<Folder> base;
    Status s = EnvWrapper::openFolder(root, rel, create, perm, &base, rootId);
    if (s.ok()) *out = std::make_unique<HookFolder>(this, std::move(base));
    return s;
  }

 private:
  class HookFolder : public Folder {
   public:
    HookFolder(HookEnv* env, std::unique_ptr<Folder> base) : env_(env), base_(std::move(base)) {}
    const std::string& path() const override { return base_->path(); }
    Status stat(const std::string& name, FileInfo* info) override {
      return base_->stat(name, info);
    }
    Status openRead(const std::string& name, std::unique_ptr<ReadableFile>* out,
                    FileInfo* info) override {
      std::unique_ptr<ReadableFile> base;
      Status s = base_->openRead(name, &base, info);
      if (s.ok()) *out = std::make_unique<Reader>(env_, at(name), std::move(base));
      return s;
    }
    Status createFile(const std::string& name, int perm,
                      std::unique_ptr<WritableFile>* out) override {
      std::unique_ptr<WritableFile> base;
      Status s = base_->createFile(name, perm, &base);
      if (s.ok()) *out = std::make_unique<File>(env_, at(name), std::move(base));
      return s;
    }
    Status rename(const std::string& from, const std::string& to) override {
      if (env_->onRename) {
        Status s = env_->onRename(at(to));
        if (!s.ok()) return s;
      }
      return base_->rename(from, to);
    }
    Status remove(const std::string& name) override { return base_->remove(name); }
    Status freeSpace(int64_t* bytes) override { return base_->freeSpace(bytes); }
    Status grantNewFileRights(const std::string& name) override {
      return base_->grantNewFileRights(name);
    }

   private:
    std::string at(const std::string& name) const { return joinPath(base_->path(), name); }
    HookEnv* env_;
    std::unique_ptr<Folder> base_;
  };

  class Reader : public ReadableFile {
   public:
    Reader(HookEnv* env, std::string path, std::unique_ptr<ReadableFile> base)
        : env_(env), path_(std::move(path)), base_(std::move(base)) {}
    Status read(char* buf, size_t size, size_t* got) override {
      Status s = base_->read(buf, size, got);
      if (env_->onRead) *got = env_->onRead(path_, *got);
      return s;
    }
    Status info(FileInfo* out) override { return base_->info(out); }
    Status seek(int64_t offset) override { return base_->seek(offset); }
    Status readAt(int64_t offset, char* buf, size_t size, size_t* got) override {
      Status s = base_->readAt(offset, buf, size, got);
      if (env_->onReadAt) *got = env_->onReadAt(offset, buf, size, *got);
      return s;
    }
    bool local() const override { return env_->local && base_->local(); }
    ReadableFile& base() { return *base_; }

   private:
    HookEnv* env_;
    std::string path_;
    std::unique_ptr<ReadableFile> base_;
  };

  class File : public WritableFile {
   public:
    File(HookEnv* env, std::string path, std::unique_ptr<WritableFile> base)
        : env_(env), path_(std::move(path)), base_(std::move(base)) {}
    Status write(const char* data, size_t size, size_t* written) override {
      env_->writes++;
      if (env_->onChunk) env_->onChunk(path_);
      std::string bytes(data, size);
      if (env_->onWrite) env_->onWrite(path_, bytes);
      return base_->write(bytes.data(), bytes.size(), written);
    }
    Status copyFrom(ReadableFile& src, size_t size, size_t* copied) override {
      auto* reader = dynamic_cast<Reader*>(&src);
      if (!env_->native || env_->onWrite || env_->onRead || reader == nullptr) {
        return WritableFile::copyFrom(src, size, copied);
      }
      if (env_->onChunk) env_->onChunk(path_);
      Status s = base_->copyFrom(reader->base(), size, copied);
      if (*copied > 0) env_->nativeCopies++;
      return s;
    }
    Status sync() override { return base_->sync(); }
    Status close() override {
      Status s = base_->close();
      if (env_->onClose) env_->onClose(path_);
      return s;
    }

   private:
    HookEnv* env_;
    std::string path_;
    std::unique_ptr<WritableFile> base_;
  };
};

class TransferTest : public ::testing::Test {
 protected:
  TransferTest() {
    job_.Name = "copy";
    job_.Source = root_.at("in");
    job_.Destination = root_.at("out");
    job_.Collision = Collision::kOverwrite;
    fs::create_directories(job_.Source);
    fs::create_directories(job_.Destination);
  }

  std::string source(const std::string& rel) { return joinPath(job_.Source, rel); }
  std::string dest(const std::string& rel) { return joinPath(job_.Destination, rel); }

  // Writes a source file and returns its path.
  std::string put(const std::string& rel, const std::string& content) {
    std::string p = source(rel);
    writeFile(p, content);
    return p;
  }

  Stamp stampOf(const std::string& path) {
    FileInfo info;
    EXPECT_TRUE(Env::Default()->stat(path, &info).ok()) << path;
    Stamp s;
    s.Bytes = info.size;
    s.Modified = info.modifiedNs;
    return s;
  }

  TransferResult run(Env* env, const std::string& src, std::stop_token stop = {}) {
    return transfer(stop, env, &clock_, job_, src, stampOf(src));
  }

  TempDir root_;
  FakeClock clock_;
  Job job_;
};

TEST_F(TransferTest, PreserveKeepsTheFolderStructure) {
  const std::string content = bigContent();
  const std::string src = put("sub/dir/a.txt", content);
  struct Case {
    bool preserve;
    const char* want;
  } cases[] = {{true, "sub/dir/a.txt"}, {false, "a.txt"}};
  for (const auto& c : cases) {
    job_.Preserve = c.preserve;
    TransferResult r = run(Env::Default(), src);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_EQ(r.target, dest(c.want));
    EXPECT_EQ(readFile(r.target), content);
  }
  EXPECT_EQ(testing::listNames(job_.Destination), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_TRUE(temps(root_.path()).empty());
  if (!onWindows()) {
    for (const char* d : {"", "sub", "sub/dir"}) {
      EXPECT_EQ(fs::status(dest(d)).permissions(), fs::perms(0755)) << d;
    }
  }
}

TEST_F(TransferTest, EmptyFileIsCopied) {
  const std::string src = put("empty.dat", "");
  TransferResult r = run(Env::Default(), src);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_TRUE(testing::exists(dest("empty.dat")));
  EXPECT_EQ(fs::file_size(dest("empty.dat")), 0u);
}

TEST_F(TransferTest, TemporaryFileIsForTheOwnerOnly) {
  if (onWindows()) GTEST_SKIP() << "Windows has no POSIX modes";
  const std::string src = put("a.txt", "data");
  HookEnv env;
  std::vector<fs::perms> seen;
  env.onWrite = [&](const std::string& path, std::string&) {
    EXPECT_TRUE(isTemp(path)) << path;
    seen.push_back(fs::status(path).permissions());
  };
  ASSERT_TRUE(run(&env, src).err.ok());
  EXPECT_EQ(seen, (std::vector<fs::perms>{fs::perms(0600)}));
}

// The date and time part of every alternative name comes from this.
std::regex alternativeName(const std::string& root, const std::string& stamp,
                           const std::string& ext) {
  return std::regex(root + "-" + stamp + "-[0-9a-f]{8}" + ext);
}

TEST_F(TransferTest, CollisionModesOnAnExistingFile) {
  const std::string src = put("a.txt", "new");
  const std::string stamp = compactLocalStamp(clock_.now());
  ASSERT_TRUE(std::regex_match(stamp, std::regex("[0-9]{8}-[0-9]{6}")));
  struct Case {
    const char* mode;
    const char* wantStatus;
    bool renamed;
    const char* wantExisting;
  } cases[] = {
      {"overwrite", kSuccess, false, "new"},
      {"rename", kSuccess, true, "old"},
      {"skip", kSkipped, false, "old"},
  };
  for (const auto& c : cases) {
    TempDir out;
    job_.Destination = out.path();
    job_.Collision = collisionNamed(c.mode);
    writeFile(dest("a.txt"), "old");
    // "skip" must decide before the source is even opened.
    FaultEnv env;
    if (std::string(c.mode) == "skip") env.failAlways(Op::kOpenRead, "source opened");

    TransferResult r = run(&env, src);
    ASSERT_TRUE(r.err.ok()) << c.mode << ": " << r.err.message();
    EXPECT_EQ(r.status, c.wantStatus) << c.mode;
    EXPECT_EQ(readFile(dest("a.txt")), c.wantExisting) << c.mode;
    if (c.renamed) {
      EXPECT_EQ(dirName(r.target), job_.Destination);
      EXPECT_TRUE(
          std::regex_match(std::string(baseName(r.target)), alternativeName("a", stamp, "\\.txt")))
          << r.target;
      EXPECT_EQ(readFile(r.target), "new");
    } else {
      EXPECT_EQ(r.target, dest("a.txt")) << c.mode;
    }
    EXPECT_EQ(testing::listNames(out.path()).size(), c.renamed ? 2u : 1u) << c.mode;
  }
}

// A file that turns up at the target while the copy runs meets the same
// collision rule as one that was there before.
TEST_F(TransferTest, SecondCollisionCheckSeesAFileThatAppearedDuringTheCopy) {
  const std::string src = put("a.txt", "new");
  struct Case {
    const char* mode;
    const char* wantStatus;
    bool renamed;
    const char* wantAtTarget;
  } cases[] = {
      {"overwrite", kSuccess, false, "new"},
      {"rename", kSuccess, true, "late"},
      {"skip", kSkipped, false, "late"},
  };
  for (const auto& c : cases) {
    TempDir out;
    job_.Destination = out.path();
    job_.Collision = collisionNamed(c.mode);
    HookEnv env;
    env.onClose = [&](const std::string& path) {
      if (isTemp(path)) writeFile(dest("a.txt"), "late");
    };
    TransferResult r = run(&env, src);
    ASSERT_TRUE(r.err.ok()) << c.mode << ": " << r.err.message();
    EXPECT_EQ(r.status, c.wantStatus) << c.mode;
    EXPECT_EQ(readFile(dest("a.txt")), c.wantAtTarget) << c.mode;
    EXPECT_EQ(r.target == dest("a.txt"), !c.renamed) << c.mode << ": " << r.target;
    if (c.renamed) {
      EXPECT_EQ(readFile(r.target), "new");
    }
    EXPECT_TRUE(temps(out.path()).empty()) << c.mode;
  }
}

TEST_F(TransferTest, SourceChangedDuringCopy) {
  const std::string content = bigContent();
  // Each change says whether it was made: where files are locked (Windows)
  // the open source shuts writers out, and the copy then holds the version
  // the scan saw.
  struct Case {
    const char* what;
    std::function<bool(const std::string& src)> change;
  } cases[] = {
      {"grows",
       [](const std::string& src) {
         std::ofstream f(src, std::ios::binary | std::ios::app);
         return f && (f << "more").flush().good();
       }},
      {"shrinks",
       [](const std::string& src) {
         std::error_code ec;
         fs::resize_file(src, 10, ec);
         return !ec;
       }},
      {"touched",
       [](const std::string& src) {
         std::error_code ec;
         fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5), ec);
         return !ec;
       }},
  };
  // Verified, a local source is hashed by a second reader beside the copy:
  // the change is still reported as such, not as a mismatch.
  const struct {
    const char* what;
    bool native, sha;
  } modes[] = {
      {"system's copy", true, false}, {"buffer loop", false, false}, {"verified", true, true}};
  for (const auto& c : cases) {
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(c.what) + ", " + m.what);
      const std::string src = put("a.bin", content);
      const Stamp expect = stampOf(src);
      HookEnv env;
      env.native = m.native;
      env.local = true;
      job_.SHA = m.sha;
      bool tried = false, changed = false;
      env.onChunk = [&](const std::string&) {
        if (!tried) changed = c.change(src);
        tried = true;
      };
      TransferResult r = transfer({}, &env, &clock_, job_, src, expect);
      ASSERT_TRUE(tried);
      if (changed) {
        EXPECT_EQ(r.err.message(), "source changed during copy");
        EXPECT_TRUE(r.status.empty());
        EXPECT_FALSE(testing::exists(dest("a.bin")));
      } else {
        EXPECT_TRUE(r.err.ok()) << r.err.message();
        EXPECT_EQ(readFile(dest("a.bin")), content);
        fs::remove(dest("a.bin"));
      }
      EXPECT_TRUE(temps(root_.path()).empty());
    }
  }
}

// What another program may put at the scanned path, or on the way to it,
// between the scan and the copy: none of it is followed, waited for or
// copied, and the copy fails without leaving anything behind.
TEST_F(TransferTest, WhatIsSwappedInAfterTheScanIsNeverFollowedOrWaitedFor) {
  if (onWindows()) GTEST_SKIP() << "links and pipes are made the POSIX way here";
  TempDir outside;
  writeFile(joinPath(outside.path(), "secret.txt"), "secret");
  fs::permissions(outside.path(), fs::perms(0700));
  const struct {
    const char* what;
    std::function<void(const std::string& src)> swap;
    const char* want;  // part of the error text
  } cases[] = {
      {"a pipe in the file's place",
       [](const std::string& src) {
         fs::remove(src);
         ASSERT_TRUE(testing::makePipe(src));
       },
       "not a regular file"},
      {"a link to a file elsewhere",
       [&](const std::string& src) {
         fs::remove(src);
         fs::create_symlink(joinPath(outside.path(), "secret.txt"), src);
       },
       "is a link"},
      {"a link to an endless device",
       [](const std::string& src) {
         fs::remove(src);
         fs::create_symlink("/dev/zero", src);
       },
       "is a link"},
      {"its folder swapped for a link to a folder elsewhere",
       [&](const std::string& src) {
         fs::rename(fs::path(src).parent_path(), source("moved-away"));
         fs::copy_file(joinPath(outside.path(), "secret.txt"),
                       joinPath(outside.path(), fs::path(src).filename().string()));
         fs::create_directory_symlink(outside.path(), fs::path(src).parent_path());
       },
       "is a link"},
      {"another file with the same size and time",
       [](const std::string& src) {
         auto t = fs::last_write_time(src);
         std::string other = src + ".new";
         writeFile(other, std::string(fs::file_size(src), 'z'));
         fs::last_write_time(other, t);
         fs::rename(other, src);
       },
       "source changed since it was listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(job_.Source);
    fs::remove_all(job_.Destination);
    fs::create_directories(job_.Destination);
    fs::create_directories(job_.Source);
    job_.Preserve = true;
    const std::string src = put("sub/a.txt", "0123456789");
    // What the scan saw: size, time and which file.
    FileInfo seen;
    ASSERT_TRUE(Env::Default()->stat(src, &seen).ok());
    Stamp expect = stampOf(src);
    expect.Id = seen.id;
    c.swap(src);
    auto future = std::async(std::launch::async, [&] {
      return transfer({}, Env::Default(), &clock_, job_, src, expect);
    });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited";
    TransferResult r = future.get();
    EXPECT_NE(r.err.message().find(c.want), std::string::npos) << r.err.message();
    EXPECT_TRUE(r.status.empty());
    EXPECT_FALSE(testing::exists(dest("sub/a.txt")));
    EXPECT_TRUE(temps(root_.path()).empty());
  }
}

// The destination side: a folder below the destination that is a link does
// not carry the copy out of the destination.
TEST_F(TransferTest, ALinkBelowTheDestinationIsNotFollowed) {
  if (onWindows()) GTEST_SKIP() << "links are made the POSIX way here";
  TempDir outside;
  job_.Preserve = true;
  const std::string src = put("sub/a.txt", "data");
  fs::create_directories(job_.Destination);
  fs::create_directory_symlink(outside.path(), dest("sub"));
  TransferResult r = run(Env::Default(), src);
  EXPECT_NE(r.err.message().find("is a link"), std::string::npos) << r.err.message();
  EXPECT_TRUE(testing::listNames(outside.path()).empty());

  // The destination folder itself may be a link, as a mounted share is.
  fs::remove(dest("sub"));
  fs::remove_all(job_.Destination);
  fs::create_directory_symlink(outside.path(), job_.Destination);
  r = run(Env::Default(), src);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(readFile(joinPath(outside.path(), "sub/a.txt")), "data");
}

// A source whose reading ends before its size (a share that drops data) must
// not pass for a complete copy, although size and time still match.
TEST_F(TransferTest, CopyShorterThanTheSourceIsRefused) {
  const std::string src = put("a.bin", bigContent());
  HookEnv env;
  int reads = 0;
  env.onRead = [&](const std::string& path, size_t got) { return ++reads > 1 ? 0 : got; };
  TransferResult r = run(&env, src);
  EXPECT_EQ(r.err.message(), "source changed during copy");
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(testing::listNames(job_.Destination).empty());
}

TEST_F(TransferTest, ShaVerificationCatchesBytesThatDifferOnDisk) {
  // A file of one segment, and one of three (8 MiB, 8 MiB and 2 MiB + 5
  // bytes, copied in 1 MiB writes): a bit flipped on its way to the disk in
  // the first or the short last segment is caught.
  const std::string small = bigContent();
  std::string large((18 << 20) + 5, '\0');
  for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>((i * 131) ^ (i >> 11));
  struct Case {
    const char* what;
    const std::string& content;
    int write;          // the write whose bytes are changed
    bool thenUnharmed;  // then copies it without harm
  } cases[] = {
      {"one segment, second chunk", small, 2, true},
      {"first segment", large, 2, false},
      {"last segment", large, 19, true},
  };
  job_.SHA = true;
  for (const Case& c : cases) {
    for (bool local : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (local ? ", local source" : ", source on a share"));
      const std::string src = put("a.bin", c.content);
      HookEnv corrupting;
      corrupting.local = local;
      int writes = 0;
      corrupting.onWrite = [&](const std::string&, std::string& data) {
        if (++writes == c.write) data[data.size() / 2] ^= 1;
      };

      TransferResult r = run(&corrupting, src);
      EXPECT_GE(writes, c.write);
      EXPECT_EQ(r.err.message(), "SHA-256 mismatch");
      EXPECT_FALSE(testing::exists(dest("a.bin")));
      EXPECT_TRUE(temps(root_.path()).empty());

      if (c.thenUnharmed) {
        r = run(Env::Default(), src);
        ASSERT_TRUE(r.err.ok()) << r.err.message();
        EXPECT_TRUE(readFile(dest("a.bin")) == c.content);
        fs::remove(dest("a.bin"));
      }
    }
  }
}

// Only the source being written is Busy, which the worker waits out without
// a report; the copy held by another program at its read-back is a failure.
TEST_F(TransferTest, OnlyAHeldSourceIsBusy) {
  const std::string src = put("a.bin", bigContent());
  job_.SHA = true;
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> held;
    bool wantBusy;
  } cases[] = {
      {"source", [&](const std::string& p) { return p == src; }, true},
      {"temporary file", [](const std::string& p) { return isTemp(fs::path(p)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultEnv env;
    env.failAlways(Op::kOpenHeld, "held", c.held);
    TransferResult r = run(&env, src);
    EXPECT_EQ(r.err.message(), "held");
    EXPECT_EQ(r.err.isBusy(), c.wantBusy);
    EXPECT_FALSE(testing::exists(dest("a.bin")));
    EXPECT_TRUE(temps(root_.path()).empty());
  }
}

TEST_F(TransferTest, EveryFailureLeavesNoTemporaryFileAndTheTargetUntouched) {
  const std::string src = put("a.bin", bigContent());
  const auto temp = [](const std::string& p) { return isTemp(fs::path(p)); };
  const auto sourceOnly = [&](const std::string& p) { return p == src; };
  struct Case {
    const char* what;
    Op op;
    int nth;
    std::function<bool(const std::string&)> filter;
    bool sha = false;
    const char* want = "injected fault";
  } cases[] = {
      {"mkdir", Op::kMkdir, 1, {}},
      {"look-up of the target", Op::kStat, 1, {}},
      {"open source", Op::kOpenRead, 1, sourceOnly},
      {"create", Op::kCreate, 1, {}},
      {"first write", Op::kWrite, 1, {}},
      {"third write", Op::kWrite, 3, {}},
      {"short write", Op::kShortWrite, 2, {}, false, "short write"},
      {"read", Op::kRead, 2, sourceOnly},
      {"sync", Op::kSync, 1, {}},
      {"close", Op::kClose, 1, {}},
      {"second look-up of the source", Op::kStat, 1, sourceOnly},
      {"read of the source beside the copy", Op::kReadAt, 2, sourceOnly, true},
      {"open for verification", Op::kOpenRead, 1, temp, true},
      {"read for verification", Op::kRead, 2, temp, true},
      {"rename", Op::kRename, 1, {}},
  };
  // Without verification, the system's copy (a chunk counts as a write and
  // as a read) and the buffer loop must fail alike.
  for (const auto& c : cases) {
    // No file counts as local on Windows, so no second reader runs there.
    if (c.op == Op::kReadAt && onWindows()) continue;
    for (bool native : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (native ? ", system's copy" : ", buffer loop"));
      writeFile(dest("a.bin"), "old");
      job_.SHA = c.sha;
      FaultEnv env;
      env.failAt(c.op, c.nth, "injected fault", c.filter);
      if (!native) env.failAlways(Op::kNativeCopy, "refused");
      TransferResult r = run(&env, src);
      EXPECT_EQ(r.err.message(), c.want);
      EXPECT_TRUE(r.status.empty());
      EXPECT_EQ(r.target, dest("a.bin"));
      EXPECT_EQ(readFile(dest("a.bin")), "old");
      EXPECT_TRUE(temps(root_.path()).empty());
      EXPECT_EQ(testing::listNames(job_.Destination), std::vector<std::string>{"a.bin"});
    }
  }
}

// "During the copy" stops after the first chunk, between the system's
// chunks or between two buffer loads.
TEST_F(TransferTest, CancellationLeavesNothing) {
  const std::string src = put("a.bin", bigContent());
  struct Case {
    const char* what;
    bool before;
    bool inLoop;
    bool beforeRename;
    bool sha = false;  // with a second reader hashing the source
  } cases[] = {
      {"before the call", true, false, false},
      {"during the copy", false, true, false},
      {"during a verified copy", false, true, false, true},
      {"before the rename", false, false, true},
  };
  for (const auto& c : cases) {
    for (bool native : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (native ? ", system's copy" : ", buffer loop"));
      TempDir out;
      job_.Destination = out.path();
      std::stop_source stop;
      if (c.before) stop.request_stop();
      HookEnv env;
      env.native = native;
      env.local = true;
      job_.SHA = c.sha;
      int chunks = 0;
      env.onChunk = [&](const std::string&) {
        if (c.inLoop && ++chunks == 1) stop.request_stop();
      };
      env.onClose = [&](const std::string&) {
        if (c.beforeRename) stop.request_stop();
      };
      TransferResult r = run(&env, src, stop.get_token());
      EXPECT_TRUE(r.err.isCancelled()) << r.err.message();
      EXPECT_TRUE(testing::listNames(out.path()).empty());
      if (c.inLoop) {
        EXPECT_EQ(chunks, 1);
      }
    }
  }
}

// Without verification the bytes never pass through the program where the
// system can copy them itself.
TEST_F(TransferTest, WithoutVerificationTheSystemCopiesTheBytes) {
  if (onWindows()) GTEST_SKIP() << "the buffer loop copies on Windows";
  const std::string content = bigContent();
  const std::string src = put("a.bin", content);
  HookEnv env;
  TransferResult r = run(&env, src);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(readFile(dest("a.bin")), content);
  EXPECT_GE(env.nativeCopies, 1);
  EXPECT_EQ(env.writes, 0);
}

// Where the system refuses its copy, at the start or halfway, the buffer
// loop goes on from where it stopped and the copy is whole.
TEST_F(TransferTest, ARefusedSystemCopyFallsBackToTheBufferLoop) {
  const std::string content = bigContent();
  const std::string src = put("a.bin", content);
  const struct {
    const char* what;
    int nth;  // 0: every time
  } cases[] = {{"refused at once", 1}, {"refused halfway", 3}, {"refused every time", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(job_.Destination);
    fs::create_directories(job_.Destination);
    FaultEnv env;
    env.failAt(Op::kNativeCopy, c.nth, "refused");
    TransferResult r = run(&env, src);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_EQ(readFile(dest("a.bin")), content);
    EXPECT_TRUE(temps(root_.path()).empty());
  }
}

// A source on a share is read once, verified or not: its hash is taken
// from the copy's buffer. A local one, verified, is read a second time by
// the hasher beside the system's copy.
TEST_F(TransferTest, ASourceOnAShareIsReadOnce) {
  const std::string content = bigContent() + bigContent();
  const std::string src = put("a.bin", content);
  const int64_t size = static_cast<int64_t>(content.size());
  const struct {
    bool share, sha;
    int64_t reads;
  } cases[] = {
      {true, false, size}, {true, true, size}, {false, false, size}, {false, true, 2 * size}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.share ? "share" : "local") + (c.sha ? ", verified" : ""));
    fs::remove_all(job_.Destination);
    fs::create_directories(job_.Destination);
    job_.SHA = c.sha;
    FaultEnv env;
    if (c.share) env.failAlways(Op::kRemote, "on a share");
    TransferResult r = run(&env, src);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(readFile(dest("a.bin")), content);
    // No file counts as local on Windows: every source is read once there.
    EXPECT_EQ(env.bytesRead(src), onWindows() ? size : c.reads);
  }
}

// A source that keeps growing (a log being written) is not chased by the
// second reader: it stops a chunk past the size the scan saw, and the copy
// fails instead of waiting for the end of the file.
TEST_F(TransferTest, TheSecondReaderDoesNotChaseAGrowingSource) {
  if (onWindows()) GTEST_SKIP() << "no second reader on Windows";
  const std::string content = bigContent() + bigContent();
  const std::string src = put("a.bin", content);
  const int64_t size = static_cast<int64_t>(content.size());
  const int64_t endless = size + (64 << 20);  // where the test gives up serving bytes
  job_.SHA = true;
  HookEnv env;
  env.local = true;
  int64_t furthest = 0;
  env.onReadAt = [&](int64_t offset, char* buf, size_t want, size_t got) {
    furthest = std::max(furthest, offset);
    if (got > 0 || offset >= endless) return got;
    std::fill(buf, buf + want, 'x');  // the file has grown by then
    return want;
  };
  TransferResult r = run(&env, src);
  EXPECT_FALSE(r.err.ok());
  EXPECT_LE(furthest, size + (2 << 20));
  EXPECT_FALSE(testing::exists(dest("a.bin")));
  EXPECT_TRUE(temps(root_.path()).empty());
}

// The hash of the source runs beside the copy; it must come out as the hash
// of the file at every size around the buffer's, and a difference in any
// chunk must still be seen.
TEST_F(TransferTest, ShaOfTheCopyMatchesTheFileAtEverySize) {
  constexpr size_t kBuf = 1 << 20;
  const std::string all = bigContent() + bigContent();
  job_.SHA = true;
  for (size_t size : {size_t{0}, size_t{1}, kBuf - 1, kBuf, kBuf + 1, 2 * kBuf, all.size()}) {
    for (bool local : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (local ? ", local source" : ", source on a share"));
      const std::string content = all.substr(0, size);
      const std::string src = put("a.bin", content);
      HookEnv env;
      env.local = local;
      TransferResult r = run(&env, src);
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(readFile(dest("a.bin")), content);
    }
  }
  const std::string src = put("a.bin", all);
  for (int corrupt : {1, 4, 7}) {
    SCOPED_TRACE(corrupt);
    fs::remove_all(job_.Destination);
    fs::create_directories(job_.Destination);
    HookEnv env;
    int writes = 0;
    env.onWrite = [&](const std::string&, std::string& data) {
      if (++writes == corrupt) data[data.size() - 1] ^= 0x40;
    };
    TransferResult r = run(&env, src);
    EXPECT_EQ(r.err.message(), "SHA-256 mismatch");
    EXPECT_TRUE(testing::listNames(job_.Destination).empty());
  }
}

TEST_F(TransferTest, FullDiskFailsTheWriteAndLeavesNothing) {
  if (onWindows()) GTEST_SKIP() << "needs a Linux mount namespace";
  std::string small;
  if (!testing::continueOnSmallDisk(root_.path(), &small)) return;
  job_.Destination = small;
  writeFile(dest("a.bin"), "old");
  // The disk fills up after the room was checked: the folder says there is
  // plenty.
  FaultEnv env;
  env.freeSpace = int64_t{1} << 40;
  // Verified, a second reader is hashing the source when the disk fills up.
  for (bool sha : {false, true}) {
    SCOPED_TRACE(sha ? "verified" : "plain");
    job_.SHA = sha;
    TransferResult r = run(&env, put("a.bin", bigContent()));
    EXPECT_NE(r.err.message().find("No space left on device"), std::string::npos)
        << r.err.message();
    EXPECT_EQ(testing::listNames(small), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(readFile(dest("a.bin")), "old");
  }
}

TEST_F(TransferTest, ReadOnlyDestinationFailsAtTheCreate) {
  if (onWindows()) GTEST_SKIP() << "a read-only folder attribute does not stop creates on Windows";
  if (!testing::continueWhereModesHold(root_.path())) return;
  const std::string src = put("a.bin", "data");
  fs::create_directories(job_.Destination);
  writeFile(dest("a.bin"), "old");
  fs::permissions(job_.Destination, fs::perms(0555));
  TransferResult r = run(Env::Default(), src);
  EXPECT_NE(r.err.message().find("Permission denied"), std::string::npos) << r.err.message();
  EXPECT_EQ(readFile(dest("a.bin")), "old");
  EXPECT_EQ(testing::listNames(job_.Destination), std::vector<std::string>{"a.bin"});
}

// A file of size bytes with 4 KiB of data at each of the offsets and holes
// elsewhere (where the file system keeps holes); returns its bytes.
std::string putSparse(const std::string& path, int64_t size, std::vector<int64_t> offsets) {
  fs::create_directories(fs::path(path).parent_path());
  std::string content(static_cast<size_t>(size), '\0');
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (int64_t at : offsets) {
      std::string data(4096, '\0');
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(1 + (at + i) % 251);
      content.replace(static_cast<size_t>(at), data.size(), data);
      f.seekp(at);
      f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
  }
  fs::resize_file(path, static_cast<uintmax_t>(size));
  return content;
}

int64_t allocatedOf(const std::string& path) {
  FileInfo info;
  EXPECT_TRUE(Env::Default()->stat(path, &info).ok()) << path;
  return info.allocated;
}

constexpr int64_t kMiB = 1 << 20;

// A sparse source arrives with its holes, whichever way its bytes travel,
// and the hashes see the holes as the zeros they read as.
TEST_F(TransferTest, HolesStayHoles) {
  const std::string src = source("disk.img");
  // Holes before, between and after the data, and an end that is no whole
  // copy buffer.
  const std::string content = putSparse(src, 40 * kMiB + 123, {0, 17 * kMiB + 5, 30 * kMiB});
  const int64_t srcAllocated = allocatedOf(src);
  if (onWindows() || srcAllocated < 0 || srcAllocated >= 8 * kMiB) {
    GTEST_SKIP() << "no sparse files here";
  }
  const struct {
    const char* way;
    bool sha, share, refuseSystemCopy;
  } cases[] = {
      {"the system's copy", false, false, false},
      {"the buffer loop", false, false, true},
      {"verified, with a second reader", true, false, false},
      {"verified, from a share", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    fs::remove_all(job_.Destination);
    fs::create_directories(job_.Destination);
    job_.SHA = c.sha;
    FaultEnv env;
    if (c.share) env.failAlways(Op::kRemote, "on a share");
    if (c.refuseSystemCopy) env.failAlways(Op::kNativeCopy, "refused");
    TransferResult r = run(&env, src);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(readFile(r.target), content);
    EXPECT_LE(allocatedOf(r.target), srcAllocated + 256 * 1024);
  }
}

// A copy that the destination has no room for is refused before anything
// is written, so that retries do not fill the disk again and again; the
// room it needs is the source's data, holes left out.
TEST_F(TransferTest, RoomIsCheckedBeforeAnythingIsWritten) {
  const std::string dense = put("dense.bin", bigContent());  // 3 MiB and 17 bytes
  const std::string empty = put("empty", "");
  const std::string sparse = source("sparse.img");
  putSparse(sparse, 40 * kMiB, {0, 20 * kMiB});
  const bool holes = allocatedOf(sparse) >= 0 && allocatedOf(sparse) < kMiB;
  const std::string needs = "not enough space in " + job_.Destination + ": needs 3.0 MB, ";
  const struct {
    const char* what;
    const std::string& src;
    int64_t free;
    std::string wantErr;  // empty: copied
  } cases[] = {
      {"too large", dense, kMiB, needs + "1.0 MB free"},
      {"too large by a byte", dense, 3 * kMiB + 16, needs + "3.0 MB free"},
      {"just fits", dense, 3 * kMiB + 17, ""},
      {"sparse, larger than the disk but not its data", sparse, kMiB, holes ? "" : "skip"},
      {"nothing free", empty, 0, ""},
  };
  for (const auto& c : cases) {
    if (c.wantErr == "skip") continue;
    SCOPED_TRACE(c.what);
    fs::remove_all(job_.Destination);
    fs::create_directories(job_.Destination);
    FaultEnv env;
    env.freeSpace = c.free;
    env.failAt(Op::kCreate, 1000);  // counts the creates
    TransferResult r = run(&env, c.src);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(readFile(r.target), readFile(c.src));
    } else {
      EXPECT_EQ(r.err.message(), c.wantErr);
      EXPECT_EQ(env.calls(Op::kCreate), 0);
      EXPECT_TRUE(testing::listNames(job_.Destination).empty());
    }
  }
}

// The same on a disk of 1 MiB: a sparse file many times its size arrives,
// and one that cannot fit leaves the free space as it was.
TEST_F(TransferTest, ASmallDiskTakesASparseFileAndRefusesALargeOne) {
  if (onWindows()) GTEST_SKIP() << "needs a Linux mount namespace";
  std::string small;
  if (!testing::continueOnSmallDisk(root_.path(), &small)) return;
  job_.Destination = small;
  std::unique_ptr<Folder> folder;
  ASSERT_TRUE(Env::Default()->openFolder(small, "", false, 0, &folder).ok());
  int64_t freeBefore = 0, freeAfter = 0;
  ASSERT_TRUE(folder->freeSpace(&freeBefore).ok());
  for (int attempt = 0; attempt < 3; attempt++) {
    TransferResult r = run(Env::Default(), put("large.bin", bigContent()));
    EXPECT_NE(r.err.message().find("not enough space in " + small + ": needs 3.0 MB, "),
              std::string::npos)
        << r.err.message();
    ASSERT_TRUE(folder->freeSpace(&freeAfter).ok());
    EXPECT_EQ(freeAfter, freeBefore);
    EXPECT_TRUE(testing::listNames(small).empty());
  }
  const std::string content = putSparse(source("disk.img"), 64 * kMiB, {0, 33 * kMiB});
  for (bool sha : {false, true}) {
    SCOPED_TRACE(sha ? "verified" : "plain");
    job_.SHA = sha;
    TransferResult r = run(Env::Default(), source("disk.img"));
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(readFile(r.target), content);
  }
}

// The copy has the rights that any new file in its folder gets: the umask
// where the folder has no default ACL, the ACL where it has one (the umask
// does not count then). Only its temporary file is private.
TEST_F(TransferTest, TheCopyHasTheRightsOfANewFileInItsFolder) {
  const bool acls = !onWindows() && std::system("command -v setfacl >/dev/null 2>&1") == 0;
  const struct {
    int umask;
    const char* defaultAcl;  // setfacl -d -m; empty: none
    int wantMode;
  } cases[] = {
      {022, "", 0644},
      {027, "", 0640},
      {077, "", 0600},
      {077, "u::rwx,g::r-x,o::r-x", 0644},
      {022, "u::rw,u:4242:rw,g::r,m::rwx,o::-", 0660},
  };
  const std::string src = put("a.txt", "data");
  for (const auto& c : cases) {
    if (*c.defaultAcl != 0 && !acls) continue;
    SCOPED_TRACE(std::to_string(c.umask) + " " + c.defaultAcl);
    TempDir out;
    job_.Destination = out.path();
    if (*c.defaultAcl != 0) {
      ASSERT_EQ(
          std::system(
              ("setfacl -d -m " + std::string(c.defaultAcl) + " '" + out.path() + "'").c_str()),
          0);
    }
    const int before = testing::setUmask(c.umask);
    ScopeGuard restore([&] { testing::setUmask(before); });
    HookEnv env;
    std::vector<fs::perms> whileWritten;
    env.onWrite = [&](const std::string& path, std::string&) {
      whileWritten.push_back(fs::status(path).permissions());
    };
    TransferResult r = run(&env, src);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    // What the system gives a file that another program creates there.
    const std::string made = joinPath(out.path(), "made.txt");
    writeFile(made, "data");
    if (onWindows()) {
      EXPECT_EQ(testing::accessRules(r.target), testing::accessRules(made));
      continue;
    }
    EXPECT_EQ(whileWritten, (std::vector<fs::perms>{fs::perms(0600)}));
    EXPECT_EQ(fs::status(r.target).permissions(), fs::perms(c.wantMode));
    EXPECT_EQ(fs::status(r.target).permissions(), fs::status(made).permissions());
    if (acls) {
      auto aclOf = [&](const std::string& path) {
        const std::string text = joinPath(root_.path(), "acl.txt");
        EXPECT_EQ(std::system(("getfacl -cp '" + path + "' > '" + text + "'").c_str()), 0);
        return readFile(text);
      };
      EXPECT_EQ(aclOf(r.target), aclOf(made));
      if (std::string(c.defaultAcl).find("4242") != std::string::npos) {
        EXPECT_NE(aclOf(r.target).find("user:4242:rw-"), std::string::npos) << aclOf(r.target);
      }
    }
  }
}

// Where no thread can be started (a thread limit), a verified copy hashes on
// its own thread: it is whole, and a bad byte is still seen.
TEST_F(TransferTest, AVerifiedCopyWorksWithoutThreads) {
  failThreadStarts(true);
  ScopeGuard allow([] { failThreadStarts(false); });
  job_.SHA = true;
  // Several segments, so that the copy on disk is read back in turns.
  const std::string content =
      bigContent() + bigContent() + bigContent() + bigContent() + bigContent() + bigContent();
  const std::string src = put("a.bin", content);
  const struct {
    const char* what;
    bool local;
    int corrupt;  // which write gets a bad byte; 0: none
  } cases[] = {
      {"local source", true, 0},
      {"source on a share", false, 0},
      {"local source, a bad byte", true, 3},
      {"source on a share, a bad byte", false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(job_.Destination);
    fs::create_directories(job_.Destination);
    HookEnv env;
    env.local = c.local;
    int writes = 0;
    if (c.corrupt != 0) {
      env.onWrite = [&](const std::string&, std::string& data) {
        if (++writes == c.corrupt) data[0] ^= 0x40;
      };
    }
    TransferResult r = run(&env, src);
    if (c.corrupt != 0) {
      EXPECT_EQ(r.err.message(), "SHA-256 mismatch");
      EXPECT_TRUE(testing::listNames(job_.Destination).empty());
    } else {
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(readFile(r.target), content);
    }
  }
}

}  // namespace

TEST_F(TransferTest, TheFoldersMustBeTheOnesSetUpAndTheDestinationIsNeverMade) {
  if (onWindows()) GTEST_SKIP() << "links are made the POSIX way here";
  const std::string src = put("a.txt", "data");
  const Stamp expect = stampOf(src);
  RootIds roots;
  ASSERT_TRUE(Env::Default()->folderId(job_.Source, &roots.source).ok());
  ASSERT_TRUE(Env::Default()->folderId(job_.Destination, &roots.destination).ok());
  TempDir elsewhere;
  const std::string away = root_.at("away");

  // Another account renames the destination away and puts a link to a
  // folder of its choice in its place.
  fs::rename(job_.Destination, away);
  fs::create_directory_symlink(elsewhere.path(), job_.Destination);
  TransferResult r = transfer({}, Env::Default(), &clock_, job_, src, expect, roots);
  EXPECT_EQ(r.err.message(), notTheFolderSetUp(job_.Destination));
  EXPECT_TRUE(testing::listNames(elsewhere.path()).empty());

  // A destination that is gone (a disk unmounted) is not made again.
  fs::remove(job_.Destination);
  r = transfer({}, Env::Default(), &clock_, job_, src, expect, roots);
  EXPECT_TRUE(r.err.isNotFound()) << r.err.message();
  EXPECT_FALSE(fs::exists(job_.Destination));

  // The same for the source: a folder of the same content elsewhere is not it.
  fs::rename(away, job_.Destination);
  fs::rename(job_.Source, root_.at("in.away"));
  fs::create_directory_symlink(root_.at("in.away"), job_.Source);
  r = transfer({}, Env::Default(), &clock_, job_, src, expect, roots);
  EXPECT_TRUE(r.err.ok()) << "a link to the same folder is that folder: " << r.err.message();
  fs::remove(job_.Source);
  fs::create_directory(job_.Source);
  fs::copy_file(root_.at("in.away/a.txt"), src);
  fs::last_write_time(src, fs::last_write_time(root_.at("in.away/a.txt")));
  fs::remove(dest("a.txt"));
  r = transfer({}, Env::Default(), &clock_, job_, src, expect, roots);
  EXPECT_EQ(r.err.message(), notTheFolderSetUp(job_.Source));
  EXPECT_FALSE(fs::exists(dest("a.txt")));
}

TEST_F(TransferTest, ACopyWhoseTargetIsHeldIsKeptAndOnlyRenamedLater) {
  HookEnv env;
  const std::string src = put("a.txt", "new");
  writeFile(dest("a.txt"), "old");
  bool held = true;
  env.onRename = [&](const std::string& to) {
    return held ? Status::Busy("rename " + to + ": in use") : Status();
  };
  TransferResult r = transfer({}, &env, &clock_, job_, src, stampOf(src));
  EXPECT_TRUE(r.err.isBusy());
  EXPECT_EQ(r.err.message(), dest("a.txt") + " is open in another program");
  ASSERT_FALSE(r.kept.empty());
  EXPECT_EQ(readFile(r.kept), "new");
  EXPECT_EQ(readFile(dest("a.txt")), "old");

  // Still held: kept again, without copying anything anew.
  env.writes = 0;
  env.nativeCopies = 0;
  TransferResult again = placeKept({}, &env, &clock_, job_, src, stampOf(src), r.kept);
  EXPECT_TRUE(again.err.isBusy());
  EXPECT_EQ(again.kept, r.kept);
  held = false;
  again = placeKept({}, &env, &clock_, job_, src, stampOf(src), r.kept);
  ASSERT_TRUE(again.err.ok()) << again.err.message();
  EXPECT_EQ(again.status, kSuccess);
  EXPECT_EQ(env.writes + env.nativeCopies, 0);
  EXPECT_EQ(readFile(dest("a.txt")), "new");
  EXPECT_TRUE(temps(root_.path()).empty());

  // A kept copy of a version the source no longer has is removed, not placed.
  held = true;
  const Stamp before = stampOf(src);
  r = transfer({}, &env, &clock_, job_, put("a.txt", "newest"), before);
  EXPECT_TRUE(r.unsettled);
  writeFile(src, "new");
  const Stamp v2 = stampOf(src);
  r = transfer({}, &env, &clock_, job_, src, v2);
  ASSERT_FALSE(r.kept.empty());
  writeFile(src, "changed again");
  held = false;
  again = placeKept({}, &env, &clock_, job_, src, v2, r.kept);
  EXPECT_FALSE(again.err.ok());
  EXPECT_TRUE(again.status.empty());
  EXPECT_TRUE(temps(root_.path()).empty());
}

}  // namespace brantel
