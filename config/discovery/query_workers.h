// The five query workers of the device search: they ask each found device for its TCP ports
// and its names, in parallel.
//
// Threads and what they own:
// - Worker k (k = 0 .. 4) lives from the first search until the QueryWorkers object goes. It
//   waits for a batch, claims one record at a time under the batch's lock, queries that device
//   from local UDP port 37531 + k on the record's interface address, and writes the record's
//   names and ports alone (no other thread touches a claimed record until the batch is done).
// - The searching thread hands a batch over with Run, which returns only once every worker has
//   let go of it: when the deadline derived from T and the number of devices passes, the batch
//   is stopped and the workers, whose waits are sliced, leave it within a tenth of a second.
//   So the records are never freed or read while a worker still writes them.
// Locks: lock_ (the hand-over: batch_, generation_, done_, stopping_) and QueryBatch::lock (the
// claimed flags). A worker never holds both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/discovery/device_record.h"
#include "config/discovery/search_request.h"

namespace discovery {

constexpr int kQueryWorkers = 5;
constexpr USHORT kFirstQueryPort = 37531;

// The records of one search while the workers query them.
struct QueryBatch {
    std::vector<DeviceRecord> records;  // not resized while the workers run
    int timeoutSeconds = 1;
    USHORT devicePort = kDevicePort;
    const std::atomic<bool>* cancelled = nullptr;  // the search's cancel flag
    std::atomic<bool> expired{false};              // Run's deadline has passed

    std::mutex lock;  // guards every record's claimed flag while the workers run

    bool stopped() const { return expired.load() || (cancelled && cancelled->load()); }
};

class QueryWorkers {
  public:
    QueryWorkers();
    ~QueryWorkers();  // stops and joins the workers
    QueryWorkers(const QueryWorkers&) = delete;
    QueryWorkers& operator=(const QueryWorkers&) = delete;

    // Queries every record of the batch that is neither claimed nor a duplicate, and returns
    // once every worker is done with the batch.
    void Run(const std::shared_ptr<QueryBatch>& batch);

  private:
    void WorkerLoop(int k);

    std::mutex lock_;
    std::condition_variable work_;  // a new batch, or stopping
    std::condition_variable done_;  // a worker finished the batch
    std::shared_ptr<QueryBatch> batch_;
    std::uint64_t generation_ = 0;
    int finished_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// One record's two queries, from local port kFirstQueryPort + k: the TCP ports, then the names.
// Only a reply from the device's own address and port counts.
void QueryDevice(DeviceRecord& record, int k, const QueryBatch& batch);

}  // namespace discovery
