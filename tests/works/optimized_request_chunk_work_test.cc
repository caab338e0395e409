#include "works/optimized_request_chunk_work.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "file/crc32.h"
#include "file/folder.h"
#include "manifest/node_list_manifest.h"
#include "manifest/node_manifest.h"
#include "manifest/node_statistics.h"
#include "manual_clock.h"
#include "optimizer/optimized_request_params.h"
#include "temp_dir.h"
#include "test_http_server.h"
#include "test_transfer_work_interface.h"
#include "transfer/http_transfer_status_data.h"
#include "works/chunk_works.h"

namespace halv {
namespace {

std::shared_ptr<NodeManifest> Node(const std::string& host, const std::string& path) {
  boost::property_tree::ptree tree;
  tree.put("NodeId", "n");
  tree.put("Host", host);
  tree.put("Path", path);
  return std::make_shared<StandardNodeManifest>(tree);
}

OptimizedRequestParams Params(const std::string& filePath, std::uint64_t lower,
                              std::uint64_t upper) {
  TransferParams transfer;
  transfer.partnerId = "3";
  transfer.packageId = "12";
  transfer.versionId = "7";
  auto file = std::make_shared<TransferSharedFileData>(filePath, 1 << 20);
  auto chunk = std::make_shared<TransferSharedMapData>(file, lower, upper, 0, nullptr);
  return OptimizedRequestParams(nullptr, transfer, chunk);
}

TEST(OptimizedRequestParamsTest, ToUrlEncodesEverySegmentOfTheFilePath) {
  struct Case {
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"bin/app.exe", "http://node.example:8080/packages/3/12/7/bin/app.exe"},
      {"/bin/app.exe", "http://node.example:8080/packages/3/12/7/bin/app.exe"},
      {"///bin/app.exe", "http://node.example:8080/packages/3/12/7/bin/app.exe"},
      {"docs/read me.txt", "http://node.example:8080/packages/3/12/7/docs/read%20me.txt"},
      {"a#b/c?d", "http://node.example:8080/packages/3/12/7/a%23b/c%3Fd"},
      {"100%.txt", "http://node.example:8080/packages/3/12/7/100%25.txt"},
      {"c:colon", "http://node.example:8080/packages/3/12/7/c:colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OptimizedRequestParams params = Params(c.path, 0, 9);
    params.SelectedNode = Node("node.example:8080", "/packages/");
    EXPECT_EQ(params.ToUrl(), c.url);
  }
}

TEST(OptimizedRequestParamsTest, ToUrlNeedsANodeAndAChunk) {
  OptimizedRequestParams params = Params("a", 0, 9);
  try {
    params.ToUrl();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "OptimizedRequestParams::ToUrl invoked with no SelectedNode or no ChunkData");
  }
}

TEST(OptimizedRequestParamsTest, RequestAsksForTheChunkWithTheAttemptsLimits) {
  OptimizedRequestParams params = Params("data.bin", 65536, 131071);
  params.SelectedNode = Node("127.0.0.1:81", "/mirror/");
  params.ConnectTimeout = 5;
  params.Timeout = 30;
  params.LowSpeedLimit = 7168;
  params.LowSpeedTime = 10;
  HttpBoundedFileDataWriter writer(nullptr);
  const HttpRequestParams request = params.ToRequestParams(&writer);
  EXPECT_EQ(request.url, "http://127.0.0.1:81/mirror/3/12/7/data.bin");
  EXPECT_EQ(request.writeCallback, &writer);
  EXPECT_EQ(request.method, HttpMethod::Get);
  EXPECT_EQ(request.acceptEncoding, "");
  EXPECT_EQ(request.rangeStart, 65536u);
  EXPECT_EQ(request.rangeEnd, 131071u);
  EXPECT_EQ(request.connectTimeout, 5);
  EXPECT_EQ(request.timeout, 30);
  EXPECT_EQ(request.lowSpeedLimit, 7168);
  EXPECT_EQ(request.lowSpeedTime, 10);
}

// One chunk of a file of three on a real loopback server, asked by an OptimizedRequestChunkWork
// whose ExecuteTask the test runs by hand, with the run's real services (curl, the optimizer,
// files); the optimizer's clock is a ManualClock and its watch is off.
class ChunkRequestTest : public testing::Test {
 protected:
  static constexpr std::uint64_t kChunk = 65536;
  static constexpr char kPath[] = "/packages/3/12/7/data.bin";

  void SetUp() override {
    server_.AddGeneratedContent(kPath, 3 * kChunk);
    server_.Start();
  }

  Settings MakeSettings() const {
    Settings settings(2);
    settings.requestWatchMilliseconds = 0;
    return settings;
  }

  // A work for the middle chunk, asking the node `host` (the test server's when empty).
  std::shared_ptr<OptimizedRequestChunkWork> MakeWork(const Settings& settings,
                                                      std::uint32_t retryLimit = 0,
                                                      std::string host = std::string()) {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(server_.port());
    return MakeWork(settings, retryLimit, std::vector<std::string>{host});
  }
  // A work for the middle chunk, expected to be the server's bytes, asking the nodes `hosts`.
  std::shared_ptr<OptimizedRequestChunkWork> MakeWork(const Settings& settings,
                                                      std::uint32_t retryLimit,
                                                      const std::vector<std::string>& hosts) {
    services_ = std::make_unique<test::TransferServices>("127.0.0.1:1", settings, 1, clock_);
    if (behavior_hook_) services_->behavior.requestFactory = behavior_hook_;
    TransferParams params;
    params.partnerId = "3";
    params.packageId = "12";
    params.versionId = "7";
    transfer_ =
        std::make_shared<test::TestTransferWorkInterface>(params, services_->behavior, nullptr);
    boost::property_tree::ptree document;
    for (const std::string& host : hosts) {
      boost::property_tree::ptree node;
      node.put("NodeId", "node-" + host);
      node.put("Host", host);
      document.add_child("ArrayOfNodeInfo.NodeInfo", node);
    }
    auto list = std::make_shared<StandardNodeListManifest>();
    list->Read(document);
    transfer_->SetNodeList(list);
    node_ = list->GetNodes().front();

    // A destination file of its own for every work; the path asked is always the same.
    fileName_ = "data" + std::to_string(++files_) + ".bin";
    auto file = std::make_shared<TransferSharedFileData>("data.bin", 3 * kChunk);
    file->sharedFile = services_->files.Create(Folder::Open(folder_.path()), fileName_,
                                               SharedFileMode::CreateNew, 0, 3 * kChunk - 1);
    EXPECT_TRUE(file->sharedFile->Allocate(3 * kChunk));
    const std::string right = test::TestHttpServer::GeneratedContent(kPath, kChunk, kChunk);
    chunk_ = std::make_shared<TransferSharedMapData>(
        file, kChunk, 2 * kChunk - 1,
        Crc32(reinterpret_cast<const unsigned char*>(right.data()), kChunk),
        transfer_->GetProgressUpdater());
    chunk_->boundedData = file->sharedFile->Map(kChunk, 2 * kChunk - 1);
    return std::make_shared<OptimizedRequestChunkWork>(retryLimit, transfer_, chunk_);
  }

  static std::shared_ptr<HttpTransferStatusData> Data(const WorkStatus& status) {
    return std::dynamic_pointer_cast<HttpTransferStatusData>(status.data);
  }

  test::TestHttpServer server_;
  test::TempDir folder_;
  test::ManualClock clock_;
  HttpRequestFactory* behavior_hook_ = nullptr;
  int files_ = 0;
  std::string fileName_;
  std::unique_ptr<test::TransferServices> services_;
  std::shared_ptr<test::TestTransferWorkInterface> transfer_;
  std::shared_ptr<NodeManifest> node_;
  std::shared_ptr<TransferSharedMapData> chunk_;
};

TEST_F(ChunkRequestTest, EachAnswerEndsInItsResult) {
  test::TestHttpServer unused;
  const std::uint16_t refused = unused.Bind();  // bound, never listening: connections are refused
  struct Case {
    const char* name;
    test::HttpFault fault;
    bool refusedNode;
    HttpRequestResult result;
    WorkResult work;
  };
  auto fault = [](auto set) {
    test::HttpFault fault;
    set(fault);
    return fault;
  };
  const Case cases[] = {
      {"the asked range", {}, false, HttpRequestResult::Success, WorkResult::Success},
      {"404", fault([](auto& f) { f.status = 404; }), false, HttpRequestResult::ClientError,
       WorkResult::Retryable},
      {"503", fault([](auto& f) { f.status = 503; }), false, HttpRequestResult::ServerError,
       WorkResult::Retryable},
      {"range ignored", fault([](auto& f) { f.ignoreRange = true; }), false,
       HttpRequestResult::Incomplete, WorkResult::Retryable},
      {"bytes missing", fault([](auto& f) { f.missingBytes = 100; }), false,
       HttpRequestResult::Incomplete, WorkResult::Retryable},
      {"another range", fault([](auto& f) { f.shiftRange = 10; }), false,
       HttpRequestResult::Incomplete, WorkResult::Retryable},
      {"bytes beyond", fault([](auto& f) { f.extraBytes = 10; }), false,
       HttpRequestResult::Incomplete, WorkResult::Retryable},
      {"dropped mid-body", fault([](auto& f) { f.dropMidBody = true; }), false,
       HttpRequestResult::Incomplete, WorkResult::Retryable},
      {"refused", {}, true, HttpRequestResult::ConnectFailed, WorkResult::Retryable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearFault(kPath);
    server_.SetFault(kPath, c.fault);
    auto work = MakeWork(MakeSettings(), 0,
                         c.refusedNode ? "127.0.0.1:" + std::to_string(refused) : std::string());
    const WorkStatus status = work->ExecuteTask();
    EXPECT_EQ(status.result, c.work);
    const auto data = Data(status);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->GetStatus().result, c.result) << data->GetStatus().errorDetails;
    EXPECT_EQ(data->GetHostname(), node_->GetHost());
    EXPECT_EQ(chunk_->lastStatus.result, c.result);
    // The node's own statistics count the attempt: a failure of the node, or a success.
    const bool failed = c.result != HttpRequestResult::Success;
    EXPECT_EQ(node_->GetStatistics()->errors.Load(), failed ? 1u : 0u);
    EXPECT_EQ(node_->GetStatistics()->successes.Load(), failed ? 0u : 1u);
    // A normal request (the only node) that did not time out: no free retry, and a limit of 0.
    EXPECT_FALSE(work->GetRequestParams().FreeRetry);
    EXPECT_FALSE(work->ShouldRetry());
    if (c.result == HttpRequestResult::Success) {
      const std::string expected = test::TestHttpServer::GeneratedContent(kPath, kChunk, kChunk);
      chunk_->boundedData.reset();
      EXPECT_EQ(test::ReadFile(folder_.Child(fileName_)).substr(kChunk, kChunk), expected);
    }
  }
}

TEST_F(ChunkRequestTest, RequestTimeIsTheClocksAtMostTheRequestsOwnLimits) {
  const struct {
    std::chrono::milliseconds elapsed;
    bool capped;
  } cases[] = {
      {std::chrono::milliseconds(1500), false},
      {std::chrono::hours(5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    // A server of its own: a release lets every later held answer go too.
    test::TestHttpServer server;
    server.AddGeneratedContent(kPath, 3 * kChunk);
    test::HttpFault hold;
    hold.holdMidBody = true;
    server.SetFault(kPath, hold);
    server.Start();
    auto work = MakeWork(MakeSettings(), 0, "127.0.0.1:" + std::to_string(server.port()));
    WorkStatus status;
    std::thread attempt([&] { status = work->ExecuteTask(); });
    ASSERT_TRUE(server.WaitForRequests(1));
    clock_.Advance(c.elapsed);
    server.ReleaseHeld();
    attempt.join();
    ASSERT_EQ(status.result, WorkResult::Success);
    const OptimizedRequestParams& params = work->GetRequestParams();
    const std::int32_t limitMs = (params.ConnectTimeout + params.Timeout) * 1000;
    EXPECT_EQ(Data(status)->GetRequestTimeMs(),
              c.capped ? limitMs : static_cast<std::int32_t>(c.elapsed.count()));
  }
}

// Calls RequestStop and Interrupt of the work under test, as the workflow does, once the
// attempt's request exists but before it is performed.
class InterruptingFactory : public HttpRequestFactory {
 public:
  InterruptingFactory(HttpProxyFactory& proxies, HttpRequestFactory& real)
      : HttpRequestFactory(proxies), real_(real) {}
  std::shared_ptr<HttpRequest> Create(const HttpRequestParams& params,
                                      const std::string& proxy) override {
    std::shared_ptr<HttpRequest> request = real_.Create(params, proxy);
    if (work) {
      work->RequestStop();
      work->Interrupt();
    }
    return request;
  }
  std::shared_ptr<OptimizedRequestChunkWork> work;

 private:
  HttpRequestFactory& real_;
};

TEST_F(ChunkRequestTest, AnInterruptBeforePerformStopsWithoutAskingAndKeepsTheNode) {
  test::DirectProxyFactory proxies;
  CurlHttpRequestFactory curl(proxies);
  InterruptingFactory factory(proxies, curl);
  behavior_hook_ = &factory;
  auto work = MakeWork(MakeSettings());
  factory.work = work;
  const WorkStatus status = work->ExecuteTask();
  factory.work.reset();
  EXPECT_EQ(status.result, WorkResult::Stopped);
  EXPECT_EQ(Data(status)->GetStatus().result, HttpRequestResult::Cancelled);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(server_.ConnectionCount(), 0);
  EXPECT_EQ(work->GetRequestParams().CandidateNodes.size(), 1u);
  // A cancel is not the node's failure.
  EXPECT_EQ(node_->GetStatistics()->errors.Load(), 0u);
}

TEST_F(ChunkRequestTest, ATimeOutIsRetriedFreeWhileTheTimeOutsCanGrow) {
  for (const bool canGrow : {true, false}) {
    SCOPED_TRACE(canGrow);
    Settings settings = MakeSettings();
    // Curl gives up after a second below the low-speed floor.
    settings.lowSpeedTimeMin = 1;
    settings.lowSpeedTimeMax = canGrow ? 60 : 1;
    settings.connectTimeoutMin = 3;
    settings.connectTimeoutMax = canGrow ? 15 : 3;
    test::HttpFault stall;
    stall.stallMidBody = true;
    stall.times = 1;
    server_.SetFault(kPath, stall);
    auto work = MakeWork(settings);
    const WorkStatus status = work->ExecuteTask();
    EXPECT_EQ(status.result, WorkResult::Retryable);
    EXPECT_EQ(Data(status)->GetStatus().result, HttpRequestResult::TimedOut);
    EXPECT_EQ(work->GetRequestParams().CanExtendTimeouts, canGrow);
    EXPECT_EQ(work->GetRequestParams().FreeRetry, canGrow);
    // A retry limit of 0: only a free retry tries again.
    EXPECT_EQ(work->ShouldRetry(), canGrow);
    server_.ClearFault(kPath);
  }
}

TEST_F(ChunkRequestTest, EachNodeThatServesWrongBytesIsCountedOnce) {
  test::TestHttpServer other;
  other.AddGeneratedContent(kPath, 3 * kChunk);
  other.Start();
  test::HttpFault corrupt;
  corrupt.corrupt = true;
  server_.SetFault(kPath, corrupt);
  other.SetFault(kPath, corrupt);
  const std::string first = "127.0.0.1:" + std::to_string(server_.port());
  const std::string second = "127.0.0.1:" + std::to_string(other.port());
  auto work = MakeWork(MakeSettings(), 8, std::vector<std::string>{first, second});
  // Three attempts: each node once, then the first again (every node tried, the list refills).
  const std::uint32_t counts[] = {1, 2, 2};
  std::vector<std::string> servedBy;
  for (const std::uint32_t count : counts) {
    SCOPED_TRACE(count);
    const WorkStatus fetched = work->ExecuteTask();
    ASSERT_EQ(fetched.result, WorkResult::Success);
    servedBy.push_back(Data(fetched)->GetHostname());
    VerifyChunkWork verify(transfer_, chunk_);
    const WorkStatus checked = verify.ExecuteTask();
    EXPECT_EQ(checked.result, WorkResult::Failure);
    EXPECT_EQ(chunk_->badNodeCount, count);
    const auto data = std::dynamic_pointer_cast<ChecksumStatusData>(checked.data);
    ASSERT_TRUE(data);
    const std::string message = data->Message();
    EXPECT_NE(message.find("as node " + servedBy.back() + " served them"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("nodes served them wrong") != std::string::npos, count > 1) << message;
  }
  EXPECT_NE(servedBy[0], servedBy[1]);
}

}  // namespace
}  // namespace halv
