#include "optimizer/proportional_gambling_transfer_optimizer.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <boost/random/discrete_distribution.hpp>
#include <boost/random/normal_distribution.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "manifest/node_manifest.h"
#include "optimizer/optimized_request_params.h"
#include "transfer/http_transfer_status_data.h"

namespace halv {
namespace {

std::uint32_t CurrentTimeSeed() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// A request that never got going, or that was called off, says nothing about the node.
bool IsFailure(HttpRequestResult result) {
  return result != HttpRequestResult::NotStarted && result != HttpRequestResult::InProgress &&
         result != HttpRequestResult::Success && result != HttpRequestResult::Cancelled;
}

}  // namespace

NodeStatisticsMap::NodeStatisticsMap(const ExponentialNormalNodeStatistics& prototype)
    : prototype_(prototype) {}

const std::shared_ptr<ExponentialNormalNodeStatistics>& NodeStatisticsMap::Get(
    const std::string& host) {
  std::shared_ptr<ExponentialNormalNodeStatistics>& entry = map_[host];
  if (!entry) entry = std::make_shared<ExponentialNormalNodeStatistics>(prototype_);
  return entry;
}

double NodeStatisticsMap::BestMeanExcept(const std::string& host) const {
  double best = 0.0;
  for (const auto& [name, statistics] : map_) {
    if (name != host) best = std::max(best, statistics->GetMeanAndVariance().first);
  }
  return best;
}

double ShareLedger::Credit(const std::string& host) const {
  const auto entry = credit_.find(host);
  return entry == credit_.end() ? 0.0 : entry->second;
}

void ShareLedger::Charge(const std::vector<std::shared_ptr<NodeManifest>>& candidates,
                         const std::vector<double>& shares, std::size_t chosen) {
  for (std::size_t i = 0; i < candidates.size() && i < shares.size(); ++i) {
    double& credit = credit_[candidates[i]->GetHost()];
    credit = std::clamp(credit + shares[i] - (i == chosen ? 1.0 : 0.0), -kLimit, kLimit);
  }
}

ProportionalGamblingTransferOptimizer::ProportionalGamblingTransferOptimizer(
    const Settings& settings, const Clock& clock)
    : ProportionalGamblingTransferOptimizer(settings, CurrentTimeSeed(), clock) {}

ProportionalGamblingTransferOptimizer::ProportionalGamblingTransferOptimizer(
    const Settings& settings, std::uint32_t seed, const Clock& clock)
    : TransferOptimizer(settings, clock),
      random_(seed),
      statistics_(ExponentialNormalNodeStatistics(settings.nodeStatisticsWeight)) {}

ProportionalGamblingTransferOptimizer::~ProportionalGamblingTransferOptimizer() { StopWatch(); }

double ProportionalGamblingTransferOptimizer::ReferenceSpeed(const std::string& host) {
  return statistics_.BestMeanExcept(host);
}

double ProportionalGamblingTransferOptimizer::MeanSpeed(const std::string& host) {
  const auto& statistics = statistics_.Get(host);
  return statistics->GetCount() < 2 ? 0.0 : statistics->GetMeanAndVariance().first;
}

void ProportionalGamblingTransferOptimizer::GetNode(OptimizedRequestParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (params.CandidateNodes.empty()) {
    throw std::invalid_argument("TransferOptimizer::GetNode received empty nodelist");
  }
  std::shared_ptr<NodeManifest> soonest;
  const std::vector<std::shared_ptr<NodeManifest>> candidates = UsableNodes(params, &soonest);
  if (candidates.empty()) {
    // Every node is set aside: the one back first is asked, and it costs the chunk a retry.
    SelectNode(params, soonest);
    return;
  }
  if (candidates.size() == 1 && !IsReturning(candidates.front()->GetHost())) {
    SelectNode(params, candidates.front());
    return;
  }
  const std::size_t n = candidates.size();
  StatisticsList statistics;
  statistics.reserve(n);
  for (const auto& node : candidates) statistics.push_back(statistics_.Get(node->GetHost()));
  std::vector<bool> underSampled(n);
  for (std::size_t i = 0; i < n; ++i) {
    underSampled[i] = statistics[i]->GetCount() < 2 || IsReturning(candidates[i]->GetHost());
  }
  const std::vector<double> shares = WeightShares(candidates);
  std::size_t chosen = ChooseProbe(candidates, statistics, underSampled);
  if (chosen == n) chosen = ChooseIdle(candidates, shares);
  if (chosen == n) chosen = ChooseByOdds(candidates, statistics, underSampled, shares);
  shares_.Charge(candidates, shares, chosen);
  if (underSampled[chosen]) {
    SelectProbe(params, candidates[chosen]);
  } else {
    SelectNode(params, candidates[chosen]);
  }
}

std::vector<double> ProportionalGamblingTransferOptimizer::WeightShares(
    const std::vector<std::shared_ptr<NodeManifest>>& candidates) {
  std::vector<double> shares(candidates.size(), 0.0);
  double total = 0.0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    shares[i] = static_cast<double>(std::max<std::int32_t>(candidates[i]->GetWeight(), 0));
    total += shares[i];
  }
  // Standbys of weight 0, asked because no weighted node is usable, share alike.
  if (!(total > 0.0)) {
    std::fill(shares.begin(), shares.end(), 1.0);
    total = static_cast<double>(shares.size());
  }
  for (double& share : shares) share /= total;
  return shares;
}

std::size_t ProportionalGamblingTransferOptimizer::ChooseProbe(
    const std::vector<std::shared_ptr<NodeManifest>>& candidates, const StatisticsList& statistics,
    const std::vector<bool>& underSampled) {
  // A little-known node is probed until it has as many probes in flight as it lacks samples;
  // more would only pile requests on a node that may never answer.
  std::vector<std::size_t> lacking;
  std::uint32_t fewest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!underSampled[i]) continue;
    const std::uint32_t count = statistics[i]->GetCount();
    const std::uint32_t needed = count < 2 ? 2 - count : 1;
    const std::uint32_t inFlight = InFlight(candidates[i]->GetHost());
    if (inFlight >= needed) continue;
    if (inFlight < fewest) {
      fewest = inFlight;
      lacking.clear();
    }
    if (inFlight == fewest) lacking.push_back(i);
  }
  if (lacking.empty()) return candidates.size();
  boost::random::uniform_int_distribution<std::size_t> pick(0, lacking.size() - 1);
  return lacking[pick(random_)];
}

std::size_t ProportionalGamblingTransferOptimizer::ChooseIdle(
    const std::vector<std::shared_ptr<NodeManifest>>& candidates,
    const std::vector<double>& shares) {
  // Only while some node is busy: with all idle, the odds decide alone. The weights cap a light
  // node, not a fast one: an idle node of less weight than the heaviest candidate that has had
  // its weight's share already waits for its turn, so it is not asked at every moment it has
  // nothing to do; the heaviest (every node, when the weights are equal) are asked whenever
  // idle, as a fast node may take more than its weight's share.
  const std::size_t n = candidates.size();
  const double heaviest = *std::max_element(shares.begin(), shares.end());
  std::size_t best = n;
  double bestCredit = 0.0;
  std::size_t idle = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& host = candidates[i]->GetHost();
    if (InFlight(host) != 0) continue;
    ++idle;
    if (shares[i] <= 0.0 || IsFarBehind(host)) continue;
    const double credit = shares_.Credit(host);
    if (credit < 0.0 && shares[i] < heaviest) continue;
    if (best == n || credit > bestCredit) {
      best = i;
      bestCredit = credit;
    }
  }
  return idle == n ? n : best;
}

std::size_t ProportionalGamblingTransferOptimizer::ChooseByOdds(
    const std::vector<std::shared_ptr<NodeManifest>>& candidates, const StatisticsList& statistics,
    const std::vector<bool>& underSampled, const std::vector<double>& shares) {
  // While any candidate is unmeasured the gamble compares nothing: the weights decide alone.
  std::vector<double> odds = shares;
  if (std::find(underSampled.begin(), underSampled.end(), true) == underSampled.end()) {
    odds = SpeedFactors(statistics);
    ApplyNodeWeights(candidates, odds);
    // The weights were not usable (none positive): the speed factors alone, as shares.
    double total = 0.0;
    for (const double odd : odds) total += odd;
    if (total > 0.0) {
      for (double& odd : odds) odd /= total;
    } else {
      odds = shares;
    }
  }
  // Each candidate is owed its odds at every choice and pays one when chosen; the one owed most
  // is chosen. Over many choices each node's count then follows its odds within a choice or two,
  // where a draw would stray by the square root of the count.
  std::size_t best = 0;
  double owed = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double credit = turns_.Credit(candidates[i]->GetHost()) + odds[i];
    if (credit > owed) {
      owed = credit;
      best = i;
    }
  }
  turns_.Charge(candidates, odds, best);
  return best;
}

std::shared_ptr<NodeStatistics> ProportionalGamblingTransferOptimizer::GetStatistics(
    const NodeManifest& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  return statistics_.Get(node.GetHost());
}

void ProportionalGamblingTransferOptimizer::UpdateStatistics(
    const OptimizedRequestParams& params, const HttpTransferStatusData& statusData) {
  if (!params.SelectedNode) return;
  const HttpRequestStatus& status = statusData.GetStatus();
  // A negative duration can only be a clock fault; it counts as the shortest request.
  const std::uint32_t timeMs =
      static_cast<std::uint32_t>(std::max<std::int32_t>(statusData.GetRequestTimeMs(), 0));
  statistics_.Get(params.SelectedNode->GetHost())
      ->AddSample(status.bytesWritten, timeMs, IsFailure(status.result));
}

std::vector<double> ProportionalGamblingTransferOptimizer::SpeedFactors(
    const StatisticsList& statistics) {
  std::vector<double> factors = ComputeWinProbabilities(statistics);
  std::vector<double> means(statistics.size());
  double best = 0.0;
  for (std::size_t i = 0; i < statistics.size(); ++i) {
    means[i] = statistics[i]->GetMeanAndVariance().first;
    best = std::max(best, means[i]);
  }
  // With no speed measured at all the gamble's chances stand as they are.
  if (!(best > 0.0)) return factors;
  // Between nodes of one speed the chances swing with every sample, and scaled by unequal weights
  // the swings would not cancel (a light node gains more in its good moments than it loses in its
  // bad ones): the nodes near the fastest count as equally fast, and only a node clearly slower
  // gets its smaller chance against an even one.
  const double n = static_cast<double>(statistics.size());
  for (std::size_t i = 0; i < statistics.size(); ++i) {
    factors[i] = means[i] >= kEqualSpeed * best ? 1.0 : std::min(1.0, factors[i] * n);
  }
  return factors;
}

std::vector<double> ProportionalGamblingTransferOptimizer::ComputeWinProbabilities(
    const StatisticsList& statistics) {
  const std::size_t n = statistics.size();
  const std::size_t budget = static_cast<std::size_t>(std::max(settings_.nodeSampleBudget, 0));
  const std::size_t factor = static_cast<std::size_t>(std::max(settings_.nodeSampleFactor, 0));
  const std::size_t trials = std::min(budget / n, factor * n);

  std::vector<boost::random::normal_distribution<double>> samplers;
  samplers.reserve(n);
  for (const auto& node : statistics) {
    const auto [mean, variance] = node->GetMeanAndVariance();
    // The sampler needs a standard deviation of at least 0; a variance that rounding pushed
    // below 0 (or that is not a number) means no spread at all.
    const double deviation = variance > 0.0 ? std::sqrt(variance) : 0.0;
    samplers.emplace_back(mean, deviation);
  }

  std::vector<std::size_t> wins(n, 1);
  for (std::size_t trial = 0; trial < trials; ++trial) {
    double best = 0.0;
    std::size_t winner = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double sample = samplers[i](random_);
      if (sample > best) {
        best = sample;
        winner = i;
      }
    }
    ++wins[winner];
  }

  std::vector<double> probabilities(n);
  const double total = static_cast<double>(n + trials);
  for (std::size_t i = 0; i < n; ++i) probabilities[i] = static_cast<double>(wins[i]) / total;
  return probabilities;
}

void ProportionalGamblingTransferOptimizer::ApplyNodeWeights(
    const std::vector<std::shared_ptr<NodeManifest>>& candidates, std::vector<double>& weights) {
  if (weights.size() != candidates.size()) return;
  std::uint32_t weightSum = 0;
  for (const auto& node : candidates) weightSum += static_cast<std::uint32_t>(node->GetWeight());
  if (weightSum == 0) return;

  // A negative weight would make a negative probability, which the draw cannot take: such a node
  // counts as weight 0. When nothing positive remains, the unweighted shares stand.
  std::vector<double> scaled(weights.size());
  double scaledSum = 0.0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    scaled[i] =
        weights[i] * static_cast<double>(std::max<std::int32_t>(candidates[i]->GetWeight(), 0));
    scaledSum += scaled[i];
  }
  if (!(scaledSum > 0.0)) return;
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = scaled[i] / scaledSum;
}

}  // namespace halv
