/*
 * Builds a Blueprint from a Python object by reading each field from the attribute of the same
 * name through the contract readers. Counts and modes arrive as integers, switches as booleans,
 * type names as string lists, and per-type tables as flat arrays.
 */
#include "model/blueprint_py.h"

#include "binding/conversions_py.h"
#include "model/contract_readers_py.h"

namespace vessa::py {

Result<Blueprint> import_blueprint(PyObject* source) {
  Blueprint bp;
  VESSA_ASSIGN(bp.adult_ages, getattr_i64_array(source, "adult_ages"));
  VESSA_ASSIGN(bp.n_sexes, getattr_i64(source, "n_sexes"));
  VESSA_ASSIGN(bp.n_ages, getattr_i64(source, "n_ages"));
  VESSA_ASSIGN(bp.n_ztypes, getattr_i64(source, "n_ztypes"));
  VESSA_ASSIGN(bp.n_gtypes, getattr_i64(source, "n_gtypes"));
  VESSA_ASSIGN(bp.n_glabs, getattr_i64(source, "n_glabs"));
  VESSA_ASSIGN(bp.new_adult_age, getattr_i64(source, "new_adult_age"));
  // getattr_bool accepts only a bool or a NumPy boolean scalar, so an attribute holding the int 0
  // or 1 fails the import here.
  VESSA_ASSIGN(bp.stochastic, getattr_bool(source, "stochastic"));
  VESSA_ASSIGN(bp.continuous_sampling, getattr_bool(source, "continuous_sampling"));
  VESSA_ASSIGN(bp.fixed_egg_count, getattr_bool(source, "fixed_egg_count"));
  VESSA_ASSIGN(bp.has_sex_chromosomes, getattr_bool(source, "has_sex_chromosomes"));
  VESSA_ASSIGN(bp.discrete_generation, getattr_bool(source, "discrete_generation"));
  // extreme_speed_mode is read as an integer, not as a flag, so any int-convertible value is kept
  // as given.
  VESSA_ASSIGN(bp.extreme_speed_mode, getattr_i64(source, "extreme_speed_mode"));
  VESSA_ASSIGN(bp.ztype_names, getattr_str_list(source, "ztype_names"));
  VESSA_ASSIGN(bp.gtype_names, getattr_str_list(source, "gtype_names"));
  // Boolean arrays arrive as one byte per entry, each normalised to 0 or 1 by the reader.
  VESSA_ASSIGN(bp.female_only_by_sex_chrom, getattr_bool_array(source, "female_only_by_sex_chrom"));
  VESSA_ASSIGN(bp.male_only_by_sex_chrom, getattr_bool_array(source, "male_only_by_sex_chrom"));
  // Arrays of any dimension are flattened in row-major order, so only the element order survives
  // here and their shapes are dropped.
  VESSA_ASSIGN(bp.initial_individual_count, getattr_f64_array(source, "initial_individual_count"));
  VESSA_ASSIGN(bp.initial_sperm_storage, getattr_f64_array(source, "initial_sperm_storage"));
  VESSA_ASSIGN(bp.n_demes, getattr_i64(source, "n_demes"));
  // The three migration arrays are copied independently; their lengths are not checked against one
  // another or against n_demes in this function.
  VESSA_ASSIGN(bp.migration_indptr, getattr_i64_array(source, "migration_indptr"));
  VESSA_ASSIGN(bp.migration_dest_idx, getattr_i64_array(source, "migration_dest_idx"));
  VESSA_ASSIGN(bp.migration_weights, getattr_f64_array(source, "migration_weights"));
  return bp;
}

}  // namespace vessa::py
