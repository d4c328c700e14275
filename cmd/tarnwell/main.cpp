#include "internal/base/base.hpp"

int main() {
  tarnwell::base::ProcessLogger().Printf("tarnwell v{} starting", tarnwell::base::kVersion);
  return 0;
}
