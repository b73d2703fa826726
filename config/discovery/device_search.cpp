/*
 * Runs one device search either on the caller's thread (Run) or on a runner thread (Start, then
 * Wait), and both paths call Discover under runLock_, so two searches never overlap. Discover
 * starts Windows Sockets and picks the interfaces. It collects replies on one thread per
 * non-loopback interface, merges and de-duplicates them, and hands the batch to the long-lived
 * query workers. cancelled_ is shared by every thread of a search and is cleared at each Run or
 * Start.
 */
#include "config/discovery/device_search.h"

#include "config/discovery/collect.h"
#include "platform/winsock.h"

namespace discovery {
namespace {

// Windows Sockets for the length of one search.
class WinsockSession {
  public:
    WinsockSession() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession() {
        // started_ makes WSACleanup run only to balance a successful WSAStartup, and the deleted
        // copy operations keep one session from cleaning up twice.
        if (started_) WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    bool started() const { return started_; }

  private:
    bool started_ = false;
};

}  // namespace

DeviceSearch::DeviceSearch() = default;

DeviceSearch::~DeviceSearch() {
    // Cancelling first lets a running Discover's sliced waits end soon; without it the join could
    // last a whole search.
    Cancel();
    if (runner_.joinable()) runner_.join();
}

std::vector<DeviceRecord> DeviceSearch::Run(const SearchRequest& request) {
    const std::lock_guard lock(runLock_);
    // Cleared once the lock is held, so a Cancel left over from an earlier search does not end
    // this one.
    cancelled_.store(false);
    return Discover(request);
}

std::vector<DeviceRecord> DeviceSearch::Discover(const SearchRequest& request) {
    const WinsockSession session;
    if (!session.started()) return {};
    std::vector<NetInterface> interfaces;
    if (request.interfaces)
        interfaces = *request.interfaces;
    else if (ReadInterfaceList(&interfaces) != 0)
        return {};
    // A lone loopback interface leaves nothing to search; an empty list goes on and simply finds
    // nothing.
    if (interfaces.size() == 1 && (interfaces[0].flags & IFF_LOOPBACK)) return {};
    if (!workers_) workers_ = std::make_unique<QueryWorkers>();

    // One discovery thread per interface but the loopback ones, each writing only its own
    // list; all are joined before the lists are read.
    std::vector<std::vector<DeviceRecord>> heard(interfaces.size());
    {
        // The jthreads join when this block ends, so every heard[i] is written before the merge
        // below reads it, which is also why the lambdas may borrow request, interfaces and
        // cancelled_ by reference.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            if (interfaces[i].flags & IFF_LOOPBACK) continue;
            threads.emplace_back(
                [&, i] { heard[i] = CollectDevices(interfaces[i], request, cancelled_); });
        }
    }

    auto batch = std::make_shared<QueryBatch>();
    for (auto& list : heard)
        for (auto& record : list) batch->records.push_back(std::move(record));
    RemoveDuplicates(&batch->records);
    // The workers are skipped when nothing was heard or the search was cancelled; the collected
    // records are still returned.
    if (!batch->records.empty() && !cancelled_.load()) {
        batch->timeoutSeconds = request.timeoutSeconds;
        batch->devicePort = request.devicePort;
        batch->cancelled = &cancelled_;
        workers_->Run(batch);
    }
    // Moving the records out is possible because workers_->Run returns only after every worker is
    // done with the batch.
    return std::move(batch->records);
}

bool DeviceSearch::Start(SearchRequest request, std::function<void()> finished) {
    // A runner that has set finished_ is done with its search and is joined here before runner_ is
    // reused; one still running makes Start refuse.
    if (runner_.joinable() && !finished_.load()) return false;
    if (runner_.joinable()) runner_.join();
    finished_.store(false);
    cancelled_.store(false);
    runner_ = std::thread([this, request = std::move(request), finished = std::move(finished)] {
        {
            const std::lock_guard lock(runLock_);
            result_ = Discover(request);
        }
        // Set only after result_ is written and runLock_ released, so once Finished() is true,
        // Wait no longer waits for the search itself.
        finished_.store(true);
        if (finished) finished();
    });
    return true;
}

std::vector<DeviceRecord> DeviceSearch::Wait() {
    if (runner_.joinable()) runner_.join();
    return std::move(result_);
}

}  // namespace discovery
