// The measures of a factor analysis that need each stock's quantile group on
// every sampled date, beyond the per-date group means of measures.cpp: the
// raw values of each group, the dispersion of each group's returns on a date,
// the mean return of the kept stocks, returns by industry and group, and the
// rank autocorrelation of the raw values from one sampled date to the next.
// Plain C++: no interpreter headers.
#pragma once

#include <cstdint>
#include <vector>

#include "measures.hpp"

namespace analysis {

struct GroupMeasureInput {
    const Matrix* raw = nullptr;                     // sampled raw values: dates x universe
    const Matrix* returns = nullptr;                 // period returns: rows x universe (rows >= dates)
    const int32_t* group = nullptr;                  // dates x universe: the stock's quantile group, -1 for none
    const std::vector<DateSample>* dates = nullptr;  // the industry tags of each date
    std::vector<int32_t> industry_row;               // industry label id -> row of the output, -1 for none
    int quantiles = 0;
    int industries = 0;
};

// The columns of GroupMeasureOutput::statistics.
enum Statistic { stat_min, stat_max, stat_mean, stat_std, stat_count, statistic_count };

struct GroupMeasureOutput {
    Matrix statistics;          // quantiles x Statistic: the raw values of all the group's cells (std: ddof 1)
    Matrix standard_error;      // quantiles x dates: std (ddof 1) of the members' returns / sqrt(members)
    std::vector<double> kept_mean_return;      // per date: mean return of the stocks in a group
    Matrix industry_return;     // dates x (industries x quantiles, industry-major): the members' mean return
    std::vector<double> rank_autocorrelation;  // per date from the second: Pearson correlation of the average
                                               // ranks of the raw values with the previous date's
};

// Every measure above. Touches no interpreter object; runs on several threads.
GroupMeasureOutput compute_group_measures(const GroupMeasureInput& input);

}  // namespace analysis
