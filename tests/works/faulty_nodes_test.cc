// Whole package transfers against the fault-injecting test server on four nodes.

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end_fixture.h"

namespace halv {
namespace {

using test::EndToEndTest;
using test::Files;
using test::IsRunnable;
using test::kChunk;
using test::ReadFile;
using test::TotalBytes;

namespace fs = std::filesystem;

// The published package served by four fault-injecting test servers (node 0 to 3), with the
// manifests on a fifth.
class FaultyNodesTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    manifests_.Start();
    std::vector<int> ports;
    for (auto& node : nodes_) {
      node.Start();
      ports.push_back(node.port());
    }
    Publish(ports);
    for (const auto& entry : fs::recursive_directory_iterator(temp_.Child("www"))) {
      if (!entry.is_regular_file()) continue;
      const std::string relative =
          "/" + fs::relative(entry.path(), temp_.Child("www")).generic_string();
      const std::string content = ReadFile(entry.path().string());
      if (relative.rfind("/packages/", 0) == 0) {
        for (auto& node : nodes_) node.AddContent(Encode(relative), content);
      } else {
        manifests_.AddContent(relative, content);
      }
    }
  }

  // The path as it arrives on the wire.
  static std::string Encode(const std::string& path) {
    std::string encoded;
    for (const char c : path) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    return encoded;
  }

  static std::string FilePath(const std::string& file) {
    return Encode("/packages/R/abc/7/" + file);
  }

  std::string ManifestHost() const { return "127.0.0.1:" + std::to_string(manifests_.port()); }

  void TearDown() override {
    EndToEndTest::TearDown();
    for (auto& node : nodes_) node.Stop();
    manifests_.Stop();
  }

  test::TestHttpServer manifests_;
  test::TestHttpServer nodes_[4];
};

TEST_F(FaultyNodesTest, FailingNodesAreRoutedAround) {
  struct Case {
    const char* name;
    test::HttpFault fault;
  };
  std::vector<Case> cases;
  auto add = [&cases](const char* name, auto set) {
    test::HttpFault fault;
    set(fault);
    cases.push_back({name, fault});
  };
  add("404", [](test::HttpFault& f) { f.status = 404; });
  add("503", [](test::HttpFault& f) { f.status = 503; });
  add("stall before headers", [](test::HttpFault& f) {
    f.stallBeforeHeaders = true;
    f.times = 2;
  });
  add("stall mid-body", [](test::HttpFault& f) {
    f.stallMidBody = true;
    f.times = 2;
  });
  add("drop mid-body", [](test::HttpFault& f) { f.dropMidBody = true; });
  add("range ignored", [](test::HttpFault& f) { f.ignoreRange = true; });
  add("extra bytes", [](test::HttpFault& f) { f.extraBytes = 100; });
  add("corrupt bytes", [](test::HttpFault& f) { f.corrupt = true; });
  add("short answer", [](test::HttpFault& f) { f.missingBytes = 10; });
  add("other range", [](test::HttpFault& f) { f.shiftRange = 1; });

  // Each fault on one node for every file, the other three healthy; a fresh destination each
  // time.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = temp_.Child("dest" + std::to_string(index++));
    fs::create_directories(dest);
    const int bad = index % 4;
    for (const auto& file : Files()) nodes_[bad].SetFault(FilePath(file.first), c.fault);
    auto transfer = Run(ManifestHost(), dest);
    const auto completions = transfer->Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status.result, WorkResult::Success);
    for (const auto& file : Files()) {
      EXPECT_TRUE(ReadFile(dest + "/" + file.first) == file.second) << file.first;
    }
    EXPECT_EQ(transfer->progress()->completed.load(), TotalBytes());
    EXPECT_EQ(transfer->progress()->transferred.load(), static_cast<std::int64_t>(TotalBytes()));
    Finish();
    for (const auto& file : Files()) nodes_[bad].ClearFault(FilePath(file.first));
  }
}

TEST_F(FaultyNodesTest, AnswersThatAreNotTheAskedRangeNeverCountAsGoodSamples) {
  // Every node answers short or shifted: no attempt may pass as a success.
  struct Case {
    const char* name;
    std::size_t missing;
    std::uint64_t shift;
  };
  const Case cases[] = {{"short", 7, 0}, {"shifted", 0, 3}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpFault fault;
    fault.missingBytes = c.missing;
    fault.shiftRange = c.shift;
    for (auto& node : nodes_) node.SetFault(FilePath("app"), fault);
    const std::string dest = temp_.Child("range" + std::to_string(index++));
    fs::create_directories(dest);
    auto transfer = Run(ManifestHost(), dest);
    EXPECT_TRUE(transfer->Completions().empty());
    const auto holds = transfer->RetryableErrors();
    ASSERT_EQ(holds.size(), 1u);
    auto data = std::dynamic_pointer_cast<HttpTransferStatusData>(holds[0].status.data);
    ASSERT_TRUE(data) << holds[0].name;
    EXPECT_EQ(data->GetStatus().result, HttpRequestResult::Incomplete);
    // No chunk of the run file was accepted, except perhaps the first when the answer is shifted
    // (it cannot start before byte 0), if it finished before the hold.
    EXPECT_LE(transfer->progress()->completed.load(), c.shift != 0 ? kChunk : 0u);
    Finish();
    for (auto& node : nodes_) node.ClearFault(FilePath("app"));
  }
}

TEST_F(FaultyNodesTest, WhenEveryNodeFailsTheTransferHoldsWithTheErrorAndNothingIsComplete) {
  struct Case {
    const char* name;
    test::HttpFault fault;
    TransferError error;
  };
  test::HttpFault missing;
  missing.status = 404;
  test::HttpFault corrupt;
  corrupt.corrupt = true;
  const Case cases[] = {{"404 everywhere", missing, TransferError::ConnectionError},
                        {"corrupt everywhere", corrupt, TransferError::ChecksumError}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& node : nodes_) node.SetFault(FilePath("app"), c.fault);
    const std::string dest = temp_.Child("fail" + std::to_string(index++));
    // A full-size program of the user's, runnable, one chunk of it wrong: it stays as it was
    // while its replacement, which is not runnable, cannot be completed.
    std::string damaged = Files().at("app");
    damaged[kChunk + 1] ^= 0x20;
    test::WriteFile(dest + "/app", damaged);
    fs::permissions(dest + "/app", fs::perms(0755));
    auto transfer = Run(ManifestHost(), dest);
    EXPECT_TRUE(transfer->Completions().empty());
    const auto holds = transfer->RetryableErrors();
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].status.result, WorkResult::Retryable);
    auto data = std::dynamic_pointer_cast<TransferStatusData>(holds[0].status.data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->ToTransferError(), c.error);
    if (c.error == TransferError::ChecksumError) {
      // Every one of the four nodes served a bad body and is counted once.
      const std::string text = data->ToString();
      std::vector<std::string> fields;
      std::istringstream in(text);
      for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
      ASSERT_EQ(fields.size(), 11u) << text;
      EXPECT_EQ(fields[7], "4") << text;
    }
    // Only the chunks of the program that were already right count; the wrong one does not.
    EXPECT_EQ(transfer->progress()->completed.load(), Files().at("app").size() - kChunk);
    EXPECT_FALSE(IsRunnable(dest + "/app" + kPartialFileSuffix));
    EXPECT_TRUE(IsRunnable(dest + "/app"));
    EXPECT_TRUE(ReadFile(dest + "/app") == damaged);
    Finish();
    for (auto& node : nodes_) node.ClearFault(FilePath("app"));
  }
}

TEST_F(FaultyNodesTest, DuplicatePathsOfConcurrentFilesAreAManifestError) {
  // A package document that lists one other file twice under two spellings.
  std::string document = ReadFile(temp_.Child("www/manifests/abc/current.xml"));
  const std::string entry = "<file><path>data/one.bin</path>";
  const std::size_t at = document.find(entry);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = document.find("</file>", at) + 7;
  std::string twin = document.substr(at, end - at);
  twin.replace(twin.find("data/one.bin"), 12, "data//one.bin");
  document.insert(end, twin);
  manifests_.AddContent("/manifests/abc/current.xml", document);

  auto transfer = Run(ManifestHost(), temp_.Child("dest"));
  const auto completions = transfer->Completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].status.result, WorkResult::Error);
  auto data = std::dynamic_pointer_cast<TransferStatusData>(completions[0].status.data);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->ToTransferError(), TransferError::ManifestError);
  EXPECT_FALSE(fs::exists(temp_.Child("dest/data/one.bin")));
}

}  // namespace
}  // namespace halv
