// The goals the engine's figures are held to: a multiple of socat's figure in the same run, a
// fixed bound, or a multiple of another of the engine's own figures; and the verdict on each.
#pragma once

#include <optional>
#include <string>

#include "bench/table.h"

namespace bench {

struct Goal {
    enum class Test { None, AtMost, Below, AtLeast };
    enum class Against { Fixed, Socat, Engine };
    Test test = Test::None;
    Against against = Against::Fixed;
    // Fixed: the bound itself; Socat and Engine: the factor on that figure.
    double bound = 0;
    std::string engineKey;  // Engine: which of the engine's figures
    std::string text;       // how the goal reads in the table: "<= 2x socat"
};

Goal noGoal();
Goal atMostSocat(double factor);
Goal atLeastSocat(double factor);
Goal fixedGoal(Goal::Test test, double bound, std::string text);
Goal engineGoal(Goal::Test test, std::string engineKey, double factor, std::string text);

// A figure, or nullopt when it is absent or not a number.
std::optional<double> figure(const Figures& figures, const std::string& key);

// "met (<goal>)", "NOT met (<goal>)", "not measured", or "-" when the figure has no goal.
std::string verdict(const Goal& goal, std::optional<double> engine, std::optional<double> socat,
                    const Figures& engineFigures);

}  // namespace bench
