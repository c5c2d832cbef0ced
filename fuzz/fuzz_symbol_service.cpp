// The symbol service handed to the tools library: "mCLDrvAPI_<function>"
// answers the driver-tier member of every tabled and ML function, and
// "mclToolsJumpTableSelectTarget" the table switch, by exact name; any other
// name is looked up in the global scope (no profiler has opened the library
// here), never answered from the table.
#include <dlfcn.h>

#include <map>

#include "fuzz_input.h"
#include "kx_driver_symbol_service.h"
#include "kx_internal.h"
#include "kx_name_prefixes.h"
#include "kx_tiers.h"

namespace {

const std::map<std::string, void*> kAnswers = [] {
  std::map<std::string, void*> answers;
#define KX_API(slot, name, ...) answers[KX_DRIVER_TIER_NAME(name)] = reinterpret_cast<void*>(&mCLDrvAPI_##name);
#define KX_ML(slot, name, ...) answers[KX_DRIVER_TIER_NAME(name)] = reinterpret_cast<void*>(&mCLDrvAPI_##name);
#include "kx_api.def"
  answers["mclToolsJumpTableSelectTarget"] = reinterpret_cast<void*>(&mclToolsJumpTableSelectTarget);
  return answers;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name = kx_fuzz::c_string(data, size);
  void* got = mclToolsDriver_dlsym(name.c_str());
  auto it = kAnswers.find(name);
  void* want = it != kAnswers.end() ? it->second : dlsym(RTLD_DEFAULT, name.c_str());
  KX_FUZZ_CHECK(got == want, "\"%s\" answered %p, expected %p", name.c_str(), got, want);
  return 0;
}
