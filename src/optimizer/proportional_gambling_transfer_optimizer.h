#ifndef HALV_OPTIMIZER_PROPORTIONAL_GAMBLING_TRANSFER_OPTIMIZER_H_
#define HALV_OPTIMIZER_PROPORTIONAL_GAMBLING_TRANSFER_OPTIMIZER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/random/mersenne_twister.hpp>

#include "manifest/normal_node_statistics.h"
#include "optimizer/transfer_optimizer.h"

namespace halv {

// The optimizer's statistics per node host, each made on first use as a copy of the prototype
// and kept for the rest of the run, so that two node descriptions of one host share them.
// Ownership: a member of its optimizer. Thread-safety: none of its own; the optimizer's mutex.
class NodeStatisticsMap {
 public:
  explicit NodeStatisticsMap(const ExponentialNormalNodeStatistics& prototype);

  const std::shared_ptr<ExponentialNormalNodeStatistics>& Get(const std::string& host);
  // The highest mean speed of any host but `host`; 0 when there is none.
  double BestMeanExcept(const std::string& host) const;

 private:
  const ExponentialNormalNodeStatistics prototype_;
  std::unordered_map<std::string, std::shared_ptr<ExponentialNormalNodeStatistics>> map_;
};

// How far each host is from its share of the choices: every choice among candidates owes each
// candidate its share and charges the chosen one a whole choice, so a host owed more than it
// was charged has had less than its share. Kept within ±kLimit choices, so that a long past does
// not outweigh what the nodes do now.
// Ownership: a member of its optimizer. Thread-safety: none of its own; the optimizer's mutex.
class ShareLedger {
 public:
  static constexpr double kLimit = 8.0;

  // What `host` is owed; 0 for a host never among the candidates.
  double Credit(const std::string& host) const;
  // Owes each of `candidates` its entry of `shares` (which sum to 1) and charges the one at
  // `chosen` a whole choice.
  void Charge(const std::vector<std::shared_ptr<NodeManifest>>& candidates,
              const std::vector<double>& shares, std::size_t chosen);

 private:
  std::unordered_map<std::string, double> credit_;
};

// The run's optimizer. Nodes of positive weight share the chunk requests by their weights; nodes
// of weight 0 are asked only while no weighted node can be. Every host is first measured twice
// by probes (never more at once than it lacks samples), and probed again when it comes back from
// being set aside. While some node is busy, an idle node that is worth keeping busy is chosen
// first: one of the heaviest weight always, a lighter one only while it has not had its weight's
// share of the choices. Otherwise each node gets its turns in
// proportion to its odds: its weight, times, for a node clearly slower than the fastest (its mean
// below kEqualSpeed of the best), its chance of being the fastest against an even one, estimated
// by a Monte-Carlo gamble over the normal distributions of the hosts' speeds (the weights alone
// while any candidate is unmeasured). Among nodes equally fast the odds are the weights; slow
// nodes still see a little traffic, so a recovering node is noticed.
// Ownership and threads as TransferOptimizer; the random engine, the statistics map and the
// time-outs are touched only under mutex_.
class ProportionalGamblingTransferOptimizer : public TransferOptimizer {
 public:
  // The random engine is seeded with the current calendar time in seconds.
  explicit ProportionalGamblingTransferOptimizer(const Settings& settings,
                                                 const Clock& clock = SteadyClock::Instance());
  // The random engine is seeded with `seed`, for repeatable draws.
  ProportionalGamblingTransferOptimizer(const Settings& settings, std::uint32_t seed,
                                        const Clock& clock = SteadyClock::Instance());
  ~ProportionalGamblingTransferOptimizer() override;

  void GetNode(OptimizedRequestParams& params) override;
  // The statistics of the node's host, shared by every description of that host.
  std::shared_ptr<NodeStatistics> GetStatistics(const NodeManifest& node) override;

 protected:
  void UpdateStatistics(const OptimizedRequestParams& params,
                        const HttpTransferStatusData& statusData) override;
  double ReferenceSpeed(const std::string& host) override;
  double MeanSpeed(const std::string& host) override;

 private:
  using StatisticsList = std::vector<std::shared_ptr<ExponentialNormalNodeStatistics>>;

  // Each candidate's positive weight as a share of their sum; equal shares when no weight is
  // positive.
  static std::vector<double> WeightShares(
      const std::vector<std::shared_ptr<NodeManifest>>& candidates);
  // The index of a little-known candidate that lacks probes in flight (of those, one with the
  // fewest in flight, drawn at random); candidates.size() when none does.
  std::size_t ChooseProbe(const std::vector<std::shared_ptr<NodeManifest>>& candidates,
                          const StatisticsList& statistics, const std::vector<bool>& underSampled);
  // The index of the idle candidate owed the most of its weight's share (one of less weight than
  // the heaviest only while it is owed), while some candidate is busy; candidates.size() when
  // there is none, or when every candidate is idle.
  std::size_t ChooseIdle(const std::vector<std::shared_ptr<NodeManifest>>& candidates,
                         const std::vector<double>& shares);
  // The index of the candidate owed the most turns by its odds, and charges its turn.
  std::size_t ChooseByOdds(const std::vector<std::shared_ptr<NodeManifest>>& candidates,
                           const StatisticsList& statistics, const std::vector<bool>& underSampled,
                           const std::vector<double>& shares);

  // A node whose mean speed is at least this part of the fastest one's counts as equally fast.
  static constexpr double kEqualSpeed = 0.8;
  // Per candidate, what its speed makes of its weight: 1 for the nodes equally fast as the
  // fastest, the gamble's chance against an even one (below 1) for a clearly slower node; the
  // gamble's chances as they are while no node has shown any speed.
  std::vector<double> SpeedFactors(const StatisticsList& statistics);
  // Each node's share of trials in which its sampled speed was the highest; every node starts
  // with one win, so no node's share is ever 0. The shares sum to 1.
  std::vector<double> ComputeWinProbabilities(const StatisticsList& statistics);
  // Scales the shares by the candidates' weights when the weights are usable.
  static void ApplyNodeWeights(const std::vector<std::shared_ptr<NodeManifest>>& candidates,
                               std::vector<double>& weights);

  // Guarded by mutex_.
  boost::random::mt19937 random_;
  NodeStatisticsMap statistics_;
  ShareLedger shares_;  // the choices against the weights
  ShareLedger turns_;   // the choices by odds against the odds
};

}  // namespace halv

#endif  // HALV_OPTIMIZER_PROPORTIONAL_GAMBLING_TRANSFER_OPTIMIZER_H_
