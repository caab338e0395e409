// What the weights of a node list mean for the requests: shares among equally fast nodes, weight-0
// nodes as standbys, negative weights refused when the list is read, and measured speed still
// deciding between nodes that differ. The optimizer is loaded as a run loads it: a fixed number
// of chosen requests stays in flight, the oldest ends (and is reported) before the next is chosen.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "config/settings.h"
#include "manifest/manifest_exception.h"
#include "manifest/node_list_manifest.h"
#include "manifest/node_manifest.h"
#include "optimizer/optimized_request_params.h"
#include "optimizer/proportional_gambling_transfer_optimizer.h"
#include "transfer/http_transfer_status_data.h"
#include "transfer/transfer_shared_data.h"

namespace halv {
namespace {

using boost::property_tree::ptree;
using NodePtr = std::shared_ptr<NodeManifest>;

constexpr std::uint32_t kSeed = 20261212;
constexpr std::uint64_t kMiB = 1048576;

ptree NodeInfo(const std::string& host, const std::string& weight) {
  ptree node;
  node.put("NodeId", "id-" + host);
  node.put("Host", host);
  node.put("Weight", weight);
  return node;
}

NodePtr MakeNode(const std::string& host, int weight) {
  return std::make_shared<StandardNodeManifest>(NodeInfo(host, std::to_string(weight)));
}

OptimizedRequestParams MakeParams(const std::vector<NodePtr>& nodes) {
  auto file = std::make_shared<TransferSharedFileData>("data/file.bin", 64 * kMiB);
  auto chunk = std::make_shared<TransferSharedMapData>(file, 0, kMiB - 1, 0u, nullptr);
  OptimizedRequestParams params(nullptr, TransferParams(), chunk);
  params.CandidateNodes = nodes;
  return params;
}

Settings LoadSettings() {
  Settings settings(2);
  settings.workThreads = 22;
  settings.requestWatchMilliseconds = 0;
  return settings;
}

// Keeps `inFlight` chosen requests outstanding: each choice holds its node's in-flight count
// until, `inFlight` choices later, the request ends with a success and gives the count back. A
// request takes 1 s and delivers its node's speed (bytes per second) give or take 20 %, drawn
// from `seed`: as on a real network, equally fast nodes are never measured exactly alike.
class Load {
 public:
  Load(TransferOptimizer& optimizer, std::vector<NodePtr> nodes, std::size_t inFlight,
       std::uint32_t seed = kSeed)
      : optimizer_(optimizer), nodes_(std::move(nodes)), inFlight_(inFlight), noise_(seed) {}
  ~Load() {
    while (!running_.empty()) EndOldest();
  }

  void SetSpeed(const std::string& host, std::uint64_t bytesPerSecond) {
    speed_[host] = bytesPerSecond;
  }

  // One choice; returns its params (the request is then in flight).
  const OptimizedRequestParams& Choose() {
    while (running_.size() >= inFlight_) EndOldest();
    running_.push_back(MakeParams(nodes_));
    optimizer_.GetNode(running_.back());
    ++tally_[running_.back().SelectedNode->GetHost()];
    return running_.back();
  }

  // Choices per host so far.
  const std::map<std::string, int>& Tally() const { return tally_; }
  // Requests in flight per host now.
  std::map<std::string, int> Busy() const {
    std::map<std::string, int> busy;
    for (const auto& params : running_) ++busy[params.SelectedNode->GetHost()];
    return busy;
  }

 private:
  void EndOldest() {
    OptimizedRequestParams& params = running_.front();
    const auto speed = speed_.find(params.SelectedNode->GetHost());
    const double mean = static_cast<double>(speed == speed_.end() ? kMiB : speed->second);
    const auto bytes =
        static_cast<std::uint64_t>(mean * std::uniform_real_distribution<>(0.8, 1.2)(noise_));
    optimizer_.ReportResult(
        params, HttpTransferStatusData(params.SelectedNode->GetHost(),
                                       HttpRequestStatus(HttpRequestResult::Success, bytes), 1000));
    optimizer_.Release(params);
    running_.pop_front();
  }

  TransferOptimizer& optimizer_;
  const std::vector<NodePtr> nodes_;
  const std::size_t inFlight_;
  std::mt19937 noise_;
  std::map<std::string, std::uint64_t> speed_;
  std::deque<OptimizedRequestParams> running_;
  std::map<std::string, int> tally_;
};

TEST(NodeWeightsTest, EquallyFastNodesShareTheRequestsByTheirWeights) {
  const struct {
    std::vector<int> weights;
    std::size_t inFlight;
    int choices;
  } cases[] = {
      {{1, 3}, 8, 400}, {{1, 2, 5}, 6, 400}, {{1, 1, 1, 1}, 12, 400}, {{1, 9}, 16, 500},
      {{3, 1}, 2, 400}, {{1, 99}, 8, 2000},  {{5, 0, 5}, 10, 300},    {{2, 1}, 22, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.weights) + " with " + std::to_string(c.inFlight) +
                 " in flight, seed " + std::to_string(kSeed));
    ProportionalGamblingTransferOptimizer optimizer(LoadSettings(), kSeed);
    std::vector<NodePtr> nodes;
    int total = 0;
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      nodes.push_back(MakeNode("n" + std::to_string(i) + ".example", c.weights[i]));
      total += c.weights[i];
    }
    Load load(optimizer, nodes, c.inFlight);
    for (int i = 0; i < c.choices; ++i) load.Choose();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto found = load.Tally().find(nodes[i]->GetHost());
      const int got = found == load.Tally().end() ? 0 : found->second;
      const double expected = static_cast<double>(c.choices) * c.weights[i] / total;
      EXPECT_NEAR(got, expected, 0.15 * expected) << nodes[i]->GetHost();
    }
  }
}

TEST(NodeWeightsTest, ANodeOfWeightZeroIsAStandbyForWhenNoWeightedNodeIsUp) {
  Settings settings = LoadSettings();
  settings.nodeSetAsideSeconds = 600;
  ProportionalGamblingTransferOptimizer optimizer(settings, kSeed);
  const NodePtr heavy = MakeNode("heavy.example", 3);
  const NodePtr zero = MakeNode("zero.example", 0);
  const NodePtr light = MakeNode("light.example", 1);
  {
    Load load(optimizer, {zero, heavy, light}, 8);
    for (int i = 0; i < 300; ++i) load.Choose();
    EXPECT_EQ(load.Tally().count("zero.example"), 0u);
  }
  // Both weighted nodes refuse connections and are set aside: only then is the standby asked.
  for (const NodePtr& node : {heavy, light}) {
    OptimizedRequestParams params = MakeParams({node});
    params.SelectedNode = node;
    optimizer.ReportResult(
        params, HttpTransferStatusData(node->GetHost(),
                                       HttpRequestStatus(HttpRequestResult::ConnectFailed, 0), 5));
  }
  OptimizedRequestParams params = MakeParams({zero, heavy, light});
  optimizer.GetNode(params);
  EXPECT_EQ(params.SelectedNode, zero);
  optimizer.Release(params);
}

TEST(NodeWeightsTest, ANegativeWeightRefusesTheListNamingTheNode) {
  ptree document;
  document.add_child("ArrayOfNodeInfo.NodeInfo", NodeInfo("good.example:80", "3"));
  document.add_child("ArrayOfNodeInfo.NodeInfo", NodeInfo("bad.example:81", "-2"));
  StandardNodeListManifest list;
  try {
    list.Read(document);
    FAIL() << "a list with a negative weight was read";
  } catch (const ManifestParseException& error) {
    EXPECT_EQ(std::string(error.what()),
              "node id-bad.example:81 (bad.example:81) has the negative weight -2; a weight is a "
              "share of the requests, from 0 to 2147483647");
  }
  EXPECT_TRUE(list.GetNodes().empty());
}

TEST(NodeWeightsTest, MeasuredSpeedDecidesWhileEveryNodeStaysBusy) {
  ProportionalGamblingTransferOptimizer optimizer(LoadSettings(), kSeed);
  const NodePtr fast = MakeNode("fast.example", 1);
  const NodePtr slow = MakeNode("slow.example", 1);
  Load load(optimizer, {slow, fast}, 8);
  load.SetSpeed("fast.example", 4 * kMiB);
  load.SetSpeed("slow.example", kMiB);
  const int kChoices = 400;
  int idleMoments = 0;
  for (int i = 0; i < kChoices; ++i) {
    load.Choose();
    if (i >= 16 && load.Busy().size() < 2) ++idleMoments;
  }
  // The fast node takes most requests, yet the slow one is asked again whenever it goes idle.
  EXPECT_GT(load.Tally().at("fast.example"), kChoices * 3 / 4);
  EXPECT_GT(load.Tally().at("slow.example"), kChoices / 20);
  EXPECT_EQ(idleMoments, 0);
}

TEST(NodeWeightsTest, TimeLimitsShareTheLowestSpeedAmongTheRequestsInFlight) {
  const struct {
    std::size_t inFlight;  // requests in flight once the last one is chosen
    std::int32_t timeout;
    std::int32_t lowSpeedLimit;
  } cases[] = {
      {1, 146, 7168},
      {2, 292, 3584},
      {12, 1755, 597},
      // Far more than the work threads (22): racing copies and other transfers add up.
      {30, 4388, 238},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inFlight);
    ProportionalGamblingTransferOptimizer optimizer(LoadSettings(), kSeed);
    const NodePtr node = MakeNode("solo.example", 1);
    Load load(optimizer, {node}, c.inFlight);
    for (std::size_t i = 1; i < c.inFlight; ++i) load.Choose();
    const OptimizedRequestParams& params = load.Choose();
    EXPECT_FALSE(params.IsProbe);
    EXPECT_EQ(params.Timeout, c.timeout);
    EXPECT_EQ(params.LowSpeedLimit, c.lowSpeedLimit);
  }
}

}  // namespace
}  // namespace halv
