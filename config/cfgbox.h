// The configuration program's message boxes: "Config Error" with the exclamation icon and
// "Config Info" with the information icon, each with an OK button and its text formatted into
// 200 characters (longer text is cut). They go through MessageBoxA, so the Qt presenter shows
// them and tests answer them with the recording presenter.
#pragma once

#include "common/reportsink.h"

void ConfigError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ConfigInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The reporter the registry set-up operations (Com Setup's port registration) report through.
Reporter ConfigReporter();
