#ifndef HALV_WORKS_FETCH_MISSING_RANGES_WORK_H_
#define HALV_WORKS_FETCH_MISSING_RANGES_WORK_H_

#include <memory>
#include <mutex>

#include <boost/property_tree/ptree_fwd.hpp>

#include "http/http_request.h"
#include "transfer/transfer_shared_data.h"
#include "transfer/transfer_work.h"
#include "work/simple_work.h"
#include "works/reuse_works.h"

namespace halv {

// Fetches the chunk's missingRanges into its window, each with one ranged GET from a node the
// optimizer picks (another node on failure, a few times), so that the check that follows finds
// the chunk whole. A range that cannot be fetched, or arrives other than asked, ends the work
// with Success all the same: the check then fails and the whole chunk is downloaded as ever.
// Ownership: held by shared pointers, in the chunk's pipeline. Thread-safety: as SimpleWork;
// Interrupt from any thread.
class FetchMissingRangesWork : public TransferWork, public SimpleWork {
 public:
  FetchMissingRangesWork(std::shared_ptr<TransferWorkInterface> transfer,
                         std::shared_ptr<TransferSharedMapData> chunk);
  ~FetchMissingRangesWork() override;

  void Describe(boost::property_tree::ptree& tree) const override;
  WorkStatus ExecuteTask() override;
  void Interrupt() override;

 private:
  // Whether `range` arrived whole into the window.
  bool Fetch(const ReusePlan::Range& range);

  const std::shared_ptr<TransferSharedMapData> chunk_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<HttpRequest> request_;
  bool interrupted_ = false;
};

}  // namespace halv

#endif  // HALV_WORKS_FETCH_MISSING_RANGES_WORK_H_
