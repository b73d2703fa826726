// A report sink for tests of the registry set-up code: keeps every message instead of showing it.
#pragma once

#include <string>
#include <vector>

#include "common/reportsink.h"

namespace vsptest {

class RecordingSink : public ReportSink {
  public:
    explicit RecordingSink(bool reportsTokenFailure = false)
        : reportsTokenFailure_(reportsTokenFailure) {}

    void ReportError(HWND /*owner*/, const char* text) const override { errors.emplace_back(text); }
    void ReportInfo(HWND /*owner*/, const char* text) const override { infos.emplace_back(text); }
    bool ReportsTokenFailure() const override { return reportsTokenFailure_; }

    Reporter reporter() const { return Reporter{nullptr, *this}; }
    void clear() const {
        errors.clear();
        infos.clear();
    }

    // The sink is handed around as const, as the operations see it.
    mutable std::vector<std::string> errors;
    mutable std::vector<std::string> infos;

  private:
    bool reportsTokenFailure_;
};

}  // namespace vsptest
