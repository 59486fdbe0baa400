/*
 * Reads one deme's five hook-settable scalars into a scratch row, and commits such a row back into
 * the ecology. The commit gates every value before writing any, then writes each in order and
 * journals the changed ones. It remembers the values only when all five landed in column entries.
 * deme_ecology and replace_ecology use the whole record when it holds only this deme, else that
 * deme's slice; replace_ecology also forgets the remembered commit.
 */
#include "kernels/eco_context.h"

#include <cmath>
#include <cstring>
#include <string>

namespace vessa {

ScalarScratch read_scalar_scratch(const EcologyParams& ecology, std::uint64_t deme) {
  ScalarScratch s;
  fill_scalar_scratch(s.span(), ecology, deme);
  return s;
}

void fill_scalar_scratch(std::span<double> row, const EcologyParams& ecology, std::uint64_t deme) {
  // Capped at kNumSettable, so entries of a longer row past the fifth are left untouched.
  const std::size_t n = row.size() < kNumSettable ? row.size() : kNumSettable;
  for (std::size_t i = 0; i < n; ++i) row[i] = read_settable_param(ecology, i, deme);
}

Status commit_set_param(EcoContext& context, std::span<const double> scratch) {
  if (scratch.size() > kNumSettable)
    invariant_failure("commit_set_param: scratch holds " + std::to_string(scratch.size()) +
                      " values, at most 5 are settable");
  if (!context.ecology) invariant_failure("commit_set_param: context has no ecology");

  // Gate everything first so that a refusal writes nothing.
  for (std::size_t i = 0; i < scratch.size(); ++i) {
    if (!settable_in_bounds(i, scratch[i]))
      return Error::runtime("set_param value out of bounds: " +
                            settable_range_message(i, scratch[i]) + " (tick " +
                            std::to_string(context.tick) + ")");
  }

  EcologyParams& eco = *context.ecology;
  // Whether every value really lands in a column entry (a deme past the end
  // of a column writes nothing there).
  bool written = scratch.size() == kNumSettable;
  for (std::size_t i = 0; i < scratch.size(); ++i) {
    written = written && context.deme < float_scalar_column(eco, static_cast<ScalarField>(i))->size();
    const double old_value = read_settable_param(eco, i, context.deme);
    const double new_value = scratch[i];
    // `!=` is true when either side is NaN, which counts as a change.
    if (old_value != new_value)
      context.journal.push_back(
          EcoJournalRow{context.tick, i, old_value, new_value, context.phase_cursor});
    write_settable_param(eco, i, context.deme, new_value);
  }
  if (written) {
    EcoContext::Committed& c = context.committed_.emplace();
    // The bits are copied so that holds_committed can compare them with memcmp. written implies
    // exactly kNumSettable values, so this reads no past the scratch.
    std::memcpy(c.values.data(), scratch.data(), sizeof(c.values));
    c.ecology = context.ecology;
    c.deme = context.deme;
  } else {
    // A partial commit, or one past a column's end, forgets the record, so holds_committed cannot
    // report values that are not all in force.
    context.committed_.reset();
  }
  return {};
}

EcologyParams EcoContext::deme_ecology() const {
  if (!ecology) invariant_failure("deme_ecology: context has no ecology");
  return one_deme_record() ? *ecology : extract_deme_ecology(*ecology, deme);
}

void EcoContext::replace_ecology(const EcologyParams& one_deme) {
  if (!ecology) invariant_failure("replace_ecology: context has no ecology");
  if (one_deme_record())
    *ecology = one_deme;
  else
    store_deme_ecology(*ecology, deme, one_deme);
  // Any replacement may change the five scalars, so the remembered commit is dropped.
  committed_.reset();
}

}  // namespace vessa
