#ifndef HALV_TESTS_WORKS_END_TO_END_FIXTURE_H_
#define HALV_TESTS_WORKS_END_TO_END_FIXTURE_H_

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "file/file_exception.h"
#include "file/paths.h"
#include "file/posix_shared_file.h"
#include "file/shared_file.h"
#include "manifest/package_manifest.h"
#include "nginx_site.h"
#include "temp_dir.h"
#include "test_http_server.h"
#include "test_transfer_work_interface.h"
#include "transfer/http_transfer_status_data.h"
#include "transfer/transfer_status_data.h"
#include "works/chunk_works.h"
#include "works/transfer_workflow_factory.h"

// The fixture of whole package transfers against real servers on loopback: a published folder,
// runs of fresh workflows over it, and files that count how often their windows are read back.
// Owned by one test each.
namespace halv::test {

inline constexpr std::uint32_t kChunk = 16384;

// Whether the owner may run the file at `path`.
inline bool IsRunnable(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & S_IXUSR) != 0;
}

// The published package: a run file without extension, a script, an empty file, files with
// spaces in nested folders, several sizes (whole chunks, a part chunk, a one-byte file).
inline const std::map<std::string, std::string>& Files() {
  static const std::map<std::string, std::string> files = {
      {"app", PseudoRandomBytes(5 * kChunk + 123, 1)},
      {"tools/setup.sh", PseudoRandomBytes(kChunk, 2)},
      {"empty.dat", ""},
      {"docs/read me.txt", "hello"},
      {"data/deep/big file.bin", PseudoRandomBytes(24 * kChunk + 7, 3)},
      {"data/one.bin", "x"},
      {"data/exact.bin", PseudoRandomBytes(2 * kChunk, 4)},
  };
  return files;
}

inline std::uint64_t TotalBytes() {
  std::uint64_t total = 0;
  for (const auto& file : Files()) total += file.second.size();
  return total;
}

inline std::uint64_t ChunkCount() {
  std::uint64_t count = 0;
  for (const auto& file : Files()) count += (file.second.size() + kChunk - 1) / kChunk;
  return count;
}

inline Settings TestSettings() {
  Settings settings(4);
  settings.workflowConcurrency = 8;
  settings.fileConcurrency = 8;
  // Short limits so that stalled nodes are given up within a second or two.
  settings.connectTimeoutMin = 1;
  settings.connectTimeoutMax = 2;
  settings.probeConnectTimeout = 1;
  settings.requestTimeoutMin = 2;
  settings.probeRequestTimeoutMin = 2;
  settings.lowSpeedTimeMin = 1;
  settings.lowSpeedTimeMax = 2;
  settings.probeLowSpeedTime = 1;
  settings.manifestConnectTimeout = 2;
  settings.manifestTimeout = 5;
  // These tests count requests; racing the end has tests of its own.
  settings.raceMilliseconds = -1;
  return settings;
}

// How often the chunks' windows were read back: Fetch brings a window's pages in, ProcessWindow
// checksums it. Then the bytes read through the files themselves (the check of a file complete
// where it stands) and how many files were opened under their partial name.
struct WindowReads {
  std::atomic<int> fetches{0};
  std::atomic<int> checks{0};
  std::atomic<std::uint64_t> fileBytesRead{0};
  std::atomic<int> staged{0};
  std::atomic<int> flushes{0};
  std::atomic<bool> failFlushes{false};  // every flush of a window fails as a disk error would
};

// A window that forwards everything to a real one and counts its reads.
class CountingWindow : public MemoryMappedFileData {
 public:
  CountingWindow(std::shared_ptr<MemoryMappedFileData> window, WindowReads& reads)
      : MemoryMappedFileData(window->start(), window->end()),
        window_(std::move(window)),
        reads_(reads) {}

  std::uint64_t Tell() override { return window_->Tell(); }
  void Seek(std::uint64_t position) override { window_->Seek(position); }
  std::size_t Read(void* buffer, std::size_t length) override {
    return window_->Read(buffer, length);
  }
  std::size_t Write(const void* data, std::size_t length) override {
    return window_->Write(data, length);
  }
  unsigned char* Advance(std::size_t count) override { return window_->Advance(count); }
  unsigned char* Data() override { return window_->Data(); }
  void ProcessWindow(const WindowFunction& function) override {
    ++reads_.checks;
    window_->ProcessWindow(function);
  }
  void Fetch() override {
    ++reads_.fetches;
    window_->Fetch();
  }
  void PrefaultForWrite() override { window_->PrefaultForWrite(); }
  void StartWriteBack() override { window_->StartWriteBack(); }
  void FlushData() override {
    ++reads_.flushes;
    if (reads_.failFlushes) ThrowFileError(EIO);
    window_->FlushData();
  }

 private:
  const std::shared_ptr<MemoryMappedFileData> window_;
  WindowReads& reads_;
};

// An open file that forwards everything to a real one and hands out counting windows.
class CountingFile : public SharedFile {
 public:
  CountingFile(std::shared_ptr<SharedFile> file, WindowReads& reads)
      : SharedFile(file->start(), file->end()), file_(std::move(file)), reads_(reads) {}

  std::uint64_t Tell() override { return file_->Tell(); }
  void Seek(std::uint64_t position) override { file_->Seek(position); }
  std::size_t Read(void* buffer, std::size_t length) override {
    const std::size_t read = file_->Read(buffer, length);
    reads_.fileBytesRead += read;
    return read;
  }
  std::size_t Write(const void* data, std::size_t length) override {
    return file_->Write(data, length);
  }
  std::uint64_t GetSize() override { return file_->GetSize(); }
  std::size_t ReadAt(void* buffer, std::size_t length, std::uint64_t position) override {
    const std::size_t read = file_->ReadAt(buffer, length, position);
    reads_.fileBytesRead += read;
    return read;
  }
  bool Allocate(std::uint64_t size) override { return file_->Allocate(size); }
  std::uint64_t Seed(std::uint64_t size) override { return file_->Seed(size); }
  bool MayHaveChanged() override { return file_->MayHaveChanged(); }
  void TakeAsVerified() override { file_->TakeAsVerified(); }
  bool Commit() override { return file_->Commit(); }
  void ApplyMode(std::optional<std::uint32_t> mode, std::optional<std::int64_t> modified,
                 bool runnable, std::uint64_t names) override {
    file_->ApplyMode(mode, modified, runnable, names);
  }
  FileIdentity Identity() override { return file_->Identity(); }
  DeferredFile Deferred() override { return file_->Deferred(); }
  std::uint64_t LinkCount() override { return file_->LinkCount(); }
  std::shared_ptr<MemoryMappedFileData> MapAll() override {
    return std::make_shared<CountingWindow>(file_->MapAll(), reads_);
  }
  std::shared_ptr<MemoryMappedFileData> Map(std::uint64_t first, std::uint64_t last) override {
    return std::make_shared<CountingWindow>(file_->Map(first, last), reads_);
  }

 private:
  const std::shared_ptr<SharedFile> file_;
  WindowReads& reads_;
};

// The real POSIX files, whose windows count their reads.
class CountingFileFactory : public SharedFileFactory {
 public:
  std::shared_ptr<SharedFile> Create(const std::shared_ptr<const Folder>& folder,
                                     const std::string& relativePath, SharedFileMode mode,
                                     std::uint64_t start, std::uint64_t end) override {
    if (mode == SharedFileMode::Staged) ++reads.staged;
    return std::make_shared<CountingFile>(files_.Create(folder, relativePath, mode, start, end),
                                          reads);
  }
  bool Delete(const Folder& folder, const std::string& relativePath) override {
    return files_.Delete(folder, relativePath);
  }
  FileIdentity PlaceLink(const Folder& folder, const std::string& relativePath,
                         const std::string& target) override {
    return files_.PlaceLink(folder, relativePath, target);
  }
  FileIdentity PlaceHardLink(const Folder& folder, const std::string& relativePath,
                             const std::string& existingPath) override {
    return files_.PlaceHardLink(folder, relativePath, existingPath);
  }
  FileIdentity PlaceFolder(const Folder& folder, const std::string& relativePath) override {
    return files_.PlaceFolder(folder, relativePath);
  }

  WindowReads reads;

 private:
  PosixSharedFileFactory files_;
};

// A published folder and the transfers of it.
class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& file : Files()) WriteFile(temp_.Child("in/" + file.first), file.second);
    // A program is runnable because its mode says so, whatever its name.
    std::filesystem::permissions(temp_.Child("in/tools/setup.sh"), std::filesystem::perms(0755));
    std::filesystem::create_directories(temp_.Child("dest"));
  }

  void Publish(const std::vector<int>& nodePorts) {
    std::string command = std::string(HALV_PUBLISH_BINARY) + " --input " + temp_.Child("in") +
                          " --output " + temp_.Child("www") +
                          " --partner R --package abc --package-version 7 --name Demo --run app" +
                          " --chunk-size " + std::to_string(kChunk);
    for (const int port : nodePorts) command += " --node 127.0.0.1:" + std::to_string(port);
    command += " >/dev/null";
    ASSERT_EQ(::system(command.c_str()), 0);
  }

  // One run of a fresh workflow over a fresh work interface; returns the interface.
  // `files`, when given, replaces the services' destination files.
  std::shared_ptr<TestTransferWorkInterface> Run(const std::string& manifestHost,
                                                 const std::string& dest,
                                                 SharedFileFactory* files = nullptr,
                                                 const Settings& settings = TestSettings()) {
    services_ = std::make_unique<TransferServices>(manifestHost, settings, 8);
    if (files) services_->behavior.fileFactory = files;
    TransferParams params;
    params.transferId = NewTransferId();
    params.partnerId = "R";
    params.packageId = "abc";
    params.destPath = dest;
    auto transfer = std::make_shared<TestTransferWorkInterface>(params, services_->behavior,
                                                                services_->sessions.Create());
    workflow_ = StandardTransferWorkflowFactory().CreateWorkflow(transfer);
    EXPECT_TRUE(transfer->RunToEnd(workflow_));
    return transfer;
  }

  void ExpectComplete(const TestTransferWorkInterface& transfer) {
    const auto completions = transfer.Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status.result, WorkResult::Success);
    EXPECT_TRUE(transfer.RetryableErrors().empty());
    for (const auto& file : Files()) {
      SCOPED_TRACE(file.first);
      EXPECT_TRUE(ReadFile(temp_.Child("dest/" + file.first)) == file.second);
    }
    const auto& progress = *transfer.progress();
    EXPECT_EQ(progress.transferred.load(), static_cast<std::int64_t>(TotalBytes()));
    EXPECT_EQ(progress.completed.load(), TotalBytes());
    EXPECT_LE(progress.peakTransferred.load(), static_cast<std::int64_t>(TotalBytes()));
    EXPECT_TRUE(IsRunnable(temp_.Child("dest/app")));
    EXPECT_TRUE(IsRunnable(temp_.Child("dest/tools/setup.sh")));
    EXPECT_FALSE(IsRunnable(temp_.Child("dest/docs/read me.txt")));
  }

  void Finish() {
    if (workflow_) workflow_->Abort(WorkStatus(WorkResult::Stopped));
    services_.reset();
    workflow_.reset();
  }

  void TearDown() override { Finish(); }

  TempDir temp_;
  std::unique_ptr<TransferServices> services_;
  std::shared_ptr<Workflow> workflow_;
};

}  // namespace halv::test

#endif  // HALV_TESTS_WORKS_END_TO_END_FIXTURE_H_
