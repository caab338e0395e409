#include "works/fetch_missing_ranges_work.h"

#include <boost/property_tree/ptree.hpp>

#include "file/file_exception.h"
#include "http/http_request_factory.h"
#include "optimizer/optimized_request_params.h"
#include "optimizer/transfer_optimizer.h"
#include "transfer/transfer_error_data.h"
#include "transfer/transfer_progress_updater.h"
#include "works/optimized_request_chunk_work.h"

namespace halv {

namespace {

// Nodes tried for one range before it is left to the whole chunk's download.
constexpr std::size_t kRangeAttempts = 3;

}  // namespace

FetchMissingRangesWork::FetchMissingRangesWork(std::shared_ptr<TransferWorkInterface> transfer,
                                               std::shared_ptr<TransferSharedMapData> chunk)
    : TransferWork(std::move(transfer)), chunk_(std::move(chunk)) {
  ObserveCompletion(*this);
}

FetchMissingRangesWork::~FetchMissingRangesWork() = default;

void FetchMissingRangesWork::Describe(boost::property_tree::ptree& tree) const {
  tree.put("name", "FetchMissingRangesWork");
  DescribeParams(tree, false);
  chunk_->Describe(tree);
  tree.put("missingRanges", chunk_->missingRanges.size());
}

bool FetchMissingRangesWork::Fetch(const ReusePlan::Range& range) {
  const TransferBehavior& behavior = transfer_->GetBehavior();
  OptimizedRequestParams params(transfer_->GetNodeList(), transfer_->GetParamsRef(), chunk_);
  for (std::size_t attempt = 0; attempt < kRangeAttempts; ++attempt) {
    behavior.optimizer->GetNode(params);
    HttpRequestStatus status;
    try {
      chunk_->boundedData->Seek(range.first);
      HttpBoundedFileDataWriter writer(chunk_->boundedData);
      HttpRequestParams request = params.ToRequestParams(&writer);
      request.rangeStart = range.first;
      request.rangeEnd = range.second;
      std::shared_ptr<HttpRequest> http =
          behavior.requestFactory->CreateRequest(request, transfer_->GetSession());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (interrupted_) {
          behavior.optimizer->Release(params);
          return false;
        }
        request_ = http;
      }
      status = http->Perform();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        request_.reset();
      }
    } catch (...) {
      behavior.optimizer->Release(params);
      throw;
    }
    behavior.optimizer->Release(params);
    if (chunk_->progressUpdater) chunk_->progressUpdater->AddReceivedBytes(status.bytesWritten);
    if (IsExactRange(status, range.first, range.second)) return true;
    params.DropSelectedNode();
  }
  return false;
}

WorkStatus FetchMissingRangesWork::ExecuteTask() {
  if (!chunk_->boundedData) {
    return WorkStatus(
        WorkResult::Error,
        std::make_shared<TransferErrorData>(
            TransferError::UnknownError, "FetchMissingRangesWork::ExecuteTask has no shared map"));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
  }
  try {
    for (const ReusePlan::Range& range : chunk_->missingRanges) {
      // What does not arrive is left to the whole chunk's download.
      if (!Fetch(range)) break;
    }
  } catch (const FileException&) {
    return FileFailureStatus(std::current_exception());
  } catch (...) {
    // As a range that did not arrive.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return WorkStatus(interrupted_ ? WorkResult::Stopped : WorkResult::Success);
}

void FetchMissingRangesWork::Interrupt() {
  std::shared_ptr<HttpRequest> request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    request = request_;
  }
  if (request) request->Cancel();
}

}  // namespace halv
