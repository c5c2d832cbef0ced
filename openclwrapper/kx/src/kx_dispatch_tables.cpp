// The active dispatch tables and the table switch.
#include "kx_driver_call.h"
#include "kx_internal.h"

// At load every slot holds its not-ready stub; constant initialisation, so no
// code runs when the library is loaded.
KxActiveApiSlots g_JumpTableActive = {
#define KX_API(slot, name, ...) &mCLDefaultAPI_##name,
#include "kx_api.def"
};

KxTierMlSlots g_JumpTableActiveML = {
#define KX_ML(slot, name, ...) &mCLDefaultAPI_##name,
#include "kx_api.def"
};

namespace {

// Serialises whole-table copies: two opposite switches never interleave their
// slot stores, so the table ends on one tier, the later switch's. A leaf lock,
// held only across the stores.
pthread_mutex_t switch_mutex = PTHREAD_MUTEX_INITIALIZER;

void copy_into_active(const KxTierApiSlots& source) {
#define KX_API(slot, name, ...) g_JumpTableActive.name.store(source.name, std::memory_order_release);
#include "kx_api.def"
}

}  // namespace

void openclwrapper::table_switch(const KxTierApiSlots& source) {
  pthread_mutex_lock(&switch_mutex);
  copy_into_active(source);
  pthread_mutex_unlock(&switch_mutex);
}

// An unlocked member only tests the binding and jumps on, so once the driver
// is bound its slot takes the driver's function itself.
void openclwrapper::switch_to_driver_tier() {
  KxTierApiSlots tier = g_JumpTableDrv.api;
  if (kx_driver_call::driver_bound()) {
#define KX_DIRECT_SLOT_UNLOCKED(name) tier.name = g_JumpTableKX.*kx_driver_call::driver_function::name;
#define KX_DIRECT_SLOT_PROTOCOL(name)
#define KX_DIRECT_SLOT_CONSTANT(name)
#define KX_DIRECT_SLOT_CUSTOM(name)
#define KX_DIRECT_SLOT_DISCOVERY(name)
#define KX_API(slot, name, result, params, not_ready, driver_tier, ...) KX_DIRECT_SLOT_##driver_tier(name)
#include "kx_api.def"
  }
  openclwrapper::table_switch(tier);
}

pthread_mutex_t& openclwrapper::table_switch_mutex() { return switch_mutex; }
