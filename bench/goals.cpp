/*
 * Builds the goals a figure is held to and judges a measured figure against one. The builders fill
 * a Goal's test, its base, its bound and the text the table shows. verdict picks the base: 1 for a
 * fixed goal, socat's figure, or one of the engine's own figures looked up with figure. It then
 * scales the bound by that base and applies the test.
 */
#include "bench/goals.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace bench {
namespace {

const char* symbol(Goal::Test test) {
    switch (test) {
        case Goal::Test::AtMost:
            return "<=";
        case Goal::Test::Below:
            return "<";
        case Goal::Test::AtLeast:
            return ">=";
        case Goal::Test::None:
            break;
    }
    return "";
}

Goal socatGoal(Goal::Test test, double factor) {
    Goal g;
    g.test = test;
    g.against = Goal::Against::Socat;
    g.bound = factor;
    char times[32] = "";
    // A factor of 1 leaves the multiplier out: atMostSocat(1) reads "<= socat", and atMostSocat(2)
    // reads "<= 2x socat" through %g.
    if (factor != 1) std::snprintf(times, sizeof times, "%gx ", factor);
    g.text = std::string(symbol(test)) + " " + times + "socat";
    return g;
}

bool holds(Goal::Test test, double value, double bound) {
    switch (test) {
        case Goal::Test::AtMost:
            return value <= bound;
        case Goal::Test::Below:
            return value < bound;
        case Goal::Test::AtLeast:
            return value >= bound;
        case Goal::Test::None:
            break;
    }
    // Test::None counts as held, though verdict returns "-" for it before holds is reached.
    return true;
}

}  // namespace

Goal noGoal() {
    return Goal{};
}

Goal atMostSocat(double factor) {
    return socatGoal(Goal::Test::AtMost, factor);
}

Goal atLeastSocat(double factor) {
    return socatGoal(Goal::Test::AtLeast, factor);
}

Goal fixedGoal(Goal::Test test, double bound, std::string text) {
    Goal g;
    g.test = test;
    g.bound = bound;
    g.text = std::move(text);
    return g;
}

Goal engineGoal(Goal::Test test, std::string engineKey, double factor, std::string text) {
    // The factor goes into bound, and verdict multiplies it by the engine figure named by
    // engineKey.
    Goal g = fixedGoal(test, factor, std::move(text));
    g.against = Goal::Against::Engine;
    g.engineKey = std::move(engineKey);
    return g;
}

std::optional<double> figure(const Figures& figures, const std::string& key) {
    const auto it = figures.find(key);
    // A NaN figure is treated like an absent one, so its verdict reads "not measured".
    if (it == figures.end() || std::isnan(it->second)) return std::nullopt;
    return it->second;
}

std::string verdict(const Goal& goal, std::optional<double> engine, std::optional<double> socat,
                    const Figures& engineFigures) {
    if (goal.test == Goal::Test::None) return "-";
    // A fixed goal keeps base 1, so bound times base is the bound itself. For a socat goal with
    // bound 2 and socat at 50, the engine's figure is tested against 100.
    std::optional<double> base = 1.0;
    if (goal.against == Goal::Against::Socat) base = socat;
    if (goal.against == Goal::Against::Engine) base = figure(engineFigures, goal.engineKey);
    if (!engine || !base) return "not measured";
    const bool met = holds(goal.test, *engine, goal.bound * *base);
    return std::string(met ? "met" : "NOT met") + " (" + goal.text + ")";
}

}  // namespace bench
