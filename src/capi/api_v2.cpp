// The v2 table: v1's entries and the conversions between a client's
// accumulator and the 568-byte record that R accumulator objects hold. The
// record code does the encoding and the checks, so a record from a client is
// held to what R's own records are; nothing here calls R.
#include <cstring>

#include "capi/api.h"
#include "capi/convert.h"
#include "core/base/bits.h"
#include "core/base/nonfinite.h"

static_assert(MORVANE_RECORD_SIZE == ACC_RECORD_SIZE, "the record clients hold is R's");
static_assert(offsetof(morvane_api_v2_table, to_record) == 88, "C-callable table layout");
static_assert(offsetof(morvane_api_v2_table, from_record) == 96, "C-callable table layout");
static_assert(offsetof(morvane_api_v2_table, to_r_object) == 104, "C-callable table layout");

namespace {

// The kinds of non-finite values that the sum's own fields witness: an
// infinity (a NaN there stands for both), and a NaN that is not the
// overflow marker (R's NA by its low word).
uint8_t flags_of_fields(const sacc_small_accumulator *acc) {
  uint64_t inf = static_cast<uint64_t>(acc->inf);
  uint64_t nan = static_cast<uint64_t>(acc->nan);
  uint8_t flags = 0;
  if (inf == mrv::kPosInfBits)
    flags |= NF_POSINF;
  else if (inf == mrv::kNegInfBits)
    flags |= NF_NEGINF;
  else if (inf != 0)
    flags |= NF_POSINF | NF_NEGINF;
  if (nan != 0 && !mrv::is_overflow_nan_bits(nan))
    flags |= (nan & mrv::kLow32) == mrv::kRNaLowWord ? NF_NA : NF_NAN;
  return flags;
}

}  // namespace

bool capi_count_is_valid(int64_t count) { return count >= 0 && count <= MORVANE_MAX_COUNT; }

const char *capi_record_of(const morvane_accumulator *acc, int64_t count, unsigned char *record,
                           acc_state *state) {
  if (!capi_count_is_valid(count)) return ACC_MSG_COUNT;
  acc_state from_client;
  std::memset(&from_client, 0, sizeof from_client);
  std::memcpy(&from_client.acc, acc, sizeof from_client.acc);
  from_client.flags = flags_of_fields(&from_client.acc);
  acc_record_encode(&from_client, static_cast<uint64_t>(count), record);
  return acc_record_check(record, static_cast<double>(count), state);
}

void capi_accumulator_of(const acc_state *state, morvane_accumulator *acc) {
  sacc_small_accumulator sum;
  std::memcpy(&sum, &state->acc, sizeof sum);
  uint8_t missing = static_cast<uint8_t>(state->flags & ~flags_of_fields(&sum));
  // NA goes before NaN, as when the value is read; an NaN would hide it.
  if (missing & NF_NA) sacc_small_add1(&sum, mrv::double_of(mrv::kRNaBits));
  if ((missing & NF_NAN) && !(state->flags & NF_NA))
    sacc_small_add1(&sum, mrv::double_of(mrv::kRNanBits));
  if (missing & NF_POSINF) sacc_small_add1(&sum, mrv::double_of(mrv::kPosInfBits));
  if (missing & NF_NEGINF) sacc_small_add1(&sum, mrv::double_of(mrv::kNegInfBits));
  std::memcpy(acc, &sum, sizeof sum);
}

extern "C" {

const char *mrv_api_to_record(const morvane_accumulator *acc, int64_t count,
                              unsigned char *record) {
  acc_state state;
  return capi_record_of(acc, count, record, &state);
}

const char *mrv_api_from_record(morvane_accumulator *acc, const unsigned char *record,
                                int64_t count) {
  if (!capi_count_is_valid(count)) return ACC_MSG_COUNT;
  acc_state state;
  if (const char *message = acc_record_check(record, static_cast<double>(count), &state)) return message;
  capi_accumulator_of(&state, acc);
  return nullptr;
}

}  // extern "C"

namespace {

const morvane_api_v2_table kApiV2Table = {
    MORVANE_API_V2_TABLE_SIZE,
    MORVANE_ACCUMULATOR_SIZE,
    CAPI_V1_ENTRIES,
    MORVANE_RECORD_SIZE,
    mrv_api_to_record,
    mrv_api_from_record,
    mrv_api_to_r_object,
    mrv_api_from_r_object,
};

}  // namespace

extern "C" const morvane_api_v2_table *mrv_get_api_v2(void) { return &kApiV2Table; }
