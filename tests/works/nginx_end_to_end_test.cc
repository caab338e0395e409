// Whole package transfers against a folder published by halvane-publish and served by nginx on
// four nodes.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end_fixture.h"

namespace halv {
namespace {

using test::ChunkCount;
using test::CountingFileFactory;
using test::EndToEndTest;
using test::Files;
using test::kChunk;
using test::ReadFile;
using test::TestSettings;
using test::TotalBytes;

namespace fs = std::filesystem;

// nginx on a manifest port and four node ports, serving the published folder.
class NginxEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    ports_ = test::FreeLoopbackPorts(5);
    Publish({ports_[1], ports_[2], ports_[3], ports_[4]});
    std::string start = std::string(HALV_SERVE_NGINX) + " start --root " + temp_.Child("www") +
                        " --state " + temp_.Child("nginx") + " --manifest-port " +
                        std::to_string(ports_[0]);
    for (int i = 1; i < 5; ++i) start += " --node-port " + std::to_string(ports_[i]);
    start += " >/dev/null";
    ASSERT_EQ(::system(start.c_str()), 0) << ReadFile(temp_.Child("nginx/error.log"));
    started_ = true;
  }

  void TearDown() override {
    EndToEndTest::TearDown();
    if (started_) {
      const std::string stop =
          std::string(HALV_SERVE_NGINX) + " stop --state " + temp_.Child("nginx");
      EXPECT_EQ(::system(stop.c_str()), 0);
    }
  }

  std::string ManifestHost() const { return "127.0.0.1:" + std::to_string(ports_[0]); }

  // Every ranged file request the four nodes logged so far: the request lines.
  std::vector<std::string> ChunkRequests() const {
    std::vector<std::string> lines;
    for (int i = 1; i < 5; ++i) {
      std::istringstream log(
          ReadFile(temp_.Child("nginx/access-" + std::to_string(ports_[i]) + ".log")));
      for (std::string line; std::getline(log, line);) {
        if (line.find("/packages/") != std::string::npos) lines.push_back(line);
      }
    }
    return lines;
  }

  std::vector<int> ports_;
  bool started_ = false;
};

TEST_F(NginxEndToEndTest, DownloadsResumesAndRepairsOnlyWhatIsWrong) {
  {
    auto transfer = Run(ManifestHost(), temp_.Child("dest"));
    ExpectComplete(*transfer);
    EXPECT_EQ(ChunkRequests().size(), ChunkCount());
    EXPECT_EQ(transfer->progress()->diskChecks.load(), 0) << "nothing was on disk to check";
    // Every request used a percent-encoded name.
    for (const auto& line : ChunkRequests()) EXPECT_EQ(line.find(" me.txt"), std::string::npos);
    Finish();
  }
  // Complete on disk: verified chunk by chunk, nothing requested.
  {
    auto transfer = Run(ManifestHost(), temp_.Child("dest"));
    ExpectComplete(*transfer);
    EXPECT_EQ(ChunkRequests().size(), ChunkCount());
    EXPECT_EQ(transfer->progress()->received.load(), 0u);
    // So progress shows a check, not a download.
    EXPECT_GT(transfer->progress()->diskChecks.load(), 0);
    Finish();
  }
  // Two damaged chunks of one file and a truncated file: the blocks that differ and the
  // truncated file's missing chunk are fetched again, nothing else.
  {
    const std::string big = temp_.Child("dest/data/deep/big file.bin");
    {
      std::fstream file(big, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(3 * kChunk + 10);
      file.put('\x5a' ^ Files().at("data/deep/big file.bin")[3 * kChunk + 10]);
      file.seekp(20 * kChunk);
      file.put('\x01' ^ Files().at("data/deep/big file.bin")[20 * kChunk]);
    }
    fs::resize_file(temp_.Child("dest/data/exact.bin"), kChunk + 5);
    std::multiset<std::string> before;
    for (const auto& line : ChunkRequests()) before.insert(line);
    auto transfer = Run(ManifestHost(), temp_.Child("dest"));
    ExpectComplete(*transfer);
    // The logs of the four nodes are read one after another: new lines are the ones not seen
    // before (each line carries its connection's request number, so none repeats).
    std::multiset<std::string> asked;
    for (const auto& line : ChunkRequests()) {
      if (before.count(line) != 0) continue;
      const std::size_t path = line.find("/packages/");
      const std::size_t range = line.find("\"bytes=");
      ASSERT_NE(range, std::string::npos) << line;
      asked.insert(line.substr(path, line.find(' ', path) - path) + " " +
                   line.substr(range + 1, line.find('"', range + 1) - range - 1));
    }
    // The damaged file's block index and the two blocks of 512 bytes that differ; the truncated
    // file's missing chunk whole (what it has left is where it was).
    const std::multiset<std::string> expected = {
        "/packages/R/abc/.7.blocks bytes=1288-7951",
        "/packages/R/abc/7/data/deep/big%20file.bin bytes=49152-49663",
        "/packages/R/abc/7/data/deep/big%20file.bin bytes=327680-328191",
        "/packages/R/abc/7/data/exact.bin bytes=16384-32767",
    };
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(transfer->progress()->received.load(), (7951 - 1288 + 1) + 2u * 512 + kChunk);
  }
}

TEST_F(NginxEndToEndTest, OnlyFilesThisRunAllocatedSkipTheCheckBeforeDownload) {
  const int chunks = static_cast<int>(ChunkCount());
  struct Case {
    const char* name;
    // Leaves the destination as the run before this one would have.
    void (*prepare)(const std::string& dest);
    int fetches;   // windows read back before their download
    int checks;    // windows read back and checksummed
    int requests;  // chunk requests
    // Bytes read through the files where they stand, before any window: up to the first wrong
    // chunk of each.
    std::uint64_t readInPlace;
  };
  std::uint64_t firstChunks = 0;
  for (const auto& file : Files())
    firstChunks += std::min<std::uint64_t>(kChunk, file.second.size());
  const Case cases[] = {
      // New files: each chunk is downloaded at once and checked as it arrives; no window is
      // read back.
      {"fresh", [](const std::string&) {}, 0, 0, chunks, 0},
      // Every file at its full size but holding only zeros, as a run killed right after
      // allocating leaves them: each chunk is read back and checked, then downloaded and checked
      // as it arrives; the block indexes are fetched too (one request), old files being there,
      // and find nothing of the package in them.
      {"allocated by a killed run",
       [](const std::string& dest) {
         for (const auto& file : Files()) {
           test::WriteFile(dest + "/" + file.first, "");
           fs::resize_file(dest + "/" + file.first, file.second.size());
         }
       },
       chunks, chunks, chunks + 1, firstChunks},
      // Complete: each file is read and checked where it stands, no window is made, nothing is
      // requested.
      {"complete",
       [](const std::string& dest) {
         for (const auto& file : Files()) test::WriteFile(dest + "/" + file.first, file.second);
       },
       0, 0, 0, TotalBytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = temp_.Child(std::string("dest-") + c.name);
    fs::create_directories(dest);
    c.prepare(dest);
    const std::size_t before = ChunkRequests().size();
    CountingFileFactory files;
    auto transfer = Run(ManifestHost(), dest, &files);
    const auto completions = transfer->Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status.result, WorkResult::Success);
    for (const auto& file : Files()) {
      EXPECT_TRUE(ReadFile(dest + "/" + file.first) == file.second) << file.first;
    }
    EXPECT_EQ(transfer->progress()->completed.load(), TotalBytes());
    Finish();
    EXPECT_EQ(files.reads.fetches.load(), c.fetches);
    EXPECT_EQ(files.reads.checks.load(), c.checks);
    EXPECT_EQ(static_cast<int>(ChunkRequests().size() - before), c.requests);
    EXPECT_EQ(files.reads.fileBytesRead.load(), c.readInPlace);
  }
}

TEST_F(NginxEndToEndTest, FilesAreFlushedAlongTheWayAndAFailedFlushFailsTheRun) {
  Settings settings = TestSettings();
  settings.flushEveryBytes = 4 * kChunk;
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the flushes fail" : "the flushes succeed");
    const std::string dest = temp_.Child(fail ? "dest-failing" : "dest-flushed");
    fs::create_directories(dest);
    CountingFileFactory files;
    files.reads.failFlushes = fail;
    auto transfer = Run(ManifestHost(), dest, &files, settings);
    const auto completions = transfer->Completions();
    Finish();
    // The big file alone is 24 chunks: flushed at least 6 times along the way, or stopped at the
    // first flush that failed, since the kernel reports a failed write-back only once.
    EXPECT_GE(files.reads.flushes.load(), fail ? 1 : 6);
    if (!fail) {
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0].status.result, WorkResult::Success);
      continue;
    }
    EXPECT_TRUE(completions.empty() || completions[0].status.result != WorkResult::Success);
    EXPECT_FALSE(fs::exists(dest + "/data/deep/big file.bin")) << "renamed into place unflushed";
  }
}

TEST_F(NginxEndToEndTest, ARerunOverACompleteDownloadLeavesEveryFileWhereItIs) {
  const std::string dest = temp_.Child("dest");
  ExpectComplete(*Run(ManifestHost(), dest));
  Finish();
  std::map<std::string, ino_t> inodes;
  for (const auto& file : Files()) {
    struct stat status;
    ASSERT_EQ(stat((dest + "/" + file.first).c_str(), &status), 0) << file.first;
    inodes[file.first] = status.st_ino;
  }
  const std::size_t before = ChunkRequests().size();
  CountingFileFactory files;
  auto transfer = Run(ManifestHost(), dest, &files);
  ExpectComplete(*transfer);
  Finish();
  EXPECT_EQ(ChunkRequests().size(), before);
  EXPECT_EQ(transfer->progress()->received.load(), 0u);
  EXPECT_EQ(files.reads.staged.load(), 0);
  for (const auto& file : Files()) {
    struct stat status;
    ASSERT_EQ(stat((dest + "/" + file.first).c_str(), &status), 0) << file.first;
    EXPECT_EQ(status.st_ino, inodes[file.first]) << file.first;
    EXPECT_TRUE(ReadFile(dest + "/" + file.first) == file.second) << file.first;
  }
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    EXPECT_EQ(entry.path().string().find(".halvane-part"), std::string::npos) << entry.path();
  }
}

// In a forked child: a tmpfs of `size` on `mountPoint`, seen by this process only. "" on
// success, otherwise a reason starting with "skip:".
std::string MountTmpfs(const std::string& mountPoint, const std::string& size, bool remount) {
  if (!remount && unshare(CLONE_NEWNS) != 0) {
    return std::string("skip: no private mount namespace: ") + std::strerror(errno);
  }
  if (!remount && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("skip: ") + std::strerror(errno);
  }
  const std::string options = "size=" + size;
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", remount ? MS_REMOUNT : 0, options.c_str()) != 0) {
    return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
  }
  return "";
}

TEST_F(NginxEndToEndTest, AFullDiskEndsWithInsufficientSpaceAndTheNextRunResumes) {
  // The child has no threads when it forks (this fixture's servers are other processes).
  const std::string dest = temp_.Child("dest");
  const std::string message = test::RunInChild([&]() -> std::string {
    std::string message = MountTmpfs(dest, "256k", false);
    if (!message.empty()) return message;
    auto transfer = Run(ManifestHost(), dest);
    const auto holds = transfer->RetryableErrors();
    auto data = holds.empty() ? nullptr
                              : std::dynamic_pointer_cast<TransferStatusData>(holds[0].status.data);
    if (!transfer->Completions().empty() || !data ||
        data->ToTransferError() != TransferError::InsufficientSpace) {
      message = "first run did not end with InsufficientSpace";
    }
    Finish();
    if (!message.empty()) return message;
    message = MountTmpfs(dest, "4m", true);
    if (!message.empty()) return message;
    auto again = Run(ManifestHost(), dest);
    const auto completions = again->Completions();
    if (completions.size() != 1 || completions[0].status.result != WorkResult::Success) {
      message = "second run did not complete";
    }
    for (const auto& file : Files()) {
      if (ReadFile(dest + "/" + file.first) != file.second) message += " differs:" + file.first;
    }
    Finish();
    return message;
  });
  if (message.rfind("skip:", 0) == 0) GTEST_SKIP() << message;
  EXPECT_EQ(message, "");
}

}  // namespace
}  // namespace halv
