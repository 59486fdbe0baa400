// The frozen description of one model: dimensions, switches, names, sex
// masks, initial state and migration graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vessa {

// The four switches a population session may change after construction.
struct ExecutionFlags {
  bool stochastic = false;
  bool continuous_sampling = false;
  bool fixed_egg_count = false;
  std::int64_t extreme_speed_mode = 0;

  bool operator==(const ExecutionFlags&) const = default;
};

// Fields in import order. Boolean vectors hold one byte per entry (0 or 1).
struct Blueprint {
  std::vector<std::int64_t> adult_ages;
  std::int64_t n_sexes = 0;
  std::int64_t n_ages = 0;
  std::int64_t n_ztypes = 0;
  std::int64_t n_gtypes = 0;
  std::int64_t n_glabs = 0;
  std::int64_t new_adult_age = 0;
  bool stochastic = false;
  bool continuous_sampling = false;
  bool fixed_egg_count = false;
  bool has_sex_chromosomes = false;
  bool discrete_generation = false;
  std::int64_t extreme_speed_mode = 0;
  std::vector<std::string> ztype_names;
  std::vector<std::string> gtype_names;
  std::vector<std::uint8_t> female_only_by_sex_chrom;
  std::vector<std::uint8_t> male_only_by_sex_chrom;
  std::vector<double> initial_individual_count;  // 2*A*Z: sex, age, ztype
  std::vector<double> initial_sperm_storage;     // empty or A*Z*Z: age, female z, male z
  std::int64_t n_demes = 0;
  std::vector<std::int64_t> migration_indptr;
  std::vector<std::int64_t> migration_dest_idx;
  std::vector<double> migration_weights;

  ExecutionFlags execution_flags() const {
    return {stochastic, continuous_sampling, fixed_egg_count, extreme_speed_mode};
  }
};

// Rules in order; the first that fails is the ValueError. Changes nothing.
Status validate_blueprint(const Blueprint& bp);

// First adjacent pair (a, b) with a > b, scanning from the front.
std::optional<std::pair<std::int64_t, std::int64_t>> first_decreasing_pair(
    std::span<const std::int64_t> values);

// ValueError "extreme_speed_mode must be between 0 and 3" outside 0..3.
Status check_extreme_speed_mode(std::int64_t mode);

// `set_execution_flags`: refuses a bad mode and writes nothing then; otherwise
// stores the four switches.
Status apply_execution_flags(Blueprint& bp, const ExecutionFlags& flags);

// Construction check of the population sessions, run after every other
// validation: `new_adult_age` must lie in [0, n_ages], else ValueError
// "Blueprint.new_adult_age {} is outside [0, {}]" (the value, n_ages).
Status check_new_adult_age(const Blueprint& bp);

}  // namespace vessa
