// The two ways the core forms exact products of blocks (two_product.h): the
// split, and FMA where this processor has it. Tests of anything built on
// two_product_block run under each, so both are proven against the oracle.
#ifndef MORVANE_TESTS_NATIVE_PRODUCT_PATHS_H
#define MORVANE_TESTS_NATIVE_PRODUCT_PATHS_H

#include <string>
#include <vector>

#include "core/exact_product/two_product.h"

namespace t {

struct ProductPathCase {
  const char *name;
  mrv::ProductPath path;
};

// The paths this machine can run: the split always, FMA where it has one.
inline std::vector<ProductPathCase> product_paths() {
  std::vector<ProductPathCase> paths = {{"split", mrv::ProductPath::split}};
  if (mrv::fma_hardware()) paths.push_back({"fma", mrv::ProductPath::fma});
  return paths;
}

// Forces a path for its lifetime, then restores the one in use before.
class UsingProductPath {
 public:
  explicit UsingProductPath(mrv::ProductPath path) : before_(mrv::set_product_path(path)) {}
  ~UsingProductPath() { mrv::set_product_path(before_); }
  UsingProductPath(const UsingProductPath &) = delete;
  UsingProductPath &operator=(const UsingProductPath &) = delete;

 private:
  mrv::ProductPath before_;
};

}  // namespace t

#endif  // MORVANE_TESTS_NATIVE_PRODUCT_PATHS_H
