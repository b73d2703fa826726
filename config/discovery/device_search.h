// The device search: finds the device servers on the machine's IPv4 networks and asks each for
// its TCP ports and names. Free of any window toolkit; the configuration program's grid sits on
// top of it.
//
// Threads: one discovery thread per searched interface, for one search (joined before the
// search goes on); the five query workers of QueryWorkers, created at the first search and kept
// for the life of the DeviceSearch; and, for Start, one runner thread per search, joined by the
// next Start, by Wait or by the destructor. Every wait has a deadline derived from T, and a
// search's records are handed back only after every thread has let go of them.
//
//   DeviceSearch search;                               // held by the main window for the run
//   auto records = search.Run(request);                // blocking, or:
//   search.Start(request, [] { /* on the runner thread */ });
//   ... search.Finished() ... auto records = search.Wait();
//   auto rows = DeviceRows(records, products);          // device_rows.h
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/discovery/device_record.h"
#include "config/discovery/query_workers.h"
#include "config/discovery/search_request.h"

namespace discovery {

class DeviceSearch {
  public:
    DeviceSearch();
    ~DeviceSearch();  // cancels a running search and joins every thread
    DeviceSearch(const DeviceSearch&) = delete;
    DeviceSearch& operator=(const DeviceSearch&) = delete;

    // Runs one search on the calling thread and returns the devices found, duplicates marked
    // (they are not listed). Empty when Windows Sockets or the interface list fails, or when the
    // only interface is the loopback one.
    std::vector<DeviceRecord> Run(const SearchRequest& request);

    // Starts a search on a thread of its own; false while one is running. `finished`, when
    // given, is called on that thread once the result is ready (it must not call Start or Wait:
    // a window toolkit posts itself an event from there). Start, Wait and Run belong to one
    // thread, the window's; Finished and Cancel may be called from any.
    bool Start(SearchRequest request, std::function<void()> finished = {});
    bool Finished() const { return finished_.load(); }
    // Waits for the started search and takes its result (empty when none was started).
    std::vector<DeviceRecord> Wait();
    // Asks a running search to end soon: what was found so far is kept, queries not yet made
    // are skipped. Threads let go within about a tenth of a second.
    void Cancel() { cancelled_.store(true); }

  private:
    std::vector<DeviceRecord> Discover(const SearchRequest& request);

    std::unique_ptr<QueryWorkers> workers_;  // created at the first search
    std::mutex runLock_;                     // one search at a time
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
    std::thread runner_;
    std::vector<DeviceRecord> result_;  // written by the runner, read after joining it
};

}  // namespace discovery
